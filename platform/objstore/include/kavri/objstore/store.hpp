// The object-store client: one interface over S3-compatible stores (Signature Version 4),
// Azure Blob Storage (Shared Key), Google Cloud Storage (service-account tokens) and a local
// folder. Every request runs on the runtime over the shared HTTP client; bodies move in parts
// (ranged reads, multipart writes), never as a whole object in memory. Idempotent requests are
// retried with back-off on 5xx, 429 and transport errors. Error texts name the store's own
// error code ("NoSuchBucket", "AuthorizationFailure", "notFound") and are meant to be shown
// unchanged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"

namespace kavri::objstore {

using runtime::Task;

// A validated object path: "/"-separated segments, none empty, none "." or "..", no control
// character and valid UTF-8. The empty path is the root of the store.
class Path {
 public:
  Path() = default;
  // Refuses what the rule above forbids; one leading or trailing "/" is not accepted either.
  static Result<Path> parse(std::string_view text);
  // The path of these pieces, empty pieces dropped, each escaped with escape_segment.
  static Path from_pieces(const std::vector<std::string_view>& pieces);
  // A key exactly as a store listed it, unchecked, so that what a listing shows can always be
  // read, copied and deleted (a folder marker "dir/", a key with an empty segment).
  static Path listed(std::string key) { return Path(std::move(key)); }

  const std::string& str() const { return text_; }
  bool is_root() const { return text_.empty(); }
  std::vector<std::string_view> segments() const;
  // Whether `prefix` is this path or one of its folders (segment by segment: photos/2024 is a
  // prefix of photos/2024/a, never of photos/2024-old).
  bool starts_with(const Path& prefix) const;
  bool operator==(const Path&) const = default;
  auto operator<=>(const Path&) const = default;

 private:
  explicit Path(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// One segment made acceptable: "/", "%", control characters and bytes of invalid UTF-8 become
// "%XX"; "." and ".." become "%2E" and "%2E%2E"; an empty segment stays empty.
std::string escape_segment(std::string_view segment);

struct ObjectMeta {
  Path path;
  std::uint64_t size = 0;
  std::string etag;                        // as the store gives it, quotes removed
  std::optional<std::int64_t> modified;    // Unix seconds
};

struct ListPage {
  std::vector<ObjectMeta> objects;
  std::vector<Path> prefixes;              // folders of a delimited listing
  std::optional<std::string> next_token;   // more pages follow when set
};

// How a store's requests are retried (through the one policy of kavri/http/retry.hpp) and
// limited.
struct RetryConfig {
  int max_retries = 3;                                   // after the first attempt
  std::chrono::milliseconds base_delay{200};             // doubled per retry, with jitter
  std::chrono::milliseconds max_delay{5000};
  std::chrono::milliseconds max_retry_after{60'000};     // a store's Retry-After, waited at most this
  runtime::TaskClockPtr clock;                           // the waits' clock; the machine's when unset
  std::chrono::milliseconds connect_timeout{15'000};     // each attempt to open a connection
  // The answer's first byte, once the request is out ("no answer within N s").
  std::chrono::milliseconds first_byte_timeout{20'000};
  std::chrono::seconds stall_timeout{60};                // no byte moved while a body moves
  // One whole request; zero sets none, so a large transfer that moves is never cut.
  std::chrono::milliseconds request_timeout{0};
};

// Bounds of one whole listing (every page of it): a store that pages on without end fails with
// a clear error instead of filling memory.
struct ListLimits {
  std::size_t max_pages = 100'000;
  std::size_t max_entries = 1'000'000;  // objects and folders together
};

// Parts of a multipart write: 5 MiB each but the last, unless the object is too large for
// that many parts.
inline constexpr std::size_t kPartSize = 5 * 1024 * 1024;
// Most parts one upload may have: S3 and S3-compatible stores, and Azure's blocks of a blob.
inline constexpr std::uint64_t kS3MaxParts = 10'000;
inline constexpr std::uint64_t kAzureMaxBlocks = 50'000;

// The part size of a multipart write: `min_part` unless an object of `total` bytes (when
// known) would then need more than `max_parts` parts; then the smallest multiple of 1 MiB with
// which it needs no more. Unknown sizes take `min_part`.
std::uint64_t choose_part_size(std::optional<std::uint64_t> total, std::uint64_t min_part, std::uint64_t max_parts);

// A part the store already holds of an upload begun earlier.
struct HeldPart {
  std::size_t index = 0;     // from 0
  std::uint64_t size = 0;
  std::string token;         // what completion needs, as upload_part returned it
};

// Bytes of a part body as they move: +n while they are sent, -n when an attempt fails and its
// bytes go back. May be called on the HTTP client's thread.
using BodyProgress = std::function<void(std::int64_t)>;

// The store-specific half of a multipart write (S3 multipart upload, Azure blocks, GCS
// resumable session, a local temporary file).
class PartSink {
 public:
  virtual ~PartSink() = default;
  // Sends part `index` (from 0) starting at byte `offset`; returns the token completion needs.
  virtual Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t offset, std::string data,
                                                BodyProgress progress = {}) = 0;
  virtual Task<Result<ObjectMeta>> complete(std::vector<std::string> tokens, std::uint64_t total) = 0;
  virtual Task<Result<void>> abort() = 0;
  // How many parts may be in flight at most (1 where parts must arrive in order).
  virtual std::size_t max_parallel() const { return SIZE_MAX; }
  // What names this upload to Store::resume_parts in a later process; empty when it cannot be
  // resumed.
  virtual std::string resume_token() const { return {}; }
  // The parts the store holds of this upload, parts of `part_size` bytes (S3's part list,
  // Azure's uncommitted blocks, the bytes a GCS session or the local temporary file holds).
  virtual Task<Result<std::vector<HeldPart>>> held_parts(std::uint64_t part_size);
  // Whether the last complete() failed on the store's own refusal, so that the parts were
  // certainly not joined; false when its answer was lost or late.
  virtual bool completion_refused() const { return false; }
};

// What a writer records so that its upload resumes after a restart. The product keeps it
// (one record per object); the writer only loads, saves and clears it.
struct UploadRecord {
  std::string token;            // PartSink::resume_token
  std::uint64_t size = 0;       // the object's total size
  std::uint64_t part_size = 0;  // the part size the upload was begun with
  // Whether the data the upload was begun from is unchanged (the journal's own check, such as
  // a local file's modification time); a changed source is never resumed.
  bool same_source = true;
};

class UploadJournal {
 public:
  virtual ~UploadJournal() = default;
  // The record of an earlier upload of this object, if there is one that can be read.
  virtual std::optional<UploadRecord> load() = 0;
  // Best effort: a failure only means the upload cannot resume later.
  virtual void save(const UploadRecord& record) = 0;
  virtual void clear() = 0;
};

struct WriterOptions {
  std::size_t max_in_flight = 4;
  // The object's size when known: it picks the part size, and only then can the upload resume.
  std::optional<std::uint64_t> total;
  std::uint64_t min_part_size = kPartSize;
  std::shared_ptr<UploadJournal> journal;
  // Stores that carry the parts, part i through part_stores[i % size] (the same bucket and
  // credentials, for instance bound to other local addresses); the writer's store when empty.
  std::vector<std::shared_ptr<class Store>> part_stores;
  // Bytes of part `index` as they move (see BodyProgress); may run on the HTTP client's thread.
  std::function<void(std::size_t index, std::int64_t bytes)> on_bytes;
  // Every part is on the store and the store now assembles the object.
  std::function<void()> on_finishing;
  // The bound of the completion, which may take the store minutes for a large object.
  std::chrono::milliseconds finish_timeout{10 * 60 * 1000};
};

// Writes one object in parts. begin() (optional) opens the upload, or resumes the one the
// journal names, and says from which byte the caller writes. write() buffers and sends each
// full part (parts the store already holds are not sent again); it waits while
// `max_in_flight` parts are being sent. finish() sends the rest and completes; an object that
// fits in one part goes as a single put. abort(), or dropping an unfinished writer, removes
// the upload from the store and clears the journal; a failure keeps a journalled upload for a
// later resume and removes any other. A completion whose answer was lost is checked against
// the object before it counts as failed, and is never aborted.
class MultipartWriter {
 public:
  MultipartWriter(Path path, std::shared_ptr<class Store> store, WriterOptions options);
  MultipartWriter(Path path, std::shared_ptr<class Store> store, std::size_t max_in_flight);
  ~MultipartWriter();
  MultipartWriter(const MultipartWriter&) = delete;
  MultipartWriter& operator=(const MultipartWriter&) = delete;

  // The byte from which the caller writes: 0, or where the parts the store holds of a resumed
  // upload end (whole parts from the start).
  Task<Result<std::uint64_t>> begin();
  Task<Result<void>> write(std::string_view data);
  // Waits until fewer than the bound of parts are in flight.
  Task<Result<void>> wait_for_capacity();
  Task<Result<ObjectMeta>> finish();
  // Stops sending and removes what the store holds of this upload.
  Task<Result<void>> abort();
  std::uint64_t bytes_written() const { return total_; }
  std::uint64_t part_size() const { return part_size_; }
  // Bytes of the parts the store held when the upload resumed.
  std::uint64_t held_bytes() const { return held_bytes_; }

 private:
  Task<Result<void>> open_sink();
  Task<Result<void>> send_part(std::string data);
  Task<Result<void>> drain(std::size_t keep);
  Task<Result<void>> give_up();
  PartSink& sink_for(std::size_t index);

  Path path_;
  std::shared_ptr<Store> store_;
  WriterOptions opt_;
  std::uint64_t part_size_ = kPartSize;
  bool begun_ = false;
  std::optional<runtime::Executor> ex_;
  std::shared_ptr<PartSink> sink_;  // shared with the part tasks
  std::vector<std::shared_ptr<PartSink>> lane_sinks_;
  std::map<std::size_t, HeldPart> held_;
  std::uint64_t held_bytes_ = 0;
  std::string buf_;
  std::uint64_t total_ = 0;
  std::uint64_t sent_ = 0;
  std::size_t next_index_ = 0;
  std::vector<std::string> tokens_;
  struct InFlight;
  std::vector<std::unique_ptr<InFlight>> in_flight_;
  std::optional<Error> failed_;
  bool done_ = false;
  bool keep_ = false;  // the store may hold the finished object: never abort
};

// Reads one object front to back in ranged requests of `chunk` bytes, up to `ahead` of them
// in flight before the reader asks (so at most (ahead + 1) × chunk bytes are held). The object's ETag from the first request is required of every later one, so an
// object replaced midway fails instead of mixing two versions.
class ObjectReader {
 public:
  ObjectReader(std::shared_ptr<Store> store, ObjectMeta meta, std::size_t chunk, std::size_t ahead = 2);
  ~ObjectReader();
  const ObjectMeta& meta() const { return meta_; }
  // The next piece, or an empty optional at the end.
  Task<Result<std::optional<std::string>>> next();

 private:
  std::shared_ptr<Store> store_;
  ObjectMeta meta_;
  std::size_t chunk_;
  std::size_t ahead_count_;
  std::uint64_t offset_ = 0;   // the next byte handed out
  std::uint64_t fetched_ = 0;  // the next byte asked for
  std::deque<runtime::JoinHandle<Result<std::string>>> ahead_;
};

struct GetRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // When set, grows by the reply body's bytes as they arrive (on any thread); an attempt that
  // is thrown away (retried, refused) takes its bytes back.
  std::shared_ptr<std::atomic<std::uint64_t>> arrived{};
};

// Where a ranged read's body goes as it arrives (Store::read_range): `bytes` belong `at` bytes
// into the range. Called one piece at a time, in order, on the blocking pool (never on the
// HTTP client's thread, so it may wait on a disk); a failure ends the read with it.
using RangeWriter = std::function<Result<void>(std::uint64_t at, std::string_view bytes)>;

class Store : public std::enable_shared_from_this<Store> {
 public:
  virtual ~Store() = default;
  // "s3", "azure", "gcs" or "local".
  virtual std::string_view kind() const = 0;

  // Metadata; a missing object fails with kind kNotFound.
  virtual Task<Result<ObjectMeta>> head(Path path) = 0;
  // Exactly the bytes of the range (shorter only where the object ends); a store that ignores
  // the range fails. `if_match` (an ETag) refuses a changed object.
  virtual Task<Result<std::string>> get_range(Path path, GetRange range, std::optional<std::string> if_match = {}) = 0;
  // The same bytes, checked the same way, handed to `write` as they arrive instead of held
  // whole; returns how many there were. Nothing reaches `write` before the reply's version and
  // Content-Range were found right, and an attempt sent again writes again from 0: a caller
  // counts the bytes as there only once the read succeeded. The default reads the range with
  // get_range and writes it in one piece.
  virtual Task<Result<std::uint64_t>> read_range(Path path, GetRange range, std::optional<std::string> if_match,
                                                 RangeWriter write);
  virtual Task<Result<ObjectMeta>> put(Path path, std::string body) = 0;
  // The store's half of a multipart write (MultipartWriter drives it).
  virtual Task<Result<std::unique_ptr<PartSink>>> start_parts(Path path) = 0;
  // The same for an upload begun earlier, named by its PartSink::resume_token; fails when the
  // store no longer holds it.
  virtual Task<Result<std::unique_ptr<PartSink>>> resume_parts(Path path, std::string token);
  // Most parts one multipart write may have.
  virtual std::uint64_t max_parts() const { return kS3MaxParts; }
  // One page of the listing under `prefix` (its folder: photos/2024 lists photos/2024/…).
  // `delimited` lists one level, folders as prefixes; otherwise everything below.
  virtual Task<Result<ListPage>> list_page(Path prefix, bool delimited, std::optional<std::string> token) = 0;
  // Deleting a missing object succeeds.
  virtual Task<Result<void>> remove(Path path) = 0;
  virtual Task<Result<void>> copy(Path from, Path to) = 0;
  // Copy then delete; the local store renames.
  virtual Task<Result<void>> rename(Path from, Path to);

  // The bounds of list() and list_with_delimiter(): a page too many, an entry too many, or a
  // page token the store gave before ends the listing with an error.
  virtual ListLimits list_limits() const { return {}; }
  // Everything under `prefix`, all pages, in the store's order.
  Task<Result<std::vector<ObjectMeta>>> list(Path prefix);
  // One level under `prefix`, all pages.
  Task<Result<ListPage>> list_with_delimiter(Path prefix);
  // The whole object as a stream of pieces.
  Task<Result<std::unique_ptr<ObjectReader>>> get(Path path, std::size_t chunk = 8 * 1024 * 1024);
  std::unique_ptr<MultipartWriter> put_multipart(Path path, std::size_t max_in_flight = 4);
  std::unique_ptr<MultipartWriter> put_multipart(Path path, WriterOptions options);
};

using StorePtr = std::shared_ptr<Store>;

// ---- building a store ----

struct S3Credentials {
  std::string access_key;
  std::string secret_key;
};

struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  std::optional<std::string> endpoint;        // else the provider's regional endpoint
  bool virtual_hosted = true;                 // bucket in the host name, else in the path
  bool allow_http = false;
  std::optional<S3Credentials> credentials;   // none: unsigned requests
  bool sha256_checksums = false;              // sign the SHA-256 of every body
  std::uint32_t page_size = 1000;             // listing entries per request
  ListLimits list_limits;
  RetryConfig retry;
  std::optional<std::string> local_address;
};

struct AzureConfig {
  std::string container;
  std::string account;
  std::string account_key;                    // base64, as the portal shows it
  std::optional<std::string> endpoint;        // else https://{account}.blob.core.windows.net
  // The local emulator: plain HTTP at http://127.0.0.1:10000/{account}, the account and key
  // below unless set above.
  bool emulator = false;
  std::string emulator_account = "devstoreaccount1";
  // The emulator's published development key (it accepts nothing else by default).
  std::string emulator_key = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  bool allow_http = false;
  std::uint32_t page_size = 1000;
  ListLimits list_limits;
  RetryConfig retry;
  std::optional<std::string> local_address;
};

struct GcsConfig {
  std::string bucket;
  std::optional<std::string> service_account_json;   // none: unsigned requests
  // "https://storage.googleapis.com" unless set; "gs://bucket" names the bucket instead.
  std::optional<std::string> url;
  bool allow_http = false;                             // also granted for loopback URLs
  std::uint32_t page_size = 1000;
  ListLimits list_limits;
  RetryConfig retry;
  std::optional<std::string> local_address;
};

struct LocalConfig {
  std::string root;   // an existing folder
};

Result<StorePtr> make_s3(S3Config cfg);
Result<StorePtr> make_azure(AzureConfig cfg);
Result<StorePtr> make_gcs(GcsConfig cfg);
Result<StorePtr> make_local(LocalConfig cfg);

// S3 bucket names: 3 to 63 of [a-z0-9.-], a letter or digit at both ends; regions [a-z0-9-]+.
Result<void> check_s3_bucket(std::string_view bucket);
Result<void> check_s3_region(std::string_view region);

// The standard reason phrase of an HTTP status, "<unknown status code>" for others.
std::string_view reason_phrase(long status);

}  // namespace kavri::objstore
