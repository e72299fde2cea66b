// Numbered names for "Keep both" and the check of typed object names.
#include "s3_tab/object_names.hpp"

#include <system_error>

#include <fmt/format.h>

#include <kavri/runtime/text.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace fs = std::filesystem;

namespace {

// Caps the search in both "Keep both" functions: once numbers 1 to 9999 are used up they fall back
// to copy_name.
constexpr std::uint32_t kMaxCandidates = 9999;

// True only when nothing at all is at p (a link counts as itself, dangling or not).
bool certainly_absent(const fs::path& p) {
  std::error_code ec;
  // The error_code overload reports through its result instead of throwing. An entry that cannot
  // be read gets a type other than not_found, so it counts as taken.
  const fs::file_status st = fs::symlink_status(p, ec);
  return st.type() == fs::file_type::not_found;
}

std::string copy_name(std::string_view name) { return fmt::format("{} (copy)", name); }

}  // namespace

std::string numbered_name(std::string_view name, bool is_dir, std::uint32_t n) {
  if (is_dir) return fmt::format("{} ({})", name, n);
  const auto dot = name.rfind('.');
  // These names have no extension to keep, so the number goes at the very end: "notes." becomes
  // "notes. (1)".
  if (dot == std::string_view::npos || dot == 0 || name == ".." || dot + 1 == name.size()) {
    return fmt::format("{} ({})", name, n);
  }
  // Only the last dot splits the name: "a.b.c" with n = 2 gives "a.b (2).c".
  return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

std::string keep_both_remote_name(std::string_view name, bool is_dir, const std::vector<ObjectEntry>& listing) {
  if (listing.empty()) return numbered_name(name, is_dir, 1);
  for (std::uint32_t n = 1; n <= kMaxCandidates; ++n) {
    std::string candidate = numbered_name(name, is_dir, n);
    bool taken = false;
    for (const ObjectEntry& e : listing) {
      if (e.name == candidate) {
        taken = true;
        break;
      }
    }
    if (!taken) return candidate;
  }
  return copy_name(name);
}

fs::path keep_both_local_name(const fs::path& path, bool is_dir) {
  fs::path p = path;
  // "/d/x/" names x, as "/d/x" does.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  const fs::path parent = p.has_relative_path() ? p.parent_path() : fs::path();
  const fs::path last = p.has_relative_path() ? p.filename() : fs::path();
  std::string base = last.string();
  // A path without a usable last name still gets one: "/d/.." leads to "/d/download (1)".
  if (base.empty() || base == "." || base == "..") base = "download";
  for (std::uint32_t n = 1; n <= kMaxCandidates; ++n) {
    fs::path candidate = parent / numbered_name(base, is_dir, n);
    if (certainly_absent(candidate)) return candidate;
  }
  return parent / copy_name(base);
}

std::optional<std::string> validate_object_name(std::string_view text) {
  // The tests look at the trimmed text, so blanks alone count as empty and " .. " is refused like
  // "..".
  const std::string_view t = runtime::trim_unicode_space(text);
  if (t.empty()) return tr_or("s3.err_object_name", "Enter a name.");
  if (t == "." || t == ".." || t.find_first_of("/\\") != std::string_view::npos) {
    return tr_or("s3.err_object_name_characters", "Use a single name without “/” or “\\”.");
  }
  return std::nullopt;
}

}  // namespace kavri::gui
