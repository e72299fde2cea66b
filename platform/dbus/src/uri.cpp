/*
 * Turns file URIs into local paths and decides which links may be opened. Both functions work on
 * raw bytes in one pass or by prefix, without building a general URI parser, and refuse with a
 * reason instead of repairing the input.
 */
#include "kavri/dbus/uri.hpp"

#include <string>

#include "kavri/runtime/text.hpp"

namespace kavri::dbus {

namespace {

using runtime::equals_ignoring_ascii_case;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for anything but a hex digit, which the decoder uses as its mark for a malformed
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_control_or_space(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

Result<std::filesystem::path> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !equals_ignoring_ascii_case(uri.substr(0, kScheme.size()), kScheme)) {
    return fail("not a local file: {}", uri);
  }
  const std::string_view rest = uri.substr(kScheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("no path in {}", uri);
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !equals_ignoring_ascii_case(host, "localhost")) return fail("not a local file: {}", uri);
  // Starts at the slash just found, so the decoded path always begins with "/".
  const std::string_view encoded = rest.substr(slash);
  if (encoded.find_first_of("?#") != std::string_view::npos) return fail("query or fragment in {}", uri);
  std::string path;
  path.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    // Raw bytes from 0x80 up pass and are copied as they are; a raw NUL is stopped here, an
    // escaped one further down.
    if (is_control_or_space(static_cast<unsigned char>(c))) return fail("unescaped space or control byte in {}", uri);
    if (c != '%') {
      path += c;
      continue;
    }
    // The bounds check covers both digits, so "%4" at the end gives hi = -1 and is refused. "%C3"
    // gives 12 * 16 + 3 = 195, one byte of a UTF-8 sequence.
    const int hi = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(encoded[i + 2]) : -1;
    if (lo < 0) return fail("malformed escape in {}", uri);
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0' || byte == '/') return fail("escaped NUL or slash in {}", uri);
    path += byte;
    i += 2;
  }
  return std::filesystem::path(std::move(path));
}

Result<void> check_link(std::string_view uri) {
  // Runs before the scheme is looked at, so the scheme quoted in the last error is printable
  // ASCII.
  for (char c : uri) {
    const auto b = static_cast<unsigned char>(c);
    if (is_control_or_space(b) || b >= 0x80) return fail("link with spaces, control or non-ASCII bytes refused");
  }
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("link without a scheme refused");
  const std::string_view scheme = uri.substr(0, colon);
  const std::string_view rest = uri.substr(colon + 1);
  if (equals_ignoring_ascii_case(scheme, "mailto")) return {};
  if (equals_ignoring_ascii_case(scheme, "http") || equals_ignoring_ascii_case(scheme, "https")) {
    if (!rest.starts_with("//") || rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#') {
      return fail("web link without a host refused");
    }
    return {};
  }
  // A scheme of more than 32 characters is not quoted, which keeps the error text short.
  if (scheme.size() > 32) return fail("link refused: only http, https and mailto links are opened");
  return fail("\"{}\" link refused: only http, https and mailto links are opened", scheme);
}

}  // namespace kavri::dbus
