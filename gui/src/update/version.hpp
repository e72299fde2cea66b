// The built-in version and the rules that compare and check version texts, and the
// SHA-256 text the installer is verified with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::gui::update {

inline constexpr std::string_view APP_VERSION = "0.28.1";

// The numbers of a version text: the part before the first "-", split at every "."; a piece
// that is empty, not decimal (one leading "+" allowed) or beyond 64 bits counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
// True when `text` names a version newer than `base` (missing numbers count as 0).
bool is_newer_version(std::string_view text, std::string_view base = APP_VERSION);
// 1 to 32 bytes of ASCII letters, digits, "." and "-", starting with a digit and ending with
// a letter or digit: safe as a folder and file name.
bool is_valid_version(std::string_view text);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// SHA-256 over a stream of pieces; hex() ends it.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void add(std::string_view bytes);
  std::string hex();

 private:
  void* ctx_;
};
// 64 hexadecimal digits (either case) once surrounding white space is removed.
bool is_sha256_text(std::string_view published);
// Same length and equal ignoring ASCII letter case.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace kavri::gui::update
