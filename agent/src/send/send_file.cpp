// Per-file send: Hello, ResumeState, data lanes, Acks, Done.
#include "kavri/agent/send_file.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>

#include <kavri/agent/catalog_writer.hpp>
#include <kavri/agent/control_frames.hpp>
#include <kavri/agent/fec.hpp>
#include <kavri/agent/hello.hpp>
#include <kavri/agent/resume.hpp>
#include <kavri/agent/wakeup.hpp>
#include <kavri/core/manifest.hpp>
#include <kavri/core/utf8.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::agent {

namespace {

using Kind = ControlEvent::Kind;
using transport::FrameType;

// Forwards the exits of one file's lanes to the control event queue, tagged with the file.
runtime::Task<void> forward_lane_exits(runtime::Receiver<LaneResult> rx, runtime::Sender<ControlEvent> tx,
                                       std::uint64_t file) {
  while (true) {
    auto r = co_await rx.recv();
    if (!r) co_return;
    ControlEvent ev;
    ev.kind = Kind::kLaneExit;
    ev.file = file;
    ev.lane_result = *r;
    if (!co_await tx.send(std::move(ev))) co_return;
  }
}

// The control stream as bytes again, for the datagram sender, which reads its frames itself:
// each frame event is served re-encoded, a closed stream as its error; ticks and lane exits
// are skipped.
class ControlEventReader final : public transport::ByteReader {
 public:
  explicit ControlEventReader(SendControl& control) : control_(control) {}
  runtime::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    while (pos_ >= pending_.size()) {
      auto ev = co_await control_.next();
      if (ev.kind == Kind::kClosed) co_return fail("{}", ev.error);
      if (ev.kind != Kind::kFrame) continue;
      auto bytes = transport::encode_frame(ev.frame.type, ev.frame.body);
      if (!bytes) co_return std::unexpected(bytes.error());
      pending_ = std::move(*bytes);
      pos_ = 0;
    }
    const std::size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }

 private:
  SendControl& control_;
  std::vector<std::uint8_t> pending_;
  std::size_t pos_ = 0;
};


std::uint64_t chunk_len(const core::FileManifest& m, std::uint64_t index) {
  const std::uint64_t one[] = {index};
  return chunk_bytes(one, m);
}

LinkStatusInputs status_inputs(const LaneStatePtr& st, std::shared_ptr<std::atomic<bool>> stop) {
  LinkStatusInputs in;
  in.stop = std::move(stop);
  in.links = [st]() -> std::optional<std::vector<LinkStatusRow>> {
    std::unique_lock lk(st->stats->m, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    std::vector<LinkStatusRow> rows;
    for (const auto& l : st->stats->links) {
      rows.push_back(LinkStatusRow{static_cast<std::uint64_t>(std::max<std::int64_t>(0, l.in_flight)), l.rate,
                                   l.busy});
    }
    return rows;
  };
  in.queue_len = [st]() -> std::optional<std::size_t> {
    std::unique_lock lk(st->queue_m, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return st->queue.size();
  };
  in.in_flight_entries = [st]() -> std::optional<std::size_t> {
    std::unique_lock lk(st->inflight_m, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return st->inflight.size();
  };
  in.outstanding = [st]() -> std::uint64_t {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, st->remaining.load()));
  };
  return in;
}

struct FileRun {
  std::vector<runtime::JoinHandle<void>> lanes;
  std::optional<runtime::JoinHandle<void>> autolevel;
  std::optional<runtime::JoinHandle<void>> heartbeat;
  std::optional<runtime::JoinHandle<void>> forwarder;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  FileRun() = default;
  FileRun(const FileRun&) = delete;
  FileRun& operator=(const FileRun&) = delete;
  // A send cancelled with its session (the transfer stopped) takes its tasks along: they
  // hold the connection and would otherwise keep it alive.
  ~FileRun() {
    for (auto& h : lanes) h.abort();
    if (autolevel) autolevel->abort();
    if (heartbeat) heartbeat->abort();
    if (forwarder) forwarder->abort();
    stop->store(true);
  }
};

runtime::Task<void> finish_file(FileRun& run, const SendFileArgs& a, bool debug) {
  for (auto& h : run.lanes) h.abort();
  for (auto& h : run.lanes) (void)co_await h.join();
  if (run.autolevel) run.autolevel->abort();
  if (run.heartbeat) run.heartbeat->abort();
  if (run.forwarder) run.forwarder->abort();
  run.stop->store(true);
  if (debug) {
    for (const auto& l : a.conn->link_bytes()) {
      runtime::log("mc-debug", "link '{}': {:.1f} MiB sent", l.label, static_cast<double>(l.bytes) / 1048576.0);
    }
  }
}

std::string wait_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

std::chrono::milliseconds default_peer_wait() {
  constexpr std::uint64_t kDefault = 90, kMostSecs = 1'000'000'000;  // larger does not fit the clock
  std::uint64_t secs = runtime::knob_u64(runtime::Knob::chunk_timeout_secs).value_or(kDefault);
  if (secs == 0) secs = kDefault;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMostSecs)));
}

std::chrono::milliseconds done_wait(std::chrono::milliseconds peer_wait, std::uint64_t size) {
  const auto verify = std::chrono::milliseconds(static_cast<std::int64_t>(size / (kVerifyFloorBytesPerSec / 1000)));
  return peer_wait + verify;
}

FileModes decide_file_modes(const core::FileManifest& m, bool cv, bool fec_allowed, bool has_nonce,
                            std::optional<std::size_t> max_datagram, Codec codec,
                            std::optional<std::size_t> cv_count) {
  FileModes f;
  const bool pow2 = m.chunk_size > 0 && std::has_single_bit(static_cast<std::uint64_t>(m.chunk_size));
  f.cv = cv && pow2 && m.chunk_size >= 1024 && m.chunk_count >= 2 && m.chunk_count <= 4194304;
  f.fec = fec_allowed && has_nonce && m.chunk_size <= 4194304 && max_datagram && *max_datagram >= 1053;
  f.codec = f.fec ? Codec::kNone : codec;
  f.cv_layer = !f.fec && f.cv && cv_count && *cv_count == static_cast<std::size_t>(m.chunk_count) &&
               m.chunk_count < 524288;
  return f;
}

Result<std::vector<std::uint64_t>> missing_from_resume(std::span<const std::uint8_t> body, std::int64_t chunk_count) {
  auto rs = core::deserialize_resume_state(body);
  if (!rs) return fail("{}", rs.error().text());
  core::Bytes bitmap = rs->have_bitmap.value_or(core::Bytes{});
  if (!have_bitmap_is_canonical(bitmap, chunk_count)) return fail("{}", kInvalidResumeBitmap);
  return core::missing_chunks(bitmap, chunk_count);
}

// With the multiconnect debug lines on: one line per heartbeat while the file waits for the
// receiver's ResumeState; ends when it arrives (the wake-up is rung then).
runtime::Task<void> resume_wait_heartbeat(WakeupPtr arrived) {
  constexpr std::chrono::seconds kHeartbeat{5};
  while (!co_await arrived->wait(0, kHeartbeat)) runtime::log("mc-debug", "hb PARKED-AT-RESUMESTATE");
}

runtime::Task<Result<void>> send_file(SendFileArgs a) {
  auto ex = co_await boost::asio::this_coro::executor;
  const core::FileManifest& m = a.manifest;
  auto& progress = *a.progress;
  SendControl& control = *a.control;
  if (!a.link_stats) a.link_stats = std::make_shared<LinkStatsList>();

  progress_set_current_file(progress, m.rel_path.empty() ? m.name : m.rel_path);

  std::optional<FileNonce> nonce;
  if (a.redial) nonce = make_file_nonce();

  std::optional<std::size_t> max_datagram;
  const auto quic_conn = a.conn->quic_connection();
  if (quic_conn) max_datagram = quic_conn->max_datagram_size();
  std::optional<std::size_t> cv_count;
  if (a.chaining_values) cv_count = a.chaining_values->size();
  const FileModes modes =
      decide_file_modes(m, a.cv, a.fec_allowed, nonce.has_value(), max_datagram, a.codec, cv_count);

  // KAVRI_FEC asks for error-corrected datagrams: a file that cannot have them says why.
  if (!modes.fec && (a.fec_allowed || !a.fec_refusal.empty())) {
    std::string why = a.fec_refusal;
    if (why.empty() && !nonce) why = "the receiver takes no tagged data streams";
    if (why.empty() && m.chunk_size > 4194304) why = fmt::format("its chunks of {} bytes are over 4 MiB", m.chunk_size);
    if (why.empty())
      why = fmt::format("the connection carries no datagram of {} bytes (at most {})", kFecDatagramSize,
                        max_datagram.value_or(0));
    runtime::log("fec", "KAVRI_FEC is on, but {} goes on data streams: {}", m.rel_path.empty() ? m.name : m.rel_path,
                 why);
  }
  // Watching before the count is read: a subflow joining from here on is an event.
  control.watch_subflows(a.conn);
  const std::size_t subflows = std::max<std::size_t>(1, a.conn->subflow_count());
  const std::size_t cap = lane_cap(static_cast<std::uint64_t>(m.chunk_size));
  // No more lanes than chunks: a lane without a chunk would only open a stream to close it.
  const std::size_t lanes = std::min<std::size_t>(lane_count(static_cast<std::uint64_t>(m.chunk_size), subflows, a.streams),
                                                  static_cast<std::size_t>(std::max<std::int64_t>(1, m.chunk_count)));

  FileRun run;
  const bool debug = mc_debug_on();
  auto resume_in = std::make_shared<Wakeup>();
  if (debug) {
    runtime::log("mc-debug", "file start: subflows={} workers={} chunks={}", subflows, lanes, m.chunk_count);
    run.heartbeat = runtime::spawn(ex, resume_wait_heartbeat(resume_in));
  }

  // Announce.
  HelloParams hp;
  hp.transfer_id = a.transfer_id;
  hp.manifest = m;
  hp.streams = lanes;
  hp.nonce = nonce;
  hp.codec = modes.codec;
  hp.cv = modes.cv;
  hp.cv_layer = modes.cv_layer;
  hp.fec = modes.fec;
  auto hello = hello_body(hp);
  // A receiver that stops reading its control stream stalls our writes: they have the same
  // limit as its answers, on the session's clock (the control's).
  runtime::TaskClock& clock = *control.clock();
  if (auto w = co_await runtime::with_deadline(clock, a.peer_wait, control.write_frame(FrameType::Hello, hello)); !w) {
    co_await finish_file(run, a, debug);
    co_return fail("send hello: {}", w.error().message);
  }
  if (modes.cv_layer) {
    auto layer = cv_layer_body(a.file_index, *a.chaining_values);
    if (auto w = co_await runtime::with_deadline(clock, a.peer_wait, control.write_frame(FrameType::CvLayer, layer));
        !w) {
      co_await finish_file(run, a, debug);
      co_return fail("send cv layer: {}", w.error().message);
    }
  }
  a.conn->prepare_lanes(lanes);

  // The receiver's resume state, within the peer wait (the timer wakes this loop then).
  std::vector<std::uint64_t> missing;
  const auto resume_deadline = clock.now() + a.peer_wait;
  struct TimerOff {
    SendControl& c;
    ~TimerOff() { c.clear_timer(); }
  } timer_off{control};
  control.wake_by(ControlTimer::kResumeWait, resume_deadline);
  while (true) {
    auto ev = co_await control.next();
    if (ev.kind == Kind::kClosed) {
      co_await finish_file(run, a, debug);
      co_return fail("read resume: {}", ev.error);
    }
    if (ev.kind != Kind::kFrame) {
      if (clock.now() >= resume_deadline) {
        co_await finish_file(run, a, debug);
        co_return fail("{} after {} waiting for the receiver's ResumeState", kResumeWaitTimedOut,
                       wait_text(a.peer_wait));
      }
      continue;
    }
    const auto t = ev.frame.type;
    if (t == type_of(FrameType::Ack)) continue;
    if (t == type_of(FrameType::ProtoError)) {
      auto pe = core::deserialize_proto_error(ev.frame.body);
      co_await finish_file(run, a, debug);
      if (pe && pe->code == "paused") co_return fail("{}", kSendPaused);
      co_return fail("{}", parse_peer_error(ev.frame.body));
    }
    if (t != type_of(FrameType::ResumeState)) {
      co_await finish_file(run, a, debug);
      co_return fail("{}", kExpectedResumeState);
    }
    auto got = missing_from_resume(ev.frame.body, m.chunk_count);
    resume_in->ring();
    if (!got) {
      co_await finish_file(run, a, debug);
      co_return std::unexpected(got.error());
    }
    missing = std::move(*got);
    break;
  }
  control.clear_timer();

  // Credit what the receiver already holds.
  const std::uint64_t count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.chunk_count));
  const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m.size));
  const std::uint64_t missing_bytes = chunk_bytes(missing, m);
  progress.done_chunks.fetch_add(count - missing.size());
  progress.done_bytes.fetch_add(size - std::min(size, missing_bytes));
  progress.resumed_bytes.fetch_add(size - std::min(size, missing_bytes));

  if (modes.fec) {
    // The datagram path: the FEC sender takes over the rest of the file, reading the
    // receiver's control frames itself.
    auto queue = std::make_shared<FecSendQueue>();
    queue->fill(missing);
    ControlEventReader reader(control);
    auto r = co_await fec_send_task(*nonce, std::min<std::size_t>(a.streams, 4), *quic_conn, queue, a.source, m,
                                    a.progress, reader, done_wait(a.peer_wait, size), a.conn, a.fec_paths);
    co_await finish_file(run, a, debug);
    co_return r;
  }

  // Per-file lane state.
  auto st = std::make_shared<LaneState>(static_cast<std::uint64_t>(m.chunk_size), modes.codec != Codec::kNone, nonce,
                                        a.link_stats, a.progress);
  st->set_missing(missing);
  st->peer_wait = a.peer_wait;
  {
    std::lock_guard lk(a.link_stats->m);
    for (auto& l : a.link_stats->links) {
      l.window_start.reset();
      l.window_bytes = 0;
    }
  }
  if (debug) start_link_status_thread(status_inputs(st, run.stop));

  auto level = std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(zstd_level_for_index(a.level_index)));
  auto target_lanes = std::make_shared<std::atomic<std::size_t>>(lanes);
  EncodeContext enc;
  enc.source = a.source;
  enc.cv_mode = modes.cv;
  enc.codec = modes.codec;
  enc.zstd_level = level;
  enc.gate = new_compress_gate(m.name, modes.codec);
  enc.progress = a.progress;
  // A file of one chunk is encoded as its lane starts, long before a period of the level's
  // could end: it gets no task (nor its timer) to follow the rates.
  const bool follow_level = modes.codec == Codec::kZstd && m.chunk_count > 1 &&
                            env_enabled_unless_zero(runtime::Knob::compress_autolevel);
  run.autolevel = spawn_autolevel_task(ex, follow_level,
                                       a.progress, level, target_lanes, a.level_index);

  const std::uint64_t file_seq = control.next_file_seq();
  auto [exit_tx, exit_rx] = runtime::unbounded_channel<LaneResult>();
  run.forwarder = runtime::spawn(ex, forward_lane_exits(std::move(exit_rx), control.sender(), file_seq));
  for (std::size_t i = 0; i < lanes; ++i) run.lanes.push_back(spawn_send_lane(ex, st, a.conn, enc, exit_tx));
  std::size_t active = lanes;
  std::size_t known_subflows = subflows;
  std::size_t respawn_budget = a.redial ? 4 * lanes : 0;

  // The receiver owes an acknowledgement while written chunks are unanswered, and its Done
  // once every chunk is acknowledged; the timer wakes this loop at the earliest deadline.
  const auto done_limit = done_wait(a.peer_wait, size);
  std::optional<LaneClock::time_point> all_acked_at;
  struct Due {
    ControlTimer reason;
    LaneClock::time_point at;
  };
  auto next_due = [&]() -> Due {
    const auto now = LaneClock::now();
    if (st->remaining.load() > 0) {
      all_acked_at.reset();
      // With nothing unanswered, a chunk written from now on is due no earlier than this.
      const auto since = unanswered_since(*st);
      return {ControlTimer::kAckWait, (since ? *since : now) + a.peer_wait};
    }
    if (!all_acked_at) all_acked_at = now;
    return {ControlTimer::kDoneWait, *all_acked_at + done_limit};
  };

  Result<void> result;
  while (true) {
    const Due due = next_due();
    if (LaneClock::now() >= due.at) {
      if (due.reason == ControlTimer::kAckWait)
        result = fail("{} after {}: the receiver acknowledged none of the chunks sent", kAckWaitTimedOut,
                      wait_text(a.peer_wait));
      else
        result = fail("{} after {} waiting for the receiver's Done", kDoneWaitTimedOut, wait_text(done_limit));
      break;
    }
    control.wake_by(due.reason, due.at);
    auto ev = co_await control.next();
    if (ev.kind == Kind::kClosed) {
      result = fail("control closed: {}", ev.error);
      break;
    }
    if (ev.kind == Kind::kFrame) {
      const auto t = ev.frame.type;
      if (t == type_of(FrameType::Ack)) {
        auto ack = core::deserialize_ack(ev.frame.body);
        if (!ack) continue;
        if (ack->dw_bps) {
          const auto v = std::clamp<std::int64_t>(*ack->dw_bps, 0, static_cast<std::int64_t>(kMaxPeerDownloadRate));
          progress.peer_download_rate.store(static_cast<std::uint64_t>(v));
        }
        const std::uint64_t len = ack->index < count ? chunk_len(m, ack->index) : 0;
        if (on_chunk_acked(*st, ack->index, len, LaneClock::now())) {
          progress.done_chunks.fetch_add(1);
          progress.done_bytes.fetch_add(len);
          progress.acked_bytes.fetch_add(len);
        }
        continue;
      }
      if (t == type_of(FrameType::Done)) {
        auto d = core::deserialize_done(ev.frame.body);
        if (!d) result = fail("bad Done from peer: {}", d.error().text());
        else if (!d->ok) result = fail("{}", kRootHashMismatch);
        else result = {};
        break;
      }
      if (t == type_of(FrameType::ProtoError)) {
        auto pe = core::deserialize_proto_error(ev.frame.body);
        if (pe && pe->code == "paused") {
          for (auto& h : run.lanes) h.abort();
          result = fail("{}", kSendPaused);
        } else {
          result = fail("{}", parse_peer_error(ev.frame.body));
        }
        break;
      }
      continue;  // other frames are not for the sender of a file
    }
    if (ev.kind == Kind::kLaneExit) {
      if (ev.file != file_seq) continue;  // a lane of an earlier file
      if (active > 0) --active;
      target_lanes->store(active);
      const std::int64_t outstanding = st->remaining.load();
      switch (on_lane_exit(ev.lane_result, active, outstanding, respawn_budget)) {
        case LaneExitAction::kRespawn:
          run.lanes.push_back(spawn_send_lane(ex, st, a.conn, enc, exit_tx));
          ++active;
          target_lanes->store(active);
          runtime::log("multiconnect",
                       "a subflow dropped mid-file — re-dialing a replacement (Phase-5; {} re-dials left)",
                       respawn_budget);
          break;
        case LaneExitAction::kFail:
          // Lanes that gave up because a chunk could not be read or encoded here say so:
          // that is a local failure, not a lost connection, and must not be retried as one.
          if (auto le = st->first_local_error()) result = std::unexpected(*le);
          else result = fail("{}", kAllLanesDropped);
          break;
        case LaneExitAction::kKeepWaiting:
          break;
      }
      if (!result) break;
      continue;
    }
    if (ev.kind != Kind::kSubflows) continue;  // the timer (looked at above) or the progress
    // Subflows joined a bonded connection.
    const std::size_t n = a.conn->subflow_count();
    if (n > known_subflows) {
      const std::int64_t outstanding = st->remaining.load();
      if (debug) {
        runtime::log("mc-debug", "bond detected: subflows {}→{} remaining={} alive={}", known_subflows, n, outstanding,
                     active);
      }
      const std::size_t add = restripe_lanes(known_subflows, n, a.streams, outstanding, cap, active);
      if (add > 0) {
        for (std::size_t i = 0; i < add; ++i) run.lanes.push_back(spawn_send_lane(ex, st, a.conn, enc, exit_tx));
        active += add;
        runtime::log("multiconnect", "a subflow bonded mid-file — re-striped {} more data stream(s) onto the bond", add);
      }
      target_lanes->store(active);
    }
    known_subflows = n;
  }

  co_await finish_file(run, a, debug);
  co_return result;
}

}  // namespace kavri::agent
