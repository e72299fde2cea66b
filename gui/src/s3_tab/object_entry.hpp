// One row of a storage listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kavri::gui {

struct ObjectEntry {
  std::optional<std::int64_t> modified;  // Unix seconds; absent for folders and unparsable times
  std::string key;                       // full path in the storage, prefix included, no trailing "/"
  std::string name;                      // the last path segment
  std::uint64_t size = 0;                // 0 for folders
  bool is_dir = false;
  // The version the listing showed it at, which a delete or rename of the row holds to: on
  // Google Drive the item's id (a file's with its revision); empty where none is carried.
  std::string version{};

  bool operator==(const ObjectEntry&) const = default;
};

}  // namespace kavri::gui
