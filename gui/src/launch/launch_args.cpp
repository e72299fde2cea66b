/*
 * Sorts the command-line arguments into files to send or a receive code. walk_arguments produces
 * the result and launch_problems makes a second pass for what could not be used; both skip and
 * stop at the same arguments, so a change to one walk belongs in the other too. The file check is
 * passed in, which lets a caller replace the real file system.
 */
#include "launch/launch_args.hpp"

#include <sys/stat.h>

namespace kavri::gui {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool valid_code(std::string_view s) {
  if (s.size() < kMinLinkCode || s.size() > kMaxLinkCode) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool deep_link_prefix_check(std::string_view arg) {
  static constexpr std::string_view kPrefix = "kavri://";
  if (arg.size() <= kPrefix.size()) return false;
  // A UTF-8 continuation byte right after the prefix would split a character.
  if ((static_cast<unsigned char>(arg[kPrefix.size()]) & 0xC0) == 0x80) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i)
    if (ascii_lower(arg[i]) != kPrefix[i]) return false;
  return true;
}

LaunchArgs parse_receive_link(std::string_view link) {
  std::string_view rest = link.size() > 8 ? link.substr(8) : std::string_view{};
  // Cut before splitting, so a slash inside a query or fragment makes no piece.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= rest.size()) {
    auto slash = rest.find('/', start);
    auto end = slash == std::string_view::npos ? rest.size() : slash;
    if (end > start) pieces.push_back(rest.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view candidate;
  if (pieces.empty()) return Nothing{};
  if (pieces.size() == 1) {
    candidate = pieces[0];
  } else {
    auto first = pieces[0];
    // Just these four spellings pass, so "RECEIVE" is refused. Pieces after the second are
    // ignored.
    if (first != "r" && first != "R" && first != "receive" && first != "Receive") return Nothing{};
    candidate = pieces[1];
  }
  if (!valid_code(candidate)) return Nothing{};
  return ReceiveCode{std::string(candidate)};
}

bool path_exists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

LaunchArgs walk_arguments(std::span<const std::string> args, const PathExists& exists) {
  std::vector<std::string> paths;
  for (const auto& arg : args) {
    // A file whose name starts with a dash has to be given as "./-name" to be taken.
    if (!arg.empty() && arg[0] == '-') continue;
    // Returning here drops the paths gathered so far, even when the link holds no valid code and
    // the result is Nothing.
    if (deep_link_prefix_check(arg)) return parse_receive_link(arg);
    if (exists(arg)) paths.push_back(arg);
  }
  if (paths.empty()) return Nothing{};
  return SendFiles{std::move(paths)};
}

LaunchProblems launch_problems(std::span<const std::string> args, const PathExists& exists) {
  LaunchProblems p;
  for (const auto& arg : args) {
    if (!arg.empty() && arg[0] == '-') continue;
    if (deep_link_prefix_check(arg)) {
      if (std::holds_alternative<Nothing>(parse_receive_link(arg))) p.bad_link = arg;
      // Stops where walk_arguments returns: paths after the link go unreported, while missing ones
      // before it stay listed.
      break;
    }
    if (!exists(arg)) p.missing_paths.push_back(arg);
  }
  return p;
}

}  // namespace kavri::gui
