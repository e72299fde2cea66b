// The page's actions: every widget of the page writes one CloudAction into the frame's slot
// (the last writer wins) and the page carries that one action out after drawing. Also the
// selection rules, the folder changes, the picker's opening and lazy listings, and the new
// folder, rename and delete operations with their tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud_tab/cloud_state.hpp"

namespace kavri::gui {

namespace act {
struct ShowFiles {};
struct ShowShares {};
struct Retry {};
struct Reload {};
struct GoUp {};
struct OpenFolder { std::string name; };
struct GoToPath { std::string path; };
struct UploadFiles {};
struct UploadFolder {};
struct Download { std::size_t index = 0; };
struct DownloadEach { std::size_t index = 0; };
struct DownloadZip { std::size_t index = 0; };
struct CancelTransfer { std::uint64_t id = 0; };
struct AskDelete { std::vector<std::size_t> indices; };
struct ConfirmDelete {};
struct CancelDelete {};
struct ClickRow {
  std::size_t index = 0;
  bool toggle = false;  // Ctrl (or Command) held
  bool range = false;   // Shift held
};
struct DragSelect { std::size_t index = 0; };
struct ClearSelection {};
struct Copy { std::vector<std::size_t> indices; };
struct Cut { std::vector<std::size_t> indices; };
struct Paste {};
struct MoveTo { std::vector<std::size_t> indices; };
struct CopyTo { std::vector<std::size_t> indices; };
struct DropItems {
  std::vector<CloudItem> items;
  std::string target;
  bool copy = false;
};
struct ConflictReplace {};
struct ConflictSkip {};
struct ConflictCancel {};
struct PickerToggle { std::string path; };
struct PickerSelect { std::string path; };
struct PickerNewFolder {};
struct PickerCreateFolder {};
struct PickerCancelNewFolder {};
struct PickerConfirm {};
struct PickerCancel {};
struct StartRename { std::size_t index = 0; };
struct ConfirmRename {};
struct CancelRename {};
struct StartNewFolder {};
struct ConfirmNewFolder {};
struct CancelNewFolder {};
struct StartShare { std::size_t index = 0; };
struct CreateShare {};
struct CloseShare {};
struct AskRevoke { std::string token; };
struct ConfirmRevoke {};
struct CancelRevoke {};
struct StartEditShare { std::string token; };
struct SaveEditShare {};
struct CloseEditShare {};
struct RunSpeedTest {};
struct ToggleQuicUploads {};
struct SetHttpMode { std::uint8_t mode = 0; };
struct ForgetSpeedRecord {};
struct ConfirmOverwrite {};
struct CancelOverwrite {};
struct DownloadReplace {};
struct DownloadKeepBoth {};
struct CancelDownloadConflict {};
struct DismissError {};
struct SignIn {};
}  // namespace act

// Sixty-one variants; the order is the variant number.
using CloudAction =
    std::variant<act::ShowFiles, act::ShowShares, act::Retry, act::Reload, act::GoUp, act::OpenFolder, act::GoToPath,
                 act::UploadFiles, act::UploadFolder, act::Download, act::DownloadEach, act::DownloadZip,
                 act::CancelTransfer, act::AskDelete, act::ConfirmDelete, act::CancelDelete, act::ClickRow,
                 act::DragSelect, act::ClearSelection, act::Copy, act::Cut, act::Paste, act::MoveTo, act::CopyTo,
                 act::DropItems, act::ConflictReplace, act::ConflictSkip, act::ConflictCancel, act::PickerToggle,
                 act::PickerSelect, act::PickerNewFolder, act::PickerCreateFolder, act::PickerCancelNewFolder,
                 act::PickerConfirm, act::PickerCancel, act::StartRename, act::ConfirmRename, act::CancelRename,
                 act::StartNewFolder, act::ConfirmNewFolder, act::CancelNewFolder, act::StartShare, act::CreateShare,
                 act::CloseShare, act::AskRevoke, act::ConfirmRevoke, act::CancelRevoke, act::StartEditShare,
                 act::SaveEditShare, act::CloseEditShare, act::RunSpeedTest, act::ToggleQuicUploads, act::SetHttpMode,
                 act::ForgetSpeedRecord, act::ConfirmOverwrite, act::CancelOverwrite, act::DownloadReplace,
                 act::DownloadKeepBoth, act::CancelDownloadConflict, act::DismissError, act::SignIn>;

// The frame's one slot: a widget that fires replaces what an earlier widget wrote.
struct CloudActionSlot {
  std::optional<CloudAction> action;
  void set(CloudAction a) { action = std::move(a); }
};

// What carrying out an action needs besides the page state.
struct CloudEnv {
  runtime::Executor ex;
  std::string url;
  CloudClock::time_point now{};
};

// Carries out one action; true exactly for SignIn. Sharing and the speed test carry out
// their own actions, through dispatch_share_action and dispatch_speedtest_action.
bool dispatch_cloud_action(CloudTab& tab, CloudAction action, const CloudEnv& env);

// The selection rules (an index past the entries is ignored).
void click_row(CloudTab& tab, std::size_t index, bool toggle, bool range);
void drag_select(CloudTab& tab, std::size_t index);

// "stem (k).ext" for the first k from 1 with nothing at that path (a link, dangling or not,
// counts), the path itself when it is free, "stem (copy)" after 9,999 taken names.
std::filesystem::path keep_both_download_path(const std::filesystem::path& path, bool no_extension);

// The move/copy picker over the rows at `indices`: its tree expanded along the folder shown,
// each folder of that chain listed.
void open_folder_picker(CloudTab& tab, const CloudEnv& env, const std::vector<std::size_t>& indices, bool is_move);
// Lists a folder of the picker unless its subfolders are known.
void spawn_picker_listing(CloudTab& tab, const CloudEnv& env, const std::string& path);
runtime::Task<void> picker_listing_task(CloudSender tx, CloudClient client, std::string path);

// New folder, rename and delete: each starts one task that sends one OpDone.
void spawn_new_folder(CloudTab& tab, const CloudEnv& env, std::string_view name);
void spawn_cloud_rename(CloudTab& tab, const CloudEnv& env, std::size_t index, std::string_view text);
void spawn_cloud_delete(CloudTab& tab, const CloudEnv& env, const std::vector<Entry>& entries);

struct DeleteItem {
  std::string path;
  bool is_dir = false;
  std::string name;
};
runtime::Task<void> new_folder_task(CloudSender tx, CloudClient client, std::string path, std::string name);
runtime::Task<void> cloud_rename_task(CloudSender tx, CloudClient client, std::string from, std::string to,
                                      std::string name);
// Deletes the items in order and stops at the first failure, saying how many went before it.
runtime::Task<void> cloud_delete_task(CloudSender tx, CloudClient client, std::vector<DeleteItem> items);

}  // namespace kavri::gui
