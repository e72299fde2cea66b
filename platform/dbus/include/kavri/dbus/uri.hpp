// The URIs the desktop clients take and hand out: file:// URIs from the file chooser turned
// into local paths, and the allow-list of links that may be opened in the user's programs.
#pragma once

#include <filesystem>
#include <string_view>

#include "kavri/runtime/result.hpp"

namespace kavri::dbus {

// "file:///home/a/My%20File.txt" -> "/home/a/My File.txt". The host must be empty or
// "localhost"; percent-escapes are decoded to bytes (non-ASCII names arrive as UTF-8
// escapes). Refused: other schemes ("not a local file: ..."), other hosts, relative paths,
// a query or fragment, malformed escapes, and escapes of NUL or "/" (neither can be part of
// a file name).
Result<std::filesystem::path> path_from_file_uri(std::string_view uri);

// Accepts "http://host...", "https://host..." and "mailto:..." (scheme in any case) made of
// printable ASCII without spaces; anything else is refused with the reason.
Result<void> check_link(std::string_view uri);

}  // namespace kavri::dbus
