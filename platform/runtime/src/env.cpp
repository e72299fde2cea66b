/*
 * Turns text and environment variables into numbers, booleans and strings, with nullopt for
 * whatever does not parse. The environment readers go through env_string, which trims the value
 * and treats a blank one as unset, then pass it to the matching parser. An unset variable and a
 * malformed one therefore look the same to the caller.
 */
#include "kavri/runtime/env.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

namespace kavri::runtime {

namespace {
template <class T>
std::optional<T> parse_int(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The second test requires the whole text to be used: "12ms" stops at "m" and gives nullopt, not
  // 12. An out-of-range value sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::int64_t> parse_i64(std::string_view s) { return parse_int<std::int64_t>(s); }
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!trim(s).empty() && trim(s).front() == '-') return std::nullopt;
  return parse_int<std::uint64_t>(s);
}

std::optional<double> parse_f64(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  double v{};
  // No "+" is dropped here as it is for integers, and from_chars takes none, so "+1.5" gives
  // nullopt. It does accept "inf" and "nan".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view s) {
  std::string l;
  for (char c : trim(s)) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "1" || l == "true" || l == "yes" || l == "on") return true;
  if (l == "0" || l == "false" || l == "no" || l == "off") return false;
  return std::nullopt;
}

std::optional<std::string> env_string(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  auto t = trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::int64_t> env_i64(const char* name) {
  auto s = env_string(name);
  return s ? parse_i64(*s) : std::nullopt;
}
std::optional<std::uint64_t> env_u64(const char* name) {
  auto s = env_string(name);
  return s ? parse_u64(*s) : std::nullopt;
}
std::optional<double> env_f64(const char* name) {
  auto s = env_string(name);
  return s ? parse_f64(*s) : std::nullopt;
}
std::optional<bool> env_bool(const char* name) {
  auto s = env_string(name);
  return s ? parse_bool(*s) : std::nullopt;
}

}  // namespace kavri::runtime
