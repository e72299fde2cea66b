// The rules of a paste job that need no network: the copy names for a copy into the item's own
// folder, the items a paste skips, what a failed move or copy leads to, the answers to a
// conflict, the clipboard's texts and the texts a job shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_tab/cloud_paths.hpp"
#include "cloud_tab/cloud_state.hpp"

namespace kavri::gui {

// A copy into its own folder is tried under the names of the counters 1 to this, then asked.
inline constexpr std::uint32_t kMaxCopyNames = 100;

// "photo (copy).jpg", "photo (copy 3).jpg", "report (copy)", ".bashrc (copy)"; a folder's name
// is never split at a ".".
std::string copy_suffix_name(std::string_view name, bool is_dir, std::uint32_t n);

// Whether the item's folder is `dest` itself.
bool paste_same_folder(const CloudItem& item, std::string_view dest);
// A folder into itself or one of its sub-folders, or a move into the folder it is in: handled
// without a call (done, not succeeded).
bool paste_skips(const CloudItem& item, std::string_view dest, bool is_move);
// Where an item goes: the preset target when there is one; the first copy name for a copy into
// its own folder; else the destination folder joined with its name.
std::string paste_target(const CloudItem& item, std::string_view dest, bool is_move,
                         const std::optional<std::string>& preset);
// The copy name of counter `n` in the destination folder.
std::string own_folder_copy_target(const CloudItem& item, std::string_view dest, std::uint32_t n);

// What a failed move or copy leads to.
enum class PasteFailureStep : std::uint8_t {
  NextName,  // try the next copy name
  Conflict,  // ask the user
  Fail,      // end the job with the error
};
// `status` is the HTTP status the error carries; `counter` the copy-name counter just tried.
PasteFailureStep paste_failure_step(std::optional<std::uint16_t> status, bool overwrite, bool same, bool is_move,
                                    std::uint32_t counter);

// The answers to a conflict, on the job taken out of the page state. Replace: the first item
// goes again to its conflict target with overwrite set. Skip: the first item counts as done.
void paste_conflict_replace(PasteJob& job);
void paste_conflict_skip(PasteJob& job);
// The primary button of the conflict question: Replace for a file, Merge for a folder.
std::string paste_conflict_primary_label(const PasteJob& job);
// The items after the one asked about.
std::size_t paste_conflict_remaining(const PasteJob& job);

// The paths one per line, as the system clipboard's text.
std::string clipboard_text(const std::vector<CloudItem>& items);
// "{n} item(s) cut — paste to move" or "{n} item(s) ready to paste".
std::string clipboard_notice(std::size_t n, bool cut);
// Removes the moved items (by path) from the clipboard in order; an emptied clipboard is no
// longer a cut.
void drop_moved_from_clipboard(std::vector<CloudItem>& clipboard, bool& clipboard_cut,
                               const std::vector<CloudItem>& moved);

// The row label: moving or copying one named item, or n items.
std::string paste_row_label(const PasteJob& job);
// The notice of a finished job: stopped after done of total, moved or copied n, or nothing.
std::string paste_finished_notice(const PasteJob& job, bool stopped);
// "{err} — {done} of {total} item(s) done".
std::string paste_failed_text(std::string_view err, std::size_t done, std::size_t total);
// Why the picker cannot confirm: a folder into itself, else already in this folder (moves).
std::string picker_block_reason(const std::vector<CloudItem>& items, std::string_view target);

}  // namespace kavri::gui
