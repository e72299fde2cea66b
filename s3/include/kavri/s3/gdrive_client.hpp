// The Google Drive client: OAuth sign-in with a loopback redirect and PKCE, the access-token
// cache, paths over a per-session folder-id cache, listing, deletion, renames and moves,
// resumable uploads with a stall watchdog and status probes, and downloads in one stream or
// in parallel ranges. It speaks the Drive v3 REST API and Google's OAuth 2.0 endpoints for
// native applications over the project's HTTP client. Every failure is one English text
// naming the step first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/http/http.hpp"
#include "kavri/http/retry.hpp"
#include "kavri/objstore/access_token.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"
#include "kavri/runtime/async_mutex.hpp"

namespace kavri::s3::gdrive {

using runtime::Task;
using Duration = runtime::Duration;
using TimePoint = runtime::Clock::time_point;

inline constexpr std::string_view kDriveFolderMime = "application/vnd.google-apps.folder";

// Google's hosts. Tests point each base at a double on loopback.
struct DriveEndpoints {
  std::string api_base = "https://www.googleapis.com/drive/v3";
  std::string upload_base = "https://www.googleapis.com/upload/drive/v3/files";
  std::string token_url = "https://oauth2.googleapis.com/token";
  std::string auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
};

// The lengths of the client's waits and limits; tests shorten them.
struct DriveTimings {
  Duration connect_timeout = std::chrono::seconds(30);
  Duration request_limit = std::chrono::seconds(60);  // token, about, lookups, creates, updates
  Duration retry_wait = std::chrono::seconds(1);      // first back-off of a repeated request, doubled after
  Duration upload_retry_unit = std::chrono::seconds(1);  // upload retries back off 2^n of these
  Duration probe_limit = std::chrono::seconds(60);
  Duration stall_limit = std::chrono::seconds(120);   // uploads and downloads without movement
  Duration watchdog_tick = std::chrono::milliseconds(200);
  Duration answer_deadline = std::chrono::seconds(120);  // single-stream download: first answer
  Duration chunk_wait = std::chrono::seconds(120);       // single-stream download: next chunk
  Duration signin_wait = std::chrono::seconds(300);
  Duration bytes_upload_deadline = std::chrono::seconds(600);
};

// What one listing may hold: a server whose pages never end (a new token on every page, or
// one it gave before) fails the listing instead of filling memory. Tests lower them.
struct DriveLimits {
  std::size_t list_pages = 10'000;        // pages of one folder's listing
  std::size_t list_entries = 1'000'000;   // entries of one listing, and of one walk in all
};

struct DriveOptions {
  DriveEndpoints endpoints;
  DriveTimings timings;
  DriveLimits limits;
  // The clock of token lifetimes and of the waits between repeated attempts.
  runtime::TaskClockPtr clock = runtime::machine_clock();
  // Where in the upper half of each back-off a wait falls (uniform in [0, 1); 1 waits the
  // whole back-off): the process's random source when unset. Tests pin it.
  http::RetryPolicy::Random jitter;
  // The clock of the transfers' deadlines and stall watchdogs (a stalled read is caught on
  // it, so a test steps it past the limit instead of waiting).
  runtime::TaskClockPtr watch_clock = runtime::machine_clock();
  // Opens the consent page in the user's browser (the desktop portal's OpenURI by default).
  std::function<Result<void>(std::string_view url)> open_browser;
  // Told the consent page's address when the browser could not be opened, so the user can
  // open it by hand (stderr by default).
  std::function<void(std::string_view url)> show_url;
};
using DriveOptionsPtr = std::shared_ptr<const DriveOptions>;

// Google's endpoints, the timings above, the desktop's browser.
DriveOptionsPtr default_drive_options();

// Held across a token refresh or a run of folder creations.
using AsyncMutex = runtime::AsyncMutex;

struct FolderEntry {
  std::string id;
  bool is_folder = false;
};

// Trimmed Drive paths to items, one per session; each operation holds the mutex for one map
// operation only.
class FolderIdCache {
 public:
  std::optional<FolderEntry> get(const std::string& path) const;
  void put(const std::string& path, FolderEntry e);
  void erase_tree(const std::string& path);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::unordered_map<std::string, FolderEntry> map_;
};

// The HTTP client of one session: no redirects, a 30 s connect limit.
struct DriveHttp {
  http::Client client;
  Duration connect_timeout = std::chrono::seconds(30);
};

// One open Google Drive connection. Copies (clone_drive_session) share all but the texts.
struct DriveSession {
  std::shared_ptr<DriveHttp> http;
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::shared_ptr<objstore::AccessTokenCache> token_cache;  // on the options' clock
  std::shared_ptr<FolderIdCache> folder_ids;
  std::shared_ptr<AsyncMutex> folder_lock;
  DriveOptionsPtr options;
};

struct DriveTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};

struct FileMeta {
  std::string id;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::string> size;
  std::optional<std::string> modified_time;
  // What names one version of a file's bytes (files.get asks for them; listings do not).
  std::optional<std::string> md5_checksum;
  std::optional<std::string> head_revision_id;
  std::optional<std::string> created_time;  // RFC 3339, when asked for
  bool is_folder() const { return mime_type && *mime_type == kDriveFolderMime; }
};

enum class KindFilter { kAny, kFolder, kNotFolder };

// (done, total) in bytes; called from runtime workers.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// ---- session and tokens ----

// The OAuth client from KAVRI_GDRIVE_CLIENT_ID and KAVRI_GDRIVE_CLIENT_SECRET, as read.
Result<std::pair<std::string, std::string>> drive_client_credentials();
Result<std::shared_ptr<DriveHttp>> drive_http_client(const DriveOptions& options);
// A session for a stored refresh token (the integration's secret); the client credentials
// come from the environment.
Result<DriveSession> open_drive_session(std::string_view stored_secret, DriveOptionsPtr options = nullptr);
DriveSession clone_drive_session(const DriveSession& s);

// How long a token answer's access token is used: two minutes short of the lifetime it gives
// (at least one minute), 58 minutes when it gives none.
Duration token_cache_lifetime(std::optional<std::uint64_t> expires_in);
Task<Result<std::string>> drive_access_token(const DriveSession& s, bool force);
Task<Result<DriveTokenResponse>> google_token_request(const DriveHttp& http, const DriveOptions& options,
                                                      std::vector<std::pair<std::string, std::string>> fields,
                                                      std::string label);

// What an attempt of the authorised request may do when it fails in transport or with 5xx.
enum class Repeat {
  kYes,  // repeat up to three attempts (reads, updates, deletes) where the retry policy would
  kNo,   // return at once (a create that may have happened): the caller looks up first
};
using BuildRequest = std::function<http::Request()>;
Task<Result<http::Response>> drive_authorized_request(const DriveSession& s, std::string label,
                                                      std::optional<Duration> limit, BuildRequest build,
                                                      Repeat repeat = Repeat::kYes);

// The answer's body as text, invalid UTF-8 replaced by U+FFFD.
std::string body_text(const http::Response& r);
std::string clip_body(std::string_view text);
// "OK", "Not Found", ... or "<unknown status code>".
std::string_view reason_phrase(long status);
Result<std::string> drive_json_id(std::string_view label, const http::Response& r);
Result<FileMeta> drive_json_meta(std::string_view label, const http::Response& r);
Task<Result<std::string>> drive_about(const DriveSession& s);

// ---- sign-in ----

struct DriveSignIn {
  std::string refresh_token;
  std::string email;
};
std::string pkce_challenge(std::string_view verifier);
// n random bytes as unpadded base64url ("csprng: {}" on failure).
Result<std::string> random_token(std::size_t n);
Task<Result<DriveSignIn>> drive_connect(DriveOptionsPtr options = nullptr);

// ---- paths, cache, listing, deletion ----

std::string trim_slashes(std::string_view path);
std::string escape_drive_query(std::string_view text);
std::optional<std::string> cached_folder_id(const FolderIdCache& c, const std::string& path, KindFilter f);
void remember_folder_id(FolderIdCache& c, const std::string& path, std::string id, bool is_folder);
void forget_folder_ids(FolderIdCache& c, const std::string& path);

Task<Result<std::optional<FileMeta>>> drive_find_child(const DriveSession& s, std::string parent_id, std::string name,
                                                       KindFilter f);
Task<Result<std::optional<std::string>>> drive_resolve_path(const DriveSession& s, std::string path, KindFilter f);
Task<Result<std::optional<std::string>>> drive_ensure_folder(const DriveSession& s, std::string path, bool create);
Task<Result<std::vector<FileMeta>>> drive_list_folder(const DriveSession& s, std::string folder_id);
Task<Result<std::vector<std::pair<std::string, std::uint64_t>>>> drive_walk_folder(const DriveSession& s,
                                                                                   std::string path);
Task<Result<void>> drive_delete_file(const DriveSession& s, std::string id);
// The id of the item at `path` for a destructive step: a cached id is checked against a
// fresh lookup from the root first, so an item moved or renamed elsewhere is never acted on.
Task<Result<std::optional<std::string>>> drive_resolve_for_change(const DriveSession& s, std::string path,
                                                                  KindFilter f);
// Deletes the item at `path` (checked as above) and forgets its cached paths.
Task<Result<void>> drive_delete_path(const DriveSession& s, std::string path);

// ---- downloads ----

Task<Result<void>> drive_download_file(const DriveSession& s, std::string path, std::filesystem::path dest,
                                       std::uint64_t parallelism, Progress progress);
// Exactly the bytes [start, end) of the file: a partial answer must name them in its
// Content-Range, and its complete length must be `file_size` when one is given (another
// length is another version of the file).
Task<Result<std::string>> drive_ranged_get(DriveSession s, std::string id, std::uint64_t start, std::uint64_t end,
                                           std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                           std::optional<std::uint64_t> file_size = std::nullopt);
// ---- speed test ----

struct DriveSpeedTest {
  double upload_secs = 0;    // upload of the probe, its session included
  double download_secs = 0;  // read back in one stream, its answer's wait included
  std::uint64_t received = 0;
};
// Uploads `probe` to `key`, reads it back in one stream under the single stream's deadlines
// (120 s for the answer, retries included; 120 s for each next chunk) and deletes it; a failed
// read leaves the probe in the Drive. Durations on the monotonic clock, at least 1 µs.
Task<Result<DriveSpeedTest>> drive_speed_test(const DriveSession& s, std::string key,
                                              std::shared_ptr<const std::string> probe);

// ---- rename and move ----

Task<Result<void>> drive_rename(const DriveSession& s, std::string from, std::string to);

// ---- uploads ----

Result<std::uint64_t> parse_probe_range(std::optional<std::string_view> range);
Task<Result<std::string>> drive_start_resumable(const DriveSession& s, std::optional<std::string> existing_id,
                                                std::string folder_id, std::string name, std::uint64_t size);
Task<Result<std::string>> drive_put_empty(const DriveSession& s, std::optional<std::string> existing_id,
                                          std::string folder_id, std::string name);
Task<Result<void>> drive_upload_file(const DriveSession& s, std::filesystem::path local, std::string key,
                                     Progress progress);
Task<Result<std::string>> drive_upload_bytes(const DriveSession& s, std::string key,
                                             std::shared_ptr<const std::string> data,
                                             std::shared_ptr<std::atomic<std::uint64_t>> sent);

}  // namespace kavri::s3::gdrive
