/*
 * Builds, splits and compares cloud paths as plain text, keeping no state between calls. Joining,
 * parent and last segment trim trailing slashes through one helper, so "a/b/" and "a/b" give the
 * same answer. The selection functions turn row indices into copies that no longer depend on the
 * listing, and the drop check compares the paths of such items with a target folder.
 */
#include "cloud_tab/cloud_paths.hpp"

#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

std::string_view strip_trailing(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string join_cloud_path(std::string_view folder, std::string_view name) {
  folder = strip_trailing(folder);
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

std::string parent_path(std::string_view path) {
  path = strip_trailing(path);
  const auto slash = path.rfind('/');
  // A slash at position 0 counts as no parent, so "/a" gives the root just as "a" does.
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // An empty path or one ending in "/" gets a last pass that adds nothing; "a//b" gives "a" and
  // "b".
  while (i <= path.size()) {
    const auto j = path.find('/', i);
    const auto end = j == std::string_view::npos ? path.size() : j;
    if (end > i) out.emplace_back(path.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::vector<std::string> ancestor_chain(std::string_view path) {
  std::vector<std::string> chain{std::string()};
  for (const auto& seg : path_segments(path)) chain.push_back(join_cloud_path(chain.back(), seg));
  return chain;
}

std::vector<CloudItem> selected_items(const std::vector<Entry>& entries, std::string_view folder,
                                      const std::vector<std::size_t>& indices) {
  std::vector<CloudItem> out;
  for (std::size_t i : indices) {
    // An index left over from a longer listing is skipped, so the result can be shorter than the
    // indices.
    if (i >= entries.size()) continue;
    const Entry& e = entries[i];
    out.push_back(CloudItem{join_cloud_path(folder, e.name), e.name, e.is_dir});
  }
  return out;
}

std::vector<Entry> selected_entries(const std::vector<std::size_t>& indices, const std::vector<Entry>& entries) {
  std::vector<Entry> out;
  for (std::size_t i : indices)
    if (i < entries.size()) out.push_back(entries[i]);
  return out;
}

bool can_drop_into(const std::vector<CloudItem>& items, std::string_view target, bool require_change) {
  for (const auto& it : items) {
    if (!it.is_dir) continue;
    if (target == it.path) return false;
    // The "/" test keeps siblings apart: for the folder "a", target "a/c" is refused but "ab" is
    // not.
    if (target.size() > it.path.size() && target.starts_with(it.path) && target[it.path.size()] == '/') return false;
  }
  if (!require_change) return true;
  // One item from another folder is enough; an empty list gives false here.
  for (const auto& it : items)
    if (parent_path(it.path) != target) return true;
  return false;
}

std::string cloud_items_text(std::size_t n) {
  const std::string count = std::to_string(n);
  return tr_fill("cloud.items_n", "{n} items", {{"n", count}});
}

std::string last_segment(std::string_view path) {
  path = strip_trailing(path);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace kavri::gui
