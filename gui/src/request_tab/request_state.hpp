// The request page's state: its portals and packages, the open windows (portal dialog,
// destination picker, two delete confirmations), the banners, the busy flags that keep one
// call of each kind in flight, the poll's cursor and watermark, and the result channel its
// tasks post on. Touched on the GUI thread only; replaced whole when the signed-in user
// changes, so results of the old user's tasks land in a channel nobody reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/ops.hpp>
#include <kavri/cloud/portal_messages.hpp>
#include <kavri/cloud/portals.hpp>
#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::gui {

using cloud::Package;
using cloud::PackageStatus;
using cloud::Portal;
using cloud::RequestTabMsg;

using RequestClock = std::chrono::steady_clock;

// The portal dialog's editable form; `edited_portal` set makes it an edit.
struct PortalForm {
  std::optional<Portal> edited_portal;
  std::string name;
  std::string dest_path;
  std::string message;
  std::string password;
  std::string max_package_gb;
  std::string daily_cap_gb;
  std::string recipients;
  std::optional<std::string> error;
  std::size_t expiry_choice = 0;
  bool require_email = true;
  bool remove_password = false;
  bool saving = false;
  bool operator==(const PortalForm&) const = default;
};

// The destination picker: the folder shown ("" is the top), its sub-folders, a listing error.
struct FolderPicker {
  std::string path;
  std::vector<std::string> folders;
  std::optional<std::string> error;
  bool loading = false;
};

enum class FocusTarget { None, PortalDialog, DeletePortal, DeletePackage };

// The page's action of one frame (the last writer of a frame wins). `text` carries the
// portal token, url, package id or folder path; `value` the new enabled value.
struct RequestAction {
  enum class Kind {
    ShowPortals,
    ShowPackages,
    Refresh,
    Retry,
    DismissError,
    ToggleShowDeleted,
    NewPortal,
    EditPortal,
    SubmitDialog,
    CloseDialog,
    SetEnabled,
    Duplicate,
    CopyLink,
    OpenUrl,
    SendRequest,
    AskDeletePortal,
    ConfirmDeletePortal,
    CancelDeletePortal,
    AskDeletePackage,
    ConfirmDeletePackage,
    CancelDeletePackage,
    OpenPicker,
    PickerOpen,
    PickerChoose,
    PickerClose,
    OpenInCloud,
    SignIn,
  };
  Kind kind = Kind::Refresh;
  std::string text{};
  bool value = false;
  bool operator==(const RequestAction&) const = default;
};
using ActionSlot = std::optional<RequestAction>;

// What the page's work needs from the application: where tasks run, the service address,
// the clipboard, link opening and the current instants (injected by tests).
struct RequestEnv {
  std::function<void(runtime::Task<void>)> spawn;
  std::string signalling_url;
  RequestClock::time_point now{};
  std::int64_t unix_now = 0;  // wall clock in whole seconds; 0 before 1970
  std::function<void(std::string_view)> set_clipboard{};
  std::function<void(std::string_view)> open_url{};
};

struct RequestTab {
  RequestTab();
  explicit RequestTab(std::pair<runtime::Sender<RequestTabMsg>, runtime::Receiver<RequestTabMsg>> channel);

  std::optional<Portal> delete_confirm_portal;
  std::optional<Package> delete_confirm_package;
  runtime::Sender<RequestTabMsg> results_tx;
  runtime::Receiver<RequestTabMsg> results_rx;
  std::optional<PortalForm> dialog;
  std::string client_url;
  std::vector<Portal> portals;
  std::vector<Package> packages;
  std::vector<std::string> new_package_ids;
  std::vector<Package> notify_queue;
  std::optional<cloud::CloudClient> client;
  std::optional<cloud::CloudStatus> status;
  std::optional<FolderPicker> picker;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  std::optional<std::string> notice;
  std::optional<std::string> toast_text;
  std::optional<RequestClock::time_point> last_attempt;
  std::optional<RequestClock::time_point> last_check;
  std::set<std::string> notified_ids;
  std::optional<std::int64_t> watermark;
  std::optional<std::int64_t> since;
  bool signin_rejected = false;
  bool status_busy = false;
  bool portals_busy = false;
  bool packages_busy = false;
  bool portals_loaded = false;
  bool packages_loaded = false;
  bool show_deleted = false;
  bool packages_tab = false;
  bool op_busy = false;
  bool poll_busy = false;
  FocusTarget focus_target = FocusTarget::None;

  // Builds the page's client from a signalling address (cloud_client_new unless a test sets it).
  std::function<cloud::CloudClient(std::string_view)> client_factory;
};

// What the App holds: the page state and the account it was built for.
struct RequestPageState {
  RequestTab tab;
  std::optional<std::string> built_for;
};

}  // namespace kavri::gui
