// Small text helpers of the transfer code.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::cloud {

// Every occurrence of `from` replaced by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A name as messages show it: lossy UTF-8, control bytes written as "\0" or "\xNN".
std::string shown_name(std::string_view bytes);
// Leading and trailing "/" removed.
std::string trim_slashes(std::string_view s);
// Whether `s` begins with `prefix`, A-Z counting as a-z.
bool equals_ignoring_case_prefix(std::string_view s, std::string_view prefix);
// The path's last ordinary component as text (lossy); none for a root, "." or "..".
std::optional<std::string> last_component_name(const std::filesystem::path& p);

}  // namespace kavri::cloud
