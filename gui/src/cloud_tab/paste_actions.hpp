// The page's side of moving and copying inside the cloud: the clipboard (Copy, Cut and the
// system clipboard's text), the start of a paste job with its row, the answers to a conflict,
// the picker's confirm and the folder made inside the picker.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cloud_tab/cloud_actions.hpp"

namespace kavri::gui {

// Copy (cut false) or Cut of the rows at `indices`: the page clipboard replaced, their paths
// one per line on the system clipboard, the notice set. No rows: nothing happens.
void set_cloud_clipboard(CloudTab& tab, const std::vector<std::size_t>& indices, bool cut);

// A new job over `items` into `dest` (Paste sets clear_clipboard to the Cut flag).
PasteJob new_paste_job(std::vector<CloudItem> items, std::string dest, bool is_move, bool clear_clipboard);
// Starts one run of the job with its row (a new id; the counter goes on from `done`). A job
// without items starts nothing.
void spawn_paste(CloudTab& tab, const CloudEnv& env, PasteJob job);

// The answers to the conflict question, each on the job taken out of the page state.
void conflict_replace(CloudTab& tab, const CloudEnv& env);
void conflict_skip(CloudTab& tab, const CloudEnv& env);
void conflict_cancel(CloudTab& tab, const CloudEnv& env);

// The picker's Move here / Copy here: the picker closes; the job starts when the destination
// can take the items.
void picker_confirm(CloudTab& tab, const CloudEnv& env);
// The picker's new folder: a trimmed name without "/" made in the picker's target.
void spawn_picker_new_folder(CloudTab& tab, const CloudEnv& env);
runtime::Task<void> picker_new_folder_task(CloudSender tx, CloudClient client, std::string path, std::string parent,
                                           std::string name);

}  // namespace kavri::gui
