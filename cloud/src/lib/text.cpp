/*
 * Turns raw names and paths into text fit for remote paths and messages. The UTF-8 repair is the
 * base step: both the display form and the last path component go through it, so neither returns
 * invalid UTF-8. No function keeps state, so calls may come in any order.
 */
#include "text.hpp"

#include <kavri/runtime/text.hpp>

namespace kavri::cloud {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a `to` containing `from` is not replaced
  // again: "a" to "aa" turns "aba" into "aabaa".
  for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t prefix = 0;
    std::size_t n = runtime::decode_utf8(bytes, i, cp, prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips the prefix the decoder reports, but at least one byte, so the loop moves on even
      // when that prefix is 0.
      i += std::max<std::size_t>(prefix, 1);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string shown_name(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : lossy_utf8(bytes)) {
    const auto u = static_cast<unsigned char>(c);
    if (u == 0) {
      out += "\\0";
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\x";
      // High digit first: byte 0x1B comes out as "\x1B".
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool equals_ignoring_case_prefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && runtime::equals_ignoring_ascii_case(s.substr(0, prefix.size()), prefix);
}

std::optional<std::string> last_component_name(const std::filesystem::path& p) {
  std::filesystem::path name = p.filename();
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename();  // "a/b/"
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return lossy_utf8(name.string());
}

}  // namespace kavri::cloud
