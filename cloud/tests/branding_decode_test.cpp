// The branding record's defaults and its strict reading, and the logo checks' texts.
#include <gtest/gtest.h>

#include <kavri/cloud/branding.hpp>

namespace kavri::cloud {
namespace {

TEST(BrandingDecode, MissingMembersTakeTheirDefaults) {
  auto b = decode_branding(nlohmann::json::object());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Branding{});
  // Both numbers sit at the ends of their ranges: 18446744073709551615 is 2^64 - 1 and
  // -9223372036854775808 is -2^63. Read through a double they would be rounded, so the exact
  // comparisons below hold only if integers stay integers. The unknown member `extra` is ignored.
  auto full = decode_branding(nlohmann::json::parse(
      R"({"allowed":true,"name":"Acme","hasLogo":true,"logoMime":"image/webp","logoBytes":18446744073709551615,
          "updatedAt":-9223372036854775808,"extra":[1]})"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->name, "Acme");
  EXPECT_EQ(full->logo_bytes, 18446744073709551615u);
  EXPECT_EQ(full->updated_at, INT64_MIN);
  EXPECT_EQ(full->logo_mime, "image/webp");
  // Null counts as absent for these three members only; the next test has null in `name`,
  // `allowed` and `hasLogo` fail.
  auto nulls = decode_branding(nlohmann::json::parse(R"({"logoMime":null,"logoBytes":null,"updatedAt":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Branding{});
}

TEST(BrandingDecode, WrongTypesFailTheWholeRecord) {
  // The number 1e3 is whole but written as a float, which is enough to refuse it, and
  // 9223372036854775808 is one past INT64_MAX.
  for (const char* text : {R"({"name":null})", R"({"allowed":null})", R"({"hasLogo":null})", R"({"logoBytes":-1})",
                           R"({"logoBytes":1.5})", R"({"logoBytes":"12"})", R"({"updatedAt":1e3})",
                           R"({"updatedAt":9223372036854775808})", R"({"logoMime":5})", R"({"allowed":"true"})",
                           R"([true])"}) {
    EXPECT_FALSE(decode_branding(nlohmann::json::parse(text))) << text;
  }
}

TEST(BrandingDecode, QuotedTypesEscapeWhatTheyMust) {
  EXPECT_EQ(quoted_text("image/gif"), "\"image/gif\"");
  EXPECT_EQ(quoted_text("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
  // The result holds a value when the logo is refused, so false means accepted. The limit itself
  // still passes.
  EXPECT_FALSE(check_logo("image/png", kMaxLogoBytes));
  EXPECT_TRUE(check_logo("image/png", kMaxLogoBytes + 1));
  EXPECT_TRUE(check_logo("image/svg+xml", 1));
}

}  // namespace
}  // namespace kavri::cloud
