// Strict compact JSON writer and pull reader for peer records.
#include "kavri/core/proto_json.hpp"

#include <fmt/format.h>

#include <limits>

#include "kavri/runtime/text.hpp"

namespace kavri::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid
// (overlong forms, UTF-16 surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_seq_len(const std::uint8_t* s, std::size_t n, std::size_t i) {
  std::uint8_t c = s[i];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n - i < len) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (s[i + k] < 0x80 || s[i + k] > 0xBF) return 0;
  }
  return len;
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_ws(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string JsonError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// ---- writer ----

void append_json_string(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(sv.data());
  const std::size_t n = sv.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = s[i];
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      std::size_t len = utf8_seq_len(s, n, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
        ++i;
      } else {
        out.append(reinterpret_cast<const char*>(s + i), len);
        i += len;
      }
    }
  }
  out.push_back('"');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  first_.push_back(true);
}

void JsonWriter::end_object() {
  out_.push_back('}');
  first_.pop_back();
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_.push_back(true);
}

void JsonWriter::end_array() {
  out_.push_back(']');
  first_.pop_back();
}

void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
}

// ---- reader ----

JsonReader::JsonReader(ByteView text) : p_(text.data), n_(text.size) {}

JsonError JsonReader::error(std::string message) const { return error_at(pos_, std::move(message)); }

JsonError JsonReader::error_at(std::size_t at, std::string message) const {
  // Line and column of the byte at `at` (1-based); computed only when failing.
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < at && i < n_; ++i) {
    if (p_[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return JsonError{std::move(message), line, col};
}

void JsonReader::skip_ws() {
  while (pos_ < n_ && is_ws(p_[pos_])) ++pos_;
}

JsonKind JsonReader::peek() {
  skip_ws();
  value_start_ = pos_;
  if (pos_ >= n_) return JsonKind::End;
  switch (p_[pos_]) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't':
    case 'f': return JsonKind::Bool;
    case 'n': return JsonKind::Null;
    default:
      if (p_[pos_] == '-' || (p_[pos_] >= '0' && p_[pos_] <= '9')) return JsonKind::Number;
      return JsonKind::Invalid;
  }
}

JsonError JsonReader::type_error(const char* expected) {
  const char* found = nullptr;
  switch (peek()) {
    case JsonKind::Object: found = "object"; break;
    case JsonKind::Array: found = "array"; break;
    case JsonKind::String: found = "string"; break;
    case JsonKind::Number: found = "number"; break;
    case JsonKind::Bool: found = "boolean"; break;
    case JsonKind::Null: found = "null"; break;
    case JsonKind::End: return error("unexpected end of input");
    case JsonKind::Invalid: return error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

RecordResult<> JsonReader::push(char closer) {
  if (stack_.size() >= kMaxDepth) return std::unexpected(error("nesting too deep"));
  stack_.push_back(closer);
  seen_.push_back(false);
  ++pos_;
  return {};
}

RecordResult<> JsonReader::begin_object() {
  if (peek() != JsonKind::Object) return std::unexpected(type_error("an object"));
  return push('}');
}

RecordResult<> JsonReader::begin_array() {
  if (peek() != JsonKind::Array) return std::unexpected(type_error("an array"));
  return push(']');
}

RecordResult<bool> JsonReader::next_item(char closer, const char* expected) {
  skip_ws();
  if (pos_ >= n_) return std::unexpected(error("unexpected end of input"));
  if (p_[pos_] == closer) {
    ++pos_;
    stack_.pop_back();
    seen_.pop_back();
    return false;
  }
  if (seen_.back()) {
    if (p_[pos_] != ',') return std::unexpected(error(expected));
    ++pos_;
  }
  return true;
}

RecordResult<bool> JsonReader::next_member(std::string& key) {
  if (auto more = next_item('}', "expected `,` or `}`"); !more || !*more) return more;
  skip_ws();
  if (pos_ >= n_) return std::unexpected(error("unexpected end of input"));
  if (p_[pos_] != '"') return std::unexpected(error("key must be a string"));
  key.clear();
  if (auto r = scan_string(&key); !r) return std::unexpected(r.error());
  skip_ws();
  if (pos_ >= n_) return std::unexpected(error("unexpected end of input"));
  if (p_[pos_] != ':') return std::unexpected(error("expected `:`"));
  ++pos_;
  seen_.back() = true;
  return true;
}

RecordResult<bool> JsonReader::next_element() {
  if (auto more = next_item(']', "expected `,` or `]`"); !more || !*more) return more;
  seen_.back() = true;
  return true;
}

RecordResult<> JsonReader::scan_string(std::string* out) {
  ++pos_;  // opening quote
  while (true) {
    if (pos_ >= n_) return std::unexpected(error("unexpected end of input in string"));
    std::uint8_t c = p_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) return std::unexpected(error("control character in string"));
    if (c == '\\') {
      if (pos_ + 1 >= n_) return std::unexpected(error("unexpected end of input in string"));
      std::uint8_t e = p_[pos_ + 1];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return std::unexpected(error("invalid escape"));
      }
      if (simple != 0) {
        if (out) out->push_back(simple);
        pos_ += 2;
        continue;
      }
      auto hex4 = [&](std::size_t at) -> int {
        if (at + 4 > n_) return -1;
        int v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          int h = hex_value(p_[at + k]);
          if (h < 0) return -1;
          v = v * 16 + h;
        }
        return v;
      };
      int u = hex4(pos_ + 2);
      if (u < 0) return std::unexpected(error("invalid escape"));
      std::uint32_t cp = static_cast<std::uint32_t>(u);
      std::size_t used = 6;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone surrogate in string"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ + 8 > n_ || p_[pos_ + 6] != '\\' || p_[pos_ + 7] != 'u') {
          return std::unexpected(error("lone surrogate in string"));
        }
        int lo = hex4(pos_ + 8);
        if (lo < 0) return std::unexpected(error("invalid escape"));
        if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(error("lone surrogate in string"));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
        used = 12;
      }
      if (out) runtime::append_utf8(*out, cp);
      pos_ += used;
      continue;
    }
    if (c < 0x80) {
      if (out) out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    std::size_t len = utf8_seq_len(p_, n_, pos_);
    if (len == 0) return std::unexpected(error("invalid UTF-8 in string"));
    if (out) out->append(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
  }
}

// Checks the JSON number grammar. With `out`, the number must also be an integer
// without fraction or exponent that fits in i64.
RecordResult<> JsonReader::scan_number(std::int64_t* out) {
  const std::size_t start = pos_;
  bool neg = false;
  if (p_[pos_] == '-') {
    neg = true;
    ++pos_;
  }
  if (pos_ >= n_ || p_[pos_] < '0' || p_[pos_] > '9') return std::unexpected(error_at(start, "invalid number"));
  const std::size_t int_start = pos_;
  if (p_[pos_] == '0') {
    ++pos_;
    if (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') {
      return std::unexpected(error_at(start, "invalid number: leading zero"));
    }
  } else {
    while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') ++pos_;
  }
  const std::size_t int_end = pos_;
  bool fractional = false;
  if (pos_ < n_ && p_[pos_] == '.') {
    fractional = true;
    ++pos_;
    if (pos_ >= n_ || p_[pos_] < '0' || p_[pos_] > '9') return std::unexpected(error_at(start, "invalid number"));
    while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') ++pos_;
  }
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    fractional = true;
    ++pos_;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ >= n_ || p_[pos_] < '0' || p_[pos_] > '9') return std::unexpected(error_at(start, "invalid number"));
    while (pos_ < n_ && p_[pos_] >= '0' && p_[pos_] <= '9') ++pos_;
  }
  if (!out) return {};
  if (fractional) {
    return std::unexpected(error_at(start, "invalid number: expected an integer without fraction or exponent"));
  }
  // Accumulate as a negative number so that i64's minimum is reachable.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = int_start; i < int_end; ++i) {
    int d = p_[i] - '0';
    if (v < kMin / 10 || (v == kMin / 10 && d > -(kMin % 10))) {
      return std::unexpected(error_at(start, "invalid number: integer out of range for i64"));
    }
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == kMin) return std::unexpected(error_at(start, "invalid number: integer out of range for i64"));
    v = -v;
  }
  *out = v;
  return {};
}

RecordResult<> JsonReader::expect_literal(std::string_view lit) {
  if (n_ - pos_ < lit.size() || std::string_view(reinterpret_cast<const char*>(p_ + pos_), lit.size()) != lit) {
    return std::unexpected(error("expected value"));
  }
  pos_ += lit.size();
  return {};
}

RecordResult<std::string> JsonReader::read_string() {
  if (peek() != JsonKind::String) return std::unexpected(type_error("a string"));
  std::string s;
  if (auto r = scan_string(&s); !r) return std::unexpected(r.error());
  return s;
}

RecordResult<std::int64_t> JsonReader::read_i64() {
  if (peek() != JsonKind::Number) return std::unexpected(type_error("an integer"));
  std::int64_t v = 0;
  if (auto r = scan_number(&v); !r) return std::unexpected(r.error());
  return v;
}

RecordResult<bool> JsonReader::read_bool() {
  if (peek() != JsonKind::Bool) return std::unexpected(type_error("a boolean"));
  bool v = p_[pos_] == 't';
  if (auto r = expect_literal(v ? "true" : "false"); !r) return std::unexpected(r.error());
  return v;
}

bool JsonReader::take_null() {
  if (peek() != JsonKind::Null) return false;
  if (!expect_literal("null")) return false;
  return true;
}

RecordResult<> JsonReader::skip_value() {
  const std::size_t base = stack_.size();
  std::string key;
  while (true) {
    // One value is due here.
    switch (peek()) {
      case JsonKind::Object:
        if (auto r = push('}'); !r) return r;
        break;
      case JsonKind::Array:
        if (auto r = push(']'); !r) return r;
        break;
      case JsonKind::String:
        if (auto r = scan_string(nullptr); !r) return r;
        break;
      case JsonKind::Number:
        if (auto r = scan_number(nullptr); !r) return r;
        break;
      case JsonKind::Bool:
        if (auto r = expect_literal(p_[pos_] == 't' ? "true" : "false"); !r) return r;
        break;
      case JsonKind::Null:
        if (auto r = expect_literal("null"); !r) return r;
        break;
      case JsonKind::End: return std::unexpected(error("unexpected end of input"));
      case JsonKind::Invalid: return std::unexpected(error("expected value"));
    }
    // Step through the containers opened inside this value until another value is due
    // or the value is complete.
    bool more = false;
    while (stack_.size() > base) {
      RecordResult<bool> r = stack_.back() == '}' ? next_member(key) : next_element();
      if (!r) return std::unexpected(r.error());
      if (*r) {
        more = true;
        break;
      }
    }
    if (!more) return {};
  }
}

RecordResult<> JsonReader::finish() {
  skip_ws();
  if (pos_ != n_) return std::unexpected(error("trailing characters"));
  return {};
}

}  // namespace kavri::core
