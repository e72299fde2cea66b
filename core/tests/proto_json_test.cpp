// Strict JSON: the canonical writer form and the reader's refusals.
#include <gtest/gtest.h>

#include <string>

#include "kavri/core/proto.hpp"
#include "kavri/core/proto_json.hpp"

namespace kavri::core {
namespace {

TEST(JsonWriter, EscapesExactly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/", "\"\x7f/\""},                        // DEL and slash are not escaped
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // raw UTF-8
      {"bad\xff", "\"bad\xef\xbf\xbd\""},           // never emits invalid UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, CompactWithCommas) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.i64(-9223372036854775807 - 1);
  w.i64(0);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("b");
  w.boolean(false);
  w.key("c");
  w.null();
  w.end_object();
  EXPECT_EQ(w.str(), R"({"a":[-9223372036854775808,0,{}],"b":false,"c":null})");
}

// Each body must fail as a ProtoError read, with this message.
TEST(JsonReader, RefusesWithReason) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"code":"a","message":"b","code":"c"})", "duplicate field `code`"},
      {R"({"x":1,"code":"a","message":"b","x":2})", "duplicate field `x`"},
      {R"({"code":"a"})", "missing field `message`"},
      {R"({"code":null,"message":"b"})", "invalid type: null, expected a string"},
      {R"({"code":1,"message":"b"})", "invalid type: number, expected a string"},
      {R"({"code":"a","message":"b"}{})", "trailing characters"},
      {R"({"code":"a","message":"b"} x)", "trailing characters"},
      {R"({"code":"\ud800","message":"b"})", "lone surrogate in string"},
      {R"({"code":"\udc00","message":"b"})", "lone surrogate in string"},
      {R"({"code":"\ud800\u0041","message":"b"})", "lone surrogate in string"},
      {"{\"code\":\"\xed\xa0\x80\",\"message\":\"b\"}", "invalid UTF-8 in string"},
      {"{\"code\":\"\xc0\xaf\",\"message\":\"b\"}", "invalid UTF-8 in string"},
      {"{\"code\":\"a\tb\",\"message\":\"b\"}", "control character in string"},
      {R"({"code":"\x","message":"b"})", "invalid escape"},
      {R"({"code":"a","message":"b",})", "key must be a string"},
      {R"({"code":"a" "message":"b"})", "expected `,` or `}`"},
      {R"({"code" "a"})", "expected `:`"},
      {R"({"code":"a","message":"b")", "unexpected end of input"},
      {"", "unexpected end of input"},
      {R"([])", "invalid type: array, expected an object"},
      {R"({"x":01,"code":"a","message":"b"})", "invalid number: leading zero"},
      {R"({"x":tru,"code":"a","message":"b"})", "expected value"},
      {"\xef\xbb\xbf{\"code\":\"a\",\"message\":\"b\"}", "expected value"},  // no byte-order mark
  };
  for (const auto& c : cases) {
    auto r = deserialize_proto_error(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
}

TEST(JsonReader, IntegersAreSigned64BitOnly) {
  struct Case {
    std::string value;
    bool ok;
    std::int64_t expect;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551615", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E+3", false, 0},
      {"-", false, 0},
      {"1.", false, 0},
  };
  for (const auto& c : cases) {
    auto r = deserialize_speed_test(R"({"size":)" + c.value + R"(,"streams":1})");
    EXPECT_EQ(r.has_value(), c.ok) << c.value;
    if (c.ok && r) {
      EXPECT_EQ(r->size, c.expect);
    }
  }
  auto f = deserialize_speed_test(R"({"size":1.0,"streams":1})");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "invalid number: expected an integer without fraction or exponent");
  auto o = deserialize_speed_test(R"({"size":18446744073709551615,"streams":1})");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "invalid number: integer out of range for i64");
}

TEST(JsonReader, SkipsUnknownValuesOfAnyShape) {
  auto r = deserialize_proto_error(
      " \t\r\n{\"x\":[1,{\"y\":[null,true,false,-1.5e-3,\"\\u00e9\\ud83d\\ude00\"]},[]],\"code\":\"c\","
      "\"message\":\"m\",\"z\":{}} \n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->code, "c");
  EXPECT_EQ(r->message, "m");
}

TEST(JsonReader, DecodesEscapesInValues) {
  auto r = deserialize_proto_error(R"({"code":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","message":""})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->code, "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, DeepNestingFailsWithoutExhaustingTheStack) {
  // A whole frame's worth of open brackets inside a skipped value.
  std::string body = "{\"x\":" + std::string(16 * 1024 * 1024, '[');
  auto r = deserialize_proto_error(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nesting too deep");

  std::string ok = "{\"x\":" + std::string(JsonReader::kMaxDepth - 1, '[') +
                   std::string(JsonReader::kMaxDepth - 1, ']') + ",\"code\":\"a\",\"message\":\"b\"}";
  EXPECT_TRUE(deserialize_proto_error(ok));
}

Result<std::int64_t> speed_test_size(std::string_view body) {
  auto t = KAVRI_TRY(deserialize_speed_test(body));
  return t.size;
}

TEST(JsonReader, ReadErrorsPropagateAsErrors) {
  EXPECT_EQ(speed_test_size(R"({"size":3,"streams":1})").value(), 3);
  EXPECT_EQ(speed_test_size(R"({"size":3})").error().message, "missing field `streams` at line 1 column 11");
}

TEST(JsonReader, ErrorsCarryLineAndColumn) {
  auto r = deserialize_proto_error("{\n  \"code\": 5,\n  \"message\": \"m\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().column, 11u);
  EXPECT_EQ(r.error().text(), "invalid type: number, expected a string at line 2 column 11");
  EXPECT_EQ(JsonError{"x"}.text(), "x");
  Error converted = r.error();
  EXPECT_EQ(converted.message, r.error().text());
}

}  // namespace
}  // namespace kavri::core
