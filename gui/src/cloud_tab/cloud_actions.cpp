// Carrying out the page's actions, and the operations they start.
#include "cloud_tab/cloud_actions.hpp"

#include <system_error>

#include <kavri/runtime/text.hpp>

#include "cloud_tab/share_dialogs.hpp"
#include "cloud_tab/speedtest_panel.hpp"
#include "cloud_tab/cloud_transfers.hpp"
#include "cloud_tab/download_names.hpp"
#include "cloud_tab/paste_actions.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace fs = std::filesystem;

// The anchor is the fixed end of a Shift range and moves only on clicks without Shift. With the
// anchor at 2, a Shift click on 5 selects 2 to 5, and a following Shift click on 0 selects 0 to 2,
// not 0 to 5.
void click_row(CloudTab& tab, std::size_t index, bool toggle, bool range) {
  if (index >= tab.entries.size()) return;
  if (range) {
    // Without an anchor the range is the clicked row alone, and the anchor stays unset.
    std::size_t start = tab.anchor.value_or(index);
    // The anchor may date from a longer list, so it is clamped to the last row. The check at the
    // top rules out an empty list, so the subtraction cannot wrap.
    start = std::min(start, tab.entries.size() - 1);
    // Shift together with toggle adds the range to what is already selected; Shift alone replaces
    // the selection.
    if (!toggle) tab.selection.clear();
    for (std::size_t i = std::min(start, index); i <= std::max(start, index); ++i) tab.selection.insert(i);
    return;
  }
  if (toggle) {
    // erase returns how many elements it removed, so 0 means the row was not selected and has to
    // be added.
    if (!tab.selection.erase(index)) tab.selection.insert(index);
  } else {
    tab.selection = {index};
  }
  // The anchor moves here even when the toggle has just deselected the row.
  tab.anchor = index;
}

// A row that is already selected keeps the whole selection, so several rows can be dragged
// together. A row outside the selection replaces it and becomes the anchor.
void drag_select(CloudTab& tab, std::size_t index) {
  if (index >= tab.entries.size() || tab.selection.contains(index)) return;
  tab.selection = {index};
  tab.anchor = index;
}

// With `no_extension` the number goes after the whole name: "v1.2" becomes "v1.2 (1)". Otherwise
// it goes before the last dot: "a.tar.gz" becomes "a.tar (1).gz".
fs::path keep_both_download_path(const fs::path& path, bool no_extension) {
  // A link at a name, dangling or not, takes that name.
  if (!local_path_taken(path)) return path;
  const fs::path parent = path.parent_path();
  std::string name = path.filename().string();
  // These names would point at a directory instead of naming a new item in it, so a plain name
  // stands in before the number is added.
  if (name.empty() || name == "." || name == "..") name = "download";
  std::string stem = name, ext;
  if (!no_extension) {
    const auto dot = name.rfind('.');
    // A leading dot is part of the name, not the start of an extension: ".profile" becomes
    // ".profile (1)".
    if (dot != std::string::npos && dot != 0) {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  for (int i = 1; i <= 9999; ++i) {
    std::string candidate = stem + " (" + std::to_string(i) + ")";
    if (!ext.empty()) candidate += "." + ext;
    fs::path p = parent / candidate;
    if (!local_path_taken(p)) return p;
  }
  return parent / (stem + " (copy)");
}

// Posts one PickerListing whether the listing succeeds or fails, with the path in it so that the
// receiver can tell which folder the answer belongs to.
runtime::Task<void> picker_listing_task(CloudSender tx, CloudClient client, std::string path) {
  auto r = co_await cloud::list_folder(client, path);
  cmsg::PickerListing m;
  // The path is moved only after the await, since the listing call above still uses it.
  m.path = std::move(path);
  if (r)
    m.result = std::move(*r);
  else
    m.result = std::unexpected(r.error().text());
  post_cloud(tx, std::move(m));
}

// A folder in `children` is either absent, present without a value (asked for, no subfolders
// stored) or present with its subfolders. Only the last state stops a new request, so a folder
// without a result can be asked for again.
void spawn_picker_listing(CloudTab& tab, const CloudEnv& env, const std::string& path) {
  if (!tab.picker) return;
  auto it = tab.picker->children.find(path);
  if (it != tab.picker->children.end() && it->second) return;
  tab.picker->children[path] = std::nullopt;
  CloudClient c = cloud_tab_client(tab, env.url);
  runtime::spawn(env.ex, picker_listing_task(tab.results_tx, std::move(c), path));
}

// When the indices yield no items, it returns before touching the page, so a picker that is
// already open stays as it is.
void open_folder_picker(CloudTab& tab, const CloudEnv& env, const std::vector<std::size_t>& indices, bool is_move) {
  auto items = selected_items(tab.entries, tab.current_path, indices);
  if (items.empty()) return;
  const auto chain = ancestor_chain(tab.current_path);
  CloudFolderPicker p;
  p.items = std::move(items);
  p.target = tab.current_path;
  p.expanded = {chain.begin(), chain.end()};
  p.is_move = is_move;
  tab.picker = std::move(p);
  tab.focus_request = focus::kPicker;
  // The picker has to be in place before this loop: spawn_picker_listing returns at once without
  // one, and it records each request in the picker's `children`.
  for (const auto& path : chain) spawn_picker_listing(tab, env, path);
}

// `path` is what the request uses; `name` serves only the success message. The first field of
// OpDone is true for a failure, here and in the tasks below.
runtime::Task<void> new_folder_task(CloudSender tx, CloudClient client, std::string path, std::string name) {
  auto r = co_await cloud::make_folder(client, path);
  if (r)
    post_cloud(tx, cmsg::OpDone{false, tr_fill("s3.folder_created", "Created folder {name}", {{"name", name}})});
  else
    post_cloud(tx, cmsg::OpDone{true, r.error().text()});
}

runtime::Task<void> cloud_rename_task(CloudSender tx, CloudClient client, std::string from, std::string to,
                                      std::string name) {
  auto r = co_await cloud::rename_path(client, std::move(from), std::move(to));
  if (r)
    post_cloud(tx, cmsg::OpDone{false, tr_fill("s3.renamed", "Renamed to {name}", {{"name", name}})});
  else
    post_cloud(tx, cmsg::OpDone{true, r.error().text()});
}

// The items are deleted one at a time, each awaited before the next. If the second of three fails,
// the third is not tried and the message reads as the second item's name, the error and "(1
// deleted)".
runtime::Task<void> cloud_delete_task(CloudSender tx, CloudClient client, std::vector<DeleteItem> items) {
  std::uint64_t deleted = 0;
  std::optional<std::string> error;
  for (const auto& it : items) {
    auto r = co_await cloud::delete_path(client, it.path, it.is_dir);
    if (!r) {
      error = it.name + ": " + r.error().text();
      break;
    }
    ++deleted;
  }
  if (!error) {
    const std::string n = std::to_string(deleted);
    // A single item is reported by its name, several by their count.
    std::string text = items.size() == 1 ? tr_fill("s3.deleted", "Deleted {name}", {{"name", items[0].name}})
                                         : tr_fill("s3.deleted_n", "Deleted {n} object(s)", {{"n", n}});
    post_cloud(tx, cmsg::OpDone{false, std::move(text)});
    co_return;
  }
  // A failure on the first item has nothing to count, so its message stays without the suffix.
  if (deleted != 0) *error += " (" + std::to_string(deleted) + " deleted)";
  post_cloud(tx, cmsg::OpDone{true, std::move(*error)});
}

void spawn_new_folder(CloudTab& tab, const CloudEnv& env, std::string_view name) {
  const std::string trimmed(runtime::trim_unicode_space(name));
  // A blank name has to leave before `op_busy` is set, because no task would follow to send the
  // OpDone that answers it.
  if (trimmed.empty()) return;
  CloudClient c = cloud_tab_client(tab, env.url);
  std::string path = join_cloud_path(tab.current_path, trimmed);
  tab.op_busy = true;
  tab.error.reset();
  runtime::spawn(env.ex, new_folder_task(tab.results_tx, std::move(c), std::move(path), trimmed));
}

// Renames files only; a folder, a blank name or an index past the entries is ignored without
// setting `op_busy`.
void spawn_cloud_rename(CloudTab& tab, const CloudEnv& env, std::size_t index, std::string_view text) {
  if (index >= tab.entries.size()) return;
  const Entry& e = tab.entries[index];
  if (e.is_dir) return;
  const std::string trimmed(runtime::trim_unicode_space(text));
  if (trimmed.empty()) return;
  CloudClient c = cloud_tab_client(tab, env.url);
  // Both paths are built as separate strings that the task then owns, so it does not depend on the
  // entry, which a new listing may replace.
  std::string from = join_cloud_path(tab.current_path, e.name);
  std::string to = join_cloud_path(tab.current_path, trimmed);
  tab.op_busy = true;
  tab.error.reset();
  runtime::spawn(env.ex, cloud_rename_task(tab.results_tx, std::move(c), std::move(from), std::move(to), trimmed));
}

// Entries hold only names, so the paths are joined to the folder shown at this moment. The caller
// must pass entries that belong to that folder.
void spawn_cloud_delete(CloudTab& tab, const CloudEnv& env, const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  CloudClient c = cloud_tab_client(tab, env.url);
  tab.op_busy = true;
  tab.error.reset();
  std::vector<DeleteItem> items;
  for (const auto& e : entries) items.push_back(DeleteItem{join_cloud_path(tab.current_path, e.name), e.is_dir, e.name});
  runtime::spawn(env.ex, cloud_delete_task(tab.results_tx, std::move(c), std::move(items)));
}

namespace {

// Moves a member's value out, leaving it empty.
template <class T>
std::optional<T> take(std::optional<T>& o) {
  std::optional<T> v = std::move(o);
  // Moving from an optional leaves it engaged with a moved-from value, so only the reset makes it
  // empty.
  o.reset();
  return v;
}

// The visitor for one action, with an overload per action type. It holds references and is meant
// to live only for the dispatch. The result tells the caller whether to start the sign-in, so
// every handler but SignIn's returns false.
struct Dispatcher {
  CloudTab& tab;
  const CloudEnv& env;

  void listing() { spawn_cloud_listing(tab, env.ex, env.url); }
  void reload() {
    listing();
    spawn_status_refresh(tab, env.ex, env.url);
  }
  // `path` is taken by value, so the new path is independent of `current_path` when that is
  // overwritten. The listing comes last because it has to see the new path.
  void go(std::string path) {
    cancel_pending_cloud_action(tab);
    tab.current_path = std::move(path);
    listing();
  }

  bool operator()(act::ShowFiles&) {
    tab.sub_tab = 0;
    return false;
  }
  bool operator()(act::ShowShares&) {
    tab.sub_tab = 1;
    spawn_list_shares(tab, env.ex, env.url);
    return false;
  }
  bool operator()(act::Retry&) {
    tab.error.reset();
    // The shares are fetched again only when the status is known and the Shares tab is open. If
    // the status never loaded, the folder and the status are requested on either tab.
    if (tab.status_loaded && tab.sub_tab != 0)
      spawn_list_shares(tab, env.ex, env.url);
    else
      reload();
    return false;
  }
  bool operator()(act::Reload&) {
    reload();
    return false;
  }
  bool operator()(act::GoUp&) {
    go(parent_path(tab.current_path));
    return false;
  }
  bool operator()(act::OpenFolder& a) {
    go(join_cloud_path(tab.current_path, a.name));
    return false;
  }
  bool operator()(act::GoToPath& a) {
    go(std::move(a.path));
    return false;
  }
  bool operator()(act::CancelTransfer& a) {
    if (cancel_cloud_transfer(tab, env.ex, a.id)) reload();
    return false;
  }
  // The dialog's answer comes back through the page's results, for the folder shown now.
  void pick_uploads(bool folder) {
    // The flag allows one upload dialog at a time. It is set before the picker is called, so a
    // picker that answers at once already finds it set.
    if (!tab.pick_upload_paths || tab.upload_dialog_open) return;
    tab.upload_dialog_open = true;
    // The callback captures copies of the sender and the path, not the page, so a later folder
    // change does not alter where the picked paths are headed.
    tab.pick_upload_paths(folder, [tx = tab.results_tx, folder, path = tab.current_path](
                                      std::vector<std::string> picked, std::optional<std::string> error) mutable {
      // A folder upload takes one folder: of three picked paths the first is kept. An empty pick
      // passes through unchanged.
      if (folder && picked.size() > 1) picked.resize(1);
      post_cloud(tx, cmsg::UploadsPicked{folder, path, std::move(picked), std::move(error)});
    });
  }
  bool operator()(act::UploadFiles&) {
    pick_uploads(false);
    return false;
  }
  bool operator()(act::UploadFolder&) {
    pick_uploads(true);
    return false;
  }
  // The three download actions differ only in the last argument, which is true for DownloadZip
  // alone.
  bool operator()(act::Download& a) {
    download_cloud_item(tab, env, a.index, false);
    return false;
  }
  bool operator()(act::DownloadEach& a) {
    download_cloud_item(tab, env, a.index, false);
    return false;
  }
  bool operator()(act::DownloadZip& a) {
    download_cloud_item(tab, env, a.index, true);
    return false;
  }
  bool operator()(act::Paste&) {
    if (tab.clipboard.empty()) return false;
    // The clipboard is copied into the job, not moved. A cut sets both flags; a drop sets at most
    // the first, as its items do not come from the clipboard.
    spawn_paste(tab, env, new_paste_job(tab.clipboard, tab.current_path, tab.clipboard_cut, tab.clipboard_cut));
    return false;
  }
  bool operator()(act::DropItems& a) {
    spawn_paste(tab, env, new_paste_job(std::move(a.items), std::move(a.target), !a.copy, false));
    return false;
  }
  bool operator()(act::PickerCreateFolder&) {
    spawn_picker_new_folder(tab, env);
    return false;
  }
  bool operator()(act::AskDelete& a) {
    auto list = selected_entries(a.indices, tab.entries);
    if (list.empty()) return false;
    // The entries themselves are kept, not their indices, so the question still names the same
    // items if the list changes before the answer.
    tab.delete_confirm = std::move(list);
    tab.focus_request = focus::kDelete;
    return false;
  }
  bool operator()(act::ConfirmDelete&) {
    // Taking the list empties the question, so a second confirmation finds nothing and starts no
    // second deletion.
    if (auto list = take(tab.delete_confirm)) spawn_cloud_delete(tab, env, *list);
    return false;
  }
  bool operator()(act::CancelDelete&) {
    tab.delete_confirm.reset();
    return false;
  }
  bool operator()(act::ClickRow& a) {
    click_row(tab, a.index, a.toggle, a.range);
    return false;
  }
  bool operator()(act::DragSelect& a) {
    drag_select(tab, a.index);
    return false;
  }
  bool operator()(act::ClearSelection&) {
    tab.selection.clear();
    // Without this, the next Shift click would still stretch from the old anchor.
    tab.anchor.reset();
    return false;
  }
  bool operator()(act::MoveTo& a) {
    open_folder_picker(tab, env, a.indices, true);
    return false;
  }
  bool operator()(act::CopyTo& a) {
    open_folder_picker(tab, env, a.indices, false);
    return false;
  }
  bool operator()(act::PickerToggle& a) {
    if (!tab.picker) return false;
    // A successful erase means the folder was open, so the toggle ends with it collapsed. Only
    // opening goes on to ask for a listing.
    if (tab.picker->expanded.erase(a.path)) return false;
    tab.picker->expanded.insert(a.path);
    spawn_picker_listing(tab, env, a.path);
    return false;
  }
  bool operator()(act::PickerSelect& a) {
    if (!tab.picker) return false;
    tab.picker->target = a.path;
    tab.picker->error.reset();
    // Selecting also opens the folder. Unlike the toggle, selecting it again leaves it open.
    tab.picker->expanded.insert(a.path);
    spawn_picker_listing(tab, env, a.path);
    return false;
  }
  bool operator()(act::PickerNewFolder&) {
    if (!tab.picker) return false;
    // An engaged but empty string means that a name is being entered; no value means that it is
    // not.
    tab.picker->new_folder_name = std::string();
    tab.focus_request = focus::kPickerNewFolder;
    return false;
  }
  bool operator()(act::PickerCancelNewFolder&) {
    if (tab.picker) tab.picker->new_folder_name.reset();
    return false;
  }
  bool operator()(act::PickerConfirm&) {
    picker_confirm(tab, env);
    return false;
  }
  bool operator()(act::PickerCancel&) {
    tab.picker.reset();
    return false;
  }
  bool operator()(act::StartRename& a) {
    // The row is recorded even if the index is past the entries; spawn_cloud_rename then ignores
    // it on confirmation.
    tab.rename_row = a.index;
    tab.rename_text = a.index < tab.entries.size() ? tab.entries[a.index].name : std::string();
    tab.focus_request = focus::kRename;
    return false;
  }
  bool operator()(act::ConfirmRename&) {
    // Taking the row ends the rename whatever follows, so a blank name closes the field without a
    // request.
    const auto row = take(tab.rename_row);
    if (!row) return false;
    std::string text = std::move(tab.rename_text);
    tab.rename_text.clear();
    spawn_cloud_rename(tab, env, *row, text);
    return false;
  }
  bool operator()(act::CancelRename&) {
    tab.rename_row.reset();
    tab.rename_text.clear();
    return false;
  }
  bool operator()(act::StartNewFolder&) {
    tab.new_folder_open = true;
    tab.new_folder_name.clear();
    tab.focus_request = focus::kNewFolder;
    return false;
  }
  bool operator()(act::ConfirmNewFolder&) {
    // The flag makes a repeated confirmation do nothing, so one dialog starts at most one request.
    if (!tab.new_folder_open) return false;
    tab.new_folder_open = false;
    std::string name = std::move(tab.new_folder_name);
    tab.new_folder_name.clear();
    spawn_new_folder(tab, env, name);
    return false;
  }
  bool operator()(act::CancelNewFolder&) {
    tab.new_folder_open = false;
    tab.new_folder_name.clear();
    return false;
  }
  bool operator()(act::StartShare& a) {
    if (a.index >= tab.entries.size()) return false;
    const Entry& e = tab.entries[a.index];
    tab.share_dialog = ShareDialog{join_cloud_path(tab.current_path, e.name), e.name, e.is_dir};
    // The fields live in the page, not in the dialog, so each one is reset here; otherwise a
    // password or limit typed for an earlier item would carry over.
    tab.share_name.clear();
    tab.share_message.clear();
    tab.share_password.clear();
    tab.share_limit.clear();
    tab.share_expiry = 3;
    tab.share_error.reset();
    tab.created_share.reset();
    tab.focus_request = focus::kShare;
    return false;
  }
  bool operator()(act::AskRevoke& a) {
    tab.revoke_confirm = a.token;
    tab.focus_request = focus::kRevoke;
    return false;
  }
  bool operator()(act::CancelRevoke&) {
    tab.revoke_confirm.reset();
    return false;
  }
  bool operator()(act::StartEditShare& a) {
    // The share is looked up by token, so its position in the list does not matter. An unknown
    // token changes nothing.
    for (const auto& s : tab.shares) {
      if (s.token != a.token) continue;
      // The dialog works on a copy, which survives a reload of the share list. Name and message
      // are filled in from it, while limit and password start blank.
      tab.edit_share = s;
      tab.edit_name = s.name.value_or("");
      tab.edit_message = s.message.value_or("");
      tab.edit_expiry = 0;
      tab.edit_limit.clear();
      tab.edit_password.clear();
      tab.edit_remove_password = false;
      tab.edit_error.reset();
      tab.focus_request = focus::kEditShare;
      break;
    }
    return false;
  }
  bool operator()(act::ToggleQuicUploads&) {
    tab.quic_uploads = !tab.quic_uploads;
    return false;
  }
  bool operator()(act::SetHttpMode& a) {
    tab.http_mode_override = a.mode;
    return false;
  }
  bool operator()(act::ForgetSpeedRecord&) {
    // The client is built only for its base URL, which identifies the record to forget.
    const CloudClient c = cloud_tab_client(tab, env.url);
    cloud::forget_speedtest_record(c.base_url);
    tab.reload_speed_record = true;
    return false;
  }
  bool operator()(act::Copy& a) {
    set_cloud_clipboard(tab, a.indices, false);
    return false;
  }
  bool operator()(act::Cut& a) {
    set_cloud_clipboard(tab, a.indices, true);
    return false;
  }
  // The answers of the transfer and paste questions take their dialog's value first, so the
  // dialog is gone from the next frame on.
  bool operator()(act::ConfirmOverwrite&) {
    confirm_upload_overwrite(tab, env);
    return false;
  }
  bool operator()(act::DownloadReplace&) {
    answer_download_conflict(tab, env, true);
    return false;
  }
  bool operator()(act::DownloadKeepBoth&) {
    answer_download_conflict(tab, env, false);
    return false;
  }
  bool operator()(act::ConflictReplace&) {
    conflict_replace(tab, env);
    return false;
  }
  bool operator()(act::ConflictSkip&) {
    conflict_skip(tab, env);
    return false;
  }
  bool operator()(act::ConflictCancel&) {
    conflict_cancel(tab, env);
    return false;
  }
  bool operator()(act::CancelOverwrite&) {
    tab.upload_overwrite.reset();
    return false;
  }
  bool operator()(act::CancelDownloadConflict&) {
    tab.download_conflict.reset();
    return false;
  }
  bool operator()(act::DismissError&) {
    tab.error.reset();
    return false;
  }
  bool operator()(act::SignIn&) {
    // The shell starts the interactive sign-in; the page tries again 5 s from now.
    tab.not_signed_in = false;
    tab.last_status_request = env.now;
    return true;
  }
  // Creating and saving links and the speed test come with their own features.
  template <class A>
  bool operator()(A&) {
    // Overload resolution prefers the exact handlers above, so only types without one land here,
    // such as CreateShare or RunSpeedTest. A new action added to the variant without a handler
    // still compiles and silently does nothing.
    return false;
  }
};

}  // namespace

// The share dispatcher is asked first, then the speed test's; the first to return true ends the
// dispatch. The action is held by value, so the handlers can move strings and lists out of it.
bool dispatch_cloud_action(CloudTab& tab, CloudAction action, const CloudEnv& env) {
  // Sharing and the speed test carry out their own actions.
  if (dispatch_share_action(tab, action, env) || dispatch_speedtest_action(tab, action, env)) return false;
  Dispatcher d{tab, env};
  return std::visit(d, action);
}

}  // namespace kavri::gui
