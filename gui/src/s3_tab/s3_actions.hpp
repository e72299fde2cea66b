// The storage page's commands: widgets write at most one S3Action per frame into the slot,
// and after drawing the page carries it out with apply_action.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <kavri/runtime/runtime.hpp>

#include "s3_tab/s3_state.hpp"

namespace kavri::gui {

namespace s3act {
struct NewIntegration {};
struct SelectIntegration { std::size_t index = 0; };
struct EditIntegration { std::size_t index = 0; };
struct AskRemoveIntegration { std::size_t index = 0; };
struct ConfirmRemoveIntegration {};
struct CancelRemoveIntegration {};
struct Connect { std::size_t index = 0; };
struct Disconnect {};
struct SaveIntegration {};
struct CancelEdit {};
struct DiscardChanges {};
struct KeepEditing {};
struct TestConnection {};
struct ProviderChanged {};
struct DriveSignIn {};
struct Refresh {};
struct Up {};
struct OpenFolder { std::string name; };
struct GoToFolder { std::string path; };
struct UploadFile {};
struct UploadFolder {};
struct Download { std::size_t index = 0; };
struct DownloadFolder { std::size_t index = 0; };
struct ReplaceRemote {};
struct KeepBothRemote {};
struct CancelRemoteConflict {};
struct ReplaceLocal {};
struct KeepBothLocal {};
struct CancelLocalConflict {};
struct CancelTransfer { std::uint64_t job = 0; };
struct CancelAllTransfers {};
struct RetryTransfer { std::uint64_t job = 0; };
struct DismissTransfer { std::uint64_t job = 0; };
struct RunSpeedTest {};
struct Autotune {};
struct CreateBucket {};
struct AskDelete { std::size_t index = 0; };
struct ConfirmDelete {};
struct CancelDelete {};
struct AskRename { std::size_t index = 0; };
struct ConfirmRename {};
struct CancelRename {};
struct AskNewFolder {};
struct CreateFolder {};
struct CancelNewFolder {};
struct DismissError {};
}  // namespace s3act

using S3Action = std::variant<
    s3act::NewIntegration, s3act::SelectIntegration, s3act::EditIntegration, s3act::AskRemoveIntegration,
    s3act::ConfirmRemoveIntegration, s3act::CancelRemoveIntegration, s3act::Connect, s3act::Disconnect,
    s3act::SaveIntegration, s3act::CancelEdit, s3act::DiscardChanges, s3act::KeepEditing, s3act::TestConnection,
    s3act::ProviderChanged, s3act::DriveSignIn, s3act::Refresh, s3act::Up, s3act::OpenFolder, s3act::GoToFolder,
    s3act::UploadFile, s3act::UploadFolder, s3act::Download, s3act::DownloadFolder, s3act::ReplaceRemote,
    s3act::KeepBothRemote, s3act::CancelRemoteConflict, s3act::ReplaceLocal, s3act::KeepBothLocal,
    s3act::CancelLocalConflict, s3act::CancelTransfer, s3act::CancelAllTransfers, s3act::RetryTransfer,
    s3act::DismissTransfer, s3act::RunSpeedTest,
    s3act::Autotune, s3act::CreateBucket, s3act::AskDelete, s3act::ConfirmDelete, s3act::CancelDelete,
    s3act::AskRename, s3act::ConfirmRename, s3act::CancelRename, s3act::AskNewFolder, s3act::CreateFolder,
    s3act::CancelNewFolder, s3act::DismissError>;

// The frame's action slot: the later write wins.
using S3ActionSlot = std::optional<S3Action>;

// What a native file dialog of the page was opened for, and what it answered.
enum class PickFor : std::uint8_t { UploadFile, UploadFolder, SaveDir };
struct PickAnswer {
  PickFor what = PickFor::UploadFile;
  std::optional<std::string> path;   // nothing when cancelled
  std::optional<std::string> error;  // why no dialog could be opened
};

// The page's native file dialog, one at a time. `start` opens it off the GUI thread (one file
// for an upload of a file, one folder otherwise) and hands its answer to the callback on the
// GUI thread (at the drain of off-thread work); the page takes the answer in a later frame.
class PickLocalPath {
 public:
  using Start = std::function<void(PickFor what, std::function<void(PickAnswer)> answer)>;
  PickLocalPath() = default;
  explicit PickLocalPath(Start start) : start_(std::move(start)) {}
  explicit operator bool() const { return static_cast<bool>(start_); }
  bool is_open() const;
  // Opens the dialog unless one is open already.
  void open(PickFor what) const;
  std::optional<PickAnswer> take() const;

 private:
  struct Slot {
    std::mutex m;
    bool open = false;
    std::optional<PickAnswer> answer;
  };
  Start start_;
  // Shared with the answer's callback: an answer that comes after the page went lands here
  // and is dropped with it.
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// The dialog's answer, once it came: an upload's destination check, the download folder, or
// the error line.
void apply_pick_answer(S3TabState& st, const runtime::Executor& ex, const PickLocalPath& pick);

// Carries out one action. Saving the editor's form and removing an integration write the
// integrations file as off-thread work on `work` (profiles_work.hpp); their events report back.
void apply_action(S3TabState& st, S3Action action, const runtime::Executor& ex, OffThread& work,
                  const PickLocalPath& pick);

// The page-side tasks of the speed test and bucket creation.
runtime::Task<void> speedtest_task(S3EventSender tx, s3::StorageBackend backend, std::string id, std::uint64_t epoch);
runtime::Task<void> page_create_bucket_task(S3EventSender tx, Profile profile);

}  // namespace kavri::gui
