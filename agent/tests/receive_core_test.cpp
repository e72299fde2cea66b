// The receive session's core on its own: events in, steps out, the time passed in. No
// connection, no task: what the session decides, in the order it decides it.
#include "kavri/agent/receive_core.hpp"

#include <gtest/gtest.h>

#include "kavri/agent/receive_file.hpp"
#include "kavri/agent/receive_session.hpp"
#include "kavri/transport/frame.hpp"
#include "test_manifest.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
using Kind = ReceiveStep::Kind;
using Clock = ReceiveCore::Clock;
using transport::FrameType;
using transport::type_of;

namespace {

const auto manifest = test::sized_manifest;
using test::hello_json;

core::Catalog catalog(std::vector<core::FileManifest> files, std::vector<std::string> features = {}) {
  core::Catalog c;
  c.files = std::move(files);
  c.features = std::move(features);
  return c;
}

std::vector<Kind> kinds(const ReceiveSteps& steps) {
  std::vector<Kind> out;
  for (const auto& s : steps) out.push_back(s.kind);
  return out;
}

std::string body(const ReceiveStep& s) { return std::string(s.body.begin(), s.body.end()); }

// The index a Select step asks for (-1 for a Select without indices).
std::int64_t selected(const ReceiveStep& s) {
  EXPECT_EQ(s.kind, Kind::kWrite);
  EXPECT_EQ(s.type, type_of(FrameType::Select));
  auto sel = core::deserialize_select(s.body);
  EXPECT_TRUE(sel);
  if (!sel || sel->indices.empty()) return -1;
  return sel->indices[0];
}

const Clock::time_point t0 = Clock::time_point(1h);

ReceiveCoreConfig config() {
  ReceiveCoreConfig c;
  c.quic = true;
  c.has_progress = true;
  c.stall_limit = 90s;
  return c;
}

TEST(ReceiveCore, RequestsAreAskedForOneFileAtATime) {
  const auto a = manifest("a.bin", 1000), b = manifest("b.bin", 2000);
  ReceiveCore core(config(), catalog({a, b}), t0);
  EXPECT_EQ(kinds(core.begin()), (std::vector<Kind>{Kind::kShowCatalog}));

  auto s = core.on_request({1, 0, 1, 7}, t0);  // duplicates and unknown indices dropped, in order
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kWrite}));
  EXPECT_EQ(selected(s[0]), 0);
  EXPECT_TRUE(s[0].ends_on_failure);
  EXPECT_TRUE(core.on_request({1}, t0).empty());  // one file in flight: the rest waits

  s = core.on_control(type_of(FrameType::Hello), hello_json(a), t0 + 1s);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kResetProgress, Kind::kStartFile}));
  ASSERT_TRUE(s[1].start);
  EXPECT_EQ(s[1].start->index, 0u);
  EXPECT_EQ(s[1].start->manifest.name, "a.bin");
  EXPECT_EQ(s[1].start->lanes, 2);
  EXPECT_TRUE(core.file_running());

  s = core.on_file_result(std::string("a.bin"), t0 + 2s);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kFileDone, Kind::kResetProgress, Kind::kWrite}));
  EXPECT_EQ(s[0].text, "a.bin");
  EXPECT_EQ(selected(s[2]), 1);
  EXPECT_FALSE(core.file_running());

  // A paused file is not done, and the next one is asked for.
  core.on_control(type_of(FrameType::Hello), hello_json(b), t0 + 3s);
  s = core.on_file_result(std::unexpected(Error(ErrorKind::kCancelled, kPausedText)), t0 + 4s);
  EXPECT_EQ(kinds(s), (std::vector<Kind>{Kind::kResetProgress}));
  // A failed one ends the session with its text.
  core.on_request({0}, t0 + 5s);
  core.on_control(type_of(FrameType::Hello), hello_json(a), t0 + 6s);
  s = core.on_file_result(std::unexpected(Error("disk full")), t0 + 7s);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kEnd}));
  EXPECT_EQ(s[0].error, "disk full");
}

TEST(ReceiveCore, HelloRefusals) {
  const auto a = manifest("a.bin", 1000), b = manifest("b.bin", 2000);
  struct Case {
    const char* what;
    std::optional<std::uint64_t> request;
    std::vector<std::uint8_t> hello;
    std::optional<std::uint64_t> plan_limit;
    bool quic;
    std::string proto_error;  // "" when none is written
    std::string text;
  };
  const std::string nonce = R"("fileNonce":"0123456789abcdef0123456789abcdef")";
  const std::vector<Case> cases = {
      {"version", 0, hello_json(a, 2), std::nullopt, true, R"({"code":"version_mismatch","message":"version mismatch"})",
       "protocol version mismatch"},
      {"unrequested", std::nullopt, hello_json(a), std::nullopt, true,
       R"({"code":"bad_frame","message":"unrequested hello"})", "host shipped a file we did not request"},
      {"another file", 0, hello_json(b), std::nullopt, true,
       R"({"code":"bad_manifest","message":"hello does not match catalog"})",
       "host shipped a file that differs from the one we requested"},
      {"plan limit from the arguments", 1, hello_json(b), 1999, true,
       R"({"code":"bad_manifest","message":"file exceeds this account's plan limit"})",
       "\"b.bin\" (2000 bytes) exceeds your basic plan limit (1999 bytes)"},
      {"fec over lanes", 0, hello_json(a, 1, R"("fec":true,)" + nonce), std::nullopt, false,
       R"({"code":"bad_frame","message":"invalid fec mode"})", "host requested fec mode without its prerequisites"},
      {"unreadable", 0, std::vector<std::uint8_t>{'{'}, std::nullopt, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config();
    cfg.quic = c.quic;
    if (c.plan_limit) cfg.plan_limit = [l = *c.plan_limit] { return signal::PlanLimit{"basic", l}; };
    ReceiveCore core(std::move(cfg), catalog({a, b}), t0);
    if (c.request) core.on_request({*c.request}, t0);
    auto s = core.on_control(type_of(FrameType::Hello), c.hello, t0);
    ASSERT_FALSE(s.empty());
    ASSERT_EQ(s.back().kind, Kind::kEnd);
    ASSERT_TRUE(s.back().error);
    if (!c.text.empty()) {
      EXPECT_EQ(*s.back().error, c.text);
    }
    std::vector<std::string> errors;
    for (const auto& st : s)
      if (st.kind == Kind::kWrite && st.type == type_of(FrameType::ProtoError)) errors.push_back(body(st));
    if (c.proto_error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.proto_error});
    }
    for (const auto& st : s) EXPECT_NE(st.kind, Kind::kStartFile);
  }
  // Within the plan limit the same file starts.
  auto cfg = config();
  cfg.plan_limit = [] { return signal::PlanLimit{"basic", 2000}; };
  ReceiveCore core(std::move(cfg), catalog({a, b}), t0);
  core.on_request({1}, t0);
  EXPECT_EQ(kinds(core.on_control(type_of(FrameType::Hello), hello_json(b), t0)),
            (std::vector<Kind>{Kind::kResetProgress, Kind::kStartFile}));
}

TEST(ReceiveCore, TheHelloIsDueWithinTheStallLimit) {
  auto pending = manifest("p.bin", 3000);
  pending.pending = true;
  pending.root_hash.reset();
  const auto a = manifest("a.bin", 1000);
  ReceiveCore core(config(), catalog({a, pending}), t0);
  EXPECT_FALSE(core.next_timer(false));  // nothing asked for, no invitation
  core.on_request({0}, t0);
  auto t = core.next_timer(false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->reason, ReceiveTimer::kHelloOverdue);
  EXPECT_EQ(t->at, t0 + 90s);
  EXPECT_FALSE(core.next_timer(true));  // a frame is arriving: the reader times it
  auto s = core.on_timer(ReceiveTimer::kHelloOverdue, t0 + 90s, std::nullopt);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kEnd}));
  EXPECT_EQ(s[0].error, "timed out waiting for the sender to start \"a.bin\" after asking for it");

  // A file still being hashed gets the grace on top; a started file has no deadline.
  ReceiveCore core2(config(), catalog({a, pending}), t0);
  core2.on_request({1}, t0);
  ASSERT_TRUE(core2.next_timer(false));
  EXPECT_EQ(core2.next_timer(false)->at, t0 + 90s + ReceiveCore::kPendingFileGrace);
  ReceiveCore core3(config(), catalog({a}), t0);
  core3.on_request({0}, t0);
  core3.on_control(type_of(FrameType::Hello), hello_json(a), t0 + 1s);
  EXPECT_FALSE(core3.next_timer(false));
  // Without a stall limit nothing is timed.
  auto cfg = config();
  cfg.stall_limit.reset();
  ReceiveCore core4(std::move(cfg), catalog({a}), t0);
  core4.on_request({0}, t0);
  EXPECT_FALSE(core4.next_timer(false));
}

TEST(ReceiveCore, AnInvitingSenderIsToldOurAddressOnceIdle) {
  const auto a = manifest("a.bin", 1000);
  ReceiveCore core(config(), catalog({a}, {"st-invite"}), t0);
  auto s = core.begin();
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kShowCatalog, Kind::kWrite}));
  EXPECT_EQ(selected(s[1]), -1);
  EXPECT_FALSE(s[1].ends_on_failure);

  auto t = core.next_timer(false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->reason, ReceiveTimer::kPeerInfo);
  EXPECT_EQ(t->at, t0 + ReceiveCore::kPeerInfoIdle);
  // Every event moves the idle time on.
  core.on_catalog_update(catalog({a}, {"st-invite"}), t0 + 300ms);
  EXPECT_EQ(core.next_timer(false)->at, t0 + 300ms + ReceiveCore::kPeerInfoIdle);
  // No address known yet: look again after another idle spell.
  EXPECT_TRUE(core.on_timer(ReceiveTimer::kPeerInfo, t0 + 700ms, std::nullopt).empty());
  EXPECT_EQ(core.next_timer(false)->at, t0 + 700ms + ReceiveCore::kPeerInfoIdle);
  s = core.on_timer(ReceiveTimer::kPeerInfo, t0 + 1100ms, std::string("203.0.113.7"));
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kWrite}));
  EXPECT_EQ(s[0].type, type_of(FrameType::PeerInfo));
  EXPECT_TRUE(s[0].ends_on_failure);
  EXPECT_FALSE(core.next_timer(false));  // sent once

  // Busy with a file: not told.
  ReceiveCore busy(config(), catalog({a}, {"st-invite"}), t0);
  busy.on_request({0}, t0);
  EXPECT_TRUE(busy.on_timer(ReceiveTimer::kPeerInfo, t0 + 1s, std::string("203.0.113.7")).empty());
}

TEST(ReceiveCore, ControlFramesBetweenFiles) {
  const auto a = manifest("a.bin", 1000);
  ReceiveCore core(config(), catalog({a}), t0);
  EXPECT_EQ(kinds(core.on_control(type_of(FrameType::Finish), {}, t0)), (std::vector<Kind>{Kind::kSpeedTest}));
  const std::string peer = R"({"pubIp":"198.51.100.4"})";
  auto s = core.on_control(type_of(FrameType::PeerInfo), std::vector<std::uint8_t>(peer.begin(), peer.end()), t0);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kPeerAddress}));
  EXPECT_EQ(s[0].text, "198.51.100.4");
  const std::string bad_ip = R"({"pubIp":"not an address"})";
  EXPECT_TRUE(core.on_control(type_of(FrameType::PeerInfo), std::vector<std::uint8_t>(bad_ip.begin(), bad_ip.end()), t0).empty());
  EXPECT_TRUE(core.on_control(99, {}, t0).empty());  // unknown frames are passed over
  // A speed test is run only between files.
  EXPECT_EQ(kinds(core.on_request({kSpeedTestRequest}, t0)), (std::vector<Kind>{Kind::kSpeedTest}));
  core.on_request({0}, t0);
  EXPECT_TRUE(core.on_control(type_of(FrameType::Finish), {}, t0).empty());
  EXPECT_TRUE(core.on_request({kSpeedTestRequest}, t0).empty());
  EXPECT_EQ(kinds(core.on_requests_closed()), (std::vector<Kind>{Kind::kBye}));
}

TEST(ReceiveCore, TheEndOfTheControlStream) {
  const auto a = manifest("a.bin", 1000), b = manifest("b.bin", 2000);
  using End = ReceiveCore::ControlEnd;
  struct Case {
    const char* what;
    std::vector<std::uint64_t> requested;  // before the stream ends
    std::vector<std::vector<std::uint64_t>> waiting;
    End kind;
    std::string why;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"nothing missing", {}, {}, End::kEnded, "", std::nullopt},
      {"unknown waiting indices", {}, {{9}}, End::kEnded, "", std::nullopt},
      {"file in flight", {0}, {}, End::kEnded, "",
       "connection lost: the sender ended the control stream with 1 requested file(s) not received"},
      {"waiting requests count", {0}, {{1}, {1, 0}}, End::kLost, "stream reset",
       "connection lost: stream reset (2 requested file(s) not received)"},
      {"lost without a reason", {}, {{0}}, End::kLost, "",
       "connection lost: control stream closed (1 requested file(s) not received)"},
      {"invalid frame", {}, {}, End::kInvalid, "bad length", "invalid frame on the control stream: bad length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReceiveCore core(config(), catalog({a, b}), t0);
    if (!c.requested.empty()) core.on_request(c.requested, t0);
    auto s = core.on_control_closed(c.kind, c.why, c.waiting);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().kind, Kind::kEnd);
    EXPECT_EQ(s.back().error, c.error);
    EXPECT_EQ(s.size(), c.kind == End::kInvalid ? 2u : 1u);  // an invalid frame is answered with a ProtoError
  }
}

TEST(ReceiveCore, CatalogUpdatesReplaceTheCatalogAtAnyTime) {
  const auto a = manifest("a.bin", 1000), b = manifest("b.bin", 2000);
  ReceiveCore core(config(), catalog({a}), t0);
  core.on_request({0}, t0);
  core.on_control(type_of(FrameType::Hello), hello_json(a), t0);
  ASSERT_TRUE(core.file_running());
  EXPECT_EQ(kinds(core.on_catalog_update(catalog({a, b}), t0)), (std::vector<Kind>{Kind::kShowCatalog}));
  EXPECT_EQ(core.catalog().files.size(), 2u);
  // A catalog on the control stream that fails the checks is dropped.
  const std::string junk = "{";
  EXPECT_TRUE(core.on_control(6, std::vector<std::uint8_t>(junk.begin(), junk.end()), t0).empty());
  EXPECT_EQ(core.catalog().files.size(), 2u);
}

// What a file's end means is told by the error's kind, never by its text: a pause is a
// cancellation whatever it says, the pause's text on another kind is a failure, and a stalled
// file (its time-out) ends the session with the stall's own text.
TEST(ReceiveCore, AFileResultIsToldByItsKind) {
  struct Row {
    const char* name;
    Error error;
    bool ends;
  };
  const std::vector<Row> rows = {
      {"pause", Error(ErrorKind::kCancelled, kPausedText), false},
      {"pause in other words", Error(ErrorKind::kCancelled, "stopped by the page"), false},
      {"the pause's text, not a pause", Error(kPausedText), true},
      {"stalled", Error(ErrorKind::kTimedOut, "timed out: the peer sent nothing for 90 s"), true},
      {"a missing folder", Error(ErrorKind::kNotFound, "io_error: journal mark 14: No such file or directory"), true},
  };
  const auto a = manifest("a.bin", 1000), b = manifest("b.bin", 2000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReceiveCore core(config(), catalog({a, b}), t0);
    core.on_request({0, 1}, t0);
    core.on_control(type_of(FrameType::Hello), hello_json(a), t0 + 1s);
    auto s = core.on_file_result(std::unexpected(row.error), t0 + 2s);
    if (row.ends) {
      ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kEnd}));
      EXPECT_EQ(s[0].error, row.error.message);
      EXPECT_EQ(s[0].error_kind, row.error.kind);  // carried on to the window's words
    } else {
      ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kResetProgress, Kind::kWrite}));
      EXPECT_EQ(selected(s[1]), 1);  // the next file is asked for
    }
  }
}

// A resumed file that failed its whole-file check is asked for again at once, before the queue,
// and said so; the second attempt may not be fetched again.
TEST(ReceiveCore, AResumedFileThatFailsItsCheckIsFetchedAgainOnce) {
  const auto a = manifest("a.bin", 1000), b = manifest("b.bin", 2000);
  ReceiveCore core(config(), catalog({a, b}), t0);
  core.on_request({0, 1}, t0);
  auto s = core.on_control(type_of(FrameType::Hello), hello_json(a), t0 + 1s);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kResetProgress, Kind::kStartFile}));
  EXPECT_TRUE(s[1].start->refetch_allowed);
  s = core.on_file_result(std::unexpected(Error(ErrorKind::kCancelled, kRefetchText)), t0 + 2s);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kRefetch, Kind::kResetProgress, Kind::kWrite}));
  EXPECT_EQ(s[0].text, "a.bin");
  EXPECT_EQ(selected(s[2]), 0);  // the same file again, before b.bin
  s = core.on_control(type_of(FrameType::Hello), hello_json(a), t0 + 3s);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kResetProgress, Kind::kStartFile}));
  EXPECT_FALSE(s[1].start->refetch_allowed);
  s = core.on_file_result(std::unexpected(Error("whole-file root hash mismatch")), t0 + 4s);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kEnd}));
  EXPECT_EQ(s[0].error, "whole-file root hash mismatch");
}

// What a session that ends leaves to the next one: the file in flight first, then the queue;
// a file received, or paused, is not among them.
TEST(ReceiveCore, UnfinishedFilesAreTheOneInFlightThenTheQueue) {
  const auto a = manifest("a.bin", 1000), b = manifest("b.bin", 2000), c = manifest("c.bin", 3000);
  ReceiveCore core(config(), catalog({a, b, c}), t0);
  EXPECT_TRUE(core.unfinished().empty());
  core.on_request({2, 0, 1}, t0);
  EXPECT_EQ(core.unfinished(), (std::vector<std::uint64_t>{0, 1, 2}));  // 0 selected, its Hello not yet here
  core.on_control(type_of(FrameType::Hello), hello_json(a), t0 + 1s);
  core.on_file_result(std::string("a.bin"), t0 + 2s);
  EXPECT_EQ(core.unfinished(), (std::vector<std::uint64_t>{1, 2}));
  core.on_control(type_of(FrameType::Hello), hello_json(b), t0 + 3s);
  core.on_file_result(std::unexpected(Error(ErrorKind::kCancelled, kPausedText)), t0 + 4s);
  EXPECT_EQ(core.unfinished(), (std::vector<std::uint64_t>{2}));
  core.on_control(type_of(FrameType::Hello), hello_json(c), t0 + 5s);
  auto s = core.on_file_result(std::unexpected(Error("incomplete transfer")), t0 + 6s);
  ASSERT_EQ(kinds(s), (std::vector<Kind>{Kind::kEnd}));
  EXPECT_EQ(core.unfinished(), (std::vector<std::uint64_t>{2}));  // the failed file is still wanted
}

// A reader whose every read gives the same answer at once.
class AnsweringReader final : public transport::ByteReader {
 public:
  explicit AnsweringReader(Result<std::size_t> answer) : answer_(std::move(answer)) {}
  runtime::Task<Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return answer_; }

 private:
  Result<std::size_t> answer_;
};

// The stall wait under the control stream is told by the read's kind: a read that timed out
// becomes the stall error (of the same kind), every other answer passes as it came, also a
// failure whose text reads like a time-out; with no limit nothing is turned into a stall.
TEST(ReceiveStall, ATimedOutReadIsToldByItsKind) {
  struct Row {
    const char* name;
    std::optional<std::chrono::seconds> limit;
    Result<std::size_t> read;
    Result<std::size_t> want;
  };
  const std::vector<Row> rows = {
      {"bytes", 90s, 5u, 5u},
      {"timed out", 90s, fail(ErrorKind::kTimedOut, "no bytes"),
       fail(ErrorKind::kTimedOut, "timed out: the peer sent nothing for 90 s")},
      {"a time-out's text", 90s, fail("timed out after 90000 ms"), fail("timed out after 90000 ms")},
      {"closed", 90s, fail(ErrorKind::kClosed, "stream reset"), fail(ErrorKind::kClosed, "stream reset")},
      {"no limit", std::nullopt, fail(ErrorKind::kTimedOut, "no bytes"), fail(ErrorKind::kTimedOut, "no bytes")},
  };
  runtime::Runtime rt(1, 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AnsweringReader inner(row.read);
    StallReader stalling(inner, row.limit);
    auto got = rt.spawn([](StallReader& r) -> runtime::Task<Result<std::size_t>> {
                   std::array<std::uint8_t, 8> buf{};
                   co_return co_await r.read_some(buf);
                 }(stalling))
                   .wait();
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *row.want);
    } else {
      EXPECT_TRUE(got.error().is(row.want.error().kind));
      EXPECT_EQ(got.error().message, row.want.error().message);
    }
  }
}

}  // namespace
