// Per-file send over a real QUIC connection on loopback against a scripted receiver: what
// the resume state makes it send, the frames allowed before it, how the receiver ends the
// file, Ack accounting, the deadlines on a receiver that keeps it waiting, a local read error,
// and the lane-kill test switch.
#include "kavri/agent/send_file.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "kavri/agent/catalog_writer.hpp"
#include "kavri/agent/control_frames.hpp"
#include "kavri/agent/wakeup.hpp"
#include "kavri/core/error_class.hpp"
#include "send_fake_conn.hpp"
#include "send_test_peer.hpp"
#include "task_step_clock.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace kavri::agent::send_test;
using transport::FrameType;

namespace {

constexpr std::int64_t kChunk = 65536;
constexpr std::size_t kSize = 4 * kChunk + 1000;  // 5 chunks, the last one short

struct PeerPlan {
  std::vector<std::pair<FrameType, std::vector<std::uint8_t>>> before;  // after Hello, before the resume state
  std::optional<std::vector<std::uint8_t>> resume = resume_body(std::nullopt);
  std::size_t expect_chunks = 0;  // distinct chunks to wait for before `after`
  std::vector<std::pair<FrameType, std::vector<std::uint8_t>>> after;
  bool close_after = false;  // close the connection after `after`
  int ack_repeat = 1;
  std::optional<std::int64_t> dw_bps;
  bool hold = false;  // keep reading data until the host ends
  bool ack = true;    // acknowledge each chunk record
  std::function<std::vector<std::uint8_t>(const core::Ack&)> ack_body;  // the Ack's form, if not the object
  bool hold_to_end = false;  // keep the connection and the control stream until the host ended
  std::shared_ptr<std::atomic<bool>> host_ended = std::make_shared<std::atomic<bool>>(false);
};

struct PeerSeen {
  core::Hello hello;
  std::shared_ptr<DataSink> data = std::make_shared<DataSink>();
  bool got_all = false;
};

Task<Result<PeerSeen>> peer_file(transport::PeerConnPtr conn, PeerPlan plan) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto c = co_await accept_control(conn);
  if (!c) co_return std::unexpected(c.error());
  auto hello = co_await c->read_hello();
  if (!hello) co_return std::unexpected(hello.error());
  PeerSeen seen;
  seen.hello = *hello;
  seen.data->ack_repeat = plan.ack_repeat;
  seen.data->dw_bps = plan.dw_bps;
  seen.data->ack = plan.ack;
  seen.data->ack_body = plan.ack_body;
  for (auto& [t, b] : plan.before) (void)co_await c->write(t, b);
  if (plan.resume) (void)co_await c->write(FrameType::ResumeState, *plan.resume);
  auto acc = runtime::spawn(ex, accept_data_streams(conn, seen.data, c->writer, !hello->file_nonce.empty(),
                                                    !hello->codec.empty(),
                                                    static_cast<std::uint64_t>(hello->manifest.chunk_size)));
  if (plan.hold_to_end) {
    // A host that gave up early sends no more: stop looking then.
    for (int i = 0; i < 2000 && seen.data->distinct() < plan.expect_chunks && !plan.host_ended->load(); ++i)
      co_await runtime::sleep(std::chrono::milliseconds(10));
    seen.got_all = seen.data->distinct() >= plan.expect_chunks;
  } else {
    seen.got_all = co_await wait_chunks(seen.data, plan.expect_chunks);
  }
  for (auto& [t, b] : plan.after) (void)co_await c->write(t, b);
  if (plan.close_after) {
    static constexpr std::uint8_t kBye[] = {'b', 'y', 'e'};
    conn->close(0, kBye);
  }
  if (plan.hold) co_await runtime::sleep(std::chrono::seconds(2));
  if (plan.hold_to_end) {
    for (int i = 0; i < 12000 && !plan.host_ended->load(); ++i) co_await runtime::sleep(std::chrono::milliseconds(10));
  }
  acc.abort();
  co_return seen;
}

struct Run {
  Result<void> host;
  Result<PeerSeen> peer;
  SharedProgress progress;
};

// The arguments for sending `src` over `conn`, with a fresh progress record.
SendFileArgs file_args(const SourceFile& src, transport::PeerConnPtr conn) {
  SendFileArgs a;
  a.transfer_id = "00112233445566778899aabbccddeeff";
  a.conn = std::move(conn);
  a.manifest = src.manifest;
  a.source = src.source;
  a.progress = make_progress();
  return a;
}

Run run_file(const SourceFile& src, PeerPlan plan, std::size_t streams = 4, bool redial = true, bool cv = false,
             std::optional<std::chrono::milliseconds> peer_wait = std::nullopt) {
  runtime::Runtime rt(4, 4);
  auto pair = make_quic_pair(rt);
  EXPECT_TRUE(pair) << pair.error().message;
  Run out{fail("not run"), fail("not run"), make_progress()};
  if (!pair) return out;
  SendFileArgs a = file_args(src, pair->sender);
  a.progress = out.progress;
  a.streams = streams;
  a.redial = redial;
  a.cv = cv;
  if (peer_wait) a.peer_wait = *peer_wait;
  auto host_ended = plan.host_ended;
  auto peer = rt.spawn(peer_file(pair->receiver, std::move(plan)));
  auto host = rt.spawn(runtime::with_deadline(std::chrono::seconds(60), host_file(pair->sender, a)));
  out.host = host.wait();
  host_ended->store(true);
  out.peer = peer.wait();
  return out;
}

std::vector<std::uint8_t> type_done_ok(const SourceFile& s) { return done_body(true, s.manifest); }

TEST(SendFile, ResumeStateDecidesWhatIsSent) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 7), kChunk);
  ASSERT_TRUE(src.source);
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> bitmap;
    std::vector<std::uint64_t> sent;
    const char* error;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {"nothing held", std::nullopt, {0, 1, 2, 3, 4}, nullptr},
      {"chunks 0, 2 and 4 held", std::vector<std::uint8_t>{0xA8}, {1, 3}, nullptr},
      {"every chunk held", std::vector<std::uint8_t>{0xF8}, {}, nullptr},
      {"one byte too long", std::vector<std::uint8_t>{0xA8, 0x00}, {}, kInvalidResumeBitmap},
      {"a bit past the last chunk", std::vector<std::uint8_t>{0xFC}, {}, kInvalidResumeBitmap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPlan plan;
    plan.resume = resume_body(c.bitmap);
    plan.expect_chunks = c.sent.size();
    if (!c.error) plan.after = {{FrameType::Done, type_done_ok(src)}};
    auto r = run_file(src, plan);
    ASSERT_TRUE(r.peer) << r.peer.error().message;
    if (c.error) {
      ASSERT_FALSE(r.host);
      EXPECT_EQ(r.host.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r.host) << r.host.error().message;
    EXPECT_EQ(r.peer->data->sorted_distinct(), c.sent);
    // Every chunk counts once: held ones when the resume state came, the rest by their Ack.
    auto& p = *r.progress;
    EXPECT_EQ(p.done_chunks.load(), 5u);
    EXPECT_EQ(p.done_bytes.load(), kSize);
    EXPECT_EQ(p.resumed_bytes.load(), kSize - chunk_bytes(c.sent, src.manifest));
    EXPECT_EQ(p.acked_bytes.load(), chunk_bytes(c.sent, src.manifest));
    // The bytes on the wire are the file's own.
    for (auto i : c.sent) {
      auto off = static_cast<std::size_t>(i * kChunk);
      auto len = std::min<std::size_t>(kChunk, kSize - off);
      EXPECT_EQ(r.peer->data->bodies[i], std::vector<std::uint8_t>(src.data.begin() + off, src.data.begin() + off + len));
    }
  }
}

// A receiver may answer with the positional forms: [haveBitmap] and [index, highWater, dwBps],
// dwBps a number or null.
TEST(SendFile, PositionalResumeStateAndAcksAreRead) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 8), kChunk);
  struct Case {
    const char* name;
    std::optional<std::int64_t> dw_bps;
  };
  for (const Case& c : {Case{"dwBps null", std::nullopt}, Case{"dwBps given", 123456}}) {
    SCOPED_TRACE(c.name);
    PeerPlan plan;
    plan.resume = bytes_of(R"(["qA=="])");  // 0xA8: chunks 0, 2 and 4 held
    plan.expect_chunks = 2;
    plan.dw_bps = c.dw_bps;
    plan.ack_body = [](const core::Ack& a) {
      return bytes_of(fmt::format("[{},{},{}]", a.index, a.high_water, a.dw_bps ? std::to_string(*a.dw_bps) : "null"));
    };
    plan.after = {{FrameType::Done, type_done_ok(src)}};
    auto r = run_file(src, plan);
    ASSERT_TRUE(r.peer) << r.peer.error().message;
    ASSERT_TRUE(r.host) << r.host.error().message;
    EXPECT_EQ(r.peer->data->sorted_distinct(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(r.progress->done_chunks.load(), 5u);
    EXPECT_EQ(r.progress->acked_bytes.load(), 2u * kChunk);
    EXPECT_EQ(r.progress->peer_download_rate.load(), static_cast<std::uint64_t>(c.dw_bps.value_or(0)));
  }
}

TEST(SendFile, HelloAnnouncesLanesNonceAndModes) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 8), kChunk);
  PeerPlan plan;
  plan.expect_chunks = 5;
  plan.after = {{FrameType::Done, type_done_ok(src)}};
  auto r = run_file(src, plan, 3, true, true);
  ASSERT_TRUE(r.host) << r.host.error().message;
  ASSERT_TRUE(r.peer);
  const auto& h = r.peer->hello;
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.transfer_id, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(h.streams, 3u);
  EXPECT_EQ(h.file_nonce.size(), 32u);
  EXPECT_TRUE(h.cv);  // 64 KiB chunks, five of them
  EXPECT_FALSE(h.cv_layer);
  EXPECT_FALSE(h.fec);
  EXPECT_EQ(h.codec, "");
  EXPECT_EQ(h.manifest, src.manifest);
  EXPECT_LE(r.peer->data->streams, 3u);
  // cv mode: each record carries the chunk's chaining value at its offset.
  auto cv1 = core::chunk_chaining_value(std::span(src.data).subspan(kChunk, kChunk), kChunk, kChunk);
  ASSERT_TRUE(cv1);
  EXPECT_EQ(r.peer->data->hashes[1], *cv1);
}

TEST(SendFile, FramesBeforeTheResumeState) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 9), kChunk);
  core::Ack early;
  early.index = 0;
  early.high_water = 0;
  struct Case {
    const char* name;
    FrameType type;
    std::vector<std::uint8_t> body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"an Ack is dropped", FrameType::Ack, core::serialize_ack(early), nullptr},
      {"another frame", FrameType::Hello, bytes_of("{}"), kExpectedResumeState},
      {"a pause", FrameType::ProtoError, core::serialize_proto_error("paused", "user"), kSendPaused},
      {"a refusal", FrameType::ProtoError, core::serialize_proto_error("bad_manifest", "no"),
       "peer error: bad_manifest no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPlan plan;
    plan.before = {{c.type, c.body}};
    plan.expect_chunks = c.error ? 0 : 5;
    if (!c.error) plan.after = {{FrameType::Done, type_done_ok(src)}};
    auto r = run_file(src, plan);
    if (c.error) {
      ASSERT_FALSE(r.host);
      EXPECT_EQ(r.host.error().message, c.error);
    } else {
      EXPECT_TRUE(r.host) << r.host.error().message;
    }
  }
}

TEST(SendFile, HowTheReceiverEndsTheFile) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 10), kChunk);
  struct Case {
    const char* name;
    std::optional<std::pair<FrameType, std::vector<std::uint8_t>>> frame;
    bool close = false;
    const char* error = nullptr;  // nullptr: success
    bool prefix = false;          // the error only starts with `error`
  };
  const std::vector<Case> cases = {
      {"done", std::pair{FrameType::Done, done_body(true, src.manifest)}},
      {"root hash refused", std::pair{FrameType::Done, done_body(false, src.manifest)}, false, kRootHashMismatch},
      {"Done that does not decode", std::pair{FrameType::Done, bytes_of("nope")}, false, "bad Done from peer: ", true},
      {"pause", std::pair{FrameType::ProtoError, core::serialize_proto_error("paused", "")}, false, kSendPaused},
      {"Paused is no pause", std::pair{FrameType::ProtoError, core::serialize_proto_error("Paused", "x")}, false,
       "peer error: Paused x"},
      {"receiver gone", std::nullopt, true, "control closed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPlan plan;
    plan.expect_chunks = 5;
    if (c.frame) plan.after = {*c.frame};
    plan.close_after = c.close;
    auto r = run_file(src, plan);
    ASSERT_TRUE(r.peer) << r.peer.error().message;
    EXPECT_TRUE(r.peer->got_all);
    if (!c.error) {
      EXPECT_TRUE(r.host) << r.host.error().message;
      continue;
    }
    ASSERT_FALSE(r.host);
    if (c.prefix) {
      EXPECT_EQ(r.host.error().message.rfind(c.error, 0), 0u) << r.host.error().message;
    } else {
      EXPECT_EQ(r.host.error().message, c.error);
    }
  }
}

TEST(SendFile, RepeatedAcksCountOnceAndTheDiskRateIsCapped) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 11), kChunk);
  PeerPlan plan;
  plan.expect_chunks = 5;
  plan.ack_repeat = 3;
  plan.dw_bps = 1'000'000'000'000'000;
  plan.after = {{FrameType::Done, type_done_ok(src)}};
  auto r = run_file(src, plan);
  ASSERT_TRUE(r.host) << r.host.error().message;
  EXPECT_EQ(r.progress->done_chunks.load(), 5u);
  EXPECT_EQ(r.progress->acked_bytes.load(), kSize);
  EXPECT_EQ(r.progress->peer_download_rate.load(), kMaxPeerDownloadRate);
}

// A receiver that keeps the host waiting for an answer it owes: each wait ends at its own
// deadline with its own error (a time-out, worth another attempt), well inside the guard
// around the whole send, and the host lets go of the file.
TEST(SendFile, EveryWaitOnTheReceiverEndsAtItsDeadline) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 13), kChunk);
  struct Case {
    const char* name;
    bool resume;
    bool ack;
    std::size_t chunks;  // what the receiver gets before it falls silent
    const char* error;
  };
  const std::vector<Case> cases = {
      {"silent after the Hello", false, true, 0, kResumeWaitTimedOut},
      {"reads every chunk and never answers", true, false, 5, kAckWaitTimedOut},
      {"acknowledges every chunk and never sends Done", true, true, 5, kDoneWaitTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPlan plan;
    if (!c.resume) plan.resume.reset();
    plan.ack = c.ack;
    plan.expect_chunks = c.chunks;
    plan.hold_to_end = true;
    auto r = run_file(src, plan, 4, true, false, std::chrono::milliseconds(400));
    ASSERT_TRUE(r.peer) << r.peer.error().message;
    if (c.ack) {
      EXPECT_TRUE(r.peer->got_all);  // the chunks it acknowledged, it holds
    }
    ASSERT_FALSE(r.host);
    const auto& text = r.host.error().message;
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
    EXPECT_TRUE(core::is_transient(core::classify_error(text))) << text;
  }
}

// A receiver's half of the control stream that never says anything.
class SilentRecv final : public transport::RecvHalf {
 public:
  Task<Result<std::size_t>> read(std::span<std::uint8_t>) override {
    co_await runtime::sleep(std::chrono::hours(24));
    co_return std::size_t{0};
  }
};

// The host's side of one file on the session clock `clock`: its control stream writes to a
// stream of `conn`'s first link and reads from a receiver that stays silent.
Task<Result<void>> host_file_on(runtime::TaskClockPtr clock, std::shared_ptr<fake::FakeConn> conn, SendFileArgs a) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto s = co_await conn->open_bi_on(0);
  if (!s) co_return std::unexpected(s.error());
  SendControl control(ex, std::move(s->send), std::make_unique<SilentRecv>(), std::move(clock));
  a.control = &control;
  auto r = co_await send_file(a);
  control.stop();
  co_return r;
}

// The control stream's writes and the wait for the ResumeState run on the session's clock:
// each ends when the test moves that clock to its limit, and not a millisecond before.
TEST(SendFile, ControlWritesAndTheResumeWaitEndOnTheSessionClock) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 13), kChunk);
  struct Case {
    const char* name;
    bool stalled;            // the link takes no write
    std::size_t stall_from;  // the link takes no write once its stream holds this many bytes
    bool cv_layer;
    std::size_t begun;       // waits until the limit begun once the one that ends the file has
    const char* error;
  };
  const std::vector<Case> cases = {
      {"the Hello is never taken", true, SIZE_MAX, false, 1, "send hello: timed out"},
      {"the CvLayer is never taken", false, 1, true, 2, "send cv layer: timed out"},  // the Hello's and its own
      {"no ResumeState comes", false, SIZE_MAX, false, 2, kResumeWaitTimedOut},       // the Hello's and the timer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt(4, 4);
    auto conn = std::make_shared<fake::FakeConn>(1);
    conn->link(0).stalled.store(c.stalled);
    conn->link(0).stall_from.store(c.stall_from);
    auto clock = std::make_shared<test::TaskStepClock>();
    SendFileArgs a = file_args(src, conn);
    a.cv = c.cv_layer;
    if (c.cv_layer)
      a.chaining_values = std::make_shared<const std::vector<core::ChainingValue>>(
          static_cast<std::size_t>(src.manifest.chunk_count));
    a.peer_wait = std::chrono::seconds(90);
    const auto end = clock->now() + a.peer_wait;
    auto host = rt.spawn(runtime::with_deadline(std::chrono::seconds(60), host_file_on(clock, conn, a)));
    ASSERT_TRUE(clock->await_started(end, c.begun));
    ASSERT_TRUE(clock->step_over(host, end));
    auto r = host.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
  }
}

// The receiver acknowledges every chunk of the file, repeatedly and beyond its end, while the
// host holds them all back (a rate limit lets none through): an Ack counts only for a chunk
// whose record went out, so the progress shows nothing sent, as nothing was.
Task<Result<std::size_t>> peer_acks_everything_early(transport::PeerConnPtr conn, SharedProgress host_progress,
                                                     ProgressClock::time_point limit_set) {
  auto c = co_await accept_control(conn);
  if (!c) co_return std::unexpected(c.error());
  auto hello = co_await c->read_hello();
  if (!hello) co_return std::unexpected(hello.error());
  auto sink = std::make_shared<DataSink>();
  sink->ack = false;
  auto ex = co_await boost::asio::this_coro::executor;
  (void)co_await c->write(FrameType::ResumeState, resume_body(std::nullopt));
  auto acc = runtime::spawn(ex, accept_data_streams(conn, sink, c->writer, !hello->file_nonce.empty(), false,
                                                    static_cast<std::uint64_t>(kChunk)));
  // Once a lane waits at the limiter, it holds chunks it reserved and cannot send.
  auto limiter_reached = [&] {
    std::lock_guard lk(host_progress->rate_limiter_m);
    return host_progress->rate_limiter.last && *host_progress->rate_limiter.last > limit_set;
  };
  for (int i = 0; i < 3000 && !limiter_reached(); ++i) co_await runtime::sleep(std::chrono::milliseconds(10));
  if (!limiter_reached()) co_return fail("the host's lanes never reached the rate limiter");
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t i = 0; i <= 5; ++i) {
      core::Ack a;
      a.index = i;
      a.high_water = i + 1;
      (void)co_await c->write(FrameType::Ack, core::serialize_ack(a));
    }
  }
  // In order behind the Acks: the host has counted them all when it reads this.
  (void)co_await c->write(FrameType::ProtoError, core::serialize_proto_error("io_error", "disk full"));
  const std::size_t got = sink->distinct();
  acc.abort();
  co_return got;
}

TEST(SendFile, AcksForChunksNotYetSentCountNothing) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 14), kChunk);
  runtime::Runtime rt(4, 4);
  auto pair = make_quic_pair(rt);
  ASSERT_TRUE(pair) << pair.error().message;
  auto progress = make_progress();
  set_rate_limit(*progress, 1);  // one byte a second: no chunk gets through
  ProgressClock::time_point limit_set;
  {
    std::lock_guard lk(progress->rate_limiter_m);
    limit_set = *progress->rate_limiter.last;
  }
  SendFileArgs a = file_args(src, pair->sender);
  a.progress = progress;
  a.streams = 4;
  a.redial = true;
  auto peer = rt.spawn(peer_acks_everything_early(pair->receiver, progress, limit_set));
  auto host = rt.spawn(runtime::with_deadline(std::chrono::seconds(60), host_file(pair->sender, a)));
  auto h = host.wait();
  auto got = peer.wait();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, 0u);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "peer error: io_error disk full");
  EXPECT_EQ(progress->wire_bytes.load(), 0u);
  EXPECT_EQ(progress->done_chunks.load(), 0u);
  EXPECT_EQ(progress->done_bytes.load(), 0u);
  EXPECT_EQ(progress->acked_bytes.load(), 0u);
}

TEST(SendFile, LocalReadErrorEndsTheFileWithItsOwnText) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 12), kChunk);
  ASSERT_TRUE(src.source);
  // The file shrinks after it was catalogued: chunks past the first cannot be read.
  std::filesystem::resize_file(src.path, kChunk);
  PeerPlan plan;
  plan.expect_chunks = 1;
  plan.hold = true;
  auto r = run_file(src, plan, 2);
  ASSERT_FALSE(r.host);
  const auto& text = r.host.error().message;
  EXPECT_NE(text, kAllLanesDropped);
  EXPECT_FALSE(core::is_transient(core::classify_error(text))) << text;
  EXPECT_NE(text.find("short chunk read"), std::string::npos) << text;
}

TEST(SendFile, KilledLaneIsReplacedOnlyWithRedial) {
  TempDir dir;
  auto src = make_source(dir.path, "five.bin", test_bytes(kSize, 13), kChunk);
  ::setenv("KAVRI_TEST_KILL_SUBFLOW_AFTER", "2", 1);
  {
    SCOPED_TRACE("redial: a replacement lane finishes the file");
    PeerPlan plan;
    plan.expect_chunks = 5;
    plan.after = {{FrameType::Done, type_done_ok(src)}};
    auto r = run_file(src, plan, 1, true);
    EXPECT_TRUE(r.host) << r.host.error().message;
    ASSERT_TRUE(r.peer);
    EXPECT_EQ(r.peer->data->sorted_distinct().size(), 5u);
  }
  {
    SCOPED_TRACE("no redial: the only lane is gone");
    PeerPlan plan;
    plan.hold = true;
    auto r = run_file(src, plan, 1, false);
    ASSERT_FALSE(r.host);
    EXPECT_EQ(r.host.error().message, kAllLanesDropped);
  }
  ::unsetenv("KAVRI_TEST_KILL_SUBFLOW_AFTER");
}

}  // namespace

namespace {

// A connection that reports as many subflows as the test says, and rings its subflow event
// when the test adds one, as a bonded one does.
class GrowingBond final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  std::size_t subflow_count() override { return subflows_.load(); }
  Task<void> subflow_change(std::size_t seen) override {
    while (true) {
      const auto g = joined_.generation();
      if (subflows_.load() != seen) co_return;
      co_await joined_.wait_until(g, std::nullopt);
    }
  }
  void grow(std::size_t n) {
    subflows_.store(n);
    joined_.ring();
  }

 private:
  std::atomic<std::size_t> subflows_{1};
  Wakeup joined_;
};

struct BondSeen {
  std::size_t streams_after = 0;
};

// A receiver on a bond that gains a second subflow once the file's first chunk came. It
// acknowledges nothing until the host has opened the new subflow's lanes: the subflow event
// is the only thing that can move the host on, so the test hangs at its bound without it.
Task<Result<BondSeen>> peer_sees_restripe(transport::PeerConnPtr conn, std::shared_ptr<GrowingBond> bond,
                                          core::FileManifest m, SharedProgress host_progress) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto c = co_await accept_control(conn);
  if (!c) co_return std::unexpected(c.error());
  auto hf = co_await c->read_type(FrameType::Hello);
  if (!hf) co_return std::unexpected(hf.error());
  auto sink = std::make_shared<DataSink>();
  sink->ack = false;
  {
    auto body = resume_body(std::nullopt);
    (void)co_await c->write(FrameType::ResumeState, std::move(body));
  }
  auto acc = runtime::spawn(ex, accept_data_streams(conn, sink, c->writer, true, false,
                                                    static_cast<std::uint64_t>(m.chunk_size)));
  if (!co_await wait_chunks(sink, 1)) co_return fail("no chunk came");
  bond->grow(2);  // a second interface joins the bond
  auto streams = [&] {
    std::lock_guard lk(sink->m);
    return sink->streams;
  };
  for (int i = 0; i < 2000 && streams() < 4; ++i) co_await runtime::sleep(std::chrono::milliseconds(10));
  BondSeen seen;
  seen.streams_after = streams();
  if (seen.streams_after < 4) co_return fail("the host opened no lanes for the new subflow");
  std::vector<std::uint64_t> came;
  {
    std::lock_guard lk(sink->m);
    sink->ack = true;  // the readers answer from here on, this answers what came before
    for (const auto& [index, body] : sink->bodies) came.push_back(index);
  }
  for (auto index : came) {
    core::Ack a;
    a.index = index;
    a.high_water = index + 1;
    (void)co_await c->write(FrameType::Ack, core::serialize_ack(a));
  }
  if (!co_await wait_chunks(sink, static_cast<std::size_t>(m.chunk_count))) co_return fail("not every chunk came");
  for (int i = 0; i < 2000 && host_progress->done_chunks.load() < static_cast<std::uint64_t>(m.chunk_count); ++i)
    co_await runtime::sleep(std::chrono::milliseconds(10));  // the last Acks are counted
  {
    auto body = done_body(true, m);
    (void)co_await c->write(FrameType::Done, std::move(body));
  }
  acc.abort();
  co_return seen;
}

TEST(SendFile, BondThatGainsASubflowGetsMoreLanes) {
  TempDir dir;
  auto src = make_source(dir.path, "many.bin", test_bytes(40 * kChunk, 14), kChunk);
  runtime::Runtime rt(4, 4);
  auto pair = make_quic_pair(rt);
  ASSERT_TRUE(pair) << pair.error().message;
  auto bond = std::make_shared<GrowingBond>(pair->sender);
  SendFileArgs a = file_args(src, bond);
  a.streams = 2;
  a.redial = true;
  auto peer = rt.spawn(peer_sees_restripe(pair->receiver, bond, src.manifest, a.progress));
  auto host = rt.spawn(runtime::with_deadline(std::chrono::seconds(60), host_file(bond, a))).wait();
  auto seen = peer.wait();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_TRUE(host) << host.error().message;
  EXPECT_EQ(seen->streams_after, 4u);  // two lanes, then two more for the new subflow
  EXPECT_EQ(a.progress->done_chunks.load(), 40u);
}

}  // namespace
