// A generic JSON tree for settings values whose shape the settings file does not fix (the
// stored benchmark result), with the strict reader and the two writers the settings file
// uses: the indented form of gui_settings.json and the compact canonical form.
//
// Objects keep their members sorted by key in ascending byte order (a key given twice keeps
// both members, in the order read), so a tree renders with sorted keys and reads back equal.
// Numbers keep their JSON kind: an integer without fraction or exponent stays an integer
// (unsigned when not negative), anything else is a 64-bit float.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <kavri/core/proto_json.hpp>

namespace kavri::gui {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;

struct JsonValue {
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray,
                               JsonObject>;
  Storage v;

  JsonValue() = default;
  JsonValue(bool b) : v(b) {}                    // NOLINT
  JsonValue(std::int64_t i) : v(i) {}            // NOLINT
  JsonValue(std::uint64_t u) : v(u) {}           // NOLINT
  JsonValue(double d) : v(d) {}                  // NOLINT
  JsonValue(std::string s) : v(std::move(s)) {}  // NOLINT
  JsonValue(const char* s) : v(std::string(s)) {}  // NOLINT
  JsonValue(JsonArray a) : v(std::move(a)) {}    // NOLINT
  // Members are sorted by key (stable) on construction.
  static JsonValue object(JsonObject members);

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&v); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&v); }

  bool operator==(const JsonValue&) const;
};

// A strict pull reader over a text together with the text itself (the numbers are read from
// their own characters).
struct JsonInput {
  explicit JsonInput(std::string_view t) : text(t), reader(core::ByteView(t)) {}
  std::string_view text;
  core::JsonReader reader;
};

// Reads one value at the reader's position (objects get their members sorted). Nesting is
// bounded by the reader's depth limit.
core::RecordResult<JsonValue> read_json_value(JsonInput& in);

// Parses a whole text holding one value (only whitespace around it).
core::RecordResult<JsonValue> parse_json_value(std::string_view text);

// The shortest text that reads back to the same float, always with a decimal point or an
// exponent ("0.0", "2.5", "100.0", "1e16", "1.5e-7"); "null" for infinities and NaN.
std::string format_json_float(double v);

// Compact form: no whitespace between tokens.
void append_json_compact(std::string& out, const JsonValue& v);
// Indented form: two spaces per level, one member or element per line, "[]" and "{}" for
// empty containers. `indent` is the level of the line the value starts on.
void append_json_indented(std::string& out, const JsonValue& v, int indent);

// Number helpers shared by the settings readers: the next value read as an unsigned integer
// no larger than `max` (written without fraction or exponent), or as any number.
// `expected` names the type in the error text ("u32", "u64").
core::RecordResult<std::uint64_t> read_json_unsigned(JsonInput& in, std::uint64_t max, std::string_view expected);
core::RecordResult<double> read_json_number(JsonInput& in, std::string_view expected);
// "invalid type: <found>, expected <expected>" for the value that is next.
core::JsonError json_type_error(JsonInput& in, std::string_view expected);

}  // namespace kavri::gui
