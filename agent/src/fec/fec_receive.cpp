// Receiving side of error-corrected datagrams: reads the file's FecDatagrams from the QUIC
// connection, feeds each chunk's RaptorQ decoder as symbols arrive, commits a rebuilt chunk
// through the partial file and the resume journal, acknowledges it with an Ack, and asks the
// sender for more repair symbols with a FecNack for every chunk that stopped making progress.
#include <algorithm>
#include <map>

#include "kavri/agent/fec.hpp"
#include "kavri/agent/abort_on_exit.hpp"
#include "kavri/agent/chunk_decode.hpp"
#include "blocking.hpp"
#include "kavri/core/integrity.hpp"

namespace kavri::agent {

using runtime::Task;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The order is write, hash, journal mark. The mark comes last because a marked chunk is treated as
// present: marking it before a write that then fails would leave a hole nobody asks for again.
std::expected<FecCommitTimes, core::ProtoError> commit_fec_chunk(core::PositionedFile& file, ResumeJournal& journal,
                                                                 CommittedValues* table, FileWrites* writes,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 std::uint64_t index, std::int64_t chunk_size) {
  const auto t0 = Clock::now();
  const std::uint64_t offset = index * static_cast<std::uint64_t>(std::max<std::int64_t>(chunk_size, 0));
  if (auto w = write_chunk(file, writes, bytes, offset, static_cast<std::int64_t>(index)); !w)
    return std::unexpected(std::move(w.error()));
  const auto t1 = Clock::now();
  if (table != nullptr) {
    std::lock_guard lk(table->mu);
    auto cv = core::chunk_chaining_value(bytes, offset, chunk_size);
    // A missing chaining value or an index outside the table leaves the table unchanged, and the
    // commit still succeeds.
    if (cv && index < table->values.size()) table->values[index] = *cv;
  }
  const auto t2 = Clock::now();
  if (auto m = journal.mark(static_cast<std::int64_t>(index)); !m)
    return std::unexpected(
        core::ProtoError{"io_error", fmt::format("journal mark {}: {}", index, m.error().message), m.error().kind});
  const auto t3 = Clock::now();
  auto ns = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
  // The first figure is the hashing time, including any wait for the table's lock. The second adds
  // the file write and the journal mark, which lie on either side of it.
  return FecCommitTimes{ns(t2 - t1), ns(t1 - t0) + ns(t3 - t2)};
}

namespace {

// received counts each symbol handed to the decoder, duplicates included. snapshot is the value of
// received at an earlier tick; when the two are equal at a tick, the chunk has stalled.
struct ChunkDecoder {
  raptorq::Decoder decoder;
  std::uint32_t received = 0;
  std::uint32_t snapshot = 0;
};

// bytes is filled for kDatagram and error for kPlaneFailed; the other kinds carry nothing.
struct RecvEvent {
  enum class Kind { kDatagram, kPlaneFailed, kTick, kStop };
  Kind kind = Kind::kTick;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

// Datagrams waiting for the decoder; the connection's own receive buffer holds the rest.
constexpr std::size_t kEventQueue = 1024;

// Passes on the datagrams of one connection. The end of the primary's datagrams ends the
// plane (the control stream goes with it); a subflow's end only ends its reader.
Task<void> datagram_reader(quic::Connection conn, runtime::Sender<RecvEvent> tx, bool primary = true) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    RecvEvent ev;
    if (!d) {
      if (!primary) co_return;
      ev.kind = RecvEvent::Kind::kPlaneFailed;
      ev.error = d.error().message;
      (void)co_await tx.send(std::move(ev));
      co_return;
    }
    ev.kind = RecvEvent::Kind::kDatagram;
    ev.bytes = std::move(*d);
    // A full queue makes this wait, which holds back reading from the connection. A failed send
    // means the receiving loop is gone, so the reader ends.
    if (!co_await tx.send(std::move(ev))) co_return;
  }
}

// Reads the datagrams of every subflow of `peer` besides the primary, those that join later
// too: a sender may move its datagrams to a subflow (the direct upgrade's path).
Task<void> subflow_readers(transport::PeerConnPtr peer, quic::Connection primary, runtime::Sender<RecvEvent> tx) {
  auto ex = co_await asio::this_coro::executor;
  // Starts with the primary, which has a reader of its own; without this entry its datagrams would
  // be split between two readers.
  std::vector<quic::Connection> reading{primary};
  std::vector<runtime::JoinHandle<void>> readers;
  AbortOnExit guard{readers};
  for (;;) {
    // The count is read before the list. Read afterwards, it could include a subflow that joined
    // in between and has no reader yet, and the wait below would take it as already seen.
    const std::size_t n = peer->subflow_count();
    for (const auto& c : peer->datagram_connections()) {
      if (std::find(reading.begin(), reading.end(), c) != reading.end()) continue;
      reading.push_back(c);
      readers.push_back(runtime::spawn(ex, datagram_reader(c, tx, false)));
    }
    co_await peer->subflow_change(n);
    if (peer->subflow_count() == n) {
      // Closed: the readers end with their connections.
      for (auto& r : readers) (void)co_await r.join();
      co_return;
    }
  }
}

// Raises the tick flag every period, the first at once; the event only wakes an idle loop, so a
// full queue skips it and the loop still sees the flag.
Task<void> ticker(std::shared_ptr<std::atomic<bool>> flag, runtime::Sender<RecvEvent> tx) {
  auto ex = co_await asio::this_coro::executor;
  runtime::Interval iv(ex, kFecTickPeriod);
  for (;;) {
    // Set before the event is queued. The other way round, the loop could wake, find the flag
    // still down and go back to waiting.
    flag->store(true);
    RecvEvent ev;
    ev.kind = RecvEvent::Kind::kTick;
    (void)tx.try_send(std::move(ev));
    co_await iv.tick();
  }
}

// The task keeps a bare pointer to stop, so the channel must outlive it; fec_receive_task joins
// this task before returning.
Task<void> stop_watcher(runtime::Receiver<bool>* stop, runtime::Sender<RecvEvent> tx) {
  (void)co_await stop->recv();  // a message or the channel closing
  RecvEvent ev;
  ev.kind = RecvEvent::Kind::kStop;
  (void)co_await tx.send(std::move(ev));
}

std::uint64_t symbols_of(std::uint64_t len) {
  return (std::max<std::uint64_t>(len, 1) + kFecSymbolSize - 1) / kFecSymbolSize;
}

// State of one file's reception, without a lock of its own: the loop in fec_receive_task awaits
// on_datagram and on_tick one after the other. While a commit is awaited, further datagrams wait
// in the queue.
class FecReceiver {
 public:
  FecReceiver(std::shared_ptr<LaneContext> ctx, FecFileId file, std::uint64_t timeout_secs, DoneSender done)
      : ctx_(std::move(ctx)), file_(file), timeout_secs_(timeout_secs), done_(std::move(done)) {
    // Timeouts beyond what the clock can count never expire.
    constexpr std::uint64_t kMaxSecs = 1ull << 32;
    // 2^32 seconds are about 4.3e18 nanoseconds, which still fits a signed 64-bit count. From
    // there up timeout_ stays empty and on_tick skips the check.
    if (timeout_secs_ < kMaxSecs) timeout_ = std::chrono::seconds(static_cast<std::int64_t>(timeout_secs_));
    last_datagram_ = ctx_->clock->now();
  }

  enum class Step { kContinue, kEnd };

  bool complete() const { return ctx_->journal->complete(); }
  void finish() { (void)done_.try_send(true); }

  // The error is stored before done is signalled, so that whoever wakes on done finds it there.
  void fail(std::string code, std::string message) {
    ctx_->error->store(core::ProtoError{std::move(code), std::move(message)});
    finish();
  }

  Task<Step> on_datagram(std::vector<std::uint8_t> d);
  Task<Step> on_tick();

 private:
  // The last chunk takes what is left: with size 2500, chunk size 1000 and 3 chunks, chunk 2 has
  // 2500 - 2000 = 500 bytes. The index must already be known to be below chunk_count.
  std::uint64_t chunk_length(std::uint64_t i) const {
    const auto cs = static_cast<std::uint64_t>(std::max<std::int64_t>(ctx_->chunk_size, 0));
    if (static_cast<std::int64_t>(i) == ctx_->chunk_count - 1)
      return static_cast<std::uint64_t>(std::max<std::int64_t>(ctx_->size, 0)) - i * cs;
    return cs;
  }
  // The layout of a chunk length; a file has at most two distinct lengths.
  const raptorq::Oti* layout(std::uint64_t len) {
    // Map entries do not move when others are added, so the returned pointer stays valid as long
    // as the receiver. A length that fec_layout refuses gives null and is not remembered.
    auto it = layouts_.find(len);
    if (it == layouts_.end()) {
      auto oti = fec_layout(len);
      if (!oti) return nullptr;
      it = layouts_.emplace(len, *oti).first;
    }
    return &it->second;
  }
  Task<Step> commit(std::uint64_t index, std::uint64_t len, std::vector<std::uint8_t> bytes);

  std::shared_ptr<LaneContext> ctx_;
  FecFileId file_;
  std::uint64_t timeout_secs_;
  std::optional<Clock::duration> timeout_;
  DoneSender done_;
  Clock::time_point last_datagram_;
  std::map<std::uint64_t, ChunkDecoder> decoders_;
  std::map<std::uint64_t, raptorq::Oti> layouts_;
};

Task<FecReceiver::Step> FecReceiver::on_datagram(std::vector<std::uint8_t> d) {
  // Set before any check, so a datagram for another file or an unreadable one also restarts the
  // quiet period.
  last_datagram_ = ctx_->clock->now();
  auto v = parse_fec_datagram(d);
  if (!v || v->file != file_) co_return Step::kContinue;
  const auto signed_index = static_cast<std::int64_t>(v->index);
  // An index above the signed 64-bit maximum turns negative in the cast and is dropped by the
  // first test.
  if (signed_index < 0 || signed_index >= ctx_->chunk_count) co_return Step::kContinue;
  // Symbols still arriving for a committed chunk stop here; otherwise they would open a new
  // decoder for it.
  if (ctx_->journal->is_marked(signed_index)) co_return Step::kContinue;
  if (d.size() != kFecDatagramSize) co_return Step::kContinue;

  const std::uint64_t index = v->index;
  const std::uint64_t len = chunk_length(index);
  const raptorq::Oti* oti = layout(len);
  if (oti == nullptr || v->id.sbn >= oti->source_blocks()) co_return Step::kContinue;

  auto it = decoders_.find(index);
  if (it == decoders_.end()) {
    // Bounds the memory held by unfinished chunks. At the limit, symbols of a chunk without a
    // decoder are dropped until another chunk is rebuilt.
    if (decoders_.size() >= kFecMaxDecoders) co_return Step::kContinue;
    auto dec = raptorq::Decoder::create(*oti);
    if (!dec) co_return Step::kContinue;
    it = decoders_.emplace(index, ChunkDecoder{std::move(*dec), 0, 0}).first;
  }
  ChunkDecoder& cd = it->second;
  cd.received += 1;
  // Room for loss and repair, but not without end: a chunk of 100 symbols may take 264, and the
  // 265th fails the transfer.
  const std::uint64_t budget = 2 * symbols_of(len) + 64;
  if (cd.received > budget) {
    fail("bad_frame", fmt::format("fec: chunk {} exceeded symbol budget ({} symbols)", index, cd.received));
    co_return Step::kEnd;
  }
  auto added = cd.decoder.add_symbol(v->id, v->symbol);
  // A symbol the decoder refuses is treated like one that does not complete the chunk: reception
  // simply goes on.
  if (!added || !*added) co_return Step::kContinue;

  std::vector<std::uint8_t> bytes = cd.decoder.data();
  // Erasing destroys the decoder and leaves cd and it dangling; from here on only the copied bytes
  // may be used.
  decoders_.erase(it);
  if (bytes.size() != len) {
    fail("bad_frame", fmt::format("fec decode length mismatch on chunk {}", index));
    co_return Step::kEnd;
  }
  co_return co_await commit(index, len, std::move(bytes));
}

Task<FecReceiver::Step> FecReceiver::commit(std::uint64_t index, std::uint64_t len, std::vector<std::uint8_t> bytes) {
  if (!chunk_still_needed(*ctx_->claims, *ctx_->journal, index)) co_return Step::kContinue;
  auto file = ctx_->file;
  auto journal = ctx_->journal;
  auto table = ctx_->table;
  auto writes = ctx_->writes;
  const std::int64_t chunk_size = ctx_->chunk_size;
  // The job owns its bytes and its own handles to the file, journal, table and writes, because a
  // step already running completes even when this task is aborted and the receiver is gone.
  auto job = [file, journal, table, writes, index, chunk_size, bytes = std::move(bytes)]() {
    return commit_fec_chunk(*file, *journal, table.get(), writes.get(), bytes, index, chunk_size);
  };
  auto result = co_await detail::run_blocking(std::move(job));
  {
    std::lock_guard lk(ctx_->claims->mu);
    // Taken out of held before the result is examined, so a failed commit does not leave the chunk
    // held.
    ctx_->claims->held.erase(index);
  }
  // Two layers of failure: the outer one means the step itself did not complete, the inner one is
  // commit_fec_chunk's own error, passed on with its code.
  if (!result) {
    fail("io_error", fmt::format("io task failed: {}", result.error().message));
    co_return Step::kEnd;
  }
  if (!*result) {
    fail(result->error().code, result->error().message);
    co_return Step::kEnd;
  }
  if (auto* p = ctx_->progress.get()) {
    p->recv_verify_ns += static_cast<std::uint64_t>((*result)->hash_ns);
    p->disk_write_ns += static_cast<std::uint64_t>((*result)->write_ns);
    p->disk_written_bytes += len;
    p->done_chunks += 1;
    p->done_bytes += len;
    p->acked_bytes += len;  // bytes moved
  }
  const std::int64_t high = ctx_->journal->have_count();
  // This chunk is already in the journal but its Ack has not been sent when the interruption is
  // reported.
  if (ctx_->stop_after > 0 && high >= ctx_->stop_after) {
    fail("test_interrupt", "simulated interruption");
    co_return Step::kEnd;
  }
  // The Ack follows the journal mark, so the sender does not hear of a chunk that failed to
  // commit. It also gives the sender back one permit of its window; a failed write is not treated
  // as an error here.
  auto body = compose_ack(ctx_->progress.get(), index, static_cast<std::uint64_t>(high));
  (void)co_await ctx_->control->write_frame(transport::type_of(transport::FrameType::Ack), std::move(body));
  co_return Step::kContinue;
}

// A chunk is asked for when a whole tick period brought it no symbol. If 40 have arrived, the
// first tick records 40; if the next still finds 40, the chunk goes into the NACK, and again on
// each later tick until something arrives.
Task<FecReceiver::Step> FecReceiver::on_tick() {
  core::FecNack nack;
  for (auto& [index, cd] : decoders_) {
    if (cd.received == 0) {
      cd.snapshot = 0;
    } else if (cd.received != cd.snapshot) {
      cd.snapshot = cd.received;
    } else {
      const std::int64_t k = static_cast<std::int64_t>(symbols_of(chunk_length(index)));
      // Aims two symbols above the source count, since RaptorQ may need slightly more than k to
      // decode. With k 100 and 90 received, need is 12 before the limits. Duplicates are counted
      // in received, so the result can fall to zero or below; the minimum still asks for some.
      std::int64_t need = k + 2 - static_cast<std::int64_t>(cd.received);
      need = std::max<std::int64_t>(need, 0);
      need = std::max<std::int64_t>(need, kFecMinNeed);
      need = std::min<std::int64_t>(need, kFecMaxNeed);
      nack.chunks.emplace_back(index, static_cast<std::uint32_t>(need));
    }
  }
  if (!nack.chunks.empty())
    (void)co_await ctx_->control->write_frame(transport::type_of(transport::FrameType::FecNack),
                                              core::serialize_fec_nack(nack));
  // The quiet limit is counted on the session's clock; it is looked at on each tick (the NACK
  // period, machine time: a pacing rate).
  if (timeout_ && ctx_->clock->now() - last_datagram_ > *timeout_) {
    fail("io_error", fmt::format("fec: no datagrams for {}s; dropping the data plane", timeout_secs_));
    co_return Step::kEnd;
  }
  co_return Step::kContinue;
}

}  // namespace

// Returns true when the stop channel ended the reception, in which case done is not signalled.
// Completion and failure both signal done and return false; a failure is told apart by the error
// stored in the context.
Task<bool> fec_receive_task(std::shared_ptr<LaneContext> ctx, quic::Connection conn, FecFileId file,
                            std::uint64_t timeout_secs, runtime::Receiver<bool>* stop, DoneSender done,
                            transport::PeerConnPtr peer) {
  auto ex = co_await asio::this_coro::executor;
  FecReceiver rx_state(ctx, file, timeout_secs, std::move(done));
  auto [tx, rx] = runtime::bounded_channel<RecvEvent>(kEventQueue);
  auto tick_flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<runtime::JoinHandle<void>> tasks;
  tasks.push_back(runtime::spawn(ex, datagram_reader(conn, tx)));
  if (peer) tasks.push_back(runtime::spawn(ex, subflow_readers(peer, conn, tx)));
  tasks.push_back(runtime::spawn(ex, ticker(tick_flag, tx)));
  if (stop != nullptr) tasks.push_back(runtime::spawn(ex, stop_watcher(stop, tx)));
  { auto drop = std::move(tx); }

  bool stopped = false;
  for (;;) {
    // Checked before the first wait, so a file whose journal is already complete finishes without
    // needing a datagram.
    if (rx_state.complete()) {
      rx_state.finish();
      break;
    }
    auto ev = co_await rx.recv();
    if (!ev) break;  // cannot happen while the ticker lives
    FecReceiver::Step step = FecReceiver::Step::kContinue;
    switch (ev->kind) {
      case RecvEvent::Kind::kStop:
        stopped = true;
        break;
      case RecvEvent::Kind::kPlaneFailed:
        rx_state.fail("io_error", fmt::format("fec datagram plane closed: {}", ev->error));
        step = FecReceiver::Step::kEnd;
        break;
      case RecvEvent::Kind::kDatagram:
        step = co_await rx_state.on_datagram(std::move(ev->bytes));
        break;
      // Nothing to do for the event itself: its purpose is to wake the loop, and the flag below
      // triggers the work.
      case RecvEvent::Kind::kTick:
        break;
    }
    if (stopped || step == FecReceiver::Step::kEnd) break;
    // Looked at after each event of any kind, so ticks are served even when datagrams keep the
    // queue full. Several ticks during a long commit collapse into one.
    if (tick_flag->exchange(false)) {
      if (co_await rx_state.on_tick() == FecReceiver::Step::kEnd) break;
    }
  }
  // All tasks are aborted first and then joined, so none is still reading the connection or using
  // stop when the caller gets control back.
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)co_await t.join();
  co_return stopped;
}

}  // namespace kavri::agent
