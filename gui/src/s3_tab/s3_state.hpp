// The storage page's whole state and the rules over it: connection, browsing, transfers,
// tuning and the channel the tasks report on. Touched on the GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <kavri/nat/interfaces.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/s3/backend.hpp>
#include <kavri/s3/download.hpp>

#include "format/error_words.hpp"
#include "offthread/off_thread.hpp"
#include "s3_tab/integration_form.hpp"
#include "s3_tab/profiles.hpp"
#include "s3_tab/s3_events.hpp"

namespace kavri::gui {

// What a transfer was asked to do, kept so it can be asked again.
using TransferRequest = std::variant<UploadRequest, DownloadRequest>;

// What a download leaves for its Retry: a file's temporary file and the ranges on disk in it,
// or a folder's files saved and kept ranges. Its temporary files go when the last holder of
// it (the row, the download winding down) lets go, or at discard().
struct KeptBytes {
  objstore::KeptDownloadPtr file;
  s3::KeptFolderPtr folder;
  std::uint64_t bytes() const;
  void discard() const;
};

struct S3Transfer {
  std::string label;
  std::string integration;
  std::string integration_id;
  TransferRequest request;
  std::string folder;  // an upload's remote folder (below the integration's prefix)
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<s3::LaneStats> lanes;  // this transfer's own lane set
  ProgressCellPtr progress;
  std::uint64_t resumed_from = 0;  // bytes a retry found kept and did not move again
  runtime::JoinHandle<void> task;
  std::uint64_t job = 0;
  bool upload = false;
  KeptBytes kept;  // a download's
};

// A transfer that failed or was cancelled: kept with its words until it is dismissed or tried
// again (a multipart upload then goes on from the parts the store holds, a download from the
// ranges it kept).
struct EndedTransfer {
  std::uint64_t job = 0;
  std::string label;
  std::string integration;
  std::string integration_id;
  TransferRequest request;
  std::string folder;
  bool upload = false;
  bool cancelled = false;
  ErrorWords failure;  // its words, and the raw text for the tooltip
  KeptBytes kept;      // a download's bytes on disk, taken up by its Retry
};

// What the steps of the integrations file share from one page state to the next (there is one
// state per account): their ordered lane, so that a read for the next account comes after the
// writes asked for before it, and the file's read and write.
struct ProfilesFileWork {
  std::shared_ptr<OrderedLane> lane = std::make_shared<OrderedLane>();
  ProfilesIo io;
};

struct S3TabState {
  // Integrations.
  std::vector<Profile> profiles;
  std::optional<std::string> load_error;
  // The file's reads and writes run off the GUI thread (profiles_work.hpp): until the first
  // read has answered the page shows the list as loading and offers nothing that acts on it.
  bool profiles_loading = true;
  ProfilesFileWork file;
  std::uint64_t file_steps = 0;  // the file's steps asked for, reads and writes
  std::uint64_t read_step = 0;   // the read under way
  std::uint64_t list_step = 0;   // the step whose list `profiles` is
  std::optional<std::string> selected_id;
  std::optional<IntegrationForm> editor;
  std::uint64_t editor_epoch = 0;
  std::optional<std::string> confirm_remove;
  bool confirm_discard = false;
  bool sidebar_collapsed = false;
  // The height the lines under the page's body (missing bucket, status, error) took in the
  // last frame: the body leaves that much room, so none of them falls below the page.
  float footer_height = 0;
  // The transfers' rows' height in the last frame: their panel under the browser takes it.
  float transfers_height = 0;

  // Connection.
  std::optional<std::string> connecting_id;
  bool connecting = false;
  std::optional<std::string> connected_id;
  std::optional<s3::StorageBackend> backend;
  std::uint64_t epoch = 0;
  std::optional<std::string> missing_bucket;
  std::optional<SpeedTestResult> speedtest_result;
  bool speedtest_busy = false;
  bool autotune_busy = false;
  bool bucket_busy = false;

  // Browsing.
  std::string prefix;
  std::vector<ObjectEntry> listing;
  bool listing_busy = false;
  std::string search;
  std::uint8_t sort_column = 0;
  bool sort_ascending = true;
  std::optional<std::size_t> rename_index;
  std::string rename_text;
  bool new_folder_open = false;
  std::string new_folder_text;
  std::optional<std::size_t> confirm_delete;
  bool op_busy = false;

  // Transfers.
  std::vector<S3Transfer> transfers;
  std::uint64_t next_job = 0;
  std::optional<UploadRequest> pending_upload;
  std::optional<DownloadRequest> pending_download;
  bool checking_destination = false;
  std::filesystem::path save_dir;

  // Tuning and multiconnect.
  std::uint32_t parallel = 8;
  bool multiconnect = false;
  std::vector<nat::NetInterface> ifaces;
  std::vector<std::string> selected_ifaces;

  // Lines and channel.
  std::optional<std::string> error_line;
  // The raw text behind error_line when it is said in words, shown on hover, with the line it
  // belongs to (a later error_line of other words has none).
  std::optional<std::pair<std::string, std::string>> error_detail;
  // Transfers that failed or were cancelled, newest last.
  std::vector<EndedTransfer> ended;
  std::optional<std::string> status_line;
  S3EventSender tx;
  S3EventReceiver rx;

  S3TabState(S3EventSender t, S3EventReceiver r) : tx(std::move(t)), rx(std::move(r)) {}

  // Whether any background step runs that the page repaints for.
  bool busy() const {
    return connecting || listing_busy || speedtest_busy || autotune_busy || bucket_busy || op_busy ||
           checking_destination;
  }
};

// A fresh state: the integrations not read yet (start_profiles_read reads them off the GUI
// thread), the machine's interfaces listed once.
S3TabState new_s3_tab(std::filesystem::path save_dir);

// Drops the connection and what belongs to it; running transfers go on.
void reset_transfer_state(S3TabState& st);

struct ActiveBackend {
  s3::StorageBackend backend;
  std::string id;
  std::uint64_t epoch = 0;
};
// A copy of the open connection when it belongs to the selected integration and no connect
// runs; else nothing.
std::optional<ActiveBackend> active_backend(const S3TabState& st);

// A running transfer ended by a failure or a cancel: its row moves to `ended` with its words
// (its task is aborted first when still running).
void end_transfer(S3TabState& st, std::uint64_t job, bool cancelled, ErrorWords words);
// Once no transfer runs, what the allocator keeps of their freed buffers goes back to the
// system (on the blocking pool), so an idle window returns to its size.
void give_memory_back_when_idle(const S3TabState& st, const runtime::Executor& ex);
// Whether an ended transfer can be asked again now: the page is connected to its integration.
bool can_retry(const S3TabState& st, const EndedTransfer& e);

// A failure said on the page's error line: its words, the raw text on hover.
void say_failure(S3TabState& st, const ErrorWords& words);
// The raw text behind the error line, when the line shown is still the one said in words.
const std::string* error_line_detail(const S3TabState& st);

// The local addresses to bond: the selected interface texts that parse as IP addresses, in
// order; empty when multiconnect is off.
std::vector<std::string> multiconnect_addrs(const S3TabState& st);

// A name inside a folder: "x/" and "x//" give "x/a", "" gives "a", "/" gives "/a".
std::string join_under(std::string_view folder, std::string_view name);

// A name lower-cased code point by code point (invalid UTF-8 bytes kept as they are).
std::string lower_name(std::string_view s);

// The browser's rows: indices into `listing` of the entries whose lower-cased name holds the
// trimmed, lower-cased search text, folders first, then by name (ties by size) or by size
// (ties by name), reversed within each kind when not ascending; equal rows keep their order.
std::vector<std::size_t> shown_entries(const std::vector<ObjectEntry>& listing, std::string_view search,
                                       std::uint8_t sort_column, bool ascending);
// A click on a sort column: the selected one flips the direction; Name starts ascending, Size
// descending.
void click_sort(S3TabState& st, std::uint8_t column);

// Folders first, then names compared after lower-casing, bytewise.
bool listing_order(const ObjectEntry& a, const ObjectEntry& b);
void sort_listing(std::vector<ObjectEntry>& entries);

// The integration's display name for a transfer row, "S3" when it is not in the list.
std::string integration_label(const S3TabState& st);

}  // namespace kavri::gui
