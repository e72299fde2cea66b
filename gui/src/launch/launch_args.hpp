// The command line: there are no options. Each argument is skipped, a path to send, or a
// kavri:// receive link, which ends the walk and alone decides what is handed over.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavri::gui {

struct SendFiles {
  std::vector<std::string> paths;  // as typed, in command-line order
  bool operator==(const SendFiles&) const = default;
};
struct ReceiveCode {
  std::string code;
  bool operator==(const ReceiveCode&) const = default;
};
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

using LaunchArgs = std::variant<Nothing, SendFiles, ReceiveCode>;

inline constexpr std::size_t kMinLinkCode = 26;
inline constexpr std::size_t kMaxLinkCode = 256;

// Longer than 8 bytes, the ninth byte starts a character, and the first 8 bytes are
// "kavri://" in any ASCII case.
bool deep_link_prefix_check(std::string_view arg);
// The link's code: kavri://CODE or kavri://{r,R,receive,Receive}/CODE[/...], cut at the
// first '?' or '#', empty pieces dropped; a code of 26 to 256 bytes of [A-Za-z0-9_-].
LaunchArgs parse_receive_link(std::string_view link);

// Whether the file system reports metadata for a path (symbolic links followed).
using PathExists = std::function<bool(const std::string&)>;
bool path_exists(const std::string& path);

// Walks the arguments after the program name.
LaunchArgs walk_arguments(std::span<const std::string> args, const PathExists& exists = path_exists);

// What the same walk could not take, for the window to say: the arguments that name no path
// (in order), and a kavri:// link that holds no receive code.
struct LaunchProblems {
  std::vector<std::string> missing_paths;
  std::optional<std::string> bad_link;
  bool operator==(const LaunchProblems&) const = default;
};
LaunchProblems launch_problems(std::span<const std::string> args, const PathExists& exists = path_exists);

}  // namespace kavri::gui
