/*
 * Holds the decisions and texts of a paste job, working purely on its arguments and the
 * translations. paste_skips and paste_target settle whether and where an item goes, and
 * paste_failure_step chooses between another copy name, a question and an error. The conflict
 * functions edit the job in place for its next run: items.front() is the item asked about, done
 * counts handled items and succeeded those really moved or copied. The remaining functions word
 * the labels, notices and clipboard text.
 */
#include "cloud_tab/paste_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

// The folder item is the target or one of its ancestors.
bool into_itself(const CloudItem& item, std::string_view dest) {
  if (!item.is_dir) return false;
  if (dest == item.path) return true;
  // The "/" test keeps siblings apart: for the folder "docs", "docs/a" is inside but "docs2" is
  // not. The size comparison comes first so that the index stays within dest.
  return dest.size() > item.path.size() && dest.starts_with(item.path) && dest[item.path.size()] == '/';
}

}  // namespace

std::string copy_suffix_name(std::string_view name, bool is_dir, std::uint32_t n) {
  std::string suffix = tr_or_text("cloud.copy_suffix", "copy");
  std::string label = n >= 2 ? fmt::format("{} {}", suffix, n) : suffix;
  // Splits at the last dot: "photo.jpg" with n = 3 gives "photo (copy 3).jpg", and "a.tar.gz" with
  // n = 1 gives "a.tar (copy).gz". A dot at position 0 marks a hidden name, not an extension.
  auto dot = name.rfind('.');
  if (is_dir || dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, label);
  return fmt::format("{} ({}).{}", name.substr(0, dot), label, name.substr(dot + 1));
}

bool paste_same_folder(const CloudItem& item, std::string_view dest) { return parent_path(item.path) == dest; }

bool paste_skips(const CloudItem& item, std::string_view dest, bool is_move) {
  // A copy into the item's own folder is not skipped, since paste_target gives it a new name.
  return into_itself(item, dest) || (is_move && paste_same_folder(item, dest));
}

std::string paste_target(const CloudItem& item, std::string_view dest, bool is_move,
                         const std::optional<std::string>& preset) {
  // The preset wins over both other rules, so an item with a fixed target is not renamed again.
  if (preset) return *preset;
  if (!is_move && paste_same_folder(item, dest)) return own_folder_copy_target(item, dest, 1);
  return join_cloud_path(dest, item.name);
}

std::string own_folder_copy_target(const CloudItem& item, std::string_view dest, std::uint32_t n) {
  return join_cloud_path(dest, copy_suffix_name(item.name, item.is_dir, n));
}

PasteFailureStep paste_failure_step(std::optional<std::uint16_t> status, bool overwrite, bool same, bool is_move,
                                    std::uint32_t counter) {
  // A missing status compares unequal to 409 and therefore fails too. With overwrite already set,
  // a 409 ends in the error rather than the same question again.
  if (status != 409 || overwrite) return PasteFailureStep::Fail;
  // Counter 99 still leads to the name with 100; at 100 the names are used up and the user is
  // asked.
  if (same && !is_move && counter < kMaxCopyNames) return PasteFailureStep::NextName;
  return PasteFailureStep::Conflict;
}

void paste_conflict_replace(PasteJob& job) { job.overwrite_first = true; }

void paste_conflict_skip(PasteJob& job) {
  if (!job.items.empty()) job.items.erase(job.items.begin());
  // The skipped item counts as done but not as succeeded. With total 3, done 1 and two items left,
  // the job goes on with done 2 and one item.
  job.done += 1;
  // The target and the overwrite flag belong to the item just removed; left in place they would
  // apply to the next one.
  job.conflict_target.reset();
  job.overwrite_first = false;
}

std::string paste_conflict_primary_label(const PasteJob& job) {
  bool folder = !job.items.empty() && job.items.front().is_dir;
  return folder ? tr_or_text("cloud.merge", "Merge") : tr_or_text("cloud.download_replace", "Replace");
}

// The empty case is handled apart because 0 - 1 would wrap around in an unsigned type.
std::size_t paste_conflict_remaining(const PasteJob& job) { return job.items.empty() ? 0 : job.items.size() - 1; }

std::string clipboard_text(const std::vector<CloudItem>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i].path;
  }
  return out;
}

std::string clipboard_notice(std::size_t n, bool cut) {
  std::string count = std::to_string(n);
  return cut ? tr_fill("cloud.clip_cut", "{n} item(s) cut — paste to move", {{"n", count}})
             : tr_fill("cloud.clip_copied", "{n} item(s) ready to paste", {{"n", count}});
}

void drop_moved_from_clipboard(std::vector<CloudItem>& clipboard, bool& clipboard_cut,
                               const std::vector<CloudItem>& moved) {
  if (moved.empty()) return;
  std::erase_if(clipboard, [&](const CloudItem& c) {
    return std::any_of(moved.begin(), moved.end(), [&](const CloudItem& m) { return m.path == c.path; });
  });
  // Moving "a" out of a cut of "a" and "b" leaves "b" still cut; the flag falls once nothing is
  // left.
  if (clipboard.empty()) clipboard_cut = false;
}

std::string paste_row_label(const PasteJob& job) {
  // Goes by total, not by the items left, so a job of five resumed with its last item is still
  // labelled as 5 items.
  if (job.total == 1 && !job.items.empty()) {
    const std::string& name = job.items.front().name;
    return job.is_move ? tr_fill("cloud.moving_one", "Moving “{name}”…", {{"name", name}})
                       : tr_fill("cloud.copying_one", "Copying “{name}”…", {{"name", name}});
  }
  std::string n = std::to_string(job.total);
  return job.is_move ? tr_fill("cloud.moving_n", "Moving {n} items…", {{"n", n}})
                     : tr_fill("cloud.copying_n", "Copying {n} items…", {{"n", n}});
}

std::string paste_finished_notice(const PasteJob& job, bool stopped) {
  if (stopped) {
    std::string done = std::to_string(job.done), total = std::to_string(job.total);
    return tr_fill("cloud.paste_stopped", "Stopped after {done} of {total} item(s)", {{"done", done}, {"total", total}});
  }
  // Tests succeeded, not done: a job whose items were all skipped has done them without moving or
  // copying anything, and gets the last text.
  if (job.succeeded > 0) {
    std::string n = std::to_string(job.succeeded);
    return job.is_move ? tr_fill("cloud.moved_n", "Moved {n} item(s)", {{"n", n}})
                       : tr_fill("cloud.copied_n", "Copied {n} item(s)", {{"n", n}});
  }
  return tr_or_text("cloud.paste_nothing", "Nothing to paste here.");
}

std::string paste_failed_text(std::string_view err, std::size_t done, std::size_t total) {
  std::string d = std::to_string(done), t = std::to_string(total);
  return tr_fill("cloud.paste_failed", "{err} — {done} of {total} item(s) done",
                 {{"err", err}, {"done", d}, {"total", t}});
}

// Expects a target already found unsuitable: it does not check that, and without a folder going
// into itself it returns the same-folder text.
std::string picker_block_reason(const std::vector<CloudItem>& items, std::string_view target) {
  bool itself = std::any_of(items.begin(), items.end(), [&](const CloudItem& i) { return into_itself(i, target); });
  return itself ? tr_or_text("cloud.picker_into_itself", "A folder cannot be moved into itself.")
                : tr_or_text("cloud.picker_same_folder", "Already in this folder.");
}

}  // namespace kavri::gui
