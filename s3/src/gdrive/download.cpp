// Drive downloads: one streamed files.get?alt=media request with a watchdog on its first
// answer and on every chunk, or consecutive 16 MiB ranges fetched by several requests at once
// and written strictly in order, watched through one shared received-bytes counter. The file
// is written under a temporary name beside the target and renamed into place when complete,
// so a failed download never destroys the file it was to replace.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "internal.hpp"
#include "kavri/objstore/download.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/s3/gdrive_client.hpp"

namespace kavri::s3::gdrive {

namespace asio = runtime::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRange = 16 * 1024 * 1024;
constexpr std::size_t kQueueHigh = 8 * 1024 * 1024;  // single stream: pause the reply above this
constexpr std::size_t kQueueLow = 2 * 1024 * 1024;   // ... and let it go on below this
constexpr std::size_t kErrorBodyCap = 64 * 1024;

bool is_2xx(long s) { return s >= 200 && s <= 299; }

std::optional<std::uint64_t> parse_size(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return runtime::decimal_count(*text);
}

constexpr std::string_view kMetaFields = "id,name,mimeType,size,modifiedTime,md5Checksum,headRevisionId";

// One version of a file's bytes, as its metadata names it.
bool same_version(const FileMeta& a, const FileMeta& b) {
  return a.size == b.size && a.modified_time == b.modified_time && a.md5_checksum == b.md5_checksum &&
         a.head_revision_id == b.head_revision_id;
}

std::string changed_text(const std::string& path) {
  return fmt::format("download: {} changed in Google Drive during the download — download it again", path);
}

Task<Result<FileMeta>> file_metadata(const DriveSession& s, const std::string& id) {
  std::string url = s.options->endpoints.api_base + "/files/" + detail::path_segment(id) + "?fields=" +
                    std::string(kMetaFields);
  BuildRequest build = [&] { return detail::base_request(*s.http, "GET", url); };
  auto resp = co_await drive_authorized_request(s, "files.get", s.options->timings.request_limit, build);
  if (!resp) co_return fail(resp.error());
  co_return drive_json_meta("files.get", *resp);
}

// The temporary file of one download, of its own beside the target; removed unless it was
// renamed into place.
class TempFile {
 public:
  explicit TempFile(fs::path dest) : dest_(std::move(dest)) {}
  Result<void> open() {
    auto f = objstore::PartFile::create(dest_);  // 0666: the umask gives the mode
    if (!f) return fail(f.error());
    file_.emplace(std::move(*f));
    return {};
  }
  Result<void> write(std::string_view data) { return file_->append(data); }
  // Empty again, for an answer that starts over.
  Result<void> rewind() { return file_->rewind(); }
  // On disk before it takes the target's name, so a crash never leaves a short file there.
  Result<void> commit() { return file_->commit(); }

 private:
  fs::path dest_;
  std::optional<objstore::PartFile> file_;
};

// Waits for `ready` (checked under `m`) until `until` on `clock`; false when the time ran out
// first.
template <class Ready>
Task<bool> wait_until(runtime::Waiters& w, Ready ready, runtime::TaskClock& clock, runtime::Clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (w.async_wait(ready, asio::use_awaitable) || clock.sleep_until(until));
  co_return r.index() == 0;
}

// What the single stream's reply sink shares with the download task.
struct StreamState {
  StreamState() : waiters(m) {}
  std::mutex m;
  runtime::Waiters waiters;
  // Each piece with the attempt of the authorised request that brought it.
  std::deque<std::pair<int, std::string>> chunks;
  int attempts = 0;
  std::size_t queued = 0;
  bool paused = false;
  bool answered = false;  // a first piece or the end came
  std::string error_body;
  std::uint64_t received = 0;
  std::optional<Result<http::Response>> end;
  std::shared_ptr<http::Flow> flow = std::make_shared<http::Flow>();
};

template <class T>
struct AbortOnExit {
  std::vector<runtime::JoinHandle<T>>* handles = nullptr;
  std::deque<runtime::JoinHandle<T>>* queue = nullptr;
  ~AbortOnExit() {
    if (handles)
      for (auto& h : *handles) h.abort();
    if (queue)
      for (auto& h : *queue) h.abort();
  }
};

// The single stream's request, as a task of its own so that the download can watch it.
Task<Result<void>> stream_request(DriveSession copy, std::string url, std::shared_ptr<StreamState> st) {
  BuildRequest build = [&] {
    int attempt;
    {
      std::lock_guard lk(st->m);
      st->error_body.clear();
      attempt = ++st->attempts;
    }
    auto r = detail::base_request(*copy.http, "GET", url);
    r.flow = st->flow;
    r.max_body = SIZE_MAX;
    r.flow_sink = [st, attempt](long status, std::string_view piece) {
      std::lock_guard lk(st->m);
      if (!is_2xx(status)) {
        if (st->error_body.size() < kErrorBodyCap) st->error_body.append(piece.substr(0, kErrorBodyCap));
        return http::SinkAnswer::kTaken;
      }
      if (st->queued >= kQueueHigh) {
        st->paused = true;
        return http::SinkAnswer::kPause;
      }
      st->answered = true;
      st->chunks.emplace_back(attempt, std::string(piece));
      st->queued += piece.size();
      st->waiters.notify_all_locked();
      return http::SinkAnswer::kTaken;
    };
    return r;
  };
  auto resp = co_await drive_authorized_request(copy, "download", std::nullopt, build);
  std::lock_guard lk(st->m);
  st->answered = true;
  st->end = std::move(resp);
  st->waiters.notify_all_locked();
  co_return Result<void>{};
}

}  // namespace

Task<Result<std::uint64_t>> detail::stream_media(const DriveSession& s, const std::string& id, bool with_reason,
                                                 ChunkSink sink) {
  const auto& tm = s.options->timings;
  auto& clock = *s.options->watch_clock;
  auto st = std::make_shared<StreamState>();
  std::string url = s.options->endpoints.api_base + "/files/" + detail::path_segment(id) + "?alt=media";
  std::vector<runtime::JoinHandle<Result<void>>> handles;
  handles.push_back(runtime::spawn(co_await asio::this_coro::executor, stream_request(clone_drive_session(s), url, st)));
  AbortOnExit<Result<void>> guard{&handles, nullptr};

  auto has_answer = [st] { return st->answered; };
  bool answered = co_await wait_until(st->waiters, has_answer, clock, clock.now() + tm.answer_deadline);
  if (!answered) co_return fail("download stalled waiting for Drive's response");

  std::uint64_t done = 0;
  int attempt = 0;
  auto has_more = [st] { return !st->chunks.empty() || st->end.has_value(); };
  while (true) {
    bool got = co_await wait_until(st->waiters, has_more, clock, clock.now() + tm.chunk_wait);
    if (!got) co_return fail("download stalled (no bytes for 2 minutes)");
    std::string chunk;
    bool restart = false;
    std::optional<Result<http::Response>> end;
    {
      std::lock_guard lk(st->m);
      if (!st->chunks.empty()) {
        // An answer broken off and asked for again starts again at its first byte: what the
        // broken one gave is void, never joined to the next one's bytes.
        restart = st->chunks.front().first != attempt && done > 0;
        attempt = st->chunks.front().first;
        chunk = std::move(st->chunks.front().second);
        st->chunks.pop_front();
        st->queued -= chunk.size();
        if (st->paused && st->queued <= kQueueLow) {
          st->paused = false;
          st->flow->resume();
        }
      } else {
        end = std::move(st->end);
        st->end.reset();
      }
    }
    if (end) {
      if (!*end) co_return fail(end->error());
      const http::Response& r = **end;
      if (!is_2xx(r.status)) {
        http::Response shown;
        shown.body = st->error_body;
        std::string text = clip_body(body_text(shown));
        if (with_reason) co_return fail("download: HTTP {} {} {}", r.status, reason_phrase(r.status), text);
        co_return fail("download: HTTP {} {}", r.status, text);
      }
      co_return done;
    }
    const std::uint64_t n = chunk.size();
    if (restart) done = 0;
    auto taken = co_await sink(std::move(chunk), restart);
    if (!taken) co_return fail(taken.error());
    done += n;
  }
}

namespace {

Task<Result<void>> single_stream(const DriveSession& s, const std::string& id, std::uint64_t size, TempFile& file,
                                 Progress& progress) {
  std::uint64_t done = 0;
  detail::ChunkSink write = [&](std::string chunk, bool restart) -> Task<Result<void>> {
    if (restart) done = 0;
    auto job = [&file, &chunk, restart]() -> Result<void> {
      if (restart) KAVRI_TRY(file.rewind());
      return file.write(chunk);
    };
    auto wrote = co_await runtime::spawn_blocking(std::move(job));
    if (!wrote) co_return fail(wrote.error());
    done += chunk.size();
    progress(done, size);
    co_return Result<void>{};
  };
  auto got = co_await detail::stream_media(s, id, true, write);
  if (!got) co_return fail(got.error());
  // A reply that ended early is no file.
  if (*got != size) co_return fail("download: Drive sent {} bytes of the {} announced", *got, size);
  co_return Result<void>{};
}

// One range as a task result that moves out (a copyable result would be copied, 16 MiB).
using Piece = std::unique_ptr<std::string>;
Task<Result<Piece>> ranged_piece(DriveSession s, std::string id, std::uint64_t start, std::uint64_t end,
                                 std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t size) {
  auto bytes = co_await drive_ranged_get(std::move(s), std::move(id), start, end, std::move(counter), size);
  if (!bytes) co_return fail(bytes.error());
  co_return std::make_unique<std::string>(std::move(*bytes));
}

// The ranges come from several requests, so the file is asked for its version again once all
// have come: a file replaced meanwhile gives an error, never a file made of two versions.
Task<Result<void>> parallel_ranges(const DriveSession& s, const std::string& path, const FileMeta& meta,
                                   std::uint64_t size, std::uint64_t parallelism, TempFile& file, Progress& progress) {
  const std::string& id = meta.id;
  using namespace asio::experimental::awaitable_operators;
  const auto& tm = s.options->timings;
  auto ex = co_await asio::this_coro::executor;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t count = (size + kRange - 1) / kRange;
  std::uint64_t next = 0;
  std::deque<runtime::JoinHandle<Result<Piece>>> queue;
  AbortOnExit<Result<Piece>> guard{nullptr, &queue};
  auto& clock = *s.options->watch_clock;
  std::uint64_t last_done = 0;
  auto last_change = clock.now();
  while (true) {
    while (queue.size() < parallelism && next < count) {
      std::uint64_t start = next * kRange;
      std::uint64_t end = std::min(start + kRange, size);
      queue.push_back(runtime::spawn(ex, ranged_piece(clone_drive_session(s), id, start, end, counter, size)));
      ++next;
    }
    if (queue.empty()) {
      auto now = co_await file_metadata(s, id);
      if (!now) co_return fail(now.error());
      if (!same_version(meta, *now)) co_return fail("{}", changed_text(path));
      auto commit = [&file] { return file.commit(); };
      auto ok = co_await runtime::spawn_blocking(std::move(commit));
      if (!ok) co_return fail(ok.error());
      progress(size, size);
      co_return Result<void>{};
    }
    auto r = co_await (queue.front().join() || clock.sleep_for(tm.watchdog_tick));
    if (r.index() == 1) {
      std::uint64_t done = std::min<std::uint64_t>(counter->load(), size);
      progress(done, size);
      auto now = clock.now();
      if (done != last_done) {
        last_done = done;
        last_change = now;
      } else if (now > last_change && now - last_change >= tm.stall_limit) {
        co_return fail("download stalled (no bytes for 2 minutes)");
      }
      continue;
    }
    queue.pop_front();
    auto bytes = std::move(std::get<0>(r));
    if (!bytes) co_return fail(bytes.error());
    auto job = [&file, &bytes] { return file.write(**bytes); };
    auto wrote = co_await runtime::spawn_blocking(std::move(job));
    if (!wrote) co_return fail(wrote.error());
  }
}

}  // namespace

std::optional<detail::ContentRange> detail::parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    if (t.empty() || t.starts_with('+')) return std::nullopt;
    return parse_size(std::string(t));
  };
  ContentRange out;
  auto first = number(v.substr(0, dash));
  auto last = number(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  out.first = *first;
  out.last = *last;
  std::string_view total = v.substr(slash + 1);
  if (total != "*") {
    out.total = number(total);
    if (!out.total || *out.total <= out.last) return std::nullopt;
  }
  return out;
}

namespace {
std::optional<detail::ContentRange> printable_range(const http::Response& r) {
  auto v = detail::printable_header(r, "content-range");
  if (!v) return std::nullopt;
  return detail::parse_content_range(*v);
}
}  // namespace

Task<Result<std::string>> drive_ranged_get(DriveSession s, std::string id, std::uint64_t start, std::uint64_t end,
                                           std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                           std::optional<std::uint64_t> file_size) {
  struct Shared {
    std::mutex m;
    std::string data;
    std::string error_body;
    bool overflow = false;
  };
  auto sh = std::make_shared<Shared>();
  std::uint64_t n = end - start;
  std::string url = s.options->endpoints.api_base + "/files/" + detail::path_segment(id) + "?alt=media";
  std::string range = fmt::format("bytes={}-{}", start, end - 1);
  auto flow = std::make_shared<http::Flow>();
  BuildRequest build1 = [&] {
    {
      std::lock_guard lk(sh->m);
      sh->data.clear();
      sh->data.reserve(n);
      sh->error_body.clear();
      sh->overflow = false;
    }
    auto r = detail::base_request(*s.http, "GET", url);
    r.headers.emplace_back("Range", range);
    r.flow = flow;
    r.max_body = SIZE_MAX;
    r.flow_sink = [sh, counter, n](long status, std::string_view piece) {
      std::lock_guard lk(sh->m);
      if (status != 200 && status != 206) {
        if (sh->error_body.size() < kErrorBodyCap) sh->error_body.append(piece.substr(0, kErrorBodyCap));
        return http::SinkAnswer::kTaken;
      }
      counter->fetch_add(piece.size());
      if (sh->data.size() + piece.size() > n) {
        sh->overflow = true;
        return http::SinkAnswer::kRefuse;
      }
      sh->data.append(piece);
      return http::SinkAnswer::kTaken;
    };
    return r;
  };
  auto resp = co_await drive_authorized_request(s, "ranged download", std::nullopt, build1);
  std::lock_guard lk(sh->m);
  if (sh->overflow) co_return fail("Drive ignored the byte range — retry with Parallel = 1");
  if (!resp) co_return fail(resp.error());
  if (resp->status != 200 && resp->status != 206) {
    http::Response shown;
    shown.body = sh->error_body;
    co_return fail("ranged download: HTTP {} {}", resp->status, clip_body(body_text(shown)));
  }
  if (sh->data.size() < n) co_return fail("ranged download: got {} bytes of the {} requested", sh->data.size(), n);
  if (resp->status == 206) {
    // Exactly the bytes asked for, of the file of the size the metadata gave: other bytes, or
    // bytes of another version, are never taken for the range.
    auto named = printable_range(*resp);
    if (!named) co_return fail("ranged download: a partial answer without a usable Content-Range");
    if (named->first != start || named->last != end - 1)
      co_return fail("ranged download: Drive sent bytes {}-{} for the range {}-{}", named->first, named->last, start,
                     end - 1);
    if (file_size && named->total != file_size)
      co_return fail("ranged download: the file changed in Google Drive during the download — download it again");
  } else if (file_size && *file_size != n) {
    // A whole file in place of a range is the range only when the file is that long.
    co_return fail("Drive ignored the byte range — retry with Parallel = 1");
  }
  co_return std::move(sh->data);
}

Task<Result<void>> drive_download_file(const DriveSession& s, std::string path, fs::path dest,
                                       std::uint64_t parallelism, Progress progress) {
  if (!progress) progress = [](std::uint64_t, std::uint64_t) {};
  auto id = co_await drive_resolve_path(s, path, KindFilter::kNotFolder);
  if (!id) co_return fail(id.error());
  if (!*id) co_return fail("no such file in Drive: {}", path);
  auto meta = co_await file_metadata(s, **id);
  if (!meta) co_return fail(meta.error());
  auto size = parse_size(meta->size);
  if (!size)
    co_return fail(
        "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive "
        "itself");
  progress(0, *size);
  if (dest.has_parent_path() && !dest.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) co_return fail("create {}: {}", dest.parent_path().string(), ec.message());
  }
  TempFile file(dest);
  auto opened = file.open();
  if (!opened) co_return fail(opened.error());
  if (*size > kRange && parallelism >= 2)
    co_return co_await parallel_ranges(s, path, *meta, *size, parallelism, file, progress);
  auto streamed = co_await single_stream(s, **id, *size, file, progress);
  if (!streamed) co_return fail(streamed.error());
  // The flush to disk waits on the device: on the blocking pool.
  auto commit = [&file] { return file.commit(); };
  auto ok = co_await runtime::spawn_blocking(std::move(commit));
  if (!ok) co_return fail(ok.error());
  co_return Result<void>{};
}

}  // namespace kavri::s3::gdrive
