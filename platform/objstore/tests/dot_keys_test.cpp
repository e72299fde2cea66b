// Keys as a store may list them, on the real servers: with "." and ".." segments (each reads,
// writes and deletes as listed, and none reaches another object or the bucket itself), and
// with characters an XML listing cannot carry.
#include <gtest/gtest.h>

#include "conformance.hpp"
#include "kavri/http/http.hpp"
#include "kavri/objstore/azure.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/test_objstore/servers.hpp"

namespace kavri::objstore {
namespace {

using namespace testing;
using namespace test_objstore;

const std::vector<std::string> kDotKeys = {"a/..", "a/./b/../c", "./x", ".."};

runtime::Task<Result<void>> dot_keys_round_trip(StorePtr s, std::vector<std::string> keys = kDotKeys) {
  // Neighbours the dot segments would name if they were resolved.
  KAVRI_CO_TRY(co_await s->put(P("a/c"), "neighbour a/c"));
  KAVRI_CO_TRY(co_await s->put(P("x"), "neighbour x"));
  for (const auto& k : keys) {
    auto put = co_await s->put(Path::listed(k), "body of " + k);
    if (!put) co_return fail(put.error().context("put " + k));
  }
  auto all = co_await s->list(Path());
  if (!all) co_return fail(all.error());
  std::set<std::string> want = {"a/c", "x"};
  want.insert(keys.begin(), keys.end());
  EXPECT_EQ(names(*all), want);
  for (const auto& o : *all) {
    auto back = co_await read_all(s, o.path);
    std::string expect = o.path.str() == "a/c" ? "neighbour a/c" : o.path.str() == "x" ? "neighbour x" : "body of " + o.path.str();
    EXPECT_EQ(back.value_or("<error: " + (back ? "" : back.error().message) + ">"), expect) << o.path.str();
  }
  for (const auto& k : keys) {
    auto rm = co_await s->remove(Path::listed(k));
    if (!rm) co_return fail(rm.error().context("delete " + k));
  }
  auto left = co_await s->list(Path());
  if (!left) co_return fail(left.error());
  EXPECT_EQ(names(*left), (std::set<std::string>{"a/c", "x"}));
  co_return Result<void>{};
}

TEST(DotKeys, S3rver) {
  if (auto why = S3rver::missing()) GTEST_SKIP() << *why;
  S3rver srv({"kavri-dots"});
  ASSERT_TRUE(srv.ok()) << srv.error;
  runtime::Runtime rt(2, 2);
  S3Config c;
  c.bucket = "kavri-dots";
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{S3rver::kKey, S3rver::kSecret};
  // s3rver keeps objects as files named after the key with its dots resolved, so "a/./b/../c"
  // and "./x" land on its "a/c" and "x": only the keys it can hold apart are tried here (the
  // requests themselves pass its signature check, so they went out as signed).
  auto r = rt.spawn(dot_keys_round_trip(*make_s3(std::move(c)), {"a/..", ".."})).wait();
  ASSERT_TRUE(r) << r.error().message;
}

TEST(DotKeys, Moto) {
  if (auto why = Moto::missing()) GTEST_SKIP() << *why;
  Moto srv;
  ASSERT_TRUE(srv.ok()) << srv.error;
  runtime::Runtime rt(2, 2);
  S3Config c;
  c.bucket = "kavri-dots";
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{"testing", "testing"};
  auto store = *make_s3_store(std::move(c));
  auto r = rt.spawn([](std::shared_ptr<S3Store> s, std::string ep) -> runtime::Task<Result<void>> {
               // moto makes buckets by a plain PUT on the bucket.
               http::Request mk;
               mk.method = "PUT";
               mk.url = ep + "/kavri-dots";
               auto made = co_await http::Client().send(std::move(mk));
               if (!made) co_return fail(made.error());
               co_return co_await dot_keys_round_trip(s);
             }(store, srv.endpoint()))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
}

TEST(DotKeys, Azurite) {
  if (auto why = Azurite::missing()) GTEST_SKIP() << *why;
  Azurite srv;
  ASSERT_TRUE(srv.ok()) << srv.error;
  runtime::Runtime rt(2, 2);
  AzureConfig c;
  c.container = "kavri-dots";
  c.emulator = true;
  c.endpoint = srv.endpoint();
  auto store = *make_azure_store(std::move(c));
  ASSERT_TRUE(rt.spawn(store->create_container()).wait());
  auto r = rt.spawn(dot_keys_round_trip(store)).wait();
  ASSERT_TRUE(r) << r.error().message;
}


runtime::Task<Result<void>> odd_keys_list(StorePtr s, std::vector<std::string> keys) {
  for (const auto& k : keys) KAVRI_CO_TRY(co_await s->put(Path::listed(k), "v"));
  auto all = co_await s->list(P("ctl"));
  if (!all) co_return fail(all.error());
  EXPECT_EQ(names(*all), std::set<std::string>(keys.begin(), keys.end()));
  auto level = co_await s->list_with_delimiter(Path());
  if (!level) co_return fail(level.error());
  EXPECT_EQ(level->prefixes.size(), 1u);
  for (const auto& o : *all) {
    auto back = co_await read_all(s, o.path);
    EXPECT_EQ(back.value_or("<error>"), "v") << o.path.str();
  }
  co_return Result<void>{};
}

TEST(OddKeys, ControlCharactersListOnS3rver) {
  if (auto why = S3rver::missing()) GTEST_SKIP() << *why;
  S3rver srv({"kavri-odd"});
  ASSERT_TRUE(srv.ok()) << srv.error;
  runtime::Runtime rt(2, 2);
  S3Config c;
  c.bucket = "kavri-odd";
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{S3rver::kKey, S3rver::kSecret};
  // s3rver ignores encoding-type: its keys come back raw, control characters as XML cannot hold them.
  auto r = rt.spawn(odd_keys_list(*make_s3(std::move(c)), {"ctl/bell\x07" "and\x01.txt", "ctl/line\nbreak", "ctl/sp ace+plus%25.txt"})).wait();
  ASSERT_TRUE(r) << r.error().message;
}

TEST(OddKeys, ControlCharactersListOnMoto) {
  if (auto why = Moto::missing()) GTEST_SKIP() << *why;
  Moto srv;
  ASSERT_TRUE(srv.ok()) << srv.error;
  runtime::Runtime rt(2, 2);
  S3Config c;
  c.bucket = "kavri-odd";
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{"testing", "testing"};
  c.page_size = 2;  // the keys and the continuation across pages
  auto store = *make_s3_store(std::move(c));
  auto r = rt.spawn([](std::shared_ptr<S3Store> s, std::string ep) -> runtime::Task<Result<void>> {
               http::Request mk;
               mk.method = "PUT";
               mk.url = ep + "/kavri-odd";
               auto made = co_await http::Client().send(std::move(mk));
               if (!made) co_return fail(made.error());
               // moto's router answers 404 for a key holding a line break: not tried there.
               std::vector<std::string> keys;
               for (const char* k : {"ctl/bell\x07" "and\x01.txt", "ctl/tab\tand\x1F", "ctl/sp ace+plus%25.txt"}) keys.emplace_back(k);
               co_return co_await odd_keys_list(s, std::move(keys));
             }(store, srv.endpoint()))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace
}  // namespace kavri::objstore
