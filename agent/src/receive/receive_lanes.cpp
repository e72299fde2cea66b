// Chunk receive lanes, the Ack body, the control writer and the stream router.
#include "kavri/agent/receive_lanes.hpp"

#include <cmath>
#include <limits>

#include "kavri/core/buffer_pool.hpp"
#include "kavri/core/proto_json.hpp"
#include "kavri/runtime/env.hpp"
#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/log.hpp"

namespace kavri::agent {

using runtime::Task;

// The lock is a channel with a single slot: putting the token in takes it, and the next sender
// waits until the slot is emptied through the receiving end that Held is given.
ControlWriter::ControlWriter(transport::SendHalfPtr send)
    : send_(std::move(send)), lock_(runtime::bounded_channel<bool>(1)) {}

Task<Result<ControlWriter::Held>> ControlWriter::hold() {
  auto locked = co_await lock_.first.send(true);
  if (!locked) co_return fail(locked.error());
  co_return Held(lock_.second);
}

// Encodes before taking the lock, so a frame that cannot be encoded holds nobody up. The whole
// frame is then written under one hold, because the lanes and the receive itself share this stream
// and a partial write would otherwise let another frame land in the middle.
Task<Result<void>> ControlWriter::write_frame(std::uint8_t type, std::vector<std::uint8_t> body) {
  auto frame = transport::encode_frame(type, body);
  if (!frame) co_return fail(frame.error());
  auto held = co_await hold();
  if (!held) co_return fail(held.error());
  std::size_t off = 0;
  while (off < frame->size()) {
    auto w = co_await send_->write(std::span<const std::uint8_t>(*frame).subspan(off));
    if (!w) co_return fail(w.error());
    // A write that accepts nothing counts as a failure; without this the loop would spin with the
    // lock held.
    if (*w == 0) co_return fail("{}", transport::kWriteZero);
    off += *w;
  }
  co_return Result<void>{};
}

// Takes the same lock as write_frame, so the stream is not ended in the middle of a frame.
Task<Result<void>> ControlWriter::finish() {
  auto held = co_await hold();
  if (!held) co_return fail(held.error());
  co_return co_await send_->finish();
}

Task<Result<std::size_t>> RecvReader::read_some(std::span<std::uint8_t> buf) { return r_->read(buf); }

// Seconds a lane waits for one record, also used by receive_file as its stall limit. Unset, blank,
// zero, overflowing or non-numeric text gives 90: " +120 " yields 120, while "-5" and "1.5" yield
// 90.
std::uint64_t chunk_timeout_secs() {
  auto raw = runtime::knob(runtime::Knob::chunk_timeout_secs);
  if (!raw) return 90;
  std::string_view s = *raw;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 90;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 90;
    // Leaves room for any next digit, so the multiply and add below cannot wrap. The few values
    // from 18446744073709551610 up are refused too, although they would fit.
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return 90;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v == 0 ? 90 : v;
}

// Returning true also claims the chunk, and the caller must erase it from `held` once its work on
// the chunk has ended. The journal check and the insert share one lock, so two lanes carrying the
// same chunk cannot both get true.
bool chunk_still_needed(ChunkClaims& claims, const ResumeJournal& journal, std::uint64_t i) {
  std::lock_guard lk(claims.mu);
  if (i <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
      journal.is_marked(static_cast<std::int64_t>(i)))
    return false;
  return claims.held.insert(i).second;
}

// Adds the disk write rate in bytes per second only after more than 50 ms and 8 MiB of writes, and
// at most about every 300 ms. For example, 16,000,000 bytes in 100,000,000 ns gives 160,000,000.
// Without progress counters the Ack carries no rate.
std::vector<std::uint8_t> compose_ack(TransferProgress* p, std::uint64_t index, std::uint64_t high_water) {
  std::optional<std::int64_t> dw;
  if (p) {
    const std::uint64_t w = p->disk_write_ns.load();
    const std::uint64_t b = p->disk_written_bytes.load();
    if (w > 50'000'000 && b > 8'388'608) {
      const double rate = static_cast<double>(b) / (static_cast<double>(w) / 1e9);
      const std::uint64_t now = progress_monotonic_ms();
      std::uint64_t last = p->last_dwbps_ms.load();
      const std::uint64_t since = now >= last ? now - last : 0;
      // Lanes share this timestamp, and the exchange lets one of them win each interval; a lane
      // that loses sends its Ack without a rate.
      if (since >= 300 && p->last_dwbps_ms.compare_exchange_strong(last, now)) {
        // Converting a NaN or too large double to an integer is undefined, so both are handled
        // before the cast; 9.2e18 lies just under the int64 maximum.
        if (std::isnan(rate)) dw = 0;
        else if (rate >= 9.2e18) dw = std::numeric_limits<std::int64_t>::max();
        else dw = static_cast<std::int64_t>(rate);
      }
    }
  }
  core::Ack ack{index, high_water, dw};
  return core::serialize_ack(ack);
}

// Reads one record: a varint body length, an 8-byte big-endian index, a compression flag byte only
// when a codec is in use, a 32-byte hash, then the body. The length is checked against the limit
// before a buffer of that size is taken.
Task<Result<WireRecord>> read_wire_record(transport::ByteReader& r, bool coded, std::uint64_t limit) {
  auto len = co_await transport::read_uvarint(r);
  if (!len) co_return fail(len.error());
  if (*len > limit)
    co_return fail("{}", coded ? "bad_frame: wire length exceeds chunk size" : "bad_frame: payload length exceeds chunk size");
  std::array<std::uint8_t, 41> head{};
  const std::size_t head_len = coded ? 41 : 40;
  auto h = co_await transport::read_exact(r, std::span(head).first(head_len));
  if (!h) co_return fail(h.error());
  WireRecord rec;
  std::uint64_t idx = 0;
  for (int i = 0; i < 8; ++i) idx = (idx << 8) | head[static_cast<std::size_t>(i)];
  // An index above the int64 maximum turns negative here, and receive_chunks_task rejects it with
  // its range check.
  rec.index = static_cast<std::int64_t>(idx);
  std::size_t at = 8;
  if (coded) rec.compressed = head[at++] != 0;
  std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(at), 32, rec.hash.begin());
  // A reused buffer, filled whole by the read below before anything looks at it.
  rec.body = core::chunk_buffers().take(static_cast<std::size_t>(*len));
  auto b = co_await transport::read_exact(r, rec.body);
  if (!b) co_return fail(b.error());
  co_return rec;
}

namespace {

constexpr std::int64_t kInlineFileBytes = 64 * 1024;

// The error is stored before the signal and the ring, so a receive woken by them finds it when it
// looks.
void fail_lane(LaneContext& ctx, DoneSender& done, core::ProtoError e) {
  ctx.error->store(std::move(e));
  (void)done.try_send(true);
  ctx.wake->ring();
}

// Counts a lane out and rings its file's wake-up, however the lane ends (aborted included).
struct LaneEnd {
  std::shared_ptr<LaneContext> ctx;
  ~LaneEnd() {
    // The count drops before the ring: a waiter woken by it must see the lower count, or it could
    // go back to sleep with no lane left to wake it.
    ctx->running_lanes.fetch_sub(1);
    ctx->wake->ring();
  }
};

}  // namespace

// One lane: reads a record, claims its chunk, has it decoded and written, releases the claim and
// sends an Ack, until the stream ends. A broken or stalled stream or a failed Ack ends just this
// lane quietly; a bad index or a failed chunk goes through fail_lane and ends the whole receive.
Task<void> receive_chunks_task(transport::RecvHalfPtr stream, std::shared_ptr<LaneContext> ctx, DoneSender done) {
  const std::uint64_t t = chunk_timeout_secs();
  const std::uint64_t limit = ctx->chunk_size < 0 ? 0 : static_cast<std::uint64_t>(ctx->chunk_size);
  const bool coded = ctx->codec != 0;
  RecvReader reader(std::move(stream));
  const bool bounded = t < 1'000'000'000ull;  // larger deadlines do not fit the clock: none
  for (;;) {
    Result<WireRecord> rec;
    if (bounded) {
      const auto d = std::chrono::seconds(static_cast<std::int64_t>(t));
      // The deadline covers the whole record, header and body together, so a stream that trickles
      // bytes can still time out.
      rec = co_await runtime::with_deadline(*ctx->clock, d, read_wire_record(reader, coded, limit));
      if (failed_with(rec, ErrorKind::kTimedOut)) {
        runtime::log_warn("recv", "data stream stalled (no frame for {}s); dropping subflow", t);
        co_return;
      }
    } else {
      rec = co_await read_wire_record(reader, coded, limit);
    }
    if (!rec) co_return;  // the stream ended or broke: a finished sender ends its lane this way
    const std::int64_t index = rec->index;
    if (index < 0 || index >= ctx->chunk_count) {
      fail_lane(*ctx, done, {"bad_frame", fmt::format("invalid frame index={}", index)});
      co_return;
    }
    const auto uindex = static_cast<std::uint64_t>(index);
    // A chunk already in the journal or claimed by another lane is not decoded again. Its buffer
    // goes back to the pool and the record still gets an Ack.
    if (!chunk_still_needed(*ctx->claims, *ctx->journal, uindex)) {
      core::chunk_buffers().give(std::move(rec->body));
      auto body = compose_ack(ctx->progress.get(), uindex, static_cast<std::uint64_t>(ctx->journal->have_count()));
      auto w = co_await ctx->control->write_frame(transport::type_of(transport::FrameType::Ack), std::move(body));
      if (!w) co_return;
      continue;
    }
    // The last chunk takes what remains: with size 150000, chunk size 65536 and 3 chunks, index 2
    // expects 150000 - 131072 = 18928 bytes.
    const std::int64_t expected =
        index == ctx->chunk_count - 1 ? ctx->size - index * ctx->chunk_size : ctx->chunk_size;
    if (ctx->tamper) ctx->tamper(index, rec->body);
    DecodeInput in;
    in.body = std::move(rec->body);
    in.index = index;
    in.expected_len = expected;
    in.hash = rec->hash;
    in.compressed = rec->compressed;
    in.codec = ctx->codec;
    in.chunk_size = ctx->chunk_size;
    in.file = ctx->file;
    in.journal = ctx->journal;
    in.table = ctx->table;
    in.writes = ctx->writes;
    if (auto progress = ctx->progress) {
      const auto bytes = static_cast<std::uint64_t>(expected);
      // The job holds its own reference to the counters, since it may run on the blocking pool.
      // The bytes counted are the chunk's full length, not its possibly compressed length on the
      // wire.
      in.before_mark = [progress, bytes] {
        progress->disk_written_bytes += bytes;
        progress->done_chunks += 1;
        progress->done_bytes += bytes;
        progress->acked_bytes += bytes;  // bytes moved
      };
    }
    // The chunk of a small file is checked and written right here: handing it to the
    // blocking pool and back costs more than its hash and its write, and for many small files
    // that hand-off is on the path of every file. A large file's chunks keep the pool.
    const bool small = ctx->size <= kInlineFileBytes && in.body.size() <= static_cast<std::size_t>(kInlineFileBytes);
    // Moves `in` away, which is why `small` is worked out from the body size beforehand.
    auto job = [in = std::move(in)]() mutable { return decode_chunk(std::move(in)); };
    std::optional<DecodeResult> result;
    std::string task_failure;
    try {
      if (small) result = job();
      else result = co_await runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
      task_failure = e.what();
    } catch (...) {
      task_failure = "unknown failure";
    }
    {
      std::lock_guard lk(ctx->claims->mu);
      // Released on success and failure alike; a claim left behind would make chunk_still_needed
      // turn away every later copy of this chunk.
      ctx->claims->held.erase(uindex);
    }
    // An empty result means the job threw; a result holding an error means decode_chunk itself
    // reported the failure.
    if (!result) {
      fail_lane(*ctx, done, {"io_error", fmt::format("io task failed: {}", task_failure)});
      co_return;
    }
    if (!*result) {
      fail_lane(*ctx, done, result->error());
      co_return;
    }
    if (auto* p = ctx->progress.get()) {
      p->recv_verify_ns += static_cast<std::uint64_t>((*result)->verify_ns);
      p->disk_write_ns += static_cast<std::uint64_t>((*result)->write_ns);
    }
    const std::int64_t high = ctx->journal->have_count();
    // Completion wakes the receive loop but does not end the lane, which still has to acknowledge
    // this chunk.
    if (ctx->journal->complete()) {
      (void)done.try_send(true);
      ctx->wake->ring();
    }
    // The count includes chunks resumed from the journal: with a limit of 3 and 2 already held,
    // the first new chunk stops the lane, before its Ack is sent.
    if (ctx->stop_after > 0 && high >= ctx->stop_after) {
      fail_lane(*ctx, done, {"test_interrupt", "simulated interruption"});
      co_return;
    }
    auto body = compose_ack(ctx->progress.get(), uindex, static_cast<std::uint64_t>(high));
    auto w = co_await ctx->control->write_frame(transport::type_of(transport::FrameType::Ack), std::move(body));
    if (!w) co_return;
  }
}

namespace {

// The lane's frame (and its hold on the done channel) is gone before the count and the ring.
Task<void> counted_lane(transport::RecvHalfPtr stream, std::shared_ptr<LaneContext> ctx, DoneSender done) {
  LaneEnd end{ctx};
  co_await receive_chunks_task(std::move(stream), ctx, std::move(done));
}

}  // namespace

runtime::JoinHandle<void> spawn_chunk_lane(const runtime::Executor& ex, transport::RecvHalfPtr stream,
                                           std::shared_ptr<LaneContext> ctx, DoneSender done) {
  // Counted before the task starts, so a receive loop that checks right after spawning does not
  // see zero lanes and finish early.
  ctx->running_lanes.fetch_add(1);
  return runtime::spawn(ex, counted_lane(std::move(stream), std::move(ctx), std::move(done)));
}

// ---- router ----

runtime::Receiver<transport::RecvHalfPtr> StreamRouter::register_tag(const StreamTag& tag, WakeupPtr wake) {
  auto [tx, rx] = runtime::unbounded_channel<transport::RecvHalfPtr>();
  // Handing over the parked streams and registering happen under one lock, so route cannot park a
  // stream in between where nobody would collect it.
  std::lock_guard lk(mu_);
  if (auto it = parked_.find(tag); it != parked_.end()) {
    // These streams do not ring the wake-up, so the caller has to poll the queue before its first
    // wait, as receive_file does.
    for (auto& s : it->second) (void)tx.try_send(std::move(s));
    parked_.erase(it);
  }
  registered_.insert_or_assign(tag, Registered{std::move(tx), std::move(wake)});
  return std::move(rx);
}

// Also drops streams still parked under the tag. One that arrives later is parked again like that
// of an unknown tag.
void StreamRouter::remove_tag(const StreamTag& tag) {
  std::lock_guard lk(mu_);
  registered_.erase(tag);
  parked_.erase(tag);
}

void StreamRouter::route(const StreamTag& tag, transport::RecvHalfPtr stream) {
  std::lock_guard lk(mu_);
  if (auto it = registered_.find(tag); it != registered_.end()) {
    (void)it->second.tx.try_send(std::move(stream));  // a gone receiver drops the stream
    // Rings after the stream is queued, so the woken receive finds it.
    if (it->second.wake) it->second.wake->ring();
    return;
  }
  // A data stream can arrive before its file is registered; it waits here for register_tag.
  parked_[tag].push_back(std::move(stream));
}

namespace {

// Reads exactly the tag, leaving the stream at its first record for the lane. A stream that ends
// or fails before a full tag is dropped.
Task<void> route_data_stream(transport::RecvHalfPtr stream, std::shared_ptr<StreamRouter> router) {
  StreamTag tag{};
  std::size_t got = 0;
  while (got < tag.size()) {
    auto r = co_await stream->read(std::span(tag).subspan(got));
    if (!r || *r == 0) co_return;
    got += *r;
  }
  router->route(tag, std::move(stream));
}

Task<void> router_accept_task(transport::PeerConnPtr conn, std::shared_ptr<StreamRouter> router) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto pair = co_await conn->accept_bi();
    if (!pair) co_return;
    pair->send.reset();  // the receiver never writes on a data stream
    // Each tag is read in a task of its own, so a stream slow to send it does not hold up
    // accepting the others.
    runtime::spawn(ex, route_data_stream(std::move(pair->recv), router));
  }
}

}  // namespace

// The accept loop runs until the connection stops yielding streams or the caller aborts the
// returned task, as receive_file does once its lanes are wound down.
RouterHandle start_stream_router(const runtime::Executor& ex, transport::PeerConnPtr conn) {
  auto router = std::make_shared<StreamRouter>();
  auto task = runtime::spawn(ex, router_accept_task(std::move(conn), router));
  return RouterHandle{router, std::move(task)};
}

}  // namespace kavri::agent
