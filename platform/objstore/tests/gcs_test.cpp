// The Google Cloud Storage store against the JSON API double: the token exchange with a
// generated service-account key, media and resumable uploads, ranged reads, paging.
#include <gtest/gtest.h>

#include "conformance.hpp"
#include "kavri/test_gcs/gcs_double.hpp"

namespace kavri::objstore {
namespace {

using namespace testing;

// Members are built in the order they are declared: the runtime first, then the double that runs
// on it, then the key, whose token URI is asked of the double. Moving one up would have it use a
// member not yet constructed.
struct Gcs {
  runtime::Runtime rt{2, 2};
  test_gcs::GcsDouble dbl{rt, "kavri-gcs"};
  test_gcs::ServiceAccountKey key = test_gcs::make_key("tester@kavri-test.iam.gserviceaccount.com", dbl.token_uri());
  Gcs() { dbl.trust(key.email, key.public_pem); }
  StorePtr store(std::string json) {
    // The result is dereferenced unchecked, so the JSON given must be one that make_gcs accepts;
    // refused settings are tried on make_gcs directly, as in UrlsAndKeysAreChecked.
    GcsConfig c;
    c.bucket = "kavri-gcs";
    c.url = dbl.url();
    c.service_account_json = std::move(json);
    c.page_size = 2;
    c.retry.base_delay = std::chrono::milliseconds(1);
    return *make_gcs(std::move(c));
  }
};

// The common cases run in the conformance suite; here what is the GCS store's own.
TEST(GcsDouble, RequestsShareOneTokenExchangeAndWritesGoAsResumableChunks) {
  Gcs g;
  auto store = g.store(g.key.json);
  std::string big = pattern(kPartSize * 2 + 4321);
  // The store and the data are parameters taken by value, so they live in the coroutine's frame
  // and outlast each suspension.
  auto r = g.rt.spawn([](StorePtr s, std::string big) -> runtime::Task<Result<void>> {
                 KAVRI_CO_TRY(co_await s->put(P("a"), "1"));
                 KAVRI_CO_TRY(co_await s->head(P("a")));
                 auto w = s->put_multipart(P("big/object.bin"), 2);
                 KAVRI_CO_TRY(co_await w->write(big));
                 KAVRI_CO_TRY(co_await w->finish());
                 co_return Result<void>{};
               }(store, big))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
  // The token is kept while it has more than a minute left.
  EXPECT_EQ(g.dbl.token_exchanges(), 1);
  // The multipart object went through a resumable session in 5 MiB chunks.
  EXPECT_EQ(g.dbl.objects().at("big/object.bin").size(), big.size());
}

TEST(GcsDouble, TokenNearItsEndIsExchangedAgain) {
  Gcs g;
  // A lifetime of 30 is under the one-minute margin from the start, so the first token counts as
  // nearly over by the second put: two puts, two exchanges.
  g.dbl.set_token_lifetime(30);
  auto store = g.store(g.key.json);
  auto r = g.rt.spawn([](StorePtr s) -> runtime::Task<Result<void>> {
                 KAVRI_CO_TRY(co_await s->put(P("a"), "1"));
                 KAVRI_CO_TRY(co_await s->put(P("b"), "2"));
                 co_return Result<void>{};
               }(store))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(g.dbl.token_exchanges(), 2);
}

TEST(GcsDouble, KeyTheServiceDoesNotKnowIsRefused) {
  Gcs g;
  // Same email and token URI but another key pair, which was never passed to trust, so the
  // signature is what fails. The store is still built without an error; the refusal comes out of
  // the first request, when a token is needed.
  auto other = test_gcs::make_key(g.key.email, g.dbl.token_uri());
  auto store = g.store(other.json);
  auto r = g.rt.spawn(store->head(P("x"))).wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("invalid_grant"), std::string::npos) << r.error().message;
}

TEST(GcsDouble, MissingObjectNamesNotFound) {
  Gcs g;
  auto store = g.store(g.key.json);
  auto r = g.rt.spawn(store->head(P("none"))).wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kNotFound));
  EXPECT_NE(r.error().message.find("notFound"), std::string::npos) << r.error().message;
}

TEST(GcsDouble, ReadThatIgnoresItsRangeFails) {
  Gcs g;
  auto store = g.store(g.key.json);
  ASSERT_TRUE(g.rt.spawn(store->put(P("r"), "0123456789")).wait());
  // Set after the put, so the object is stored normally. The range {3, 4} is an offset and a
  // length and should give "3456"; a full reply must not be passed off as that.
  g.dbl.set_ignore_range(true);
  auto r = g.rt.spawn(store->get_range(P("r"), {3, 4})).wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("ignored the byte range"), std::string::npos) << r.error().message;
}

TEST(GcsConfig, UrlsAndKeysAreChecked) {
  GcsConfig c;
  c.bucket = "b_ok";
  c.url = "gs://named-bucket";
  EXPECT_TRUE(make_gcs(c));
  // Plain http is refused for a named host and accepted below for the loopback address.
  c.url = "http://storage.example.com";
  EXPECT_FALSE(make_gcs(c));
  c.url = "http://127.0.0.1:9";
  EXPECT_TRUE(make_gcs(c));
  // The url is still the accepted loopback one, so the refusal comes from the key's JSON; looking
  // for token_uri in the text shows that the complaint is about the plain-http address and not
  // about the private key "x".
  c.service_account_json = R"({"client_email":"a@b","private_key":"x","token_uri":"http://evil.example/token"})";
  auto r = make_gcs(c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("token_uri"), std::string::npos);
}

}  // namespace
}  // namespace kavri::objstore
