#include "kavri/runtime/local_names.hpp"

#include <fmt/format.h>

namespace kavri::runtime {

namespace {

// A longer extension is part of the name that is cut.
constexpr std::size_t kKeptExtension = 16;

// The first bytes of `s` that fit in `max` without cutting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// Where a file name's extension starts (the dot), or npos: not for a folder, a name that
// starts with its only dot, or one that ends with the dot.
std::size_t extension_dot(std::string_view name, bool folder) {
  if (folder) return std::string_view::npos;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == ".." || dot + 1 == name.size()) return std::string_view::npos;
  return dot;
}

// stem + middle + extension within kLocalNameMax bytes: the stem is what gives way, then a
// long extension.
std::string fit(std::string_view stem, std::string_view middle, std::string_view ext) {
  if (ext.size() > kKeptExtension) ext = cut_utf8(ext, kKeptExtension);
  std::size_t room = kLocalNameMax > middle.size() + ext.size() ? kLocalNameMax - middle.size() - ext.size() : 0;
  std::string out(cut_utf8(stem, room));
  out += middle;
  out += ext;
  return out;
}

}  // namespace

std::string local_file_name(std::string_view remote) {
  auto cut = remote.find_last_of("/\\");
  std::string_view n = cut == std::string_view::npos ? remote : remote.substr(cut + 1);
  auto drop = [](char c) { return c == '.' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!n.empty() && drop(n.front())) n.remove_prefix(1);
  while (!n.empty() && drop(n.back())) n.remove_suffix(1);
  std::string out(n);
  for (auto& c : out)
    if (c == '\0' || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') c = '_';
  if (out.empty()) return "download.bin";
  if (out.size() <= kLocalNameMax) return out;
  const std::string_view s = out;
  const auto dot = extension_dot(s, false);
  if (dot == std::string_view::npos || s.size() - dot > kKeptExtension + 1) return std::string(cut_utf8(s, kLocalNameMax));
  return fit(s.substr(0, dot), "", s.substr(dot));
}

std::string numbered_local_name(std::string_view name, bool folder, std::uint64_t n) {
  const std::string middle = fmt::format(" ({})", n);
  const auto dot = extension_dot(name, folder);
  if (dot == std::string_view::npos) return fit(name, middle, "");
  return fit(name.substr(0, dot), middle, name.substr(dot));
}

std::string LocalNameTable::take(const std::string& base, bool folder) {
  if (taken_.insert(base).second) return base;
  auto& n = next_[base];
  if (n == 0) n = 1;
  while (true) {
    std::string candidate = numbered_local_name(base, folder, n++);
    if (taken_.insert(candidate).second) return candidate;
  }
}

}  // namespace kavri::runtime
