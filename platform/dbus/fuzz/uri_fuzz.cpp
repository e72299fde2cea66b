// Fuzzes the URIs that come from outside: file URIs in the file chooser's answers and links
// handed to the link opener. A decoded path holds no NUL and starts with "/"; a link that
// passes the check starts with an allowed scheme.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kavri/dbus/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = kavri::dbus::path_from_file_uri(text)) {
    const std::string& s = p->native();
    if (s.empty() || s.front() != '/' || s.find('\0') != std::string::npos) std::abort();
  }
  if (kavri::dbus::check_link(text)) {
    std::string lower;
    for (char c : text.substr(0, 8)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!lower.starts_with("http://") && !lower.starts_with("https://") && !lower.starts_with("mailto:")) std::abort();
  }
  return 0;
}
