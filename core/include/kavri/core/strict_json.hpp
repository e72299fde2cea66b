// Strict JSON reading for records from files and servers (the sign-in session, the tag
// service, the pins file, the window's own files): a member named twice in one object is
// refused instead of silently keeping one of the two, and typed member readers give the
// "missing field `k`" and wrong-type texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <kavri/runtime/result.hpp>

namespace kavri::core {

using Json = nlohmann::json;

// Parses the whole text (only white space may follow the value). A member named twice in
// one object fails with "duplicate field `{}`", except in objects at `replace_depth` (1 =
// the members of the top-level object, 2 = those of an object inside it), where the later
// member replaces the earlier one. The check costs one hash-set insertion per member.
Result<Json> parse_strict_json(std::string_view text, int replace_depth = -1);

// The JSON text readable whatever another party put in its strings: bytes that are not UTF-8
// become U+FFFD, and so does each \u escape of half a surrogate pair (a high one not followed
// by a low one, or a low one alone), which the reader would refuse along with the whole text.
// A text that needs neither is returned unchanged.
std::string json_text_lossy(std::string_view text);

// Typed readers of one member of an object. "opt" readers give nullopt when the member is
// absent; "nullable" ones also when it is null. A present member of the wrong type fails
// with "invalid type for field `{}`: expected {}".
Result<std::string> req_string(const Json& obj, const char* key);
Result<std::optional<std::string>> opt_string(const Json& obj, const char* key);
Result<std::optional<std::string>> nullable_string(const Json& obj, const char* key);
Result<bool> req_bool(const Json& obj, const char* key);
Result<std::optional<bool>> opt_bool(const Json& obj, const char* key);
// Integers: JSON numbers without a fraction inside the type's range.
Result<std::int64_t> req_i64(const Json& obj, const char* key);
Result<std::optional<std::int64_t>> opt_i64(const Json& obj, const char* key);
Result<std::uint64_t> req_u64(const Json& obj, const char* key);
Result<std::optional<std::uint64_t>> opt_u64(const Json& obj, const char* key);
Result<std::optional<std::vector<std::string>>> opt_string_array(const Json& obj, const char* key);
// The same checks on a value that is not a member.
Result<std::int64_t> as_i64(const Json& v, std::string_view what);
Result<std::uint64_t> as_u64(const Json& v, std::string_view what);

}  // namespace kavri::core
