// Sending side of error-corrected datagrams: the encoding workers that turn the file's queued
// chunks into RaptorQ packets and send them as datagrams, at most a window of chunks ahead of
// the receiver's Acks, and the repair passes that answer the receiver's FecNack frames.
#include <algorithm>
#include <map>
#include <set>

#include "kavri/agent/catalog_writer.hpp"
#include "kavri/agent/fec.hpp"
#include "blocking.hpp"
#include "kavri/runtime/waiters.hpp"

namespace kavri::agent {

using runtime::Task;
namespace asio = boost::asio;
using transport::FrameType;
using transport::type_of;

void FecSendQueue::fill(const std::vector<std::uint64_t>& missing) {
  std::lock_guard lk(mu);
  chunks.assign(missing.begin(), missing.end());
  remaining.store(static_cast<std::int64_t>(missing.size()));
}

// ---- encoding ----

namespace {

struct ChunkEncoder {
  std::uint64_t length = 0;
  raptorq::Oti oti;
  std::optional<raptorq::Encoder> encoder;
};

Result<ChunkEncoder> open_chunk_encoder(const core::ChunkSource& source, std::uint64_t index) {
  if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail("chunk index out of range");
  auto bytes = core::read_chunk(source, static_cast<std::int64_t>(index));
  if (!bytes) return std::unexpected(bytes.error());
  ChunkEncoder c;
  c.length = bytes->size();
  auto oti = fec_layout(c.length);
  if (!oti) return std::unexpected(oti.error());
  c.oti = *oti;
  auto enc = raptorq::Encoder::create(c.oti, *bytes);
  if (!enc) return std::unexpected(enc.error());
  c.encoder.emplace(std::move(*enc));
  return c;
}

// Appends repair packets first .. first + count - 1 of block `sbn`. Repair numbers whose ESI
// would not fit the payload ID's 24 bits cannot be sent and are left out.
Result<void> append_repair(const raptorq::Encoder& enc, std::uint8_t sbn, std::uint32_t first, std::uint32_t count,
                           std::vector<std::uint8_t>& out) {
  const std::uint64_t k = enc.source_symbols(sbn);
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint64_t esi = k + static_cast<std::uint64_t>(first) + j;
    if (esi > raptorq::kMaxEsi) break;
    const std::size_t at = out.size();
    out.resize(at + kFecPacketSize);
    KAVRI_TRY(enc.packet(raptorq::PayloadId{sbn, static_cast<std::uint32_t>(esi)},
                         std::span<std::uint8_t>(out).subspan(at, kFecPacketSize)));
  }
  return {};
}

std::uint32_t per_block(std::uint32_t n, std::uint32_t blocks) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) + blocks - 1) / blocks);
}

}  // namespace

Result<FecChunkPackets> encode_chunk_packets(const core::ChunkSource& source, std::uint64_t index,
                                             std::uint32_t repair) {
  auto c = open_chunk_encoder(source, index);
  if (!c) return std::unexpected(c.error());
  const auto& enc = *c->encoder;
  const std::uint32_t z = c->oti.source_blocks();
  const std::uint32_t r = per_block(repair, z);
  FecChunkPackets out;
  out.length = c->length;
  std::size_t total = 0;
  for (std::uint32_t b = 0; b < z; ++b) total += enc.source_symbols(static_cast<std::uint8_t>(b)) + std::size_t{r};
  out.packets.bytes.reserve(total * kFecPacketSize);
  for (std::uint32_t b = 0; b < z; ++b) {
    const auto sbn = static_cast<std::uint8_t>(b);
    const std::uint32_t k = enc.source_symbols(sbn);
    for (std::uint32_t esi = 0; esi < k; ++esi) {
      const std::size_t at = out.packets.bytes.size();
      out.packets.bytes.resize(at + kFecPacketSize);
      KAVRI_TRY(enc.packet(raptorq::PayloadId{sbn, esi},
                           std::span<std::uint8_t>(out.packets.bytes).subspan(at, kFecPacketSize)));
    }
    KAVRI_TRY(append_repair(enc, sbn, 0, r, out.packets.bytes));
  }
  return out;
}

Result<FecPackets> encode_repair_packets(const core::ChunkSource& source, std::uint64_t index, std::uint32_t first,
                                         std::uint32_t n) {
  auto c = open_chunk_encoder(source, index);
  if (!c) return std::unexpected(c.error());
  const std::uint32_t z = c->oti.source_blocks();
  const std::uint32_t r = per_block(n, z);
  FecPackets out;
  out.bytes.reserve(std::size_t{z} * r * kFecPacketSize);
  for (std::uint32_t b = 0; b < z; ++b) KAVRI_TRY(append_repair(*c->encoder, static_cast<std::uint8_t>(b), first, r, out.bytes));
  return out;
}

// ---- sending datagrams ----

Task<Result<void>> DatagramPacer::send(quic::Connection& conn, std::span<const std::uint8_t> datagram) {
  // A count that has not moved for this long while bytes seem queued is taken as drained: the
  // connection may have dropped datagrams it could not send, which the sent-byte count never
  // sees.
  constexpr auto kStuck = std::chrono::milliseconds(1000);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // The last count read is never above the true one, so the estimate from it never falls
      // short: while it leaves room the connection's counters need not be read (they share the
      // endpoint's lock with every datagram sent and received).
      if (based_) {
        const std::uint64_t pending = queued_ - std::min(queued_, last_sent_ - base_sent_);
        if (pending + datagram.size() <= max_queued_) {
          auto r = conn.send_datagram(datagram);
          if (!r) co_return r;
          queued_ += datagram.size();
          co_return Result<void>{};
        }
      }
      const std::uint64_t sent_now = conn.stats().bytes_sent;
      const auto now = std::chrono::steady_clock::now();
      if (!based_ || sent_now != last_sent_) {
        last_sent_ = sent_now;
        last_move_ = now;
      }
      if (!based_) {
        based_ = true;
        base_sent_ = sent_now;
        queued_ = 0;
      }
      const std::uint64_t left = sent_now - base_sent_;
      // Everything counted has left (other traffic of the connection may have been counted
      // too): count afresh from here so such errors do not add up.
      if (queued_ <= left || now - last_move_ > kStuck) {
        base_sent_ = sent_now;
        queued_ = 0;
        last_move_ = now;
      }
      const std::uint64_t pending = queued_ - std::min(queued_, sent_now - base_sent_);
      if (pending == 0 || pending + datagram.size() <= max_queued_) {
        auto r = conn.send_datagram(datagram);
        if (!r) co_return r;
        queued_ += datagram.size();
        co_return Result<void>{};
      }
    }
    co_await runtime::sleep(std::chrono::microseconds(200));
  }
}

Task<Result<void>> send_fec_datagram(const FecPackets& packets, quic::Connection conn, DatagramPacer& pacer,
                                     TransferProgress* progress, const FecFileId& file, std::uint64_t index,
                                     std::uint64_t drop_every) {
  const std::size_t n = packets.size();
  std::vector<std::uint8_t> wire(n * kFecDatagramSize);
  for (std::size_t i = 0; i < n; ++i)
    write_fec_datagram(file, index, packets.packet(i),
                       std::span<std::uint8_t, kFecDatagramSize>(wire.data() + i * kFecDatagramSize, kFecDatagramSize));
  if (progress != nullptr) co_await rate_limit_wait(*progress, wire.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t number = i + 1;
    if (drop_every != 0 && number % drop_every == 0) continue;
    auto r = co_await pacer.send(conn, std::span<const std::uint8_t>(wire).subspan(i * kFecDatagramSize, kFecDatagramSize));
    if (!r) co_return fail("fec send: {}", r.error().message);
  }
  co_return Result<void>{};
}

FecPaths::FecPaths(quic::Connection primary, transport::PeerConnPtr peer, bool follow)
    : primary_(primary), peer_(std::move(peer)), follow_(follow && peer_ != nullptr), conn_(std::move(primary)) {
  pacers_.emplace_back(conn_, std::make_unique<DatagramPacer>());
  pacer_ = pacers_.back().second.get();
}

FecPaths::Path FecPaths::current() {
  std::lock_guard lk(mu_);
  if (!follow_) return Path{conn_, pacer_};
  const std::size_t n = peer_->subflow_count();
  // Looked at again when a subflow joined, or when the one in use closed.
  if (n == seen_ && !(conn_ != primary_ && conn_.close_info())) return Path{conn_, pacer_};
  seen_ = n;
  quic::Connection pick = primary_;
  const auto conns = peer_->datagram_connections();
  for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
    if (it->max_datagram_size() >= kFecDatagramSize) {
      pick = *it;
      break;
    }
  }
  if (!(pick == conn_)) {
    conn_ = pick;
    auto known = std::find_if(pacers_.begin(), pacers_.end(), [&](const auto& p) { return p.first == pick; });
    if (known == pacers_.end()) {
      pacers_.emplace_back(pick, std::make_unique<DatagramPacer>());
      known = std::prev(pacers_.end());
    }
    pacer_ = known->second.get();
  }
  return Path{conn_, pacer_};
}

// ---- the sender task ----

namespace {

// Counting semaphore of chunks in flight: a worker takes a permit per chunk, each Ack gives one
// back.
class FecWindow {
 public:
  explicit FecWindow(std::size_t permits) : permits_(permits), waiters_(mu_) {}
  // False once the window is closed.
  Task<bool> acquire() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (permits_ > 0) {
          --permits_;
          co_return true;
        }
      }
      auto ready = [this] { return closed_ || permits_ > 0; };
      co_await waiters_.async_wait(ready, asio::use_awaitable);
    }
  }
  void release() {
    std::lock_guard lk(mu_);
    ++permits_;
    waiters_.notify_one_locked();
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    waiters_.notify_all_locked();
  }

 private:
  std::mutex mu_;
  std::size_t permits_;
  bool closed_ = false;
  runtime::Waiters waiters_;
};

struct SendShared {
  FecFileId file{};
  std::unique_ptr<FecPaths> paths;
  std::shared_ptr<FecSendQueue> queue;
  std::shared_ptr<const core::ChunkSource> source;
  std::int64_t chunk_count = 0;
  SharedProgress progress;
  std::uint32_t repair = 0;
  std::uint64_t drop_every = 0;
  FecWindow window{kFecWindowPermits};
  // Chunks sent and not yet acknowledged: only their Acks give a permit back.
  std::mutex unacked_mu;
  std::set<std::uint64_t> unacked;
  std::mutex repair_mu;
  std::map<std::uint64_t, std::uint32_t> repair_map;  // chunk -> first repair number not yet used
  detail::BlockingSteps steps;  // encodes still running
};

struct SendEvent {
  enum class Kind { kFrame, kControlFailed, kWorkerEnded };
  Kind kind = Kind::kFrame;
  transport::Frame frame;
  std::optional<std::string> error;  // a worker's failure, or why the control stream failed
};

Task<Result<void>> encode_worker_loop(std::shared_ptr<SendShared> sh) {
  for (;;) {
    if (!co_await sh->window.acquire()) co_return fail("fec: window closed");
    std::optional<std::uint64_t> index;
    {
      std::lock_guard lk(sh->queue->mu);
      if (!sh->queue->chunks.empty()) {
        index = sh->queue->chunks.front();
        sh->queue->chunks.pop_front();
      }
    }
    if (!index) {
      sh->window.release();
      co_return Result<void>{};
    }
    auto source = sh->source;
    const std::uint64_t i = *index;
    const std::uint32_t r = sh->repair;
    auto job = [source, i, r]() { return encode_chunk_packets(*source, i, r); };
    auto encoded = co_await detail::run_blocking(std::move(job), &sh->steps);
    if (!encoded) co_return fail("fec encode task: {}", encoded.error().message);
    if (!*encoded) co_return fail("fec read chunk {}: {}", i, encoded->error().message);
    {
      std::lock_guard lk(sh->repair_mu);
      sh->repair_map[i] = r;
    }
    {
      std::lock_guard lk(sh->unacked_mu);
      sh->unacked.insert(i);
    }
    const auto path = sh->paths->current();
    auto sent = co_await send_fec_datagram((*encoded)->packets, path.conn, *path.pacer, sh->progress.get(), sh->file, i,
                                           sh->drop_every);
    if (!sent) co_return std::unexpected(sent.error());
    sh->queue->remaining.fetch_sub(1);
    if (auto* p = sh->progress.get()) {
      const std::uint64_t f = (*encoded)->length;
      p->done_chunks += 1;
      p->done_bytes += f;
      p->acked_bytes += f;
    }
  }
}

Task<void> fec_encode_worker(std::shared_ptr<SendShared> sh, runtime::Sender<SendEvent> tx) {
  auto r = co_await encode_worker_loop(sh);
  SendEvent ev;
  ev.kind = SendEvent::Kind::kWorkerEnded;
  if (!r) ev.error = r.error().message;
  (void)co_await tx.send(std::move(ev));
}

Task<void> control_reader(transport::ByteReader* control, runtime::Sender<SendEvent> tx) {
  for (;;) {
    auto f = co_await transport::read_frame(*control);
    SendEvent ev;
    if (!f) {
      ev.kind = SendEvent::Kind::kControlFailed;
      ev.error = f.error().message;
      (void)co_await tx.send(std::move(ev));
      co_return;
    }
    ev.kind = SendEvent::Kind::kFrame;
    ev.frame = std::move(*f);
    // Done and ProtoError end the file: what follows them on the stream (the receiver's next
    // Select, sent right behind its Done) is the session's to read, so the reader stops here.
    const bool last = ev.frame.type == type_of(FrameType::Done) ||
                      ev.frame.type == type_of(FrameType::ProtoError);
    // Waits while the events queue up (a repair pass is being sent): the receiver is held back
    // instead of our memory growing with its frames.
    if (!co_await tx.send(std::move(ev)) || last) co_return;
  }
}

// One FecNack: more repair symbols for each listed chunk, continuing its repair numbers.
Task<Result<void>> repair_pass(SendShared& sh, const core::FecNack& nack) {
  std::size_t served = 0;
  for (const auto& [index, count] : nack.chunks) {
    if (served++ >= kFecNackMaxEntries) break;
    const auto signed_index = static_cast<std::int64_t>(index);
    if (signed_index < 0 || signed_index >= sh.chunk_count) continue;
    const std::uint32_t n = std::min(std::max<std::uint32_t>(count, 1), kFecNackMaxSymbols);
    std::uint32_t s = 0;
    {
      std::lock_guard lk(sh.repair_mu);
      auto [it, fresh] = sh.repair_map.try_emplace(index, sh.repair);
      s = it->second;
      it->second = s + n;  // wraps
    }
    auto source = sh.source;
    auto job = [source, index = index, s, n]() { return encode_repair_packets(*source, index, s, n); };
    auto packets = co_await detail::run_blocking(std::move(job), &sh.steps);
    if (!packets) co_return fail("fec repair task: {}", packets.error().message);
    if (!*packets) co_return fail("fec repair read {}: {}", index, packets->error().message);
    const auto path = sh.paths->current();
    auto sent = co_await send_fec_datagram(**packets, path.conn, *path.pacer, sh.progress.get(), sh.file, index, 0);
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return Result<void>{};
}

Task<Result<void>> serve_control(SendShared& sh, runtime::Receiver<SendEvent>& events,
                                 std::chrono::milliseconds quiet_limit) {
  for (;;) {
    auto ev = co_await runtime::with_deadline(quiet_limit, events.recv());
    if (!ev) {
      if (ev.error().is(ErrorKind::kTimedOut))
        co_return fail(ErrorKind::kTimedOut, "fec: {} without a frame from the receiver", ev.error().message);
      co_return fail("control closed: {}", ev.error().message);
    }
    switch (ev->kind) {
      case SendEvent::Kind::kWorkerEnded:
        // A worker that found the queue empty ended well; the task goes on serving frames.
        if (ev->error) co_return fail("{}", *ev->error);
        break;
      case SendEvent::Kind::kControlFailed:
        co_return fail("control closed: {}", ev->error.value_or(""));
      case SendEvent::Kind::kFrame: {
        const auto& f = ev->frame;
        switch (f.type) {
          case type_of(FrameType::Ack): {
            auto ack = core::deserialize_ack(core::ByteView(f.body));
            if (!ack) break;
            bool counted = false;
            {
              std::lock_guard lk(sh.unacked_mu);
              counted = sh.unacked.erase(ack->index) > 0;
            }
            if (counted) sh.window.release();
            break;
          }
          case type_of(FrameType::Done): {
            auto d = core::deserialize_done(core::ByteView(f.body));
            if (!d) co_return fail("{}", d.error().text());
            if (d->ok) co_return Result<void>{};
            co_return fail("receiver reported root-hash mismatch");
          }
          case type_of(FrameType::ProtoError): {
            auto e = core::deserialize_proto_error(core::ByteView(f.body));
            if (e && e->code == "paused") co_return fail("__kavri_paused__");
            co_return fail("{}", parse_peer_error(core::ByteView(f.body)));
          }
          case type_of(FrameType::FecNack): {
            auto nack = core::deserialize_fec_nack(core::ByteView(f.body));
            if (!nack) break;
            auto served = co_await repair_pass(sh, *nack);
            if (!served) co_return std::unexpected(served.error());
            break;
          }
          default:
            break;
        }
        break;
      }
    }
  }
}

}  // namespace

Task<Result<void>> fec_send_task(FecFileId file, std::size_t lane_count, quic::Connection conn,
                                 std::shared_ptr<FecSendQueue> queue, std::shared_ptr<const core::ChunkSource> source,
                                 core::FileManifest manifest, SharedProgress progress, transport::ByteReader& control,
                                 std::chrono::milliseconds quiet_limit, transport::PeerConnPtr peer,
                                 bool follow_subflows) {
  auto ex = co_await asio::this_coro::executor;
  auto sh = std::make_shared<SendShared>();
  sh->file = file;
  sh->paths = std::make_unique<FecPaths>(conn, std::move(peer), follow_subflows);
  sh->queue = std::move(queue);
  sh->source = std::move(source);
  sh->chunk_count = manifest.chunk_count;
  sh->progress = std::move(progress);
  sh->repair = fec_repair_count(manifest.chunk_size, fec_overhead_percent());
  sh->drop_every = fec_drop_every();

  const std::size_t w = std::max<std::size_t>(1, std::min(kFecMaxWorkers, lane_count));
  // Room for one event per worker and a few frames: the reader waits beyond that.
  auto [tx, rx] = runtime::bounded_channel<SendEvent>(kFecMaxWorkers + 16);
  std::vector<runtime::JoinHandle<void>> tasks;
  for (std::size_t i = 0; i < w; ++i) tasks.push_back(runtime::spawn(ex, fec_encode_worker(sh, tx)));
  tasks.push_back(runtime::spawn(ex, control_reader(&control, tx)));
  { auto drop = std::move(tx); }

  auto result = co_await serve_control(*sh, rx, quiet_limit);

  // Every end stops the workers and the control reader; their frames are gone before the
  // caller reuses the control stream.
  sh->window.close();
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)co_await t.join();
  // An encode that was running when its worker stopped completes before the task ends.
  co_await sh->steps.drain();
  co_return result;
}

}  // namespace kavri::agent
