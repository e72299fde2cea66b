// The stored benchmark report: which JSON values are reports, and the form written back.
#include <gtest/gtest.h>

#include <limits>

#include "settings/bench_json.hpp"

namespace kavri::gui {
namespace {

// The eight values all differ, so two fields swapped by the reader would show. They are written as
// integers although the fields are floats.
const char* kDisk =
    R"({"write_bps":1,"read_bps":2,"write_head_bps":3,"write_tail_bps":4,"rand_read_bps":5,)"
    R"("rand_read_iops":6,"rand_write_bps":7,"rand_write_iops":8})";

// `extra` goes in just before the closing brace, so unless it is empty it must begin with a comma.
// Both optional rates are absent unless it adds them.
std::string report_text(std::string_view extra, std::string_view disk = kDisk) {
  std::string t = R"({"when_ms":1700000000000,"mib":1024,"dir":"/d","disk":)";
  t += disk;
  t += R"(,"hash_bps":1e9,"crypto_bps":2000000000)";
  t += extra;
  t += "}";
  return t;
}

// A text that does not parse is reported but not stopped here, and the value is dereferenced next,
// so pass only well-formed JSON.
Result<agent::BenchReport> read(std::string_view text) {
  auto v = parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return bench_report_from_json(*v);
}

TEST(BenchJson, ReadsReports) {
  auto r = read(report_text(""));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->when_ms, 1700000000000u);
  EXPECT_EQ(r->mib, 1024u);
  EXPECT_EQ(r->dir, "/d");
  EXPECT_EQ(r->disk.rand_write_iops, 8.0);
  EXPECT_EQ(r->crypto_bps, 2e9);  // an integer rate becomes a float
  EXPECT_FALSE(r->crypto_chacha_bps.has_value());
  EXPECT_FALSE(r->loopback_bps.has_value());

  auto with_null = read(report_text(R"(,"crypto_chacha_bps":null,"loopback_bps":5.5)"));
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->crypto_chacha_bps.has_value());
  EXPECT_EQ(with_null->loopback_bps, 5.5);

  // A key the report does not know is skipped, and the known key after it is still read.
  auto newer = read(report_text(R"(,"gpu_bps":7,"crypto_chacha_bps":3.5)"));
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->crypto_chacha_bps, 3.5);

  // In the array form the place decides the field: the eighth element, 11, is `crypto_chacha_bps`,
  // and the third of the inner array is `write_head_bps`.
  auto array = read(R"([1, 2, "x", [1,2,3,4,5,6,7,8], 9, 10, null, 11])");
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(array->disk.write_head_bps, 3.0);
  EXPECT_EQ(array->crypto_chacha_bps, 11.0);
}

TEST(BenchJson, RefusesWhatIsNoReport) {
  const std::string disk7 =
      R"({"write_bps":1,"read_bps":2,"write_head_bps":3,"write_tail_bps":4,"rand_read_bps":5,)"
      R"("rand_read_iops":6,"rand_write_bps":7})";
  struct Case {
    std::string text;
    std::string message;
  };
  // 1.7e12 is a whole number but of the float kind, so its type is wrong, while -1 is an integer
  // out of range, so its value is. Optional keys may be missing from an object, but an array must
  // have all eight elements, even if the seventh is null. The messages carry no position, since
  // the reader gets a parsed value and not the text.
  const Case cases[] = {
      {report_text("", disk7), "missing field `rand_write_iops`"},
      {R"({"when_ms":1.7e12,"mib":1,"dir":"/d","disk":[1,2,3,4,5,6,7,8],"hash_bps":1,"crypto_bps":1})",
       "invalid type for field `when_ms`: expected u64"},
      {R"({"when_ms":-1,"mib":1,"dir":"/d","disk":[1,2,3,4,5,6,7,8],"hash_bps":1,"crypto_bps":1})",
       "invalid value for field `when_ms`: expected u64"},
      {report_text(R"(,"hash_bps":2)"), "duplicate field `hash_bps`"},
      {R"({"when_ms":1,"mib":1,"dir":"/d","disk":[1,2,3,4,5,6,7,8],"hash_bps":null,"crypto_bps":1})",
       "invalid type for field `hash_bps`: expected f64"},
      {R"({"when_ms":1,"mib":1,"disk":[1,2,3,4,5,6,7,8],"hash_bps":1,"crypto_bps":1})", "missing field `dir`"},
      {R"([1, 2, "x", [1,2,3,4,5,6,7,8], 9, 10, null])", "invalid length 7, expected struct BenchReport with 8 elements"},
      {R"("fast")", "invalid type: expected struct BenchReport"},
      {"12", "invalid type: expected struct BenchReport"},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(BenchJson, WritesTheReportsOwnKeysOnly) {
  auto r = read(report_text(R"(,"gpu_bps":7,"crypto_chacha_bps":3.5)"));
  ASSERT_TRUE(r.has_value());
  r->hash_bps = std::numeric_limits<double>::infinity();
  std::string out;
  append_json_compact(out, bench_report_to_json(*r));
  // Keys are sorted at both levels, the unknown `gpu_bps` is gone and the unset `loopback_bps` is
  // left out rather than written as null. The rates read from integers now have a point, while
  // `mib` and `when_ms` stay integers.
  EXPECT_EQ(out,
            R"({"crypto_bps":2000000000.0,"crypto_chacha_bps":3.5,"dir":"/d","disk":{"rand_read_bps":5.0,)"
            R"("rand_read_iops":6.0,"rand_write_bps":7.0,"rand_write_iops":8.0,"read_bps":2.0,"write_bps":1.0,)"
            R"("write_head_bps":3.0,"write_tail_bps":4.0},"hash_bps":null,"mib":1024,"when_ms":1700000000000})");
  // A written report reads back as the same report.
  r->hash_bps = 9.5;
  r->loopback_bps = 0.25;
  // The infinite `hash_bps` had to be replaced first: it is written as null, which the reader
  // refuses for a required rate.
  auto back = bench_report_from_json(bench_report_to_json(*r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *r);
}

}  // namespace
}  // namespace kavri::gui
