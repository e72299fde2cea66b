// What the storage page's background tasks report back: one event per task (the Drive sign-in
// may post the consent page's address first), on the page's channel. Connection-bound results
// carry the connection epoch, the editor's results the editor epoch, transfers their job number.
#pragma once
#include <optional>
#include <chrono>
#include <deque>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/s3/backend.hpp>
#include <kavri/s3/gdrive_client.hpp>
#include <kavri/s3/tuning.hpp>

#include "s3_tab/object_entry.hpp"
#include "s3_tab/profiles.hpp"

namespace kavri::gui {

// A local file or folder to upload into the current folder under `name`.
struct UploadRequest {
  std::string local_path;
  std::string name;
  bool is_folder = false;
  bool operator==(const UploadRequest&) const = default;
};

// An object or folder to fetch to a local path; `remote_folder` is set for a folder.
struct DownloadRequest {
  ObjectEntry entry;
  std::string local_target;
  std::optional<std::string> remote_folder;
  bool operator==(const DownloadRequest&) const = default;
};

using s3::AutotuneResult;
using s3::SpeedTestResult;
using DriveSignInResult = s3::gdrive::DriveSignIn;

namespace s3ev {
struct Connected {
  std::string id;
  Result<s3::StorageBackend> backend;
  std::uint64_t epoch = 0;
};
struct Listed {
  Result<std::vector<ObjectEntry>> entries;
  std::string id;
  std::string folder;
  std::uint64_t epoch = 0;
};
struct Probed {
  Result<void> result;
  std::uint64_t editor_epoch = 0;
};
struct DestinationChecked {
  std::string id;
  UploadRequest request;
  Result<bool> taken;
  std::uint64_t epoch = 0;
};
// What is at a download's local target, looked at off the GUI thread (a network mount may
// take its time to answer): free, taken (the conflict question), or not usable.
struct LocalDestinationChecked {
  std::string id;
  DownloadRequest request;
  enum class Verdict { Free, Taken, NotAFolder } verdict = Verdict::Free;
  std::uint64_t epoch = 0;
};
// A "keep both" download's numbered local name, chosen off the GUI thread.
struct LocalNameChosen {
  std::string id;
  DownloadRequest request;
  std::uint64_t epoch = 0;
};
struct TransferDone {
  bool failed = false;
  std::string text;
  std::string id;
  std::uint64_t job = 0;
  ErrorKind kind = ErrorKind::kOther;  // of a failure
};
struct SpeedTested {
  Result<SpeedTestResult> result;
  std::string id;
  std::uint64_t epoch = 0;
};
struct BucketCreated {
  bool failed = false;
  std::string text;  // the integration id, or the error
};
struct OperationDone {
  bool failed = false;
  std::string text;
  std::string id;
  std::uint64_t epoch = 0;
};
struct Autotuned {
  std::string id;
  Result<AutotuneResult> result;
  std::uint64_t epoch = 0;
};
struct DriveSignedIn {
  Result<DriveSignInResult> result;
  std::uint64_t editor_epoch = 0;
};
// The consent page's address, posted by a sign-in that could not open the browser, before
// its DriveSignedIn: the editor shows it so the user can open it by hand.
struct DriveConsentAddress {
  std::string url;
  std::uint64_t editor_epoch = 0;
};
// The steps of the integrations file (reads and writes, off the GUI thread) are numbered in
// the order the page asked for them; a list they bring replaces the page's only when no later
// step's list has been applied (their answers may come back in another order).
// The editor's save: the secret stored, the file written, then the file's list read again.
struct IntegrationSaved {
  Result<Profile> saved;
  std::uint64_t editor_epoch = 0;
  Result<std::vector<Profile>> list = std::vector<Profile>{};  // the file read after the save
  std::uint64_t step = 0;
};
// The integrations file read for the page.
struct ProfilesRead {
  Result<std::vector<Profile>> list;
  std::uint64_t step = 0;
  bool stale = false;  // the account or profile key changed under it: nothing was read
};
// An integration removed: the file's list without it (its secret gone too), or why nothing
// changed.
struct IntegrationRemoved {
  Profile removed;
  Result<std::vector<Profile>> list;
  std::uint64_t step = 0;
};
}  // namespace s3ev

using S3Event = std::variant<s3ev::Connected, s3ev::Listed, s3ev::Probed, s3ev::DestinationChecked,
                             s3ev::LocalDestinationChecked, s3ev::LocalNameChosen, s3ev::TransferDone,
                             s3ev::SpeedTested, s3ev::BucketCreated, s3ev::OperationDone, s3ev::Autotuned,
                             s3ev::DriveSignedIn, s3ev::DriveConsentAddress, s3ev::IntegrationSaved,
                             s3ev::ProfilesRead, s3ev::IntegrationRemoved>;

using S3EventSender = runtime::Sender<S3Event>;
using S3EventReceiver = runtime::Receiver<S3Event>;

// Posts without waiting; a page that is gone is no failure.
inline void post_event(S3EventSender& tx, S3Event ev) { (void)tx.try_send(std::move(ev)); }

// The bytes (done, total) of one running transfer, written by its task, read by the page.
struct ProgressCell {
  using Time = std::chrono::steady_clock::time_point;
  struct Snapshot {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    Time last_change{};                 // when `done` last moved (the first set() before that)
    std::optional<double> recent_rate;  // bytes per second over the last seconds, once known
    bool finishing = false;             // every part is in; the store assembles the object
  };
  // How far back the recent rate looks, and how often a sample is kept.
  static constexpr std::chrono::seconds kRateWindow{5};
  static constexpr std::chrono::milliseconds kSampleEvery{250};

  mutable std::mutex m;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  Time last_change{};
  std::deque<std::pair<Time, std::uint64_t>> samples;
  bool finishing = false;

  // Bytes move both ways: a part that fails takes its bytes back.
  void set(std::uint64_t d, std::uint64_t t, Time now = std::chrono::steady_clock::now()) {
    std::lock_guard lk(m);
    if (d != done || last_change == Time{}) last_change = now;
    done = d;
    total = t;
    if (samples.empty() || now - samples.back().first >= kSampleEvery) samples.emplace_back(now, d);
    while (samples.size() > 2 && now - samples[1].first > kRateWindow) samples.pop_front();
  }
  // The upload's parts are all in and the store assembles the object (on any thread).
  void set_finishing() {
    std::lock_guard lk(m);
    finishing = true;
  }
  std::pair<std::uint64_t, std::uint64_t> get() const {
    std::lock_guard lk(m);
    return {done, total};
  }
  // The rate over the window up to `now` (at least a second of samples), with the time since
  // the bytes last moved.
  Snapshot snapshot(Time now) const {
    std::lock_guard lk(m);
    Snapshot s{done, total, last_change, std::nullopt, finishing};
    for (const auto& [at, bytes] : samples) {
      if (now - at > kRateWindow) continue;
      const double span = std::chrono::duration<double>(now - at).count();
      if (span < 1.0) break;
      s.recent_rate = done >= bytes ? static_cast<double>(done - bytes) / span : 0.0;
      break;
    }
    return s;
  }
};
using ProgressCellPtr = std::shared_ptr<ProgressCell>;

}  // namespace kavri::gui
