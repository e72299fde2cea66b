// Per-file receive on the tagged-stream and direct data paths.
#include "kavri/agent/receive_file.hpp"

#include <atomic>
#include <chrono>
#include <limits>

#include "kavri/agent/fec.hpp"
#include "kavri/agent/webseed_pull.hpp"
#include "kavri/blake3/blake3.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/runtime/env.hpp"
#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/log.hpp"

namespace kavri::agent {

using runtime::Task;
using Clock = std::chrono::steady_clock;

std::int64_t stop_after_chunks() {
  // The value as written: one with blanks around it is rejected below.
  const auto raw = runtime::knob(runtime::Knob::test_stop_after_chunks);
  if (!raw) return 0;
  std::string_view s = *raw;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

namespace {

using transport::FrameType;
using transport::type_of;

Task<void> send_peer_error(std::shared_ptr<ControlWriter> w, std::string code, std::string message) {
  (void)co_await w->write_frame(type_of(FrameType::ProtoError), core::serialize_proto_error(code, message));
}

bool ct_equal(const core::Hash32& a, const core::Hash32& b) {
  std::uint8_t d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return d == 0;
}

Task<void> watch_closed(transport::PeerConnPtr conn, std::shared_ptr<std::atomic<bool>> flag, WakeupPtr wake) {
  co_await conn->closed();
  flag->store(true);
  wake->ring();
}

void flush_or_log(ResumeJournal& j, const char* way) {
  if (auto f = j.flush(); !f)
    runtime::log_warn("recv", "journal flush ({}) failed — resume may lose progress: {}", way, f.error().message);
}

// Raises `flag` and rings the receive's wake-up when a pause request arrives or the pause
// channel closes (both pause). Holds the arguments, which keep the channel's owner alive.
Task<void> watch_pause(std::shared_ptr<ReceiveFileArgs> a, std::shared_ptr<std::atomic<bool>> flag, WakeupPtr wake) {
  (void)co_await a->pause->recv();
  flag->store(true);
  wake->ring();
}

// The pause watcher of one receive; it stops with the receive however that ends.
struct PauseWatch {
  std::shared_ptr<std::atomic<bool>> requested = std::make_shared<std::atomic<bool>>(false);
  runtime::JoinHandle<void> task;
  PauseWatch(const runtime::Executor& ex, const std::shared_ptr<ReceiveFileArgs>& a, WakeupPtr wake) {
    if (a->pause) task = runtime::spawn(ex, watch_pause(a, requested, std::move(wake)));
  }
  PauseWatch(const PauseWatch&) = delete;
  PauseWatch& operator=(const PauseWatch&) = delete;
  ~PauseWatch() { task.abort(); }
  bool paused() const { return requested->load(); }
  // Stops the watcher and waits for it, so the next file's receive is the channel's only reader.
  Task<void> stop() {
    if (!task.valid()) co_return;
    task.abort();
    (void)co_await task.join();
  }
};

// Waits for the lanes under one deadline on the lanes' clock, then aborts those still running.
Task<void> wind_down(std::vector<runtime::JoinHandle<void>>& lanes, LaneContext& ctx, std::chrono::milliseconds grace) {
  runtime::TaskClock& clock = *ctx.clock;
  const auto until = clock.now() + grace;
  for (;;) {
    const auto seen = ctx.wake->generation();
    if (ctx.running_lanes.load() <= 0) break;
    if (clock.now() >= until) break;
    (void)co_await ctx.wake->wait_until(clock, seen, until);
  }
  for (auto& l : lanes)
    if (!l.is_finished()) l.abort();
}

Result<core::Hash32> cv_root(std::shared_ptr<core::PositionedFile> file, const core::FileManifest& m,
                             std::vector<std::optional<core::ChainingValue>> slots) {
  std::vector<core::ChainingValue> cvs;
  cvs.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i]) {
      const std::uint64_t off = i * static_cast<std::uint64_t>(m.chunk_size);
      const std::int64_t len = i + 1 == slots.size() ? m.size - static_cast<std::int64_t>(off) : m.chunk_size;
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(len));
      std::size_t got = 0;
      while (got < buf.size()) {
        auto r = file->read_at(std::span(buf).subspan(got), off + got);
        if (!r) return fail(r.error().context(fmt::format("cv read {}", i)));
        if (*r == 0) return fail("cv read {}: short chunk read", i);
        got += *r;
      }
      auto cv = core::chunk_chaining_value(buf, off, m.chunk_size);
      if (!cv) return fail("cv read {}: {}", i, cv.error().message);
      slots[i] = *cv;
    }
    cvs.push_back(*slots[i]);
  }
  return core::root_from_cvs(cvs, m.chunk_size);
}

// A receive that ends without its file and without a single chunk of it leaves nothing
// behind: a partial holding no chunk is no work to resume (a refused size, a sender that
// never sent data), only a stray and possibly huge sparse file.
struct EmptyLeftovers {
  std::shared_ptr<FileSink> sink;
  RelPath comps;
  std::shared_ptr<ResumeJournal> journal;
  bool armed = true;
  ~EmptyLeftovers() {
    if (!armed || journal->have_count() > 0) return;
    journal->retire();
    (void)sink->discard_partial(comps);
    (void)remove_if_exists(journal->sidecar_path());
  }
};

Task<Result<std::string>> already_in_place(ReceiveFileArgs& a, const core::FileManifest& m,
                                           const std::filesystem::path& done) {
  core::Bytes all(static_cast<std::size_t>((std::max<std::int64_t>(m.chunk_count, 0) + 7) / 8), 0);
  for (std::int64_t i = 0; i < m.chunk_count; ++i)
    all[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
  core::ResumeState rs{m.chunk_count > 0 ? std::optional<core::Bytes>(std::move(all)) : std::nullopt};
  auto ws = co_await a.control->write_frame(type_of(FrameType::ResumeState), core::serialize_resume_state(rs));
  if (!ws) co_return fail("send resume: {}", ws.error().message);
  core::Done d{true, *m.root_hash, ""};
  auto w = co_await a.control->write_frame(type_of(FrameType::Done), core::serialize_done(d));
  if (!w) co_return fail("send done: {}", w.error().message);
  runtime::log("receiver", "{} is already in place as {}", m.name, done.string());
  co_return done.string();
}

// A step on a file this small (a few reads, one hash of a chunk or two) costs less than
// handing it to the blocking pool and back, which for many small files is most of the time
// a file takes: it runs right here.
constexpr std::int64_t kInlineFileBytes = 64 * 1024;

template <class F>
auto blocking_unless_small(bool small, F f) -> Task<std::invoke_result_t<F>> {
  if (small) co_return f();
  co_return co_await runtime::spawn_blocking(std::move(f));
}

}  // namespace

Task<Result<std::string>> receive_file(std::shared_ptr<ReceiveFileArgs> a) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (a->pause)
    while (a->pause->try_recv()) {
    }
  const core::FileManifest m = a->manifest;
  const auto started = Clock::now();
  const std::string path_text = m.rel_path.empty() ? m.name : m.rel_path;
  if (a->progress) progress_set_current_file(*a->progress, path_text);

  RelPath comps;
  if (path_text.find('/') != std::string::npos) {
    auto parts = core::split_rel_path(path_text);
    if (!parts) co_return fail("bad_manifest: invalid relative path");
    comps.assign(parts->begin(), parts->end());
  } else {
    if (!core::is_safe_file_name(path_text)) co_return fail("bad_manifest: invalid file name");
    comps = {path_text};
  }
  if (!m.root_hash) co_return fail("bad_manifest: no root hash");

  // A retry after a Done that never went out: the file is already in place. The sender
  // waits for a ResumeState first, so it hears that every chunk is held, then the Done.
  if (auto done = a->sink->finished_destination(comps, m)) co_return co_await already_in_place(*a, m, *done);
  // The same after a restart: an earlier run moved the file into place and was stopped
  // before it dropped the journal.
  const bool small = m.size <= kInlineFileBytes;
  {
    auto sink = a->sink;
    auto job = [sink, comps, m]() { return sink->recover_finished(comps, m); };
    if (auto done = co_await blocking_unless_small(small, std::move(job)))
      co_return co_await already_in_place(*a, m, *done);
  }

  if (auto r = a->sink->reserve_destination(comps, m); !r) co_return fail(r.error());
  auto jr = a->sink->open_journal(comps, m);
  if (!jr) {
    co_await send_peer_error(a->control, "io_error", "cannot open resume journal");
    co_return fail(jr.error().context("resume load"));
  }
  std::shared_ptr<ResumeJournal> journal = *jr;
  const std::int64_t had = journal->have_count();
  // The journal is on disk before the partial file: a receive stopped at any point leaves
  // a partial only beside the journal that makes it this file's, to resume or to finish.
  if (had <= 0) {
    if (auto c = journal->create_sidecar(); !c) {
      co_await send_peer_error(a->control, "io_error", "cannot open resume journal");
      co_return fail(c.error().context("resume create"));
    }
  }
  EmptyLeftovers leftovers{a->sink, comps, journal};
  auto opened = had <= 0 ? a->sink->create_partial(comps, static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0)))
                         : a->sink->open_partial(comps);
  Result<void> sized = opened ? (*opened)->set_len(static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0)))
                              : Result<void>(std::unexpected(opened.error()));
  if (!sized) {
    co_await send_peer_error(a->control, "io_error", "cannot open destination");
    co_return fail(sized.error().context("create partial"));
  }
  std::shared_ptr<core::PositionedFile> file = *opened;
  journal->set_pre_write_hook(journal_sync_hook(file));

  {
    core::ResumeState rs{journal->snapshot()};
    auto w = co_await a->control->write_frame(type_of(FrameType::ResumeState), core::serialize_resume_state(rs));
    if (!w) co_return fail("send resume: {}", w.error().message);
  }
  if (const std::int64_t have = journal->have_count(); have > 0) {
    runtime::log("receiver", "resuming {}: {}/{} chunks already present", m.name, have, m.chunk_count);
    std::uint64_t present = 0;
    for (std::int64_t i = 0; i < m.chunk_count; ++i)
      if (journal->is_marked(i))
        present += static_cast<std::uint64_t>(i == m.chunk_count - 1 ? m.size - i * m.chunk_size : m.chunk_size);
    if (a->progress) {
      a->progress->done_chunks += static_cast<std::uint64_t>(have);
      a->progress->done_bytes += present;
      a->progress->resumed_bytes += present;
    }
  }

  auto ctx = std::make_shared<LaneContext>();
  ctx->size = m.size;
  ctx->chunk_size = m.chunk_size;
  ctx->chunk_count = m.chunk_count;
  ctx->codec = a->codec;
  ctx->journal = journal;
  ctx->file = file;
  ctx->progress = a->progress;
  ctx->control = a->control;
  if (a->cv) {
    ctx->table = std::make_shared<CommittedValues>(static_cast<std::size_t>(std::max<std::int64_t>(m.chunk_count, 0)));
    // The root then comes from the chunks' values, not from reading the file back: what is
    // written need not stay in memory.
    ctx->writes = std::make_shared<FileWrites>(chunks_kept_in_cache(m.chunk_size));
  }
  ctx->stop_after = stop_after_chunks();
  ctx->tamper = a->tamper;
  ctx->clock = a->clock;
  runtime::TaskClock& clock = *a->clock;
  // The web-seed pulls beside the peer's lanes; whatever ends the receive closes their gate
  // first, so no pulled chunk is written into a file that is being checked or moved.
  struct SeedPulls {
    std::shared_ptr<SeedWriteGate> gate = std::make_shared<SeedWriteGate>();
    runtime::JoinHandle<void> task;
    void close_gate() {
      std::lock_guard lk(gate->m);
      gate->closed = true;
    }
    ~SeedPulls() {
      close_gate();
      if (task.valid()) task.abort();
    }
  } seed_pulls;
  if (a->web_seed && a->cv_layer && ctx->table && !a->fec) {
    PullStart ps;
    ps.url = *a->web_seed;
    ps.manifest = m;
    ps.lanes = ctx;
    ps.cv_layer = a->cv_layer;
    ps.gate = seed_pulls.gate;
    ps.disabled = a->disabled_seeds;
    ps.repaint = a->repaint;
    seed_pulls.task = runtime::spawn(ex, run_webseed_pulls(std::move(ps)));
  }
  auto [done_tx, done_rx] = runtime::unbounded_channel<bool>();
  std::vector<runtime::JoinHandle<void>> lanes;
  bool paused = false;
  const std::uint64_t timeout_s = chunk_timeout_secs();

  if (a->fec) {
    // The session made sure of the nonce and the QUIC connection; checked again so a caller
    // that skipped those checks gets a clear failure instead of a crash.
    auto qc = a->conn->quic_connection();
    if (!qc || !a->file_nonce) co_return fail("fec: no datagram connection or file nonce");
    paused = co_await fec_receive_task(ctx, *qc, *a->file_nonce, timeout_s, a->pause, done_tx, a->conn);
    if (paused) co_await send_peer_error(a->control, "paused", "paused by client");
  } else if (a->file_nonce) {
    auto router = start_stream_router(ex, a->conn);
    auto queue = router.router->register_tag(*a->file_nonce, ctx->wake);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto watcher = runtime::spawn(ex, watch_closed(a->conn, closed, ctx->wake));
    PauseWatch pause(ex, a, ctx->wake);
    auto last_activity = clock.now();
    std::int64_t last_have = journal->have_count();
    const auto stall_limit = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_s, 1u << 30)));
    // Streams, lane ends, completion, a pause request and a lost connection ring the wake-up;
    // with no lane running, the stall limit is the one timer.
    for (;;) {
      const auto seen = ctx->wake->generation();
      if (journal->complete()) break;
      if (auto s = queue.try_recv()) {
        std::erase_if(lanes, [](const runtime::JoinHandle<void>& h) { return h.is_finished(); });
        lanes.push_back(spawn_chunk_lane(ex, std::move(*s), ctx, done_tx));
        last_activity = clock.now();
        continue;
      }
      if (queue.is_closed() || done_rx.try_recv()) break;
      if (pause.paused()) { paused = true; break; }
      // A lost connection, or no live lane and no new chunk for the stall time, ends the
      // receive (as incomplete, so it is retried) instead of waiting forever.
      if (closed->load()) break;
      if (const auto h = journal->have_count(); h != last_have) { last_have = h; last_activity = clock.now(); }
      const bool alive = ctx->running_lanes.load() > 0;
      if (!alive && clock.now() - last_activity > stall_limit) break;
      // A running lane rings when it ends; until then no stall can begin.
      std::optional<runtime::TaskClock::TimePoint> stall_at;
      if (!alive) stall_at = last_activity + stall_limit + std::chrono::milliseconds(1);
      (void)co_await ctx->wake->wait_until(clock, seen, stall_at);
    }
    co_await pause.stop();
    router.router->remove_tag(*a->file_nonce);
    if (paused) co_await send_peer_error(a->control, "paused", "paused by client");
    co_await wind_down(lanes, *ctx, std::chrono::milliseconds(5000));
    router.accept_task.abort();
    watcher.abort();
  } else {
    for (std::int64_t n = 0; n < a->streams; ++n) {
      const auto d = std::chrono::seconds(60);
      auto s = co_await runtime::with_deadline(clock, d, a->conn->accept_bi());
      if (!s) {
        if (s.error().is(ErrorKind::kTimedOut)) break;
        co_return fail(s.error());
      }
      s->send.reset();
      lanes.push_back(spawn_chunk_lane(ex, std::move(s->recv), ctx, done_tx));
    }
    // Lane ends and a pause request ring the wake-up.
    PauseWatch pause(ex, a, ctx->wake);
    for (;;) {
      const auto seen = ctx->wake->generation();
      if (ctx->running_lanes.load() <= 0) break;
      if (pause.paused()) { paused = true; break; }
      (void)co_await ctx->wake->wait_until(seen, std::nullopt);
    }
    co_await pause.stop();
    if (paused) {
      co_await send_peer_error(a->control, "paused", "paused by client");
      co_await wind_down(lanes, *ctx, std::chrono::milliseconds(5000));
    }
  }
  lanes.clear();
  if (seed_pulls.task.valid()) {
    // Waits for a pulled chunk being written right now (the gate's lock), off the runtime.
    auto close = [gate = seed_pulls.gate]() {
      std::lock_guard lk(gate->m);
      gate->closed = true;
    };
    co_await runtime::spawn_blocking(std::move(close));
    seed_pulls.task.abort();
  } else {
    seed_pulls.close_gate();  // no pull ran: nobody holds the gate's lock
  }

  if (paused) {
    if (auto f = journal->flush(); !f)
      runtime::log_warn("recv", "journal flush (pause) failed — resume may lose progress: {}", f.error().message);
    co_return fail(ErrorKind::kCancelled, "{}", kPausedText);
  }
  if (auto e = ctx->error->get()) {
    ctx->error->error.reset();
    flush_or_log(*journal, "error path");
    co_await send_peer_error(a->control, e->code, e->message);
    co_return fail(e->kind, "{}: {}", e->code, e->message);
  }
  if (!journal->complete()) {
    flush_or_log(*journal, "incomplete");
    co_await send_peer_error(a->control, "io_error", "incomplete transfer");
    co_return fail("incomplete transfer");
  }
  // The whole partial on disk first, then the journal that calls it complete (which must be
  // in place before the rename: a run stopped after it finds the file by that journal). One
  // sync of the partial serves both; the journal's own data sync would only repeat it.
  if (auto s = file->sync_all(); !s) co_return fail(s.error().context("sync"));
  if (auto f = journal->flush_synced(); !f)
    runtime::log_warn("recv", "journal flush (final) failed — resume may lose progress: {}", f.error().message);
  const auto verify_start = Clock::now();

  Result<core::Hash32> root;
  if (ctx->table) {
    std::vector<std::optional<core::ChainingValue>> slots;
    {
      std::lock_guard lk(ctx->table->mu);
      slots = std::move(ctx->table->values);
    }
    bool missing = false;
    for (auto& s : slots) missing = missing || !s;
    std::shared_ptr<core::PositionedFile> reread = file;
    if (missing) {
      auto re = a->sink->open_partial(comps);
      if (!re) co_return fail(re.error().context("root hash: reopen partial"));
      reread = *re;
    }
    auto job = [reread, m, slots = std::move(slots)]() mutable { return cv_root(reread, m, std::move(slots)); };
    try {
      root = co_await blocking_unless_small(small, std::move(job));
    } catch (const std::exception& e) {
      co_return fail("cv root task: {}", e.what());
    }
    if (!root) co_return fail(root.error().context("root hash"));
  } else {
    auto sink = a->sink;
    auto job = [sink, comps]() { return sink->hash_partial(comps); };
    root = co_await blocking_unless_small(small, std::move(job));
    if (!root) co_return fail(root.error().context("root hash"));
  }
  file.reset();
  ctx->file.reset();
  if (a->progress)
    a->progress->root_hash_ns += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - verify_start).count());

  const auto sidecar = journal->sidecar_path();
  leftovers.armed = false;
  if (!ct_equal(*root, *m.root_hash)) {
    if (auto r = remove_if_exists(sidecar); !r)
      runtime::log_warn("recv", "could not drop the resume journal of an unverified file: {}", r.error().message);
    // Chunks taken from the journal of an earlier attempt may not be what the journal claimed
    // (a damaged or forged sidecar): the file is fetched again, whole, once. Its partial file
    // stays, emptied, so the next reservation keeps this destination. The sender takes the
    // "paused" code as the end of this attempt and serves the next Select.
    if (had > 0 && a->refetch_allowed) {
      auto emptied = a->sink->open_partial(comps);
      if (emptied) emptied = [&]() -> Result<std::shared_ptr<core::PositionedFile>> {
        KAVRI_TRY((*emptied)->set_len(0));
        return *emptied;
      }();
      if (emptied) {
        runtime::log("receiver", "{}: the whole-file check failed after resuming; fetching it again from the start",
                     m.name);
        co_await send_peer_error(a->control, "paused", "fetching the file again from the start");
        co_return fail(ErrorKind::kCancelled, "{}", kRefetchText);
      }
      runtime::log_warn("recv", "could not empty the unverified partial: {}", emptied.error().message);
    }
    if (auto r = a->sink->discard_partial(comps); !r)
      runtime::log_warn("recv", "could not drop the unverified partial: {}", r.error().message);
    core::Done d{false, *root, "root hash mismatch"};
    (void)co_await a->control->write_frame(type_of(FrameType::Done), core::serialize_done(d));
    co_await send_peer_error(a->control, "hash_mismatch", "whole-file root hash mismatch");
    co_return fail("whole-file root hash mismatch");
  }
  // The journal goes only once the file is under its final name: stopped in between, the
  // next run finds the complete journal beside the partial, or beside the final file.
  auto final_path = a->sink->finalize(comps);
  if (!final_path) co_return fail(final_path.error().context("finalize"));
  (void)remove_if_exists(sidecar);
  core::Done d{true, *root, ""};
  auto w = co_await a->control->write_frame(type_of(FrameType::Done), core::serialize_done(d));
  if (!w) co_return fail("send done: {}", w.error().message);
  if (a->progress) {
    a->progress->last_file_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
    a->progress->last_file_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  }
  co_return final_path->string();
}

}  // namespace kavri::agent
