// What every store must do, run against each real server (and the doubles): put, get, ranged
// get, head, paged and delimited listings, delete, multipart writes, copy and rename, keys
// with spaces, "+", "=", "&" and UTF-8.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kavri/objstore/store.hpp"
#include "kavri/runtime/runtime.hpp"

namespace kavri::objstore::testing {

inline Path P(std::string_view s) { return *Path::parse(s); }

inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

inline runtime::Task<Result<std::string>> read_all(StorePtr s, Path p, std::size_t chunk = 3'000'000) {
  auto reader = co_await s->get(p, chunk);
  if (!reader) co_return fail(reader.error());
  std::string back;
  while (true) {
    auto piece = co_await (*reader)->next();
    if (!piece) co_return fail(piece.error());
    if (!*piece) break;
    back += **piece;
  }
  co_return back;
}

inline std::set<std::string> names(const std::vector<ObjectMeta>& v) {
  std::set<std::string> out;
  for (auto& o : v) out.insert(o.path.str());
  return out;
}

struct Quirks {
  // s3rver escapes "&" in listed keys twice ("&amp;amp;"): such a key reads fine but lists wrong.
  bool lists_odd_keys = true;
};

// With a page size of two, the listings here take several pages.
inline runtime::Task<Result<void>> conformance(StorePtr s, Quirks q = {}) {
  bool multipart = true;
  const std::string odd = "dir a/spaces and + = & \xc3\xbc.txt";
  KAVRI_CO_TRY(co_await s->put(P("photos/2024/a.jpg"), "AAAA"));
  KAVRI_CO_TRY(co_await s->put(P("photos/2024/b.jpg"), "BBBBBB"));
  KAVRI_CO_TRY(co_await s->put(P("photos/2024/sub/c.jpg"), "C"));
  KAVRI_CO_TRY(co_await s->put(P("photos/2024-old/d.jpg"), "D"));
  KAVRI_CO_TRY(co_await s->put(P(odd), "odd key"));
  KAVRI_CO_TRY(co_await s->put(P("empty"), ""));

  auto h = co_await s->head(P("photos/2024/b.jpg"));
  if (!h) co_return fail(h.error());
  EXPECT_EQ(h->size, 6u);
  auto missing = co_await s->head(P("nope/none"));
  EXPECT_TRUE(failed_with(missing, ErrorKind::kNotFound)) << (missing ? "found" : missing.error().message);

  auto range = co_await s->get_range(P("photos/2024/b.jpg"), {2, 3});
  EXPECT_EQ(range.value_or("<error>"), "BBB");
  auto odd_back = co_await read_all(s, P(odd));
  EXPECT_EQ(odd_back.value_or("<error: " + (odd_back ? std::string() : odd_back.error().message) + ">"), "odd key");
  auto empty_back = co_await read_all(s, P("empty"));
  EXPECT_EQ(empty_back.value_or("<error>"), "");

  auto under = co_await s->list(P("photos/2024"));
  if (!under) co_return fail(under.error());
  EXPECT_EQ(names(*under), (std::set<std::string>{"photos/2024/a.jpg", "photos/2024/b.jpg", "photos/2024/sub/c.jpg"}));
  auto all = co_await s->list(Path());
  if (!all) co_return fail(all.error());
  EXPECT_EQ(all->size(), 6u) << ::testing::PrintToString(names(*all));
  if (q.lists_odd_keys) {
    EXPECT_TRUE(names(*all).contains(odd));
  }
  auto level = co_await s->list_with_delimiter(P("photos/2024"));
  if (!level) co_return fail(level.error());
  EXPECT_EQ(names(level->objects), (std::set<std::string>{"photos/2024/a.jpg", "photos/2024/b.jpg"}));
  EXPECT_EQ(level->prefixes.size(), 1u);
  if (!level->prefixes.empty()) {
    EXPECT_EQ(level->prefixes[0].str(), "photos/2024/sub");
  }

  KAVRI_CO_TRY(co_await s->copy(P("photos/2024/a.jpg"), P("copies/a.jpg")));
  KAVRI_CO_TRY(co_await s->rename(P("copies/a.jpg"), P("copies/renamed.jpg")));
  auto renamed = co_await read_all(s, P("copies/renamed.jpg"));
  EXPECT_EQ(renamed.value_or("<error>"), "AAAA");
  EXPECT_TRUE(failed_with(co_await s->head(P("copies/a.jpg")), ErrorKind::kNotFound));

  KAVRI_CO_TRY(co_await s->remove(P("photos/2024-old/d.jpg")));
  KAVRI_CO_TRY(co_await s->remove(P("photos/2024-old/d.jpg")));
  auto after = co_await s->list(Path());
  if (!after) co_return fail(after.error());
  EXPECT_FALSE(names(*after).contains("photos/2024-old/d.jpg"));
  EXPECT_TRUE(names(*after).contains("photos/2024/a.jpg"));

  if (multipart) {
    std::string big = pattern(kPartSize * 2 + 4321);
    auto w = s->put_multipart(P("big/object.bin"), 2);
    for (std::size_t at = 0; at < big.size(); at += 1'000'003) KAVRI_CO_TRY(co_await w->write(std::string_view(big).substr(at, 1'000'003)));
    auto m = co_await w->finish();
    if (!m) co_return fail(m.error());
    EXPECT_EQ(m->size, big.size());
    auto hm = co_await s->head(P("big/object.bin"));
    if (!hm) co_return fail(hm.error());
    EXPECT_EQ(hm->size, big.size());
    auto back = co_await read_all(s, P("big/object.bin"));
    if (!back) co_return fail(back.error());
    EXPECT_TRUE(*back == big) << "multipart object differs";
    // A small object through the writer goes as one put.
    auto w2 = s->put_multipart(P("big/small.bin"));
    KAVRI_CO_TRY(co_await w2->write("tiny"));
    KAVRI_CO_TRY(co_await w2->finish());
    auto small = co_await read_all(s, P("big/small.bin"));
    EXPECT_EQ(small.value_or("<error>"), "tiny");
  }
  co_return Result<void>{};
}

}  // namespace kavri::objstore::testing
