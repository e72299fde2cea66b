// The questions of uploads, downloads and paste jobs, drawn as the page's dialogs: overwrite
// existing files, an item that exists in the download folder (Replace, Keep both), and a paste
// that met an item of the same name (Replace or Merge, Skip, Cancel); and the picker's row for
// a new folder. Their texts are plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud_tab/cloud_actions.hpp"

namespace kavri::gui {

struct PasteConflictTexts {
  std::string title;
  std::string body;
  std::string primary;     // Replace (a file) or Merge (a folder)
  std::size_t remaining = 0;  // items after the one asked about
};
// The name is the conflict target's last segment, else the first item's name; a file's body
// names the destination folder's last segment (the root: "Cloud").
PasteConflictTexts paste_conflict_texts(const PasteJob& job);

// Each draws its window while its question is open, its answer into the slot.
void upload_overwrite_dialog(CloudTab& tab, CloudActionSlot& slot);
void download_conflict_dialog(CloudTab& tab, CloudActionSlot& slot);
void paste_conflict_dialog(CloudTab& tab, CloudActionSlot& slot);

// When the page asks for `code`, the widget drawn next takes the keyboard focus and the request
// is cleared (the dialogs' buttons that Enter or Space then press).
void take_focus_request(CloudTab& tab, std::uint8_t code);

// The picker's new-folder row: the label, the name field, Create and Cancel. `field_focused`
// says whether the field holds the keyboard focus (Enter in it creates the folder).
void picker_new_folder_row(CloudTab& tab, CloudActionSlot& slot, bool& field_focused);

}  // namespace kavri::gui
