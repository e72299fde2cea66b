// Cloud paths and the items taken from a listing. A cloud path is segments joined by "/",
// without a leading "/"; the root is the empty path. Every function here tolerates trailing
// "/" and skips empty segments where it splits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/cloud/ops.hpp>

namespace kavri::gui {

using cloud::Entry;

// One selected, dragged, copied or picked item: its full path, its name, whether a folder.
struct CloudItem {
  std::string path;
  std::string name;
  bool is_dir = false;
  bool operator==(const CloudItem&) const = default;
};

// The folder with every trailing "/" removed, then "/" and the name; just the name when
// nothing of the folder is left.
std::string join_cloud_path(std::string_view folder, std::string_view name);
// Every trailing "/" removed, then what is before the last "/"; the root when there is none
// or it is the first character.
std::string parent_path(std::string_view path);
// The non-empty segments of a path.
std::vector<std::string> path_segments(std::string_view path);
// The root, then each prefix of the non-empty segments ("a/b": "", "a", "a/b").
std::vector<std::string> ancestor_chain(std::string_view path);

// One item per index naming an entry, in the given order, its path under `folder`.
std::vector<CloudItem> selected_items(const std::vector<Entry>& entries, std::string_view folder,
                                      const std::vector<std::size_t>& indices);
// Copies of the entries at the indices, in their order, skipping those past the end.
std::vector<Entry> selected_entries(const std::vector<std::size_t>& indices, const std::vector<Entry>& entries);

// False when a folder item is the target or one of the target's ancestors; else true, or with
// `require_change` true only when some item's folder is not the target.
bool can_drop_into(const std::vector<CloudItem>& items, std::string_view target, bool require_change);

// "{n} items".
std::string cloud_items_text(std::size_t n);

// The last "/"-segment of a path ("" for the root).
std::string last_segment(std::string_view path);

}  // namespace kavri::gui
