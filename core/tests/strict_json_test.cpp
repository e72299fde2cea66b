// The strict reader: duplicate members refused at every depth but the replacing one, the
// library's own parse errors passed through, and the typed member readers' texts.
#include "kavri/core/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kavri::core {
namespace {

struct ParseCase {
  const char* text;
  int replace_depth;
  const char* error;  // nullptr: parses
  const char* dump;   // the document as read, when it parses
};

TEST(StrictJson, DuplicateMembersAndReplaceDepth) {
  const ParseCase cases[] = {
      {R"({"a":1,"b":2})", -1, nullptr, R"({"a":1,"b":2})"},
      {R"({"a":1,"a":2})", -1, "duplicate field `a`", nullptr},
      {R"({"a":1,"a":2})", 1, nullptr, R"({"a":2})"},
      {R"({"a":1,"a":2})", 2, "duplicate field `a`", nullptr},
      {R"({"o":{"k":1,"k":2}})", -1, "duplicate field `k`", nullptr},
      {R"({"o":{"k":1,"k":2}})", 1, "duplicate field `k`", nullptr},
      {R"({"o":{"k":1,"k":2}})", 2, nullptr, R"({"o":{"k":2}})"},
      // An array counts as a level: the objects inside the top-level array are at depth 2.
      {R"([{"k":1,"k":2}])", 2, nullptr, R"([{"k":2}])"},
      {R"([{"k":1,"k":2}])", 1, "duplicate field `k`", nullptr},
      {R"({"l":[{"k":1},{"k":2}]})", -1, nullptr, R"({"l":[{"k":1},{"k":2}]})"},
      // Names are per object: the same name in sibling and nested objects is fine.
      {R"({"k":{"k":{"k":1}},"j":{"k":2}})", -1, nullptr, R"({"j":{"k":2},"k":{"k":{"k":1}}})"},
      {R"({"a":[1,{"b":1,"b":1}]})", -1, "duplicate field `b`", nullptr},
      {" [1, 2.5, \"x\", null, true] ", -1, nullptr, R"([1,2.5,"x",null,true])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto j = parse_strict_json(c.text, c.replace_depth);
    if (c.error) {
      ASSERT_FALSE(j.has_value());
      EXPECT_EQ(j.error().message, c.error);
    } else {
      ASSERT_TRUE(j.has_value()) << j.error().message;
      EXPECT_EQ(j->dump(), c.dump);
    }
  }
}

TEST(StrictJson, SyntaxErrorsCarryTheParsersText) {
  for (const char* text : {"", "{", R"({"a":1} x)", R"({"a":})", "[1,]", "nul"}) {
    SCOPED_TRACE(text);
    auto j = parse_strict_json(text);
    ASSERT_FALSE(j.has_value());
    EXPECT_NE(j.error().message.find("parse error"), std::string::npos) << j.error().message;
    EXPECT_EQ(j.error().message.find("json.exception"), std::string::npos) << j.error().message;
  }
}

TEST(StrictJson, SyntaxErrorsShowNoPieceOfTheDocument) {
  // The reader's own text quotes the bytes it last read: a piece of someone's message.
  for (const char* text : {"{\"body\":\"secret words \xFF\"}", "{\"body\":\"secret words\x01\"}",
                           "{\"a\":secret}"}) {
    SCOPED_TRACE(text);
    auto j = parse_strict_json(text);
    ASSERT_FALSE(j.has_value());
    EXPECT_EQ(j.error().message.find("secret"), std::string::npos) << j.error().message;
    EXPECT_EQ(j.error().message.find("last read"), std::string::npos) << j.error().message;
    EXPECT_NE(j.error().message.find("line 1"), std::string::npos) << j.error().message;
  }
}

TEST(StrictJson, TypedReaders) {
  auto j = parse_strict_json(
      R"({"s":"x","n":null,"b":true,"i":-3,"u":7,"big":18446744073709551615,"f":1.5,"arr":["a","b"],"mixed":["a",1]})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(req_string(*j, "s").value(), "x");
  EXPECT_EQ(req_string(*j, "zz").error().message, "missing field `zz`");
  EXPECT_EQ(req_string(*j, "i").error().message, "invalid type for field `i`: expected a string");
  EXPECT_FALSE(opt_string(*j, "zz").value().has_value());
  EXPECT_FALSE(nullable_string(*j, "n").value().has_value());
  EXPECT_EQ(opt_string(*j, "n").error().message, "invalid type for field `n`: expected a string");
  EXPECT_EQ(nullable_string(*j, "b").error().message, "invalid type for field `b`: expected a string or null");
  EXPECT_TRUE(req_bool(*j, "b").value());
  EXPECT_EQ(req_bool(*j, "s").error().message, "invalid type for field `s`: expected a boolean");
  EXPECT_EQ(req_i64(*j, "i").value(), -3);
  EXPECT_EQ(req_i64(*j, "u").value(), 7);
  EXPECT_EQ(req_i64(*j, "big").error().message,
            "invalid value for field `big`: out of range for a signed 64-bit integer");
  EXPECT_EQ(req_i64(*j, "f").error().message, "invalid type for field `f`: expected an integer");
  EXPECT_EQ(req_u64(*j, "big").value(), 18446744073709551615ull);
  EXPECT_EQ(req_u64(*j, "i").error().message, "invalid value for field `i`: expected an unsigned integer");
  EXPECT_EQ(req_u64(*j, "s").error().message, "invalid type for field `s`: expected an unsigned integer");
  EXPECT_EQ(opt_string_array(*j, "arr").value().value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(opt_string_array(*j, "mixed").error().message,
            "invalid type for field `mixed`: expected an array of strings");
  EXPECT_EQ(req_string(Json::array(), "s").error().message, "invalid type: expected an object");
}

}  // namespace
}  // namespace kavri::core

// Whatever another party put in its strings, the text can be read: bytes that are not UTF-8
// and escapes of half a surrogate pair become U+FFFD; whole pairs, escaped backslashes and
// the text outside strings stay as they were.
TEST(StrictJson, ALossyTextReadsWhereTheStrictOneFails) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"a":"plain"})", R"({"a":"plain"})"},
      {"{\"a\":\"x\xff y\"}", "{\"a\":\"x\xEF\xBF\xBD y\"}"},
      {R"({"a":"\ud800"})", R"({"a":"\ufffd"})"},
      {R"({"a":"\udc00\ud800x"})", R"({"a":"\ufffd\ufffdx"})"},
      {R"({"a":"\ud83d\ude00"})", R"({"a":"\ud83d\ude00"})"},
      {R"({"a":"\\ud800","\ud800":1})", R"({"a":"\\ud800","\ufffd":1})"},
      {R"({"a":"\uDBFF\u0041"})", R"({"a":"\ufffd\u0041"})"},
  };
  for (const auto& c : cases) {
    const std::string out = kavri::core::json_text_lossy(c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_TRUE(kavri::core::parse_strict_json(out)) << c.in;
  }
  EXPECT_FALSE(kavri::core::parse_strict_json(R"({"a":"\ud800"})"));
}
