// Where the system keeps its files: the configuration root, the signed-in account and its
// own folder under the root, and whether that folder is sealed. Nothing is cached: every call
// reads the environment and the file system afresh. Folders are created private (0700).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <kavri/runtime/result.hpp>
#include <kavri/runtime/text.hpp>

namespace kavri::core {

// KAVRI_CONFIG_ROOT when set and not empty, else $XDG_CONFIG_HOME (when absolute) or
// <home>/.config, joined with "kavri". Created with its parents on every call.
Result<std::filesystem::path> config_root();

// The signed-in account's identifier, or nullopt when nobody is signed in.
std::optional<std::string> current_user_id();

// Stores the identifier with surrounding Unicode white space removed (empty counts as none).
// When the stored value changes, the profile key is dropped.
void set_current_user(std::optional<std::string_view> id);

// The identifier itself when it is 1..64 bytes of [A-Za-z0-9._-] not starting with '.',
// else the lowercase hex SHA-256 of its bytes.
std::string user_dir_name(std::string_view id);

// <root>/users/<user_dir_name> (created) with a current user, else the root itself.
Result<std::filesystem::path> user_state_dir();

// ".sealed" in the user state directory, or nullopt when that directory cannot be had.
std::optional<std::filesystem::path> sealed_marker_path();

// True when the marker exists (any kind of entry).
bool profile_is_sealed();

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view data);

// $USERPROFILE, else $HOME, joined with "Downloads" (created when missing); an empty value of
// the chosen variable, or neither set, gives "".
std::string default_download_dir();

// Renames from to to when to does not exist and from does; other failures than "not found"
// are printed as "kavri: adopt: move <from>: <error>".
void adopt_move(const std::filesystem::path& from, const std::filesystem::path& to);

// Helpers shared by the profile code.
// s without leading and trailing Unicode White_Space characters.
using runtime::trim_unicode_space;
// s as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// A path in double quotes with '"', '\\' and control characters escaped, invalid UTF-8 bytes
// as \xNN: the form paths take in log lines.
std::string quoted_path(const std::filesystem::path& p);
// mkdir -p where every folder created gets mode 0700; existing folders are left as they are.
Result<void> create_private_dirs(const std::filesystem::path& dir);

namespace detail {
// Called after the current user changed, outside the user lock. The profile key registers the
// function that drops it; nothing is called while no profile key code is linked in.
using AccountChangeHook = void (*)();
void set_account_change_hook(AccountChangeHook hook);
}  // namespace detail

}  // namespace kavri::core
