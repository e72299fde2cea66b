// Generic JSON tree: strict reading, sorted objects, the compact and the indented writer.
#include "settings/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace kavri::gui {

namespace {

using core::JsonKind;
using core::RecordResult;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Works on the spelling, not the value: "10" is an integer, while "10.0" and "1e1" are floats
// although they are whole.
bool is_integer_text(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// Whether a float text whose value does not fit a double is too large (else too small).
bool magnitude_too_large(std::string_view t) {
  // The sign is skipped because only the size matters here; float_from_text looks at it again when
  // it returns a signed zero.
  std::size_t i = (!t.empty() && t[0] == '-') ? 1 : 0;
  long int_digits = 0;
  long leading_frac_zeros = 0;
  bool nonzero = false;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    // Leading zeros do not count, so int_digits is the number of digits from the first non-zero
    // one up to the point.
    if (t[i] != '0' || nonzero) {
      nonzero = true;
      ++int_digits;
    }
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(t[i]); ++i) {
      // Zeros after the point matter only until the first non-zero digit. With a non-zero integer
      // part the fraction cannot change the order of magnitude, and nothing is counted.
      if (!nonzero) {
        if (t[i] == '0') {
          ++leading_frac_zeros;
        } else {
          nonzero = true;
        }
      }
    }
  }
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // The cap keeps a very long exponent from overflowing `long`; the sign is applied after it.
    for (; i < t.size() && is_digit(t[i]); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 1000000L);
    if (neg) exp = -exp;
  }
  // An estimate of the decimal magnitude whose sign is enough, because the caller asks only about
  // values already known not to fit. "1e400" gives 1 + 400 = 401, too large; "0.001e-400" gives
  // -400 - 2 = -402, too small.
  const long mag = int_digits > 0 ? int_digits + exp : exp - leading_frac_zeros;
  return mag > 0;
}

// The text of the number that is next, consumed (the grammar is checked by the reader).
RecordResult<std::string_view> take_number_text(JsonInput& in) {
  // The start must be taken before skip_value moves the reader past the number. The result is a
  // view into `in.text`, not a copy, so it lasts only as long as that text.
  const std::size_t start = in.reader.value_start();
  if (auto s = in.reader.skip_value(); !s) return std::unexpected(s.error());
  return in.text.substr(start, in.reader.offset() - start);
}

// Converts a number text that was taken from position `at`, which is used only to place the error.
// A value too large for a double is a failure, one too small becomes a zero with its sign kept:
// "1e400" fails, "-1e-400" gives -0.0.
RecordResult<double> float_from_text(JsonInput& in, std::size_t at, std::string_view t) {
  double d = 0;
  const char* first = t.data();
  // from_chars takes no leading '+' and reads the '-' itself.
  auto [p, ec] = std::from_chars(first, first + t.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (magnitude_too_large(t)) return std::unexpected(in.reader.error_at(at, "number out of range"));
    return (!t.empty() && t[0] == '-') ? -0.0 : 0.0;
  }
  // Stopping before the end of the text counts as a failure too, so a number is never read from
  // just its first characters.
  if (ec != std::errc() || p != first + t.size()) return std::unexpected(in.reader.error_at(at, "invalid number"));
  return d;
}

// Names a kind for json_type_error, which words numbers, booleans and strings itself because it
// quotes their value; what reaches this are objects, arrays and null.
const char* kind_name(JsonKind k) {
  switch (k) {
    case JsonKind::Object: return "map";
    case JsonKind::Array: return "sequence";
    case JsonKind::String: return "string";
    case JsonKind::Number: return "number";
    case JsonKind::Bool: return "boolean";
    case JsonKind::Null: return "null";
    default: return "value";
  }
}

// Builds the tree by recursion, one call for each nested value. The first error is passed up
// unchanged and the part of the tree built so far is dropped.
RecordResult<JsonValue> read_value(JsonInput& in) {
  core::JsonReader& r = in.reader;
  switch (r.peek()) {
    case JsonKind::Object: {
      if (auto b = r.begin_object(); !b) return std::unexpected(b.error());
      JsonObject members;
      std::string key;
      while (true) {
        auto more = r.next_member(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto value = read_value(in);
        if (!value) return std::unexpected(value.error());
        members.emplace_back(std::move(key), std::move(*value));
      }
      // Sorting waits until every member has been read, so it is done once per object and members
      // with the same key stay in the order read.
      return JsonValue::object(std::move(members));
    }
    case JsonKind::Array: {
      if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
      JsonArray elements;
      while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto value = read_value(in);
        if (!value) return std::unexpected(value.error());
        elements.push_back(std::move(*value));
      }
      return JsonValue(std::move(elements));
    }
    case JsonKind::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      return JsonValue(std::move(*s));
    }
    case JsonKind::Number: {
      // Taken before the text is consumed, so that a range error points at the start of the number
      // and not behind it.
      const std::size_t at = r.value_start();
      auto t = take_number_text(in);
      if (!t) return std::unexpected(t.error());
      const std::string_view text = *t;
      if (is_integer_text(text)) {
        const char* first = text.data();
        const char* last = first + text.size();
        // The sign picks the type: negative texts are tried as int64, the others as uint64.
        // 18446744073709551615 still fits uint64; 18446744073709551616 does not, falls out of this
        // block and is read as a double below.
        if (text[0] == '-') {
          std::int64_t i = 0;
          auto [p, ec] = std::from_chars(first, last, i);
          if (ec == std::errc() && p == last) {
            if (i == 0) return JsonValue(std::uint64_t{0});  // "-0": integers >= 0 are unsigned
            return JsonValue(i);
          }
        } else {
          std::uint64_t u = 0;
          auto [p, ec] = std::from_chars(first, last, u);
          if (ec == std::errc() && p == last) return JsonValue(u);
        }
        // An integer beyond 64 bits is kept as a float.
      }
      auto d = float_from_text(in, at, text);
      if (!d) return std::unexpected(d.error());
      return JsonValue(*d);
    }
    case JsonKind::Bool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      return JsonValue(*b);
    }
    case JsonKind::Null:
      r.take_null();
      return JsonValue();
    default: {
      // End of input or a character that starts no value: the reader names the fault.
      auto s = r.skip_value();
      if (!s) return std::unexpected(s.error());
      return std::unexpected(r.error("expected value"));
    }
  }
}

// `indent` counts levels, not columns: level 2 gives four spaces.
void newline(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// The items of an array or an object between its brackets, comma-separated; `write` writes
// one item. With an indent: each item on a line of its own one level deeper and the closing
// bracket on a line at the indent, an empty one as the bare brackets.
template <class Items, class Write>
void append_items(std::string& out, const Items& items, char open, char close, std::optional<int> indent,
                  Write write) {
  out.push_back(open);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before every item but the first, so none is left hanging before the closing
    // bracket.
    if (i) out.push_back(',');
    if (indent) newline(out, *indent + 1);
    write(items[i]);
  }
  if (indent && !items.empty()) newline(out, *indent);
  out.push_back(close);
}

// The compact form without an indent, else the indented one starting at that level.
void append_json(std::string& out, const JsonValue& v, std::optional<int> indent);

// No indent stays no indent, which is how the compact form carries through to every nested value.
std::optional<int> deeper(std::optional<int> indent) { return indent ? std::optional<int>(*indent + 1) : std::nullopt; }

void append_container(std::string& out, const JsonArray& a, std::optional<int> indent) {
  // Elements are written one level deeper, the level of the line append_items has just started, so
  // the closing bracket of a nested container lines up with that line.
  append_items(out, a, '[', ']', indent, [&](const JsonValue& e) { append_json(out, e, deeper(indent)); });
}

void append_container(std::string& out, const JsonObject& o, std::optional<int> indent) {
  append_items(out, o, '{', '}', indent, [&](const JsonMember& m) {
    core::append_json_string(out, m.first);
    out += indent ? ": " : ":";
    append_json(out, m.second, deeper(indent));
  });
}

// The visitor for JsonValue::Storage. Each alternative has its own overload, so no number is
// converted to another kind on its way out; a new alternative needs one here as well. `indent`
// matters only to the two container overloads.
struct Writer {
  std::string& out;
  std::optional<int> indent;
  void operator()(std::monostate) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
  void operator()(std::uint64_t u) const { fmt::format_to(std::back_inserter(out), "{}", u); }
  void operator()(double d) const { out += format_json_float(d); }
  void operator()(const std::string& s) const { core::append_json_string(out, s); }
  void operator()(const JsonArray& a) const { append_container(out, a, indent); }
  void operator()(const JsonObject& o) const { append_container(out, o, indent); }
};

void append_json(std::string& out, const JsonValue& v, std::optional<int> indent) {
  std::visit(Writer{out, indent}, v.v);
}

}  // namespace

JsonValue JsonValue::object(JsonObject members) {
  // Strings compare by unsigned byte, so "B" sorts before "a". The stable sort keeps members with
  // the same key in the order given.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  JsonValue v;
  v.v = std::move(members);
  return v;
}

// Variants are equal only when they hold the same alternative, so an unsigned 1, a signed 1 and
// 1.0 all differ. Objects compare member by member in sorted order, which makes the order they
// were written in irrelevant; a tree holding NaN is not equal to itself.
bool JsonValue::operator==(const JsonValue& o) const { return v == o.v; }

// Leaves whatever follows the value to the caller, unlike parse_json_value, which insists on the
// end of the text.
RecordResult<JsonValue> read_json_value(JsonInput& in) { return read_value(in); }

RecordResult<JsonValue> parse_json_value(std::string_view text) {
  JsonInput in(text);
  auto v = read_value(in);
  if (!v) return v;
  if (auto f = in.reader.finish(); !f) return std::unexpected(f.error());
  return v;
}

// Takes the shortest digits and the exponent from to_chars, then places the decimal point itself.
// Values from 1e-5 up to but not including 1e16 are written plainly, others with an exponent.
std::string format_json_float(double v) {
  if (!std::isfinite(v)) return "null";
  // signbit also sees the sign of -0.0, which a comparison with zero would miss.
  const bool neg = std::signbit(v);
  if (v == 0) return neg ? "-0.0" : "0.0";
  // The shortest digits that read back to v, in scientific form: "d[.ddd]e±xx".
  char buf[64];
  // The longest result has 17 digits, a point and "e-308", 23 characters, so the buffer cannot run
  // out. The sign is left off and written separately.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int sci_exp = 0;
  // from_chars accepts '-' but not '+', so only a plus is stepped over: "e+02" is read from "02",
  // "e-07" from "-07".
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), sci_exp);
  const int n = static_cast<int>(digits.size());
  // For 2.5 the digits are "25" and sci_exp is 0, so k = -1 and kk = 1; for 100 the digit is "1"
  // and sci_exp is 2, so k = 2 and kk = 3.
  const int k = sci_exp - (n - 1);  // value = digits * 10^k
  const int kk = n + k;             // 10^(kk-1) <= value < 10^kk

  std::string out = neg ? "-" : "";
  // Whole numbers: 100 becomes "1", two zeros and ".0". The suffix makes the text read back as a
  // float and not as an integer.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Values below 1 get -kk zeros after the point: 0.001 has kk = -2 and becomes "0.", "00", "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e16 has kk = 17 and becomes "1e16"; 1.5e-7 has kk = -6 and becomes "1.5e-7".
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
  }
  return out;
}

void append_json_compact(std::string& out, const JsonValue& v) { append_json(out, v, std::nullopt); }

void append_json_indented(std::string& out, const JsonValue& v, int indent) { append_json(out, v, indent); }

// Scalars are consumed to quote them, so this is for a caller that gives up on the value. A value
// that turns out to be malformed yields the reader's own error instead of the type error.
core::JsonError json_type_error(JsonInput& in, std::string_view expected) {
  core::JsonReader& r = in.reader;
  const JsonKind k = r.peek();
  const std::size_t at = r.value_start();
  if (k == JsonKind::End || k == JsonKind::Invalid) {
    auto s = r.skip_value();
    return s ? r.error_at(at, "expected value") : s.error();
  }
  std::string found;
  if (k == JsonKind::Number) {
    auto t = take_number_text(in);
    if (!t) return t.error();
    found = fmt::format("{} `{}`", is_integer_text(*t) ? "integer" : "floating point", *t);
  } else if (k == JsonKind::Bool) {
    auto b = r.read_bool();
    if (!b) return b.error();
    found = fmt::format("boolean `{}`", *b);
  } else if (k == JsonKind::String) {
    auto s = r.read_string();
    if (!s) return s.error();
    std::string quoted;
    core::append_json_string(quoted, *s);
    found = "string " + quoted;
  } else {
    // A map or sequence is only named and not read, so faults inside it do not show up here.
    found = kind_name(k);
  }
  return r.error_at(at, fmt::format("invalid type: {}, expected {}", found, expected));
}

// Tells two failures apart: 1.0 is an invalid type, because it is written as a float, while -1 or
// a number above `max` is an invalid value.
RecordResult<std::uint64_t> read_json_unsigned(JsonInput& in, std::uint64_t max, std::string_view expected) {
  core::JsonReader& r = in.reader;
  if (r.peek() != JsonKind::Number) return std::unexpected(json_type_error(in, expected));
  const std::size_t at = r.value_start();
  auto t = take_number_text(in);
  if (!t) return std::unexpected(t.error());
  const std::string_view text = *t;
  if (!is_integer_text(text)) {
    return std::unexpected(r.error_at(at, fmt::format("invalid type: floating point `{}`, expected {}", text, expected)));
  }
  std::uint64_t u = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // A text with a minus is turned down without being parsed, so "-0" fails here although
  // read_value takes it as 0.
  auto [p, ec] = text[0] == '-' ? std::from_chars_result{first, std::errc::result_out_of_range}
                                : std::from_chars(first, last, u);
  if (ec != std::errc() || p != last || u > max) {
    return std::unexpected(r.error_at(at, fmt::format("invalid value: integer `{}`, expected {}", text, expected)));
  }
  return u;
}

// Integers are accepted as well and become doubles, so one beyond 2^53 may be rounded.
RecordResult<double> read_json_number(JsonInput& in, std::string_view expected) {
  core::JsonReader& r = in.reader;
  if (r.peek() != JsonKind::Number) return std::unexpected(json_type_error(in, expected));
  const std::size_t at = r.value_start();
  auto t = take_number_text(in);
  if (!t) return std::unexpected(t.error());
  return float_from_text(in, at, *t);
}

}  // namespace kavri::gui
