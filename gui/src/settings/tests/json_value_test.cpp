// The generic JSON tree: float texts, number kinds, sorted objects and the two layouts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "settings/json_value.hpp"

namespace kavri::gui {
namespace {

TEST(JsonFloat, ShortestTextWithPointOrExponent) {
  struct Case {
    double v;
    const char* text;
  };
  // Each text has a point or an exponent, or is null, so a float is not taken for an integer when
  // read. The rows around 1e15 and 1e16, and around 1e-5 and 1e-6, fix where the plain form gives
  // way to the exponent.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234567e19, "1.2345678901234567e19"},
      {1234567890123456.8, "1234567890123456.8"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_float(c.v), c.text) << c.text;
}

TEST(JsonFloat, EveryFiniteTextReadsBackBitForBit) {
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    const double v = std::bit_cast<double>(rng());
    // These would be written as null, which has no bits to compare.
    if (!std::isfinite(v)) continue;
    const std::string t = format_json_float(v);
    auto back = parse_json_value(t);
    ASSERT_TRUE(back.has_value()) << t;
    const double* d = std::get_if<double>(&back->v);
    ASSERT_NE(d, nullptr) << t;  // a float stays a float
    // The bits are compared because `==` would let -0.0 pass for 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*d), std::bit_cast<std::uint64_t>(v)) << t;
  }
}

TEST(JsonValue, NumbersKeepTheirKind) {
  auto kind = [](std::string_view t) { return parse_json_value(t).value().v.index(); };
  // The expected indexes are taken from built values, so the test does not depend on the order of
  // the variant's alternatives.
  const auto u64 = JsonValue(std::uint64_t{1}).v.index();
  const auto i64 = JsonValue(std::int64_t{-1}).v.index();
  const auto f64 = JsonValue(1.0).v.index();
  EXPECT_EQ(kind("5"), u64);
  EXPECT_EQ(kind("18446744073709551615"), u64);
  EXPECT_EQ(kind("-5"), i64);
  EXPECT_EQ(kind("-0"), u64);
  EXPECT_EQ(kind("5.0"), f64);
  EXPECT_EQ(kind("1e2"), f64);
  EXPECT_EQ(kind("18446744073709551616"), f64);  // beyond 64 bits
  EXPECT_EQ(kind("-9223372036854775809"), f64);
  // A number too small for a double reads as zero, while one too large, as below, is an error.
  EXPECT_EQ(std::get<double>(parse_json_value("1e-400").value().v), 0.0);
  auto big = parse_json_value("1e400");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "number out of range at line 1 column 1");
}

// Keys are ordered by their bytes: `Z` (5A) before `a` (61), and the two-byte letter (C3 A9) last.
// Equal keys keep the order they had in the text, so 2 stays ahead of 5.
TEST(JsonValue, ObjectsSortByKeyAndKeepRepeatedKeys) {
  auto v = parse_json_value(R"({"b":1,"a":2,"\u00e9":3,"Z":4,"a":5})");
  ASSERT_TRUE(v.has_value());
  std::string compact;
  append_json_compact(compact, *v);
  EXPECT_EQ(compact, "{\"Z\":4,\"a\":2,\"a\":5,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(JsonValue, IndentedLayout) {
  auto v = parse_json_value(R"({"c":[1,{"d":true}],"b":{},"a":[],"e":"x"})");
  ASSERT_TRUE(v.has_value());
  std::string out;
  // The 0 is the level the layout starts from. Empty containers stay on one line, and no newline
  // follows the last brace.
  append_json_indented(out, *v, 0);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": true\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"x\"\n"
            "}");
}

TEST(JsonValue, RefusesMalformedAndTooDeepInput) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "01", "\"\\x\"", "nul", "[1] 2", "\"\xff\""};
  for (const char* t : bad) EXPECT_FALSE(parse_json_value(t).has_value()) << t;
  // 200 nested arrays are refused although well formed, and the 100 below are accepted; the test
  // does not fix where between them the limit lies.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(parse_json_value(deep).has_value());
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse_json_value(ok).has_value());
}

}  // namespace
}  // namespace kavri::gui
