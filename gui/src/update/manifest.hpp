// The reply of the update endpoint: the latest release with its downloadable files. The
// reader is strict and names the first fault with its line and column, as in
// "missing field `version` at line 1 column 2".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/result.hpp>

namespace kavri::gui::update {

struct Asset {
  std::string platform;  // e.g. "linux-amd64"
  std::string kind;      // e.g. "installer"
  std::string file;      // published file name (shown, never used as a path)
  std::string url;
  std::string sha256;    // 64 hexadecimal digits, either case, white space around allowed
  std::string version;   // of this file, when it differs from the release's
  bool operator==(const Asset&) const = default;
};

struct Manifest {
  std::string version;
  std::string notes_url;
  std::vector<Asset> assets;
  bool operator==(const Manifest&) const = default;
};

// One JSON value (an object, or an array of the values in field order) with nothing but
// white space after it.
Result<Manifest> read_manifest(std::string_view body);

Asset clone_asset(const Asset& a);

}  // namespace kavri::gui::update
