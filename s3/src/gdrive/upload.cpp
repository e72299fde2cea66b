// Drive uploads through a resumable upload session: the session is opened with the file's
// metadata, then the file goes in one PUT streamed from disk by a reader task over a bounded
// channel. A watchdog samples the bytes the HTTP client has taken; after a failure the
// session is asked how much it holds (a PUT with "bytes */size", answered 308 with Range)
// and the next PUT goes on from there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "kavri/objstore/resumable.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/s3/gdrive_client.hpp"

namespace kavri::s3::gdrive {

namespace asio = runtime::asio;
namespace fs = std::filesystem;

namespace {

// One file read and one channel item hold at most this much, so with 32 channel places up to 8 MiB
// can wait in the channel for the HTTP client.
constexpr std::size_t kPiece = 256 * 1024;
constexpr std::size_t kChannelPlaces = 32;

using Chunk = Result<std::string>;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::pair<std::string, std::string> split_key(const std::string& key) { return detail::split_last(trim_slashes(key)); }

// The inner braces make parents a JSON array of one id, as Drive expects: name a.txt in folder F1
// gives {"name":"a.txt","parents":["F1"]}.
std::string create_metadata(const std::string& name, const std::string& folder_id) {
  return nlohmann::json{{"name", name}, {"parents", {folder_id}}}.dump();
}

// What the request body shares with the curl thread: the channel's receiving end and the
// piece being handed over.
struct BodyState {
  explicit BodyState(runtime::Receiver<Chunk> r) : rx(std::move(r)) {}
  runtime::Receiver<Chunk> rx;
  std::string current;
  // Bytes of current already handed out. When used equals current.size(), which also holds at the
  // start with both at zero, the next pull must fetch a new piece.
  std::size_t used = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  std::shared_ptr<http::Flow> flow;
};

// The request body of one upload request: what the channel delivers, counted in `sent`.
std::function<long(char*, std::size_t)> upload_body_stream(runtime::Receiver<Chunk> rx,
                                                          std::shared_ptr<std::atomic<std::uint64_t>> sent,
                                                          std::shared_ptr<http::Flow> flow) {
  // The state sits behind a shared_ptr so that copies of the returned std::function go on from the
  // same position instead of each keeping its own.
  auto st = std::make_shared<BodyState>(std::move(rx));
  st->sent = std::move(sent);
  st->flow = std::move(flow);
  return [st](char* out, std::size_t cap) -> long {
    // A loop rather than an if, so an empty piece is passed over instead of being returned as 0,
    // which would end the body early.
    while (st->used == st->current.size()) {
      auto next = st->rx.try_recv();
      // An empty channel means two things. If it is closed, the reader is done and 0 ends the
      // body; if it is open, the disk is behind, and the transfer pauses until the reader calls
      // flow->resume().
      if (!next) return st->rx.is_closed() ? 0 : http::kBodyPause;
      if (!*next) {
        // The callback can only return a number, so the reader's error text travels through the
        // flow.
        st->flow->set_failure(next->error().message);
        return http::kBodyFail;
      }
      st->current = std::move(**next);
      st->used = 0;
    }
    // A piece may be larger than the client's buffer: with a cap of 16384, a 262144-byte piece
    // takes 16 calls, and used remembers the place between them.
    std::size_t n = std::min(cap, st->current.size() - st->used);
    std::memcpy(out, st->current.data() + st->used, n);
    st->used += n;
    // Counts bytes the client has taken, not bytes Drive has stored. That serves progress and
    // stall detection, but a resume offset has to come from the session itself.
    st->sent->fetch_add(n);
    return static_cast<long>(n);
  };
}

// Reads `length` bytes of the file from `offset` in 256 KiB pieces into the channel.
Task<void> read_file_chunks_task(fs::path path, std::uint64_t offset, std::uint64_t length,
                                 runtime::Sender<Chunk> tx, std::shared_ptr<http::Flow> flow) {
  {
    // Moved into the inner scope so that the sender is destroyed, and the channel closed, before
    // the last resume() below. Left in the parameter it would outlive that call, and a woken body
    // could find the channel open and pause again with nobody left to wake it.
    auto sender = std::move(tx);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      (void)co_await sender.send(fail("open {}: {}", path.string(), errno_text(errno)));
      flow->resume();
      co_return;
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::uint64_t pos = offset;
    std::uint64_t remaining = length;
    while (remaining > 0) {
      // The last piece is cut to what is left: a length of 614400 is read as 262144, 262144 and
      // 90112 bytes.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece));
      // The read blocks, so it runs off the coroutine's thread. The job captures its values by
      // copy, and pread takes an explicit offset, so no file position is shared between pieces.
      auto job = [fd, pos, want]() -> Chunk {
        std::string buf(want, '\0');
        std::size_t got = 0;
        // pread may return fewer bytes than asked for, so it is repeated until the piece is full;
        // pos advances by want and relies on that.
        while (got < want) {
          ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(pos + got));
          if (n < 0) {
            if (errno == EINTR) continue;
            return fail("read: {}", errno_text(errno));
          }
          // End of file before the promised length is an error, because the request has already
          // declared its exact body size. Bytes appended to the file after its size was taken are
          // simply not read.
          if (n == 0) return fail("file shrank while uploading");
          got += static_cast<std::size_t>(n);
        }
        return buf;
      };
      auto piece = co_await runtime::spawn_blocking(std::move(job));
      // Must be noted before the send, which moves piece away. A read error is still delivered, so
      // the body can report it, and only then does the loop stop.
      bool failed = !piece;
      if (!co_await sender.send(std::move(piece))) break;  // the request is gone
      // The body may have paused on an empty channel, so each delivered piece is followed by a
      // wake-up.
      flow->resume();
      if (failed) break;
      pos += want;
      remaining -= want;
    }
  }
  // The sender is gone: the body sees its end (or its error) at its next pull.
  flow->resume();
}

// Takes the shared_ptr and the request by value, so the coroutine owns both while it runs as a
// separate task.
Task<Result<http::Response>> send_put(std::shared_ptr<DriveHttp> http, http::Request r) {
  co_return co_await http->client.send(std::move(r));
}

}  // namespace

Result<std::uint64_t> parse_probe_range(std::optional<std::string_view> range) {
  auto held = objstore::resumable::held_bytes(range);
  if (!held) return fail("unparseable Range header on the status probe: {}", *range);
  return *held;
}

// The size is mandatory here, so a session opened this way always announces its length to Drive;
// start_session itself also accepts an unknown size.
Task<Result<std::string>> drive_start_resumable(const DriveSession& s, std::optional<std::string> existing_id,
                                                std::string folder_id, std::string name, std::uint64_t size) {
  co_return co_await detail::start_session(s, std::move(existing_id), std::move(folder_id), std::move(name), size);
}

Task<Result<std::string>> detail::start_session(const DriveSession& s, std::optional<std::string> existing_id,
                                                std::string folder_id, std::string name,
                                                std::optional<std::uint64_t> size) {
  const auto& ep = s.options->endpoints;
  // PATCH replaces the content of the existing file and keeps its id; POST creates a new file.
  std::string method = existing_id ? "PATCH" : "POST";
  std::string url = existing_id ? ep.upload_base + "/" + detail::path_segment(*existing_id) + "?uploadType=resumable"
                                : ep.upload_base + "?uploadType=resumable";
  // An empty object leaves the existing file's name and parents as they are.
  std::string body = existing_id ? "{}" : create_metadata(name, folder_id);
  // Captures by reference, which holds because the call is awaited in this same frame. The body is
  // copied, not moved, so each call of the builder yields a complete request.
  BuildRequest build = [&] {
    auto r = detail::base_request(*s.http, method, url);
    r.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
    r.headers.emplace_back("X-Upload-Content-Type", "application/octet-stream");
    if (size) r.headers.emplace_back("X-Upload-Content-Length", std::to_string(*size));
    r.body = body;
    return r;
  };
  auto resp = co_await drive_authorized_request(s, "initiate resumable upload", s.options->timings.request_limit, build);
  if (!resp) co_return fail(resp.error());
  if (resp->status < 200 || resp->status > 299)
    co_return fail("{}", detail::http_error("initiate resumable upload", *resp));
  auto location = detail::printable_header(*resp, "location");
  if (!location || location->empty()) co_return fail("initiate resumable upload: no session URI");
  // File bytes are sent to the session URI without a token: only to the upload host.
  if (!objstore::resumable::session_on_host(*location, ep.upload_base, false))
    co_return fail("initiate resumable upload: the session URI is not on the upload host");
  co_return *location;
}

// Creates or empties a file without a resumable session: an existing file gets a media upload of
// zero bytes, a new one is created from its metadata alone through the API endpoint.
Task<Result<std::string>> drive_put_empty(const DriveSession& s, std::optional<std::string> existing_id,
                                          std::string folder_id, std::string name) {
  const auto& ep = s.options->endpoints;
  Result<http::Response> resp;
  if (existing_id) {
    std::string url = ep.upload_base + "/" + detail::path_segment(*existing_id) + "?uploadType=media&fields=id";
    BuildRequest build1 = [&] {
      auto r = detail::base_request(*s.http, "PATCH", url);
      r.headers.emplace_back("Content-Length", "0");
      return r;
    };
    resp = co_await drive_authorized_request(s, "files.update (empty)", s.options->timings.request_limit, build1);
  } else {
    std::string url = ep.api_base + "/files?fields=id";
    std::string body = create_metadata(name, folder_id);
    BuildRequest build2 = [&] {
      auto r = detail::base_request(*s.http, "POST", url);
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = body;
      return r;
    };
    resp = co_await drive_authorized_request(s, "files.create (empty)", s.options->timings.request_limit, build2);
  }
  if (!resp) co_return fail(resp.error());
  co_return drive_json_id("empty upload", *resp);
}

Task<Result<void>> drive_upload_file(const DriveSession& s, fs::path local, std::string key, Progress progress) {
  using namespace asio::experimental::awaitable_operators;
  // Replaces a missing callback with one that does nothing, so the calls below need no check.
  if (!progress) progress = [](std::uint64_t, std::uint64_t) {};
  const auto& tm = s.options->timings;
  struct stat sb {};
  if (::stat(local.c_str(), &sb) != 0) co_return fail("open {}: {}", local.string(), errno_text(errno));
  // Opening a directory read-only succeeds on Linux and only the read fails, so it is refused
  // here, before any request is made.
  if (S_ISDIR(sb.st_mode)) co_return fail("open {}: {}", local.string(), errno_text(EISDIR));
  // Taken once and used for the session, each Content-Range and each probe, so all attempts
  // describe the same file length.
  const std::uint64_t size = static_cast<std::uint64_t>(sb.st_size);
  progress(0, size);

  std::string trimmed = trim_slashes(key);
  auto [folder, name] = split_key(key);
  auto folder_id = co_await drive_ensure_folder(s, folder, true);
  if (!folder_id) co_return fail(folder_id.error());
  if (!*folder_id) co_return fail("could not create the destination folder");
  // Drive allows several files of one name in a folder, so an existing one is looked up and
  // updated; creating blindly would leave a duplicate. Folders of that name are not candidates.
  auto existing = co_await drive_find_child(s, **folder_id, name, KindFilter::kNotFolder);
  if (!existing) co_return fail(existing.error());
  std::optional<std::string> existing_id;
  if (*existing) existing_id = (*existing)->id;

  // With no bytes there is no first and last position for a Content-Range to name, so empty files
  // take the simple request.
  if (size == 0) {
    auto id = co_await drive_put_empty(s, existing_id, **folder_id, name);
    if (!id) co_return fail(id.error());
    remember_folder_id(*s.folder_ids, trimmed, *id, false);
    progress(0, 0);
    co_return Result<void>{};
  }

  // One session serves all attempts below; only offset changes between them.
  auto uri = co_await drive_start_resumable(s, existing_id, **folder_id, name, size);
  if (!uri) co_return fail(uri.error());

  auto ex = co_await asio::this_coro::executor;
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t offset = 0;
  int attempts = 0;
  // Five upload requests in all, waiting 2, 4, 8 and 16 s before each status probe.
  detail::RetryBudget retry(s, 5, tm.upload_retry_unit * 2);
  // Shared by both ways to succeed: the answer to the streaming PUT, and a status probe that finds
  // the file already complete.
  auto finish = [&](const FileMeta& m) {
    progress(size, size);
    remember_folder_id(*s.folder_ids, trimmed, m.id, false);
  };
  while (true) {
    // The counter covers one PUT only, since the position is computed as offset plus sent.
    sent->store(0);
    std::uint64_t last_pos = offset;
    auto& watch = *s.options->watch_clock;
    auto last_move = watch.now();
    // Flow and channel are new for each attempt, so no pause state, error or leftover piece of a
    // failed stream reaches the next one.
    auto flow = std::make_shared<http::Flow>();
    auto [tx, rx] = runtime::bounded_channel<Chunk>(kChannelPlaces);
    runtime::spawn(ex, read_file_chunks_task(local, offset, size - offset, std::move(tx), flow));
    http::Request put = detail::base_request(*s.http, "PUT", *uri);
    put.headers.emplace_back("Content-Range", objstore::resumable::chunk_range(offset, size - offset, size));
    put.body_source = upload_body_stream(std::move(rx), sent, flow);
    // Must equal the length given in Content-Range and the amount the reader is told to read. If
    // the session holds 5242880 of 10485760 bytes, the next PUT starts at 5242880 and carries
    // 5242880.
    put.body_source_length = size - offset;
    put.flow = flow;
    // Spawned as its own task because the || below cancels the losing side at each tick. That must
    // end only the wait for the request, not the request.
    auto request = runtime::spawn(ex, send_put(s.http, std::move(put)));
    // Stops the request on every way out of this pass, including an exit by exception.
    struct Abort {
      runtime::JoinHandle<Result<http::Response>>& h;
      ~Abort() { h.abort(); }
    } abort_request{request};

    Result<FileMeta> outcome = fail("upload stream: no answer");
    Result<http::Response> answer = fail("upload stream: no answer");  // its Retry-After paces the next attempt
    while (true) {
      auto r = co_await (request.join() || watch.sleep_for(tm.watchdog_tick));
      if (r.index() == 1) {
        // With offset at 4 MiB and 1 MiB taken by the client, this reports 5 MiB. After a retry
        // the figure can fall back, because offset follows what the session holds.
        std::uint64_t pos = std::min(size, offset + sent->load());
        progress(pos, size);
        auto now = watch.now();
        if (pos != last_pos) {
          last_pos = pos;
          // Time without movement counts from the start of the PUT, so a connection that never
          // takes a byte is caught too, as is a wait for the answer after the last byte.
          last_move = now;
        } else if (now - last_move >= tm.stall_limit) {
          request.abort();
          outcome = fail("upload stalled (no bytes moved for 2 minutes)");
          break;
        }
        continue;
      }
      answer = std::move(std::get<0>(r));
      if (!answer) {
        outcome = fail("upload stream: {}", answer.error().message);
      } else if (answer->status == 200 || answer->status == 201) {
        // If the metadata in a successful answer can't be read, outcome is an error and the probe
        // below is asked as after a failed stream.
        outcome = drive_json_meta("upload finish", *answer);
      } else {
        outcome = fail("upload stream: HTTP {} {}", answer->status, clip_body(body_text(*answer)));
      }
      break;
    }
    if (outcome) {
      finish(*outcome);
      co_return Result<void>{};
    }
    // Any failed stream goes again from what the session holds, which the probe below asks.
    if (!co_await retry.wait_before_next(attempts, &answer)) co_return fail(outcome.error());
    // Reached only when another attempt is allowed; otherwise the stream's own error has been
    // returned.
    ++attempts;

    http::Request probe = detail::base_request(*s.http, "PUT", *uri);
    probe.headers.emplace_back("Content-Range", objstore::resumable::status_range(size));
    probe.headers.emplace_back("Content-Length", "0");
    detail::set_limit(probe, tm.probe_limit);
    answer = co_await s.http->client.send(std::move(probe));
    // Without an answer the offset stays where it was, and the next pass sends again from there.
    if (!answer) continue;
    // Drive had the whole file even though the stream's answer was lost or unusable, so nothing
    // needs to be sent again.
    if (answer->status == 200 || answer->status == 201) {
      auto meta = drive_json_meta("upload status probe", *answer);
      if (meta) {
        finish(*meta);
        co_return Result<void>{};
      }
      continue;
    }
    // The session no longer exists, so further PUTs to its URI can't succeed; the caller has to
    // start over with a new one.
    if (answer->status == 404 || answer->status == 410) co_return fail("the upload session expired — retry the upload");
    if (answer->status == 308) {
      // The old offset also stays when the header can't be parsed or the count equals size, as a
      // PUT from there would have no bytes to carry.
      auto held = parse_probe_range(detail::printable_header(*answer, "range"));
      // A count past the file cannot come from a conforming server; it tells nothing.
      if (held && *held < size) offset = *held;
    }
  }
}

// Sends a buffer from memory in a single PUT under one overall deadline, with no watchdog, probe
// or retry. The caller may read sent meanwhile to measure the rate; data must not be null.
Task<Result<std::string>> drive_upload_bytes(const DriveSession& s, std::string key,
                                             std::shared_ptr<const std::string> data,
                                             std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  std::string trimmed = trim_slashes(key);
  auto [folder, name] = split_key(key);
  auto folder_id = co_await drive_ensure_folder(s, folder, true);
  if (!folder_id) co_return fail(folder_id.error());
  if (!*folder_id) co_return fail("could not create the destination folder");
  auto existing = co_await drive_find_child(s, **folder_id, name, KindFilter::kNotFolder);
  if (!existing) co_return fail(existing.error());
  std::optional<std::string> existing_id;
  if (*existing) existing_id = (*existing)->id;
  if (data->empty()) co_return co_await drive_put_empty(s, existing_id, **folder_id, name);
  auto uri = co_await drive_start_resumable(s, existing_id, **folder_id, name, data->size());
  if (!uri) co_return fail(uri.error());

  // A caller that does not watch the rate passes no counter.
  if (!sent) sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Reset only after the session is open, so the count covers the data transfer alone.
  sent->store(0);
  http::Request put = detail::base_request(*s.http, "PUT", *uri);
  put.headers.emplace_back("Content-Range", objstore::resumable::chunk_range(0, data->size(), data->size()));
  put.body_source_length = data->size();
  put.flow = std::make_shared<http::Flow>();
  auto pos = std::make_shared<std::size_t>(0);
  // Holds shared ownership of data and the counter for as long as the request lives. All bytes are
  // at hand, so it never pauses, and it returns 0 once pos reaches the end.
  put.body_source = [data, pos, sent](char* out, std::size_t cap) -> long {
    // Pieces of at most 256 KiB, each counted as the client takes it.
    std::size_t n = std::min({cap, kPiece, data->size() - *pos});
    std::memcpy(out, data->data() + *pos, n);
    *pos += n;
    sent->fetch_add(n);
    return static_cast<long>(n);
  };
  auto resp = co_await runtime::with_deadline(s.options->timings.bytes_upload_deadline,
                                              send_put(s.http, std::move(put)));
  if (!resp) {
    // Only a timeout worded this way gets the short message; other errors, including timeouts with
    // different text, keep their own.
    if (resp.error().is(ErrorKind::kTimedOut) && resp.error().message.starts_with("timed out after"))
      co_return fail("probe upload timed out");
    co_return fail("probe upload: {}", resp.error().message);
  }
  if (resp->status != 200 && resp->status != 201)
    co_return fail("probe upload: HTTP {} {}", resp->status, clip_body(body_text(*resp)));
  auto meta = drive_json_meta("probe upload", *resp);
  if (!meta) co_return fail(meta.error());
  remember_folder_id(*s.folder_ids, trimmed, meta->id, false);
  co_return meta->id;
}

}  // namespace kavri::s3::gdrive
