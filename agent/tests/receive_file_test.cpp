// Per-file receive against a scripted sender over in-memory streams: fresh and resumed files
// on the direct and tagged paths, a stop after N chunks, a corrupt chunk, a pause.
#include "kavri/agent/receive_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "kavri/blake3/blake3.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/transport/frame_pipe.hpp"
#include "pipe_halves.hpp"
#include "task_step_clock.hpp"
#include "test_manifest.hpp"
#include <kavri/test/env_cases.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;
using runtime::Task;

namespace {

using test::PipeRecv;
using test::PipeSend;
using test::slurp;

// Streams the sender opens arrive through accept_bi.
class PipeConn final : public transport::PeerConn {
 public:
  PipeConn() : ch_(runtime::unbounded_channel<transport::StreamPair>()) {}
  // Opens a data stream towards the receiver; the writer end goes to the scripted sender.
  std::shared_ptr<transport::PipeWriter> open_towards_receiver() {
    transport::PipeOptions o;
    o.capacity = 1 << 20;
    auto [w, r] = transport::memory_pipe(o);
    transport::StreamPair p;
    p.recv = std::make_unique<PipeRecv>(r);
    (void)ch_.first.try_send(std::move(p));
    return w;
  }
  Task<Result<transport::StreamPair>> open_bi() override { co_return fail("not supported"); }
  Task<Result<transport::StreamPair>> accept_bi() override { return ch_.second.recv(); }
  Task<Result<transport::SendHalfPtr>> open_uni() override { co_return fail("not supported"); }
  Task<Result<transport::RecvHalfPtr>> accept_uni() override { co_return fail("not supported"); }
  Task<void> closed() override {
    while (!closed_.load()) co_await runtime::sleep(std::chrono::milliseconds(5));
  }
  void close(std::uint32_t, std::span<const std::uint8_t>) override { closed_ = true; }
  std::optional<std::string> peer_fingerprint() override { return std::nullopt; }
  Result<core::Bytes32> export_sas_secret() override { return fail("not supported"); }
  std::vector<transport::LinkBytes> link_bytes() override { return {}; }
  std::size_t subflow_count() override { return 1; }
  void prepare_lanes(std::size_t) override {}
  std::optional<quic::Connection> quic_connection() override { return std::nullopt; }
  Task<Result<transport::IndexedStream>> open_bi_indexed() override { co_return fail("not supported"); }
  Task<Result<transport::IndexedStream>> open_bi_on(std::size_t) override { co_return fail("not supported"); }
  std::atomic<bool> closed_{false};

 private:
  std::pair<runtime::Sender<transport::StreamPair>, runtime::Receiver<transport::StreamPair>> ch_;
};

constexpr std::int64_t kChunk = 65536;
constexpr int kBlockingThreads = 4;  // of the runtime an attempt runs on

// The control stream, receiver to sender, with room for every frame of a test.
std::pair<std::shared_ptr<transport::PipeWriter>, std::shared_ptr<transport::PipeReader>> control_pipe() {
  transport::PipeOptions o;
  o.capacity = 8 << 20;
  return transport::memory_pipe(o);
}

struct Transfer {
  test::TempDir tmp{"recvfile"};
  fs::path dir = tmp.path;
  std::shared_ptr<FolderSink> shared_sink;  // one sink over several attempts (sessions)
  std::shared_ptr<FileSink> sink;           // the sink of the next attempt, when set
  std::vector<std::uint8_t> data;
  core::FileManifest m;
  // Called with the attempt's runtime before the receive starts, and once it has ended.
  std::function<void(runtime::Runtime&)> on_start;
  std::function<void()> on_received;

  explicit Transfer(std::size_t size) {
    data.resize(size);
    std::uint32_t x = 12345;
    for (auto& b : data) { x = x * 1103515245 + 12345; b = static_cast<std::uint8_t>(x >> 16); }
    m = test::file_manifest("data.bin", static_cast<std::int64_t>(size), kChunk, blake3::hash(blake3::Bytes(data)));
  }

  std::vector<std::uint8_t> record(std::uint64_t i, bool cv) const {
    auto off = static_cast<std::size_t>(i * kChunk);
    auto c = std::span(data).subspan(off, std::min<std::size_t>(kChunk, data.size() - off));
    std::array<std::uint8_t, 32> h = cv ? *core::chunk_chaining_value(c, off, kChunk) : blake3::hash(blake3::Bytes(c));
    std::array<std::uint8_t, transport::kMaxUvarintSize + 8 + 32> head{};
    auto n = transport::encode_chunk_header(c.size(), i, h, head);
    std::vector<std::uint8_t> out(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), c.begin(), c.end());
    return out;
  }

  struct Outcome {
    Result<std::string> result;
    std::vector<transport::Frame> frames;
    std::vector<std::uint64_t> sent;
  };

  // The receive's arguments for one attempt on `conn`: control frames into `control`, pauses
  // from `pause`, the file into `to` (by default a folder sink on "in").
  std::shared_ptr<ReceiveFileArgs> receive_args(std::shared_ptr<PipeConn> conn, std::shared_ptr<transport::PipeWriter> control,
                                                runtime::Receiver<bool>* pause, int streams,
                                                std::optional<StreamTag> nonce, std::shared_ptr<FileSink> to = {}) const {
    auto args = std::make_shared<ReceiveFileArgs>();
    args->conn = std::move(conn);
    args->control = std::make_shared<ControlWriter>(std::make_unique<PipeSend>(std::move(control)));
    args->sink = to ? std::move(to) : std::make_shared<FolderSink>(dir / "in");
    args->manifest = m;
    args->progress = make_progress();
    args->pause = pause;
    args->streams = streams;
    args->file_nonce = nonce;
    return args;
  }

  // One attempt: the receiver answers ResumeState; the scripted sender then sends the missing
  // chunks over `streams` streams (tagged with `nonce` when given) and closes them. With
  // `pause` it sends only the first half, reads the control frames until every chunk sent is
  // acknowledged, asks for the pause and keeps its streams open until the receiver's error
  // frame: only the pause can end that receive (or its two-minute guard).
  Outcome attempt(int streams, std::optional<StreamTag> nonce, bool cv,
                  std::function<void(std::int64_t, std::vector<std::uint8_t>&)> tamper = {}, bool pause = false) {
    runtime::Runtime rt(4, kBlockingThreads);
    if (on_start) on_start(rt);
    auto conn = std::make_shared<PipeConn>();
    auto [cw, cr] = control_pipe();
    auto [ptx, prx] = runtime::bounded_channel<bool>(4);
    auto args = receive_args(conn, cw, &prx, streams, nonce, sink ? sink : shared_sink);
    args->cv = cv;
    args->tamper = std::move(tamper);
    // A receive that misses a wake-up gives up after two minutes instead of hanging the test.
    auto recv = rt.spawn(runtime::with_deadline(std::chrono::minutes(2), receive_file(args)));

    Outcome out;
    std::vector<transport::Frame> read_by_sender;
    // The sender: read ResumeState, send what is missing.
    auto sender = [](Transfer* t, std::shared_ptr<transport::PipeReader> ctl, std::shared_ptr<PipeConn> c, int n,
                     std::optional<StreamTag> tag, bool cvm, runtime::Sender<bool>* pause_tx,
                     std::vector<std::uint64_t>* sent, std::vector<transport::Frame>* seen) -> Task<Result<void>> {
      auto f = co_await transport::read_frame(*ctl);
      if (!f) co_return fail(f.error());
      auto rs = core::deserialize_resume_state(core::ByteView(f->body));
      if (!rs) co_return fail("bad resume state");
      core::Bytes bits = rs->have_bitmap.value_or(core::Bytes{});
      auto missing = core::missing_chunks(bits, t->m.chunk_count);
      *sent = missing;
      std::vector<std::shared_ptr<transport::PipeWriter>> ws;
      for (int k = 0; k < n; ++k) {
        ws.push_back(c->open_towards_receiver());
        if (tag) {
          auto w = co_await transport::write_all(*ws.back(), *tag);
          if (!w) co_return w;
        }
      }
      const std::size_t count = pause_tx ? missing.size() / 2 : missing.size();
      for (std::size_t k = 0; k < count; ++k) {
        auto rec = t->record(missing[k], cvm);
        (void)co_await transport::write_all(*ws[k % ws.size()], rec);
      }
      if (pause_tx) {
        for (std::size_t acks = 0; acks < count;) {
          auto a = co_await transport::read_frame(*ctl);
          if (!a) co_return fail(a.error());
          acks += a->type == static_cast<std::uint8_t>(transport::FrameType::Ack);
          seen->push_back(std::move(*a));
        }
        if (!pause_tx->try_send(true)) co_return fail("pause not sent");
        for (;;) {
          auto e = co_await transport::read_frame(*ctl);
          if (!e) co_return fail(e.error());
          seen->push_back(std::move(*e));
          if (seen->back().type == static_cast<std::uint8_t>(transport::FrameType::ProtoError)) break;
        }
      }
      for (auto& w : ws) w->close();
      co_return Result<void>{};
    };
    auto sh = rt.spawn(sender(this, cr, conn, streams, nonce, cv, pause ? &ptx : nullptr, &out.sent, &read_by_sender));
    out.result = recv.wait();
    if (on_received) on_received();
    args->control.reset();
    cw->close();  // also ends a sender still waiting for ResumeState
    (void)sh.wait();
    auto reader = [](std::shared_ptr<transport::PipeReader> r) -> Task<Result<std::vector<transport::Frame>>> {
      std::vector<transport::Frame> fs;
      for (;;) {
        auto f = co_await transport::read_frame(*r);
        if (!f) break;
        fs.push_back(std::move(*f));
      }
      co_return fs;
    };
    out.frames = std::move(read_by_sender);
    auto rest = *rt.spawn(reader(cr)).wait();
    out.frames.insert(out.frames.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return out;
  }
};

int count_type(const std::vector<transport::Frame>& fs, transport::FrameType t) {
  int n = 0;
  for (auto& f : fs) n += f.type == static_cast<std::uint8_t>(t);
  return n;
}
std::optional<core::ProtoError> last_error(const std::vector<transport::Frame>& fs) {
  for (auto it = fs.rbegin(); it != fs.rend(); ++it)
    if (it->type == static_cast<std::uint8_t>(transport::FrameType::ProtoError))
      return *core::deserialize_proto_error(core::ByteView(it->body));
  return std::nullopt;
}

}  // namespace

TEST(ReceiveFile, FreshFileOnEachPath) {
  struct Case { const char* name; int streams; bool tagged; bool cv; };
  const Case cases[] = {{"direct plain", 2, false, false}, {"direct cv", 3, false, true},
                        {"tagged plain", 2, true, false}, {"tagged cv", 1, true, true}};
  for (const auto& c : cases) {
    Transfer t(5 * kChunk + 777);
    std::optional<StreamTag> nonce;
    if (c.tagged) { StreamTag tag{}; tag.fill(0x5A); nonce = tag; }
    auto o = t.attempt(c.streams, nonce, c.cv);
    ASSERT_TRUE(o.result) << c.name << ": " << o.result.error().message;
    EXPECT_EQ(*o.result, (t.dir / "in" / "data.bin").string());
    EXPECT_EQ(slurp(t.dir / "in" / "data.bin"), std::string(t.data.begin(), t.data.end())) << c.name;
    EXPECT_FALSE(fs::exists(t.dir / "in" / "data.bin.kavri-resume"));
    EXPECT_FALSE(fs::exists(t.dir / "in" / "data.bin.kavri"));
    ASSERT_FALSE(o.frames.empty());
    EXPECT_EQ(o.sent.size(), 6u) << c.name;  // ResumeState said nothing is held
    EXPECT_EQ(count_type(o.frames, transport::FrameType::Ack), 6) << c.name;
    auto done = core::deserialize_done(core::ByteView(o.frames.back().body));
    ASSERT_TRUE(done) << c.name;
    EXPECT_TRUE(done->ok);
    EXPECT_EQ(done->root_hash, *t.m.root_hash);
  }
}

TEST(ReceiveFile, StopAfterThreeThenResumeSendsOnlyTheRest) {
  Transfer t(8 * kChunk);
  ::setenv("KAVRI_TEST_STOP_AFTER_CHUNKS", "3", 1);
  auto first = t.attempt(1, std::nullopt, false);
  ::unsetenv("KAVRI_TEST_STOP_AFTER_CHUNKS");
  ASSERT_FALSE(first.result);
  EXPECT_EQ(first.result.error().message, "test_interrupt: simulated interruption");
  EXPECT_EQ(last_error(first.frames), (core::ProtoError{"test_interrupt", "simulated interruption"}));
  EXPECT_TRUE(fs::exists(t.dir / "in" / "data.bin.kavri-resume"));

  auto second = t.attempt(1, std::nullopt, false);
  ASSERT_TRUE(second.result) << second.result.error().message;
  EXPECT_EQ(second.sent, (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));  // nothing committed is sent again
  EXPECT_EQ(*second.result, (t.dir / "in" / "data.bin").string());     // same destination, no "(1)"
  EXPECT_EQ(slurp(t.dir / "in" / "data.bin"), std::string(t.data.begin(), t.data.end()));
}

TEST(ReceiveFile, CorruptChunkIsRefusedAndSentAgainOnRetry) {
  Transfer t(4 * kChunk);
  auto bad = t.attempt(1, std::nullopt, true, [](std::int64_t i, std::vector<std::uint8_t>& b) {
    if (i == 2) b[10] ^= 1;
  });
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().message, "hash_mismatch: chunk 2 hash mismatch");
  auto good = t.attempt(1, std::nullopt, true);
  ASSERT_TRUE(good.result) << good.result.error().message;
  EXPECT_EQ(good.sent, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(slurp(t.dir / "in" / "data.bin"), std::string(t.data.begin(), t.data.end()));
}

TEST(ReceiveFile, WrongRootHashDiscardsEverything) {
  Transfer t(3 * kChunk);
  auto real = *t.m.root_hash;
  t.m.root_hash->at(0) ^= 1;  // chunks verify, the whole file does not
  auto o = t.attempt(1, std::nullopt, false);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "whole-file root hash mismatch");
  EXPECT_FALSE(fs::exists(t.dir / "in" / "data.bin.kavri"));
  EXPECT_FALSE(fs::exists(t.dir / "in" / "data.bin.kavri-resume"));
  auto done = core::deserialize_done(core::ByteView(o.frames[o.frames.size() - 2].body));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
  EXPECT_EQ(done->root_hash, real);
  EXPECT_EQ(last_error(o.frames), (core::ProtoError{"hash_mismatch", "whole-file root hash mismatch"}));
}

TEST(ReceiveFile, PauseKeepsPartialAndJournal) {
  Transfer t(40 * kChunk);
  StreamTag tag{};
  tag.fill(1);
  // The stalled-stream limit stays far past the receive's guard: only the pause ends it.
  test::ScopedEnv stall("KAVRI_CHUNK_TIMEOUT_SECS", "3600");
  // Only the first half is sent; once it is acknowledged the sender asks for the pause and
  // keeps the stream open until the receiver answers it.
  auto o = t.attempt(1, tag, false, {}, true);
  ASSERT_FALSE(o.result);
  ASSERT_EQ(o.result.error().message, kPausedText);
  EXPECT_TRUE(o.result.error().is(ErrorKind::kCancelled));
  EXPECT_EQ(last_error(o.frames), (core::ProtoError{"paused", "paused by client"}));
  EXPECT_TRUE(fs::exists(t.dir / "in" / "data.bin.kavri"));
  EXPECT_TRUE(fs::exists(t.dir / "in" / "data.bin.kavri-resume"));
}

// A pause that arrives while the receive waits for more chunks on open streams ends it at once:
// the sender sends half the file, the test waits for the receiver to acknowledge all of it,
// then asks for the pause (or closes the pause channel). Nothing else would move the receive
// on: the streams stay open and the lanes' stall limit is an hour, past the test's guard.
TEST(ReceiveFile, PauseWhileChunksAreAwaitedEndsTheReceive) {
  ::setenv("KAVRI_CHUNK_TIMEOUT_SECS", "3600", 1);
  struct Unset { ~Unset() { ::unsetenv("KAVRI_CHUNK_TIMEOUT_SECS"); } } unset;
  struct Case { const char* name; int streams; bool tagged; bool close_channel; };
  const Case cases[] = {{"direct", 2, false, false}, {"tagged", 1, true, false}, {"tagged, channel closed", 3, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t(16 * kChunk);
    runtime::Runtime rt(4, 4);
    auto conn = std::make_shared<PipeConn>();
    auto [cw, cr] = control_pipe();
    auto [ptx, prx] = runtime::bounded_channel<bool>(4);
    std::optional<runtime::Sender<bool>> pause_tx(std::move(ptx));
    std::optional<StreamTag> nonce;
    if (c.tagged) { StreamTag tag{}; tag.fill(0x5A); nonce = tag; }
    auto args = t.receive_args(conn, cw, &prx, c.streams, nonce);
    auto recv = rt.spawn(runtime::with_deadline(std::chrono::minutes(2), receive_file(args)));

    // Sends the first half on open streams and returns them, still open, once every chunk
    // sent is acknowledged; also returns the frames read.
    struct Sent {
      std::vector<std::shared_ptr<transport::PipeWriter>> streams;
      std::vector<transport::Frame> frames;
    };
    auto half = [](Transfer* t, std::shared_ptr<transport::PipeReader> ctl, std::shared_ptr<PipeConn> pc, int n,
                   std::optional<StreamTag> tag) -> Task<Result<Sent>> {
      Sent out;
      auto f = co_await transport::read_frame(*ctl);
      if (!f) co_return fail(f.error());
      out.frames.push_back(std::move(*f));
      for (int k = 0; k < n; ++k) {
        out.streams.push_back(pc->open_towards_receiver());
        if (tag)
          if (auto w = co_await transport::write_all(*out.streams.back(), *tag); !w) co_return fail(w.error());
      }
      const std::uint64_t count = static_cast<std::uint64_t>(t->m.chunk_count) / 2;
      for (std::uint64_t i = 0; i < count; ++i)
        if (auto w = co_await transport::write_all(*out.streams[i % out.streams.size()], t->record(i, false)); !w)
          co_return fail(w.error());
      std::uint64_t acks = 0;
      while (acks < count) {
        auto a = co_await transport::read_frame(*ctl);
        if (!a) co_return fail(a.error());
        acks += a->type == static_cast<std::uint8_t>(transport::FrameType::Ack);
        out.frames.push_back(std::move(*a));
      }
      co_return out;
    };
    auto sent = rt.spawn(half(&t, cr, conn, c.streams, nonce)).wait();
    ASSERT_TRUE(sent) << sent.error().message;
    ASSERT_FALSE(recv.is_finished());
    if (c.close_channel) pause_tx.reset();
    else ASSERT_TRUE(pause_tx->try_send(true));
    // The receiver tells the sender first; the sender then stops its streams, as a real one does.
    auto until_error = [](std::shared_ptr<transport::PipeReader> rd) -> Task<Result<std::vector<transport::Frame>>> {
      std::vector<transport::Frame> fs;
      for (;;) {
        auto f = co_await transport::read_frame(*rd);
        if (!f) co_return fail(f.error());
        fs.push_back(std::move(*f));
        if (fs.back().type == static_cast<std::uint8_t>(transport::FrameType::ProtoError)) co_return fs;
      }
    };
    auto frames = rt.spawn(runtime::with_deadline(std::chrono::minutes(2), until_error(cr))).wait();
    ASSERT_TRUE(frames) << frames.error().message;
    EXPECT_EQ(last_error(*frames), (core::ProtoError{"paused", "paused by client"}));
    EXPECT_EQ(count_type(*frames, transport::FrameType::Done), 0);
    for (auto& w : sent->streams) w->close();
    auto r = recv.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kPausedText);
    // The half received stays for the resume: the partial and its journal.
    EXPECT_TRUE(fs::exists(t.dir / "in" / "data.bin.kavri"));
    args->control.reset();
    cw->close();
  }
}

// The receive's waits run on the session's clock: the wait for a data stream the Hello
// announced (60 s, then the file is taken from the streams that came), a lane's wait for its
// next record (the chunk time-out, then the lane is dropped), the tagged path's stall limit
// with no lane left, and the lanes' wind-down after a pause (5 s, then they are stopped).
// Each has not ended just before its end and ends once the test steps the clock to it.
TEST(ReceiveFile, WaitsEndWhenTheSessionClockPassesThem) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto chunk_wait = seconds(chunk_timeout_secs());
  struct Case {
    const char* name;
    int announced;  // streams the Hello announced
    int opened;     // streams the sender opens
    bool tagged;
    bool send_all;  // every chunk on the first stream, which then closes; else open and silent
    bool pause;     // asked for once a lane waits for a record
    std::vector<runtime::Duration> ends;  // each wait's end, from the start, in order
    std::string error;                    // "" when the file lands
    std::size_t begun = 1;                // waits until the first end begun before the first step
    // The streams are opened only once the first wait has begun: a stream already there when
    // the wait starts may be taken before its timer ever starts, so the count of waits begun
    // would rest on the scheduling.
    bool open_after_first_wait = false;
  };
  const Case cases[] = {
      // The wait for the first stream ends when it comes; the second is the one that runs out.
      {"direct, a stream that never comes", 2, 1, false, true, false, {seconds(60)}, "", 2, true},
      {"direct, a silent stream", 1, 1, false, false, false, {chunk_wait}, "incomplete transfer"},
      {"tagged, no stream", 1, 0, true, false, false, {chunk_wait + milliseconds(1)}, "incomplete transfer"},
      {"tagged, a silent stream", 1, 1, true, false, false, {chunk_wait, chunk_wait + milliseconds(1)},
       "incomplete transfer"},
      {"tagged, paused with a silent stream", 1, 1, true, false, true, {seconds(5)}, kPausedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t(3 * kChunk + 5);
    runtime::Runtime rt(4, 4);
    auto conn = std::make_shared<PipeConn>();
    auto [cw, cr] = control_pipe();
    auto [ptx, prx] = runtime::bounded_channel<bool>(4);
    std::optional<StreamTag> nonce;
    if (c.tagged) { StreamTag tag{}; tag.fill(0x33); nonce = tag; }
    auto clock = std::make_shared<test::TaskStepClock>();
    const auto t0 = clock->now();
    auto args = t.receive_args(conn, cw, &prx, c.announced, nonce);
    args->clock = clock;
    auto recv = rt.spawn(runtime::with_deadline(std::chrono::minutes(2), receive_file(args)));
    // The sender: ResumeState, then its streams; returns those it keeps open.
    auto sender = [](Transfer* t, std::shared_ptr<transport::PipeReader> ctl, std::shared_ptr<PipeConn> pc, Case c,
                     std::optional<StreamTag> tag,
                     bool read_first) -> Task<Result<std::vector<std::shared_ptr<transport::PipeWriter>>>> {
      if (read_first) {
        auto f = co_await transport::read_frame(*ctl);
        if (!f) co_return fail(f.error());
      }
      std::vector<std::shared_ptr<transport::PipeWriter>> open;
      for (int k = 0; k < c.opened; ++k) {
        auto w = pc->open_towards_receiver();
        if (tag)
          if (auto r = co_await transport::write_all(*w, *tag); !r) co_return fail(r.error());
        if (c.send_all && k == 0) {
          for (std::int64_t i = 0; i < t->m.chunk_count; ++i)
            if (auto r = co_await transport::write_all(*w, t->record(static_cast<std::uint64_t>(i), false)); !r)
              co_return fail(r.error());
          w->close();
        } else {
          open.push_back(std::move(w));
        }
      }
      co_return open;
    };
    auto opening = c;
    if (c.open_after_first_wait) opening.opened = 0;
    auto kept = rt.spawn(sender(&t, cr, conn, opening, nonce, true)).wait();
    ASSERT_TRUE(kept) << kept.error().message;
    if (c.open_after_first_wait) {
      ASSERT_TRUE(clock->await_started(t0 + c.ends.front(), 1));
      auto late = rt.spawn(sender(&t, cr, conn, c, nonce, false)).wait();
      ASSERT_TRUE(late) << late.error().message;
      for (auto& w : *late) kept->push_back(std::move(w));
    }
    if (c.pause) {
      ASSERT_TRUE(clock->await_sleeper(t0 + chunk_wait));  // the lane waits for a record
      ASSERT_TRUE(ptx.try_send(true));
    }
    ASSERT_TRUE(clock->await_started(t0 + c.ends.front(), c.begun));
    for (const auto& end : c.ends) ASSERT_TRUE(clock->step_over(recv, t0 + end));
    auto r = recv.wait();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(slurp(t.dir / "in" / "data.bin"), std::string(t.data.begin(), t.data.end()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    for (auto& w : *kept) w->close();
    args->control.reset();
    cw->close();
  }
}

TEST(ReceiveFile, PathAndEnvChecks) {
  Transfer t(kChunk);
  t.m.name = "..";
  auto o = t.attempt(0, std::nullopt, false);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().message, "bad_manifest: invalid file name");
  EXPECT_TRUE(o.frames.empty());
  test::expect_env_cases<std::int64_t>("KAVRI_TEST_STOP_AFTER_CHUNKS",
                                       {{"+3", 3}, {"-2", -2}, {" 3", 0}, {"3x", 0}, {"+", 0}, {"", 0}, {nullptr, 0}},
                                       [] { return stop_after_chunks(); });
}

TEST(ReceiveFile, LostDoneRetryInALaterSessionFindsTheFile) {
  Transfer t(3 * kChunk + 5);
  t.shared_sink = std::make_shared<FolderSink>(t.dir / "in");
  auto first = t.attempt(2, std::nullopt, false);
  ASSERT_TRUE(first.result) << first.result.error().message;
  const std::string dest = (t.dir / "in" / "data.bin").string();
  // The sender never heard the Done; it reconnects, and the new session retries the file.
  t.shared_sink->reset_reservations();
  auto retry = t.attempt(2, std::nullopt, false);
  ASSERT_TRUE(retry.result) << retry.result.error().message;
  EXPECT_EQ(*retry.result, dest);
  EXPECT_TRUE(retry.sent.empty());  // the ResumeState the sender read reported every chunk held
  ASSERT_EQ(retry.frames.size(), 1u);
  auto done = core::deserialize_done(core::ByteView(retry.frames[0].body));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok);
  EXPECT_FALSE(fs::exists(t.dir / "in" / "data (1).bin"));
  // A file the user put there meanwhile is not taken for ours: the retry saves a new copy.
  fs::remove(dest);
  {
    std::ofstream(dest, std::ios::binary) << std::string(t.data.begin(), t.data.end());
  }
  t.shared_sink->reset_reservations();
  auto again = t.attempt(2, std::nullopt, false);
  ASSERT_TRUE(again.result) << again.result.error().message;
  EXPECT_EQ(*again.result, (t.dir / "in" / "data (1).bin").string());
  EXPECT_EQ(again.sent.size(), 4u);
}

namespace {

// What happened to a receive's partial file, in order ("sync_data", "sync_all", "finalize"),
// each with whether the journal on disk held every chunk at that moment.
struct SyncLog {
  std::mutex m;
  std::vector<std::pair<std::string, bool>> events;
};

class LoggedFile final : public core::PositionedFile {
 public:
  LoggedFile(std::shared_ptr<core::PositionedFile> inner, std::function<void(const char*)> note)
      : inner_(std::move(inner)), note_(std::move(note)) {}
  Result<std::size_t> read_at(std::span<std::uint8_t> b, std::uint64_t o) const override { return inner_->read_at(b, o); }
  Result<std::size_t> write_at(std::span<const std::uint8_t> d, std::uint64_t o) override { return inner_->write_at(d, o); }
  Result<void> set_len(std::uint64_t n) override { return inner_->set_len(n); }
  Result<void> sync_all() override {
    note_("sync_all");
    return inner_->sync_all();
  }
  Result<void> sync_data() override {
    note_("sync_data");
    return inner_->sync_data();
  }

 private:
  std::shared_ptr<core::PositionedFile> inner_;
  std::function<void(const char*)> note_;
};

// A folder sink whose partial files and final rename are logged with the journal's state.
class LoggingSink final : public FileSink {
 public:
  LoggingSink(const fs::path& dir, core::FileManifest m, std::shared_ptr<SyncLog> log)
      : inner_(dir), dir_(dir), m_(std::move(m)), log_(std::move(log)) {}
  void reset_reservations() override { inner_.reset_reservations(); }
  Result<void> reserve_destination(const RelPath& r, const core::FileManifest& m) override {
    return inner_.reserve_destination(r, m);
  }
  Result<std::shared_ptr<core::PositionedFile>> create_partial(const RelPath& r, std::uint64_t n) override {
    return wrap(inner_.create_partial(r, n));
  }
  Result<std::shared_ptr<core::PositionedFile>> open_partial(const RelPath& r) override {
    return wrap(inner_.open_partial(r));
  }
  Result<fs::path> finalize(const RelPath& r) override {
    note("finalize");
    return inner_.finalize(r);
  }
  Result<void> discard_partial(const RelPath& r) override { return inner_.discard_partial(r); }
  Result<std::shared_ptr<ResumeJournal>> open_journal(const RelPath& r, const core::FileManifest& m) override {
    return inner_.open_journal(r, m);
  }
  fs::path natural_path(const RelPath& r) const override { return inner_.natural_path(r); }
  std::vector<std::string> create_empty_dirs(const std::vector<std::string>& d) override {
    return inner_.create_empty_dirs(d);
  }
  Result<core::Hash32> hash_partial(const RelPath& r) override { return inner_.hash_partial(r); }
  std::optional<fs::path> finished_destination(const RelPath& r, const core::FileManifest& m) override {
    return inner_.finished_destination(r, m);
  }
  Result<fs::path> destination(const RelPath& r) override { return inner_.destination(r); }
  std::optional<fs::path> recover_finished(const RelPath& r, const core::FileManifest& m) override {
    return inner_.recover_finished(r, m);
  }

 private:
  void note(const char* what) {
    auto d = open_dir(dir_);
    const bool complete = d && sidecar_is_complete(*d, m_.name + kJournalSuffix, m_);
    std::lock_guard lk(log_->m);
    log_->events.emplace_back(what, complete);
  }
  Result<std::shared_ptr<core::PositionedFile>> wrap(Result<std::shared_ptr<core::PositionedFile>> f) {
    if (!f) return f;
    return std::shared_ptr<core::PositionedFile>(
        std::make_shared<LoggedFile>(*f, [this](const char* what) { note(what); }));
  }

  FolderSink inner_;
  fs::path dir_;
  core::FileManifest m_;
  std::shared_ptr<SyncLog> log_;
};

}  // namespace

// The partial is synced once per file, before the journal that calls it complete is written,
// and that journal is on disk before the rename (a receiver stopped after the rename finds
// the file by it). A small file costs one sync of its data, not one per journal write.
TEST(ReceiveFile, OneSyncOfThePartialBeforeTheCompleteJournalAndTheRename) {
  for (const std::size_t size : {std::size_t{1000}, std::size_t{6 * kChunk + 1}}) {
    SCOPED_TRACE(size);
    Transfer t(size);
    auto log = std::make_shared<SyncLog>();
    t.sink = std::make_shared<LoggingSink>(t.dir / "in", t.m, log);
    auto o = t.attempt(2, std::nullopt, false);
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(slurp(t.dir / "in" / "data.bin"), std::string(t.data.begin(), t.data.end()));
    std::lock_guard lk(log->m);
    EXPECT_EQ(log->events, (std::vector<std::pair<std::string, bool>>{{"sync_all", false}, {"finalize", true}}));
  }
}

// The receive has no poll: only the wake-ups of arriving streams, ending lanes and the
// completed journal can move it on, and each path still finishes its file.
TEST(ReceiveFile, StreamsAndLaneEndsWakeTheReceiveWithoutItsPoll) {
  struct Case { const char* name; int streams; bool tagged; };
  const Case cases[] = {{"direct", 2, false}, {"tagged", 3, true}, {"tagged one chunk", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t(std::string_view(c.name) == "tagged one chunk" ? 700 : 4 * kChunk + 9);
    std::optional<StreamTag> nonce;
    if (c.tagged) { StreamTag tag{}; tag.fill(0x3C); nonce = tag; }
    auto o = t.attempt(c.streams, nonce, false);
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(slurp(t.dir / "in" / "data.bin"), std::string(t.data.begin(), t.data.end()));
    auto done = core::deserialize_done(core::ByteView(o.frames.back().body));
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok);
  }
}

// A small file is received without the blocking pool: its few reads, its hash and its write
// cost less than handing them to the pool and back, which for many small files was most of
// each file's time. Every thread of the pool is held busy for the whole receive here; the
// file still arrives whole, verified and under its name. A large file's chunks keep the pool.
TEST(ReceiveFile, SmallFileIsReceivedWhileTheBlockingPoolIsBusy) {
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    int busy = 0;
    bool open = false;
  };
  auto hold = std::make_shared<Hold>();
  auto occupy = [](std::shared_ptr<Hold> h) -> Task<void> {
    auto job = [h] {
      std::unique_lock lk(h->m);
      ++h->busy;
      h->cv.notify_all();
      h->cv.wait(lk, [&] { return h->open; });
    };
    co_await runtime::spawn_blocking(std::move(job));
  };
  for (const bool tagged : {false, true}) {
    SCOPED_TRACE(tagged ? "tagged" : "direct");
    Transfer t(1000);
    {
      std::lock_guard lk(hold->m);
      hold->busy = 0;
      hold->open = false;
    }
    std::vector<runtime::JoinHandle<void>> holders;
    t.on_start = [&](runtime::Runtime& rt) {
      for (int i = 0; i < kBlockingThreads; ++i) holders.push_back(rt.spawn(occupy(hold)));
      std::unique_lock lk(hold->m);
      hold->cv.wait(lk, [&] { return hold->busy == kBlockingThreads; });
    };
    t.on_received = [&] {
      std::lock_guard lk(hold->m);
      hold->open = true;
      hold->cv.notify_all();
    };
    std::optional<StreamTag> nonce;
    if (tagged) { StreamTag tag{}; tag.fill(0x5A); nonce = tag; }
    auto o = t.attempt(1, nonce, false);
    ASSERT_TRUE(o.result) << o.result.error().message;
    EXPECT_EQ(slurp(t.dir / "in" / "data.bin"), std::string(t.data.begin(), t.data.end()));
    EXPECT_FALSE(fs::exists(t.dir / "in" / ("data.bin" + std::string(kJournalSuffix))));
    auto done = core::deserialize_done(core::ByteView(o.frames.back().body));
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok);
  }
}
