// Strict JSON: duplicate members refused through the parser's callback, typed readers.
#include "kavri/auth/strict_json.hpp"

#include <limits>
#include <set>

namespace kavri::auth {

namespace {

struct DuplicateMember {
  std::string key;
};

Result<std::optional<Json>> member(const Json& obj, const char* key) {
  if (!obj.is_object()) return fail("invalid type: expected an object");
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<Json>();
  return std::optional<Json>(*it);
}

std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected) {
  return fail("invalid type for field `{}`: expected {}", key, expected);
}

}  // namespace

Result<Json> parse_strict_json(std::string_view text, int replace_depth) {
  std::vector<std::set<std::string>> seen;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.back().insert(key).second && depth != replace_depth) throw DuplicateMember{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateMember& d) {
    return fail("duplicate field `{}`", d.key);
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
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

Result<std::string> req_string(const Json& obj, const char* key) {
  auto v = KAVRI_TRY(opt_string(obj, key));
  if (!v) return fail("missing field `{}`", key);
  return *v;
}

Result<std::optional<bool>> opt_bool(const Json& obj, const char* key) {
  auto m = KAVRI_TRY(member(obj, key));
  if (!m) return std::optional<bool>();
  if (!m->is_boolean()) return wrong_type(key, "a boolean");
  return std::optional<bool>(m->get<bool>());
}

Result<bool> req_bool(const Json& obj, const char* key) {
  auto v = KAVRI_TRY(opt_bool(obj, key));
  if (!v) return fail("missing field `{}`", key);
  return *v;
}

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

Result<std::optional<std::int64_t>> opt_i64(const Json& obj, const char* key) {
  auto m = KAVRI_TRY(member(obj, key));
  if (!m) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(KAVRI_TRY(as_i64(*m, fmt::format("field `{}`", key))));
}

Result<std::int64_t> req_i64(const Json& obj, const char* key) {
  auto v = KAVRI_TRY(opt_i64(obj, key));
  if (!v) return fail("missing field `{}`", key);
  return *v;
}

Result<std::optional<std::uint64_t>> opt_u64(const Json& obj, const char* key) {
  auto m = KAVRI_TRY(member(obj, key));
  if (!m) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(KAVRI_TRY(as_u64(*m, fmt::format("field `{}`", key))));
}

Result<std::uint64_t> req_u64(const Json& obj, const char* key) {
  auto v = KAVRI_TRY(opt_u64(obj, key));
  if (!v) return fail("missing field `{}`", key);
  return *v;
}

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

}  // namespace kavri::auth
