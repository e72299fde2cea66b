// Strict JSON: duplicate members refused while the document is built, typed readers.
#include "kavri/core/strict_json.hpp"

#include <kavri/runtime/text.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace kavri::core {

namespace {

Result<std::optional<Json>> member(const Json& obj, const char* key) {
  if (!obj.is_object()) return fail("invalid type: expected an object");
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<Json>();
  return std::optional<Json>(*it);
}

std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected) {
  return fail("invalid type for field `{}`: expected {}", key, expected);
}

// A field that must be there: the optional reader's fault as it is, "missing field" when absent.
template <class T>
Result<T> required(Result<std::optional<T>> v, const char* key) {
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return fail("missing field `{}`", key);
  return std::move(**v);
}

// An optional number field, read by `as` (as_i64 or as_u64) when present.
template <class T>
Result<std::optional<T>> opt_number(const Json& obj, const char* key, Result<T> (*as)(const Json&, std::string_view)) {
  auto m = KAVRI_TRY(member(obj, key));
  if (!m) return std::optional<T>();
  return std::optional<T>(KAVRI_TRY(as(*m, fmt::format("field `{}`", key))));
}

// Builds the document with the library's own DOM builder and checks each member's name
// against the names already seen in its object. (The library's filtering parse callback
// would do the same check, but it rescans the parent container at the end of every object
// and array, which grows with the square of an array's length.)
class StrictSax {
 public:
  StrictSax(Json& root, int replace_depth) : dom_(root), replace_depth_(replace_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    ++depth_;
    seen_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (!seen_.back().insert(k).second && depth_ != replace_depth_) {
      duplicate_ = k;
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    seen_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    ++depth_;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);  // throws ex
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int replace_depth_;
  int depth_ = 0;
  std::vector<std::unordered_set<std::string>> seen_;
  std::optional<std::string> duplicate_;
};

// The reader's text without its exception tag ("[json.exception.parse_error.101] ") and
// without the bytes it last read, which are a piece of the document itself (a message, a
// name) and may be anything: "parse error at line 1, column 5: syntax error while parsing
// value - invalid literal".
std::string clean_parse_message(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (auto last = what.find("; last read: "); last != std::string_view::npos) what = what.substr(0, last);
  return std::string(what);
}

}  // namespace

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at `at` (the backslash), or -1.
int escape_unit(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int h = hex_value(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// Bytes that are not UTF-8 as U+FFFD, one for each longest valid start of a sequence.
std::string utf8_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t prefix = 0;
    if (std::size_t n = runtime::decode_utf8(text, i, cp, prefix)) {
      out.append(text, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(prefix, 1);
    }
  }
  return out;
}

std::string json_text_lossy(std::string_view text) {
  std::string in = runtime::valid_utf8(text) ? std::string(text) : utf8_replaced(text);
  if (in.find("\\u") == std::string::npos) return in;
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      ++i;
      continue;
    }
    const int unit = escape_unit(in, i);
    if (unit < 0xD800 || unit > 0xDFFF) {  // another escape, or no surrogate: as it was
      out.append(in, i, 2);
      i += 2;
      continue;
    }
    const int next = unit <= 0xDBFF ? escape_unit(in, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {  // a whole pair
      out.append(in, i, 12);
      i += 12;
      continue;
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

Result<Json> parse_strict_json(std::string_view text, int replace_depth) {
  Json root;
  StrictSax sax(root, replace_depth);
  try {
    Json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {
    return fail("{}", clean_parse_message(e.what()));
  }
  if (sax.duplicate()) return fail("duplicate field `{}`", *sax.duplicate());
  return root;
}

Result<std::optional<std::string>> opt_string(const Json& obj, const char* key) {
  auto m = KAVRI_TRY(member(obj, key));
  if (!m) return std::optional<std::string>();
  if (!m->is_string()) return wrong_type(key, "a string");
  return std::optional<std::string>(m->get<std::string>());
}

Result<std::optional<std::string>> nullable_string(const Json& obj, const char* key) {
  auto m = KAVRI_TRY(member(obj, key));
  if (!m || m->is_null()) return std::optional<std::string>();
  if (!m->is_string()) return wrong_type(key, "a string or null");
  return std::optional<std::string>(m->get<std::string>());
}

Result<std::string> req_string(const Json& obj, const char* key) { return required(opt_string(obj, key), key); }

Result<std::optional<bool>> opt_bool(const Json& obj, const char* key) {
  auto m = KAVRI_TRY(member(obj, key));
  if (!m) return std::optional<bool>();
  if (!m->is_boolean()) return wrong_type(key, "a boolean");
  return std::optional<bool>(m->get<bool>());
}

Result<bool> req_bool(const Json& obj, const char* key) { return required(opt_bool(obj, key), key); }

Result<std::int64_t> as_i64(const Json& v, std::string_view what) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return fail("invalid value for {}: out of range for a signed 64-bit integer", what);
  }
  return fail("invalid type for {}: expected an integer", what);
}

Result<std::uint64_t> as_u64(const Json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return fail("invalid value for {}: expected an unsigned integer", what);
  return fail("invalid type for {}: expected an unsigned integer", what);
}

Result<std::optional<std::int64_t>> opt_i64(const Json& obj, const char* key) { return opt_number(obj, key, &as_i64); }

Result<std::int64_t> req_i64(const Json& obj, const char* key) { return required(opt_i64(obj, key), key); }

Result<std::optional<std::uint64_t>> opt_u64(const Json& obj, const char* key) { return opt_number(obj, key, &as_u64); }

Result<std::uint64_t> req_u64(const Json& obj, const char* key) { return required(opt_u64(obj, key), key); }

Result<std::optional<std::vector<std::string>>> opt_string_array(const Json& obj, const char* key) {
  auto m = KAVRI_TRY(member(obj, key));
  if (!m) return std::optional<std::vector<std::string>>();
  if (!m->is_array()) return wrong_type(key, "an array of strings");
  std::vector<std::string> out;
  for (const auto& e : *m) {
    if (!e.is_string()) return wrong_type(key, "an array of strings");
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace kavri::core
