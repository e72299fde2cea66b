// Receiver session over the control stream the sender opens: Catalog, then Select / Hello /
// ResumeState ... Done per file, PeerInfo and the speed-test frames between files, catalog
// updates on unidirectional streams, and the "bye" close.
#include "kavri/agent/receive_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "kavri/agent/catalog_refusal.hpp"
#include "kavri/agent/catalog_writer.hpp"
#include "kavri/agent/receive_core.hpp"
#include "kavri/agent/speed_test_recv.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/runtime/log.hpp"
#include "kavri/transport/frame.hpp"

namespace kavri::agent {

using runtime::Task;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using transport::FrameType;
using transport::type_of;

// The result of the write is dropped on purpose: callers are about to return their own error, and
// a failed notice to the peer must not replace it. The strings are taken by value so that they
// live in the coroutine across the write.
Task<void> send_peer_error(std::shared_ptr<ControlWriter> w, std::string code, std::string message) {
  (void)co_await w->write_frame(type_of(FrameType::ProtoError), core::serialize_proto_error(code, message));
}

// Aborts the tasks a session started, on every way out (also when the session is dropped).
struct TaskGuard {
  std::vector<std::function<void()>> aborts;
  // The aborts run in the order they were pushed. They may capture references, so a guard has to
  // be declared after the handles it aborts, which makes it go first.
  ~TaskGuard() {
    for (auto& a : aborts) a();
  }
};

// The file's receive, then `ended` set and the session's wake-up rung, however it ends.
Task<Result<std::string>> run_receive_file(std::shared_ptr<ReceiveFileArgs> a, std::shared_ptr<std::atomic<bool>> ended,
                                           WakeupPtr wake) {
  // The work sits in a destructor so that it happens on a normal return, on an exception and when
  // the coroutine is destroyed half way.
  struct Ring {
    std::shared_ptr<std::atomic<bool>> ended;
    WakeupPtr wake;
    ~Ring() {
      // The flag is set before the ring, otherwise the woken session could look, find it false and
      // go back to sleep.
      ended->store(true);
      wake->ring();
    }
  } ring{std::move(ended), std::move(wake)};
  co_return co_await receive_file(std::move(a));
}

// A reader task of the session; once it is over (its channel closed), the session is woken.
Task<void> then_ring(Task<void> task, WakeupPtr wake) {
  co_await std::move(task);
  // The session sleeps on the wake-up alone, so a channel that closed without this ring would go
  // unnoticed until another ring or a timer.
  wake->ring();
}

// Takes the stream out of the caller's pointer, so nothing more can be read through `r`
// afterwards.
Task<Result<transport::Frame>> read_one_frame(transport::RecvHalfPtr& r, runtime::TaskClockPtr clock) {
  RecvReader reader(std::move(r));
  StallReader stalling(reader, peer_stall_limit(), std::move(clock));
  auto f = co_await transport::read_frame(stalling);
  co_return f;
}

}  // namespace

// An empty result means no limit, and StallReader then reads without a deadline. 999999999 is
// still turned into a duration; 1000000000 is not.
std::optional<std::chrono::seconds> peer_stall_limit() {
  const std::uint64_t t = chunk_timeout_secs();
  if (t >= 1'000'000'000ull) return std::nullopt;  // larger deadlines do not fit the clock: none
  return std::chrono::seconds(static_cast<std::int64_t>(t));
}

// The limit starts anew with each read, so it bounds the peer's silence and not the length of a
// transfer: a slow peer that keeps sending is never cut off by it.
Task<Result<std::size_t>> StallReader::read_some(std::span<std::uint8_t> buf) {
  if (!limit_) co_return co_await inner_.read_some(buf);
  auto r = co_await runtime::with_deadline(*clock_, *limit_, inner_.read_some(buf));
  // Only a timeout gets the new text. Byte counts and other errors pass through as they came.
  if (failed_with(r, ErrorKind::kTimedOut))
    co_return fail(ErrorKind::kTimedOut, "timed out: the peer sent nothing for {} s", limit_->count());
  co_return r;
}

std::string json_error_text(const core::JsonError& e) {
  if (e.line == 0) return e.message;
  return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
}

bool lists_st_invite(const std::vector<std::string>& features) {
  return std::find(features.begin(), features.end(), "st-invite") != features.end();
}

// The yes-or-no form of catalog_refusal, used for updates, where a bad catalog is dropped and the
// session goes on. Both must test the same conditions, or an update could bring in entries that
// the first catalog would have been refused for.
bool catalog_acceptable(const core::Catalog& c) {
  if (c.files.size() > kMaxCatalogFiles) return false;
  for (const auto& f : c.files)
    if (core::validate_manifest(f)) return false;
  return !core::validate_empty_dirs(c.empty_dirs);
}

// Returns the reason for the first fault found, or nothing when the catalog can be used. The count
// is checked first, so an oversized list is turned away before its entries are walked.
std::optional<std::string> catalog_refusal(const core::Catalog& c) {
  if (c.files.size() > kMaxCatalogFiles) return fmt::format("bad catalog: more than {} files", kMaxCatalogFiles);
  for (const auto& f : c.files) {
    // validate_manifest returns a value when something is wrong, so an empty result means the
    // entry passes.
    if (!core::validate_manifest(f)) continue;
    // From here the entry is known to be bad and only the wording is chosen: name first, then
    // folder path, then the general text. An entry with both a bad name and a bad path is reported
    // for its name.
    if (!core::is_safe_file_name(f.name)) return fmt::format("{}{}", kRefusedFileName, f.name);
    if (!f.rel_path.empty() && !core::split_rel_path(f.rel_path)) return fmt::format("{}{}", kRefusedFolderPath, f.rel_path);
    return fmt::format("bad catalog: malformed entry: {}", f.name);
  }
  if (core::validate_empty_dirs(c.empty_dirs)) return std::string("bad catalog (empty dirs)");
  return std::nullopt;
}

// Takes the smallest of 32, the streams asked for and what the chunk size allows, but at least 1.
// With 40 streams and chunks of 16777216 bytes, 268435456 / 16777216 gives 16, so the result is
// 16.
std::int64_t hello_lane_count(std::uint64_t streams, std::int64_t chunk_size) {
  const auto s = static_cast<std::int64_t>(streams);
  // Zero gives one lane, and so does a count too large for the signed type, which turns negative
  // in the cast.
  if (s <= 0) return 1;
  const std::int64_t c = std::max<std::int64_t>(chunk_size, 1);
  // A chunk larger than 268435456 bytes would divide to 0, so the result is lifted to 1.
  const std::int64_t by_memory = std::max<std::int64_t>(1, 268435456 / c);
  return std::min({std::int64_t{32}, s, by_memory});
}

// Reads a hexadecimal number into the tag, padded with zero bytes on the left. For "+1a" the plus
// goes, 'a' lands in the low half of byte 15 and '1' in its high half, so the last byte is 0x1a
// and the rest are 0.
std::optional<StreamTag> parse_file_nonce(std::string_view t) {
  // Only one plus is taken off; a second one fails the digit check below.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The whole text is checked before anything is stored, so nibble cannot return -1 in the loop
  // that fills the tag.
  for (char c : t)
    if (nibble(c) < 0) return std::nullopt;
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  // Checked after the leading zeros are gone, so a longer text still passes if its value fits.
  // Without this limit `pos` would wrap below zero.
  if (t.size() > 32) return std::nullopt;
  StreamTag out{};
  // Right-aligned: the last digit is the low nibble of the last byte.
  for (std::size_t k = 0; k < t.size(); ++k) {
    const std::size_t pos = 31 - k;  // nibble position from the left in 32 digits
    const int v = nibble(t[t.size() - 1 - k]);
    out[pos / 2] |= static_cast<std::uint8_t>(pos % 2 ? v : v << 4);
  }
  return out;
}

// Ignores case and surrounding white space, so " ZSTD " gives 1. An unknown or empty name is no
// error and gives 0.
std::uint8_t parse_codec(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string low(text);
  for (auto& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (low == "zstd") return 1;
  if (low == "lz4") return 2;
  return 0;
}

// Marks one row that is being received as done. Locks are taken in the order page.mu, then
// rows->mu; code that needs both must keep that order to avoid a deadlock.
void mark_file_done(FinishedFilePage& page, std::string_view path_in) {
  std::lock_guard lk(page.mu);
  std::string path(path_in);
  // Both kinds of separator become '/', so the split and the suffix match below work on either
  // style of path.
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Bytes per second: 5000000 bytes in 2500 ms give 2000000. With no time measured the rate is 0,
  // which avoids a division by zero.
  const double rate = page.elapsed_ms > 0
                          ? static_cast<double>(page.received_bytes) / (static_cast<double>(page.elapsed_ms) / 1000.0)
                          : 0.0;
  {
    std::lock_guard rl(page.rows->mu);
    auto& rows = page.rows->rows;
    // The match has to begin at a folder boundary: "b/c.txt" fits "/a/b/c.txt" but not
    // "/a/xb/c.txt". Equal lengths are accepted first, so the index of the character before the
    // match cannot go below zero.
    auto ends_path = [&](const FileRow& r) {
      const auto& rp = r.rel_path;
      if (rp.empty() || rp.size() > path.size()) return false;
      if (path.compare(path.size() - rp.size(), rp.size(), rp) != 0) return false;
      return rp.size() == path.size() || path[path.size() - rp.size() - 1] == '/';
    };
    // Three passes, from strict to loose: relative path, then bare name, then the first row in
    // state 1. Only rows in state 1 are considered, so a second file with the same name goes to
    // the next such row.
    FileRow* chosen = nullptr;
    for (auto& r : rows)
      if (r.state == 1 && ends_path(r)) { chosen = &r; break; }
    if (!chosen)
      for (auto& r : rows)
        if (r.state == 1 && r.name == name) { chosen = &r; break; }
    if (!chosen)
      for (auto& r : rows)
        if (r.state == 1) { chosen = &r; break; }
    if (chosen) {
      chosen->state = 3;
      chosen->rate = rate;
      // Taken from the saved path; it can differ from the row's own name when only the last pass
      // matched.
      chosen->saved_name = name;
    }
  }
  // Runs after the rows lock is released but with page.mu still held, so the hook may read the
  // rows but must not lock page.mu itself.
  if (page.repaint) page.repaint();
}

// The form without a wake-up: whoever holds the receiving end has to watch the channel itself.
Task<void> catalog_updates_task(transport::PeerConnPtr conn, runtime::Sender<core::Catalog> out) {
  co_await catalog_updates_task(std::move(conn), std::move(out), nullptr);
}

// Handles one stream at a time, so updates reach the channel in the order their streams were
// accepted.
Task<void> catalog_updates_task(transport::PeerConnPtr conn, runtime::Sender<core::Catalog> out, WakeupPtr wake,
                                runtime::TaskClockPtr clock) {
  for (;;) {
    auto s = co_await conn->accept_uni();
    // No further stream can be accepted, so the task ends and its sender goes with it.
    if (!s) co_return;
    auto f = co_await read_one_frame(*s, clock);
    // A failed read or another frame type costs this one stream only; the next stream is still
    // accepted.
    if (!f || f->type != type_of(FrameType::Catalog)) continue;
    auto c = core::deserialize_catalog(f->body);
    if (!c || !catalog_acceptable(*c)) continue;
    // Waits while the channel is full. A false result means the receiver is gone and further
    // updates have no taker.
    if (!co_await out.send(std::move(*c))) co_return;
    if (wake) wake->ring();
  }
}

Task<void> control_reader_task(transport::RecvHalfPtr recv, runtime::Sender<ControlFrame> out) {
  co_await control_reader_task(std::move(recv), std::move(out), nullptr);
}

// Turns the byte stream into frames for the session and records in `end` why it stopped. CvLayer
// frames take a separate path and never enter the channel.
Task<void> control_reader_task(transport::RecvHalfPtr recv, runtime::Sender<ControlFrame> out,
                               std::shared_ptr<ControlReaderEnd> end, runtime::TaskClockPtr clock) {
  RecvReader reader(std::move(recv));
  StallReader stalling(reader, peer_stall_limit(), std::move(clock));
  // Has to run before the return that closes the channel: the session reads this record as soon as
  // it sees the channel closed.
  auto finish = [&](ControlReaderEnd::Kind kind, std::string why) {
    if (!end) return;
    std::lock_guard lk(end->mu);
    end->kind = kind;
    end->text = std::move(why);
  };
  for (;;) {
    // Between frames the peer may stay silent as long as it likes; once a frame has begun,
    // the rest of it must keep coming.
    std::array<std::uint8_t, transport::kFrameHeaderSize> head{};
    auto first = co_await reader.read_some(std::span(head).first(1));
    if (!first) {
      finish(ControlReaderEnd::Kind::kLost, first.error().message);
      co_return;
    }
    // Zero bytes here means the stream ended between two frames, which is the orderly end. A
    // failure further down, inside a frame, is recorded as lost.
    if (*first == 0) {
      finish(ControlReaderEnd::Kind::kEnded, "");
      co_return;
    }
    // Stays true until the body is complete. The session hands it to the core when it asks for the
    // next timer.
    if (end) end->in_frame.store(true);
    if (auto rest = co_await transport::read_exact(stalling, std::span(head).subspan(1)); !rest) {
      finish(ControlReaderEnd::Kind::kLost, rest.error().message);
      co_return;
    }
    auto len = transport::decode_frame_header(head);
    if (!len) {
      finish(ControlReaderEnd::Kind::kInvalid, len.error().message);
      co_return;
    }
    ControlFrame cf{head[0], std::vector<std::uint8_t>(*len)};
    if (*len > 0) {
      if (auto body = co_await transport::read_exact(stalling, cf.body); !body) {
        finish(ControlReaderEnd::Kind::kLost, body.error().message);
        co_return;
      }
    }
    if (end) end->in_frame.store(false);
    // The session leaves the control channel alone while a file is received, so a layer meant for
    // that file would sit there until the file was over. It is handed to the receive directly
    // instead.
    if (cf.type == type_of(FrameType::CvLayer)) {
      if (end) {
        // The lock covers both the look at the slot and the parking. Otherwise start_file could
        // set its slot between the two, and the layer would stay parked while the receive waited
        // for it.
        std::lock_guard lk(end->mu);
        const auto idx = cv_layer_file_index(cf.body);
        if (end->cv_layer && idx && *idx == end->cv_layer_file) {
          (void)end->cv_layer->try_send(std::move(cf.body));
          // One layer per file: dropping the sender closes the channel behind the layer just sent.
          end->cv_layer.reset();
        } else {
          // Parked for a file that may not have started yet; a newer layer replaces the one parked
          // before.
          end->cv_layer_pending = std::move(cf.body);
        }
      }
      continue;
    }
    // Waits while the channel is full, which also stops reading from the peer until the session
    // takes a frame.
    if (!co_await out.send(std::move(cf))) co_return;
    if (end && end->wake) end->wake->ring();
  }
}

namespace {

// How long a file's start waits for the check of its web seed's address.
constexpr std::chrono::seconds kSeedCheckWait{5};

// Runs the seed check on the blocking pool and hands its answer on.
Task<void> seed_check_task(std::function<bool()> job, runtime::Sender<bool> answer) {
  const bool ok = co_await runtime::spawn_blocking(std::move(job));
  (void)answer.try_send(ok);
}

}  // namespace

// The first four bytes, highest first: 00 00 01 02 gives 258. A shorter body has no index.
std::optional<std::uint32_t> cv_layer_file_index(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return std::nullopt;
  return (std::uint32_t(body[0]) << 24) | (std::uint32_t(body[1]) << 16) | (std::uint32_t(body[2]) << 8) | body[3];
}

namespace {

// Moves the page's requests into the session's own queue and rings the session's wake-up:
// the page's channel rings nothing itself.
Task<void> forward_requests(std::shared_ptr<runtime::Receiver<FileRequest>> page, runtime::Sender<FileRequest> out,
                            WakeupPtr wake) {
  for (;;) {
    auto r = co_await page->recv();
    if (!r) co_return;
    // The session passes an unbounded queue, so a failure means that its receiving end is gone,
    // not that there is no room.
    if (!out.try_send(std::move(*r))) co_return;
    wake->ring();
  }
}

// A record still at kRunning although the channel has closed counts as lost, since no orderly end
// was noted.
ReceiveCore::ControlEnd control_end_kind(ControlReaderEnd::Kind k) {
  switch (k) {
    case ControlReaderEnd::Kind::kEnded: return ReceiveCore::ControlEnd::kEnded;
    case ControlReaderEnd::Kind::kInvalid: return ReceiveCore::ControlEnd::kInvalid;
    case ControlReaderEnd::Kind::kLost:
    case ControlReaderEnd::Kind::kRunning: break;
  }
  return ReceiveCore::ControlEnd::kLost;
}

// The task around the core: it carries out the core's steps and feeds it what happens.
struct Session {
  std::shared_ptr<ReceiveSessionArgs> a;
  std::shared_ptr<ControlWriter> control;
  // Empty until the first catalog has been accepted, because the core is built from it. run()
  // relies on it being set.
  std::optional<ReceiveCore> core;
  // One object for the whole session, handed to the receive of each file.
  std::shared_ptr<DisabledSeeds> disabled_seeds = std::make_shared<DisabledSeeds>();
  // Rung by the control reader, the catalog updates, the page's requests and the file being received.
  WakeupPtr wake = std::make_shared<Wakeup>();
  // The file being received, and whether its receive is over.
  std::optional<runtime::JoinHandle<Result<std::string>>> file;
  std::shared_ptr<std::atomic<bool>> file_ended;
  // The control reader's record, through which a file's CvLayer reaches its receive.
  std::shared_ptr<ControlReaderEnd> reader_end;
  // Set by a step that ends the session.
  std::optional<Result<void>> outcome;

  // Also covers a session that is dropped while it waits: the file's receive runs as a task of its
  // own and would otherwise carry on.
  ~Session() {
    if (file) file->abort();
  }

  void reset_progress(const std::optional<FileStart>& start) {
    if (!a->progress) return;
    progress_reset(*a->progress);
    if (start) {
      const auto& m = start->manifest;
      // Negative values are lifted to 0 first; cast directly, -1 would become an enormous total.
      a->progress->total_chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0));
      a->progress->total_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
    }
  }

  // Runs to its end inside the step, so the session loop handles no other event meanwhile.
  Task<void> speed_test() {
    auto w = co_await control->write_frame(type_of(FrameType::SpeedTest), core::serialize_speed_test(kSpeedTestSize, kSpeedTestStreams));
    // If the request cannot be written, the session ends without an error.
    if (!w) {
      outcome = Result<void>{};
      co_return;
    }
    co_await receive_speed_test(kSpeedTestSize, static_cast<std::uint64_t>(kSpeedTestStreams), a->conn, a->progress,
                                a->clock);
    // The test counted its bytes into the same progress, so they are cleared before a file uses
    // it.
    reset_progress(std::nullopt);
  }

  // Settles whether the web seed may be used, gathers the inputs of the receive and starts it as a
  // task. It returns once the task is started; the result comes back through `file_ended` and the
  // join in the session loop.
  Task<void> start_file(FileStart f) {
    std::optional<std::string> web_seed;
    if (f.web_seed && a->web_seed_check) {
      auto check = a->web_seed_check;
      // The job holds its own copies of the check and the address, because it runs on another
      // thread and must not depend on this coroutine still being there.
      std::function<bool()> job = [check, url = *f.web_seed]() {
        // An exception from the check counts as a no.
        try {
          return check(url);
        } catch (...) {
          return false;
        }
      };
      // The peer chose the host: a resolver that takes its time costs the seed, not the file.
      auto [tx, rx] = runtime::bounded_channel<bool>(1);
      auto ex = co_await boost::asio::this_coro::executor;
      auto checking = runtime::spawn(ex, seed_check_task(std::move(job), std::move(tx)));
      auto answer = rx.recv();
      auto ok = co_await runtime::with_deadline(*a->clock, kSeedCheckWait, std::move(answer));
      checking.abort();
      // A timeout, a missing answer and a no all lead to the same place: the file is received
      // without the seed.
      if (ok && *ok) web_seed = f.web_seed;
    }
    auto rf = std::make_shared<ReceiveFileArgs>();
    rf->conn = a->conn;
    rf->control = control;
    rf->sink = a->sink;
    rf->manifest = std::move(f.manifest);
    rf->progress = a->progress;
    rf->pause = a->commands ? &*a->commands : nullptr;
    rf->hold = a;  // the pause channel lives in the session's inputs
    rf->streams = f.lanes;
    rf->refetch_allowed = f.refetch_allowed;
    rf->file_nonce = f.nonce;
    rf->codec = f.codec;
    rf->cv = f.cv;
    rf->fec = f.fec;
    rf->web_seed = web_seed;
    rf->disabled_seeds = disabled_seeds;
    if (a->finished) rf->repaint = a->finished->repaint;
    // A slot is made only when the seed was accepted and the file has a layer. The layer may
    // arrive before or after this point, so both cases are handled under the reader's lock.
    if (web_seed && f.cv_layer && reader_end) {
      auto [tx, rx] = runtime::bounded_channel<std::vector<std::uint8_t>>(1);
      rf->cv_layer = std::make_shared<runtime::Receiver<std::vector<std::uint8_t>>>(std::move(rx));
      std::lock_guard lk(reader_end->mu);
      const auto file = static_cast<std::uint32_t>(f.index);
      auto& pending = reader_end->cv_layer_pending;
      if (pending && cv_layer_file_index(*pending) == file) {
        (void)tx.try_send(std::move(*pending));
        reader_end->cv_layer.reset();
      } else {
        // Not here yet: the reader sends it into this slot when a layer with this file index
        // arrives.
        reader_end->cv_layer.emplace(std::move(tx));
        reader_end->cv_layer_file = file;
      }
      // Cleared in both cases, since a layer parked for another file must not be kept for later.
      pending.reset();
    }
    rf->tamper = a->tamper;
    rf->clock = a->clock;
    auto ex = co_await boost::asio::this_coro::executor;
    // A new flag for each file, so that the end of an earlier receive cannot be taken for the end
    // of this one.
    file_ended = std::make_shared<std::atomic<bool>>(false);
    file.emplace(runtime::spawn(ex, run_receive_file(rf, file_ended, wake)));
  }

  // Carries out the core's steps in order until one ends the session.
  Task<void> run(ReceiveSteps steps) {
    for (auto& st : steps) {
      // A step may have ended the session, for example through a failed write. The steps left over
      // are then dropped.
      if (outcome) co_return;
      switch (st.kind) {
        case ReceiveStep::Kind::kShowCatalog:
          if (a->on_catalog_files) a->on_catalog_files(core->catalog().files);
          break;
        case ReceiveStep::Kind::kWrite: {
          auto w = co_await control->write_frame(st.type, st.body);
          // Only marked steps end the session, and they do so without an error. Other failed
          // writes are passed over here.
          if (!w && st.ends_on_failure) outcome = Result<void>{};
          break;
        }
        case ReceiveStep::Kind::kCreateEmptyDirs: {
          auto msgs = a->sink->create_empty_dirs(core->catalog().empty_dirs);
          if (a->progress) progress_add_files(*a->progress, msgs);
          break;
        }
        case ReceiveStep::Kind::kSpeedTest:
          co_await speed_test();
          break;
        case ReceiveStep::Kind::kResetProgress:
          reset_progress(st.start);
          break;
        case ReceiveStep::Kind::kStartFile:
          co_await start_file(std::move(*st.start));
          break;
        case ReceiveStep::Kind::kFileDone:
          if (a->finished) mark_file_done(*a->finished, st.text);
          break;
        case ReceiveStep::Kind::kRefetch:
          if (a->on_refetch) a->on_refetch(st.text);
          break;
        case ReceiveStep::Kind::kPeerAddress:
          if (a->progress) progress_set_peer_ip(*a->progress, st.text);
          break;
        case ReceiveStep::Kind::kBye: {
          // The "bye" close: finish the control stream under the writer's lock, then close.
          (void)co_await control->finish();
          const std::string reason = "bye";
          a->conn->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                           reason.size()));
          outcome = Result<void>{};
          break;
        }
        case ReceiveStep::Kind::kEnd:
          // The end counts as a failure only when the step carries an error text.
          if (st.error) {
            outcome = fail(st.error_kind, "{}", *st.error);
          } else {
            outcome = Result<void>{};
          }
          break;
      }
    }
  }
};

}  // namespace

// Reads the first catalog, builds the core from it and then loops: take one event, let the core
// turn it into steps, carry them out with Session::run, until a step sets the outcome. The helper
// tasks only fill channels and ring the wake-up. All calls into the core are made from this
// coroutine, so the core needs no lock.
Task<Result<void>> receive_session(std::shared_ptr<ReceiveSessionArgs> a) {
  auto ex = co_await boost::asio::this_coro::executor;
  a->sink->reset_reservations();
  auto ctl = co_await a->conn->accept_bi();
  if (!ctl) co_return fail(ctl.error());
  Session s;
  s.a = a;
  s.control = std::make_shared<ControlWriter>(std::move(ctl->send));
  transport::RecvHalfPtr ctl_recv = std::move(ctl->recv);
  core::Catalog catalog;
  {
    RecvReader first_reader(std::move(ctl_recv));
    StallReader stalling(first_reader, peer_stall_limit(), a->clock);
    auto first = co_await transport::read_frame(stalling);
    // Takes the stream back from the reader, because the control reader task goes on with it after
    // this first frame.
    ctl_recv = first_reader.release();
    if (!first) co_return fail("read catalog: {}", first.error().message);
    if (first->type != type_of(FrameType::Catalog)) {
      co_await send_peer_error(s.control, "bad_frame", "expected catalog");
      co_return fail("expected Catalog");
    }
    auto c = core::deserialize_catalog(first->body);
    if (!c) co_return fail("{}", json_error_text(c.error()));
    // The peer gets a fixed text; the reason that names the entry goes to the caller only.
    if (auto refused = catalog_refusal(*c)) {
      co_await send_peer_error(s.control, "bad_catalog", "catalog rejected");
      co_return fail("{}", *refused);
    }
    catalog = std::move(*c);
  }
  ReceiveCoreConfig cfg;
  cfg.plan_limit = a->plan_limit;
  cfg.quic = a->conn->quic_connection().has_value();
  cfg.has_progress = a->progress != nullptr;
  cfg.stall_limit = peer_stall_limit();
  runtime::TaskClock& clock = *a->clock;
  s.core.emplace(std::move(cfg), std::move(catalog), clock.now());

  auto [upd_tx, upd_rx] = runtime::bounded_channel<core::Catalog>(kSessionChannelRoom);
  auto [ctl_tx, ctl_rx] = runtime::bounded_channel<ControlFrame>(kSessionChannelRoom);
  auto updates_task =
      runtime::spawn(ex, then_ring(catalog_updates_task(a->conn, std::move(upd_tx), s.wake, a->clock), s.wake));
  auto reader_end = std::make_shared<ControlReaderEnd>();
  // Set before the reader task starts, so that its first frame already rings.
  reader_end->wake = s.wake;
  s.reader_end = reader_end;
  auto reader_task =
      runtime::spawn(ex, then_ring(control_reader_task(std::move(ctl_recv), std::move(ctl_tx), reader_end, a->clock),
                                   s.wake));
  // The page's requests, moved into a queue of the session's by a task that rings.
  std::shared_ptr<runtime::Receiver<FileRequest>> page;
  std::optional<runtime::Receiver<FileRequest>> req_rx;
  std::optional<runtime::JoinHandle<void>> requests_task;
  if (a->requests) {
    // The receiver is moved out of the inputs and shared with the forwarding task, so the session
    // can still drain what that task has not moved yet.
    page = std::make_shared<runtime::Receiver<FileRequest>>(std::move(*a->requests));
    a->requests.reset();
    auto [req_tx, rx] = runtime::unbounded_channel<FileRequest>();
    req_rx.emplace(std::move(rx));
    requests_task.emplace(runtime::spawn(ex, then_ring(forward_requests(page, std::move(req_tx), s.wake), s.wake)));
  }
  // Declared after the three handles, so it is destroyed before them and the references it
  // captured still hold.
  TaskGuard guard;
  guard.aborts.push_back([&reader_task] { reader_task.abort(); });
  guard.aborts.push_back([&updates_task] { updates_task.abort(); });
  guard.aborts.push_back([&requests_task] {
    if (requests_task) requests_task->abort();
  });

  // The opening steps may already end the session, in which case the loop below is not entered.
  ReceiveSteps first = s.core->begin();
  co_await s.run(std::move(first));
  bool updates_closed = false;
  unsigned turn = 0;
  while (!s.outcome) {
    // Has to be read before the sources are looked at. A ring that comes after a source was found
    // empty then differs from `seen`, and the wait at the bottom does not sleep through it.
    const auto seen = s.wake->generation();
    const auto now = clock.now();
    std::optional<ReceiveSteps> steps;
    // One look at each source per round, starting at a different one each time.
    for (unsigned k = 0; k < 4 && !steps; ++k) {
      switch ((turn + k) % 4) {
        case 0:
          if (updates_closed) break;
          if (auto c = upd_rx.try_recv()) {
            steps = s.core->on_catalog_update(std::move(*c), now);
          } else if (upd_rx.is_closed()) {
            updates_closed = true;
          }
          break;
        case 1:
          if (s.core->file_running()) break;  // control frames wait while a file is received
          if (auto f = ctl_rx.try_recv()) {
            steps = s.core->on_control(f->type, std::move(f->body), now);
          } else if (ctl_rx.is_closed()) {
            // Requests still waiting in the page's channel count as asked for.
            std::vector<std::vector<std::uint64_t>> waiting;
            // The session's own queue goes first because it holds the older requests; the page's
            // channel may still hold some that were not moved.
            if (req_rx)
              while (auto r = req_rx->try_recv()) waiting.push_back(std::move(r->indices));
            if (page)
              while (auto r = page->try_recv()) waiting.push_back(std::move(r->indices));
            ControlReaderEnd::Kind kind;
            std::string why;
            {
              std::lock_guard lk(reader_end->mu);
              kind = reader_end->kind;
              why = reader_end->text;
            }
            steps = s.core->on_control_closed(control_end_kind(kind), why, waiting);
          }
          break;
        case 2: {
          if (s.core->file_running()) break;  // so do the page's requests
          std::optional<FileRequest> r;
          if (req_rx) r = req_rx->try_recv();
          if (r) {
            // The closed case below also covers a session that was given no request channel at
            // all.
            steps = s.core->on_request(r->indices, now);
          } else if (!req_rx || req_rx->is_closed()) {
            steps = s.core->on_requests_closed();
          }
          break;
        }
        default:
          if (s.file && s.file_ended->load()) {
            // The flag is set while the receive is finishing, so the join waits only for its last
            // bit.
            auto r = co_await s.file->join();
            // Emptied before the steps run, because one of them may start the next file in this
            // place.
            s.file.reset();
            // The time is read again because the join may have taken a while.
            steps = s.core->on_file_result(r, clock.now());
          }
          break;
      }
    }
    ++turn;
    if (steps) {
      co_await s.run(std::move(*steps));
      // Goes round again without waiting; the session sleeps only after a round in which no source
      // had anything.
      continue;
    }
    auto timer = s.core->next_timer(reader_end->in_frame.load());
    // Reached only when no source yielded steps, so a frame already queued is handled before a
    // deadline is acted on.
    if (timer && timer->at <= now) {
      // Named, not temporaries of the awaited call: g++ 12 destroys those twice in a coroutine.
      std::optional<std::string> public_ip;
      if (a->progress) public_ip = progress_public_ip(*a->progress);
      ReceiveSteps due = s.core->on_timer(timer->reason, now, public_ip);
      co_await s.run(std::move(due));
      continue;
    }
    std::optional<Clock::time_point> until;
    if (timer) until = timer->at;
    // Without a timer the wait has no end of its own and relies on a ring.
    co_await s.wake->wait_until(clock, seen, until);
  }
  if (a->unfinished) {
    std::vector<std::uint64_t> left;
    // Only a failed session leaves anything behind; after a normal end the list handed back is
    // empty.
    if (!*s.outcome) {
      left = s.core->unfinished();
      // Adds requests the core never saw, without repeats and without the speed-test entry: {2, 5}
      // and a request for {5, 7} give {2, 5, 7}.
      auto add = [&](const FileRequest& r) {
        for (auto i : r.indices)
          if (i != kSpeedTestRequest && std::find(left.begin(), left.end(), i) == left.end()) left.push_back(i);
      };
      if (req_rx)
        while (auto r = req_rx->try_recv()) add(*r);
      if (page)
        while (auto r = page->try_recv()) add(*r);
    }
    *a->unfinished = std::move(left);
  }
  co_return std::move(*s.outcome);
}

}  // namespace kavri::agent
