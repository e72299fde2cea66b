// The Skyvel page's whole state, the results its tasks send back, and the rules that apply
// them. Everything here runs on the GUI thread; a task never touches CloudTab: it owns copies
// of what it needs, sends exactly one CloudTabMsg on the page's channel and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/download.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/cloud/ops.hpp>
#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/speedtest.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>

#include "cloud_tab/cloud_paths.hpp"

namespace kavri::gui {

using cloud::CloudClient;
using cloud::CloudError;
using cloud::CloudResult;
using cloud::CloudStatus;
using cloud::ShareCreated;
using cloud::ShareInfo;
using CloudClock = std::chrono::steady_clock;

// The bytes (or items) done and the total of one transfer row; its task writes, the page reads.
struct CloudProgress {
  mutable std::mutex m;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  void set(std::uint64_t d, std::uint64_t t) {
    std::lock_guard lk(m);
    done = d;
    total = t;
  }
  std::pair<std::uint64_t, std::uint64_t> get() const {
    std::lock_guard lk(m);
    return {done, total};
  }
};

enum class TransferKind : std::uint8_t { Upload, Download, Paste };

// One running transfer row (uploads, downloads and paste jobs share the numbering).
struct CloudTransfer {
  std::uint64_t id = 0;
  TransferKind kind = TransferKind::Upload;
  std::string label;
  std::shared_ptr<CloudProgress> progress = std::make_shared<CloudProgress>();
  CloudClock::time_point started{};
  runtime::JoinHandle<void> task;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);  // paste jobs
  std::optional<std::string> cleanup_path;  // what a cancelled download leaves behind
  std::shared_ptr<cloud::StagingCell> staging;  // the names a download made (downloads)
};

// A paste job: items moved or copied one by one into `dest`.
struct PasteJob {
  std::vector<CloudItem> items;
  std::string dest;
  bool is_move = false;
  std::size_t total = 0;
  std::vector<CloudItem> moved;
  std::optional<std::string> conflict_target;
  std::size_t done = 0;
  std::size_t succeeded = 0;
  bool overwrite_first = false;
  bool clear_clipboard = false;
};
// What a paste task reports: the job as it stands, and whether it stopped at a conflict.
struct PasteOutcome {
  PasteJob job;
  bool conflict = false;
  bool stopped = false;
  std::optional<std::string> error;
};

// A local file or folder to upload into the folder shown.
struct UploadSource {
  std::string path;
  bool folder = false;
  bool operator==(const UploadSource&) const = default;
};
struct UploadOverwrite {
  std::vector<UploadSource> sources;
  std::vector<Entry> infos;  // per source: the entry of that name already in the folder
};
struct DownloadConflict {
  Entry entry;
  std::string remote_path;
  std::string target;  // the local path that exists
  bool zip = false;
};
struct ShareDialog {
  std::string path;
  std::string name;
  bool is_dir = false;
};

using cloud::CloudSpeedResult;

// The move/copy picker: the items, the chosen destination and the lazily listed folder tree.
struct CloudFolderPicker {
  // A folder's subfolders: none while a listing runs, else their names sorted by byte order.
  using Children = std::optional<std::vector<std::string>>;
  std::vector<CloudItem> items;
  std::string target;
  std::optional<std::string> new_folder_name;
  std::optional<std::string> error;
  std::map<std::string, Children> children;
  std::set<std::string> expanded;
  bool is_move = false;
  bool creating = false;
};

// The results, one per task.
namespace cmsg {
struct Status {
  CloudResult<CloudStatus> result;
};
// A folder listing, with the folder it lists and the number of the request that asked for it.
struct Listing {
  std::string path;
  std::uint64_t request = 0;
  CloudResult<std::vector<Entry>> result;
};
struct TransferDone {
  bool failed = false;
  std::string text;
  std::uint64_t transfer_id = 0;
};
struct OpDone {
  bool failed = false;
  std::string text;
};
struct ShareCreateDone {
  std::expected<ShareCreated, std::string> result;
};
struct Shares {
  std::expected<std::vector<ShareInfo>, std::string> result;
};
struct ShareRevoked {
  std::optional<std::string> error;
};
struct ShareUpdated {
  std::optional<std::string> error;
};
struct SpeedTestDone {
  std::expected<CloudSpeedResult, std::string> result;
};
struct PasteDone {
  PasteOutcome outcome;
  std::uint64_t transfer_id = 0;
};
struct PickerListing {
  std::string path;
  std::expected<std::vector<Entry>, std::string> result;
};
struct PickerFolderCreated {
  std::string parent;
  std::string name;
  std::optional<std::string> error;
};
// What an upload file (or folder) dialog picked for the folder shown when it opened.
struct UploadsPicked {
  bool folder = false;
  std::string path;
  std::vector<std::string> picked;
  std::optional<std::string> error;  // why no dialog opened
};
// A download's local side, looked at on the blocking pool (a slow mount never holds up the
// window): whether something is at the target (then the question is asked, nothing else was
// looked at), else the target to write (a "keep both" name chosen) and the free staging name
// beside it, for the transfer id kept for it.
struct DownloadPrepared {
  Entry entry;
  std::string folder;  // the folder shown when the download was asked for
  std::string remote_path;
  std::string target;
  bool zip = false;
  bool replace = false;
  bool taken = false;
  std::string staging;
  std::uint64_t transfer_id = 0;
};
// Paths dropped on the window, each looked at (a folder, links followed) on the blocking pool,
// for the folder shown when they were dropped.
struct UploadsDropped {
  std::string path;
  std::vector<UploadSource> sources;
};
}  // namespace cmsg

using CloudTabMsg = std::variant<cmsg::Status, cmsg::Listing, cmsg::TransferDone, cmsg::OpDone, cmsg::ShareCreateDone,
                                 cmsg::Shares, cmsg::ShareRevoked, cmsg::ShareUpdated, cmsg::SpeedTestDone,
                                 cmsg::PasteDone, cmsg::PickerListing, cmsg::PickerFolderCreated, cmsg::UploadsPicked,
                                 cmsg::DownloadPrepared, cmsg::UploadsDropped>;
using CloudSender = runtime::Sender<CloudTabMsg>;
using CloudReceiver = runtime::Receiver<CloudTabMsg>;

// Posts without waiting; a page that is gone is no failure.
inline void post_cloud(CloudSender& tx, CloudTabMsg msg) { (void)tx.try_send(std::move(msg)); }

// Focus codes: which dialog input takes the keyboard focus the next time it is drawn.
namespace focus {
inline constexpr std::uint8_t kShare = 0, kEditShare = 1, kDownloadConflict = 2, kUploadOverwrite = 3, kDelete = 4,
                              kRevoke = 5, kPasteConflict = 6, kPicker = 7, kPickerNewFolder = 8, kRename = 9,
                              kNewFolder = 10, kNone = 255;
}
inline constexpr std::uint8_t kNoHttpMode = 0xFF;

// Builds the page's client for a signalling address (cloud_client_new; tests point it at a
// double).
using CloudClientFactory = std::function<CloudClient(std::string_view signalling_url)>;

struct CloudTab {
  explicit CloudTab(std::pair<CloudSender, CloudReceiver> channel)
      : results_tx(std::move(channel.first)), results_rx(std::move(channel.second)) {}

  CloudSender results_tx;
  CloudReceiver results_rx;
  CloudClientFactory make_client;
  // Opens the native file (false) or folder (true) picker of the uploads off the GUI thread;
  // `answer` is called later, on the GUI thread, with what was picked (none: empty) or why no
  // dialog opened. The window sets it.
  std::function<void(bool folder, std::function<void(std::vector<std::string> picked, std::optional<std::string> error)>
                                      answer)>
      pick_upload_paths;
  // An upload dialog is open: the upload buttons wait for its answer.
  bool upload_dialog_open = false;
  // Puts a text on the system clipboard (the window sets it).
  std::function<void(const std::string&)> set_clipboard_text;

  std::optional<CloudClient> client;
  std::string client_url;
  bool quic_uploads = false;
  std::uint8_t http_mode_override = kNoHttpMode;

  // The folder view.
  std::string current_path;
  std::vector<Entry> entries;
  std::set<std::size_t> selection;
  std::optional<std::size_t> anchor;
  std::optional<std::size_t> rename_row;
  std::string rename_text;
  bool new_folder_open = false;
  std::string new_folder_name;
  std::vector<CloudItem> clipboard;
  bool clipboard_cut = false;
  // What a drag from the table carries while it lasts (the toolkit holds only a marker).
  std::vector<CloudItem> drag_items;
  // The number of the latest listing started; a listing of another folder than the one shown
  // is dropped when it arrives.
  std::uint64_t listing_request = 0;
  // The folder was changed from elsewhere before the page was connected: list it then.
  bool list_when_connected = false;

  std::vector<CloudTransfer> transfers;
  std::uint64_t next_transfer_id = 0;
  std::string download_dir;

  std::vector<ShareInfo> shares;
  bool show_revoked = false;
  std::uint8_t sub_tab = 0;  // 0 files, 1 shared links

  std::optional<CloudStatus> status;
  bool status_loaded = false;
  bool not_signed_in = false;
  std::optional<CloudClock::time_point> last_status_request;
  std::optional<std::string> error;
  std::optional<std::string> notice;

  std::optional<CloudSpeedResult> speedtest_result;
  std::optional<cloud::SpeedtestRecord> stored_speedtest;
  bool reload_speed_record = true;
  std::shared_ptr<std::pair<std::mutex, std::string>> speedtest_phase = std::make_shared<std::pair<std::mutex, std::string>>();
  runtime::JoinHandle<void> speedtest_task;
  // The scratch folder, random source and clock of the test (the machine's when unset).
  cloud::SpeedTestOptions speedtest_options;
  bool speedtest_running = false;
  bool speedtest_open = false;

  // Dialogs.
  std::optional<ShareDialog> share_dialog;
  std::size_t share_expiry = 3;
  std::optional<std::string> share_error;
  std::optional<ShareCreated> created_share;
  std::string share_name, share_message, share_password, share_limit;
  std::optional<ShareInfo> edit_share;
  std::size_t edit_expiry = 0;
  bool edit_remove_password = false;
  std::optional<std::string> edit_error;
  std::string edit_password, edit_name, edit_message, edit_limit;
  std::optional<std::string> revoke_confirm;
  std::optional<std::vector<Entry>> delete_confirm;
  std::optional<PasteJob> paste_conflict;
  bool paste_conflict_shown = false;
  std::optional<CloudFolderPicker> picker;
  std::optional<DownloadConflict> download_conflict;
  std::optional<UploadOverwrite> upload_overwrite;
  std::uint8_t focus_request = focus::kNone;
  // Local paths being looked at on the blocking pool for a download or a drop.
  std::size_t local_looks = 0;

  bool status_busy = false;
  bool listing_busy = false;
  // The last listing of the folder shown failed: its names are not known, so nothing is
  // uploaded into it (a file of the same name would be replaced without asking).
  bool listing_failed = false;
  bool op_busy = false;
  bool share_busy = false;
  bool shares_busy = false;
  bool edit_busy = false;

  // Busy as the page counts it: a request of the page or its speed test runs.
  bool page_busy() const {
    return status_busy || listing_busy || op_busy || share_busy || edit_busy || speedtest_running;
  }
  // One of the page's dialogs is open: the body is drawn disabled.
  bool dialog_pending() const {
    return share_dialog || edit_share || upload_overwrite || download_conflict || delete_confirm || revoke_confirm ||
           picker || paste_conflict;
  }
  // Whether the page repaints on its own: a request other than the shares listing is out or a
  // transfer runs.
  bool wants_repaint() const { return page_busy() || !transfers.empty() || local_looks > 0; }
  // The ascending list of selected rows.
  std::vector<std::size_t> selected_rows() const { return {selection.begin(), selection.end()}; }
};

// A fresh page state with a new channel and the given download folder.
CloudTab cloud_tab_new(std::string download_dir);

// The page's client for one call: built once per signalling address (by `make_client`), the
// page's lane settings pushed in on every use; a copy that shares the HTTP client and label.
CloudClient cloud_tab_client(CloudTab& tab, std::string_view url);

// Starts the listing of current_path (listing_busy set) and the status request.
void spawn_cloud_listing(CloudTab& tab, const runtime::Executor& ex, std::string_view url);
void spawn_status_refresh(CloudTab& tab, const runtime::Executor& ex, std::string_view url);
// The shares listing (shares_busy set).
void spawn_list_shares(CloudTab& tab, const runtime::Executor& ex, std::string_view url);

runtime::Task<void> cloud_listing_task(CloudSender tx, CloudClient client, std::string path, std::uint64_t request);
runtime::Task<void> cloud_status_task(CloudSender tx, CloudClient client);
runtime::Task<void> list_shares_task(CloudSender tx, CloudClient client);

// Applies every waiting result in arrival order without waiting; `now` is the page's clock
// (the speed of a finished transfer is measured on it).
void drain_cloud_results(CloudTab& tab, const runtime::Executor& ex, std::string_view url, CloudClock::time_point now);
// Applies one result.
void apply_cloud_msg(CloudTab& tab, CloudTabMsg msg, const runtime::Executor& ex, std::string_view url,
                     CloudClock::time_point now);

// The frame's connection rule, right after the drain: while signed in and neither connected
// nor asking, a status request and a listing at most once every 5 whole seconds of `now`.
// While signed in it first clears `not_signed_in`: a "not signed in" answer while the
// application still holds an account leaves the page connecting and trying again.
void cloud_auto_connect(CloudTab& tab, const runtime::Executor& ex, std::string_view url, bool signed_in,
                        CloudClock::time_point now);

// Which of the three page states the frame draws.
enum class CloudPageState : std::uint8_t { SignIn, Connecting, Connected };
CloudPageState cloud_page_state(const CloudTab& tab, bool signed_in);

// A new listing replaces the entries; the selection and anchor follow the rows by name.
void replace_entries(CloudTab& tab, std::vector<Entry> entries);

// The page moves to another folder: the selection, the anchor and the rename end, the dialogs
// bound to the folder are dropped (with the notice when one was open), the folder's entries
// are emptied.
void cancel_pending_cloud_action(CloudTab& tab);
// Another part of the window opens a cloud folder: the page shows that folder, emptied, and
// lists it once it is connected.
void open_cloud_folder(CloudTab& tab, const runtime::Executor& ex, std::string_view url, std::string path);

// Before the page state of one account is replaced by another's: every running row is
// stopped (stop flags, aborts), the picker closed, the clipboard and selection emptied.
// Returns the paths a cancelled download left behind, for their clean-up.
std::vector<std::string> stop_cloud_rows(CloudTab& tab);

}  // namespace kavri::gui
