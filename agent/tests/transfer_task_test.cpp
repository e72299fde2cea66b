// The transfer task over scripted sessions: what it shows, when it re-dials and with which
// windows, the fingerprint pin across reconnects, the security code asked only once, GUI
// requests carried over a reconnect, the host's re-open loop and room keeper, the lobby with
// one fan-out task per assigned room, and Stop aborting every fan-out task.
#include "kavri/agent/transfer.hpp"

#include <algorithm>
#include <deque>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <kavri/test/log_capture.hpp>

#include "kavri/agent/fanout.hpp"
#include "kavri/agent/lobby.hpp"
#include "kavri/agent/reconnect.hpp"
#include "kavri/agent/sas_gate.hpp"
#include "quic_pair.hpp"
#include "wait_until.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
namespace rt = kavri::runtime;

namespace {

using test::wait_until;

// Virtual time: every sleep advances it and really waits a thousandth of it.
class TestClock final : public SessionClock {
 public:
  std::atomic<int> divisor{1000};  // 1: real time
  // Virtual time starts at a fixed 1000 h and moves only through sleep, so intervals the task
  // measures do not depend on how fast the machine runs.
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::nanoseconds(virt_.load());
  }
  rt::Task<void> sleep_until(TimePoint t) override { return sleep(t - now()); }
  rt::Task<void> sleep(std::chrono::steady_clock::duration d) override {
    {
      std::lock_guard lk(m_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    // Time jumps by the whole duration before the real wait starts, and sleeps running side by
    // side add up. A test that checks an exact rate therefore needs a single sleeper on this
    // clock.
    virt_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // With divisor 1000 a sleep of 20 s really takes 20 ms. The floor of 200 µs makes very short
    // sleeps still suspend, so a polling loop cannot spin.
    co_await rt::sleep(std::max<std::chrono::steady_clock::duration>(d / divisor.load(), 200us));
  }
  std::vector<std::chrono::milliseconds> sleeps_of_at_least(std::chrono::milliseconds min) {
    std::lock_guard lk(m_);
    std::vector<std::chrono::milliseconds> out;
    for (auto s : sleeps_)
      if (s >= min) out.push_back(s);
    return out;
  }
  // Matches the recorded length exactly, after truncation to milliseconds, which lets a test pick
  // out one particular pause such as the 1000 ms before a re-open.
  std::size_t count_of(std::chrono::milliseconds d) {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(std::count(sleeps_.begin(), sleeps_.end(), d));
  }

 private:
  std::atomic<std::int64_t> virt_{0};
  std::mutex m_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A connection without streams: the scripted sessions never move data through it. It records the
// closes the task makes and reports link counters that a test sets while the task polls them,
// hence the mutex.
class FakeConn final : public transport::PeerConn {
 public:
  std::mutex m;
  std::vector<std::pair<std::uint32_t, std::string>> closes;
  std::vector<transport::LinkBytes> links;
  std::optional<quic::Connection> quic;  // a real connection's handle

  transport::Task<Result<transport::StreamPair>> open_bi() override { co_return fail("fake: no streams"); }
  transport::Task<Result<transport::StreamPair>> accept_bi() override { co_return fail("fake: no streams"); }
  transport::Task<Result<transport::SendHalfPtr>> open_uni() override { co_return fail("fake: no streams"); }
  transport::Task<Result<transport::RecvHalfPtr>> accept_uni() override { co_return fail("fake: no streams"); }
  transport::Task<void> closed() override { co_return; }
  // The close is only recorded and does not reach the real handle in quic, so a test reads it back
  // through close_list.
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override {
    std::lock_guard lk(m);
    closes.emplace_back(code, std::string(reason.begin(), reason.end()));
  }
  // The fingerprint that gets pinned comes from PeerSession::peer_fingerprint, which the dial
  // fills from its plan, not from here.
  std::optional<std::string> peer_fingerprint() override { return std::nullopt; }
  Result<core::Bytes32> export_sas_secret() override { return fail("fake"); }
  std::vector<transport::LinkBytes> link_bytes() override {
    std::lock_guard lk(m);
    return links;
  }
  std::size_t subflow_count() override { return 1; }
  void prepare_lanes(std::size_t) override {}
  std::optional<quic::Connection> quic_connection() override {
    std::lock_guard lk(m);
    return quic;
  }
  transport::Task<Result<transport::IndexedStream>> open_bi_indexed() override { co_return fail("fake"); }
  transport::Task<Result<transport::IndexedStream>> open_bi_on(std::size_t) override { co_return fail("fake"); }
  std::vector<std::pair<std::uint32_t, std::string>> close_list() {
    std::lock_guard lk(m);
    return closes;
  }
};

// The outcome of one dial. Tests fill it by position, so the field order matters: DialPlan{}
// connects, DialPlan{"text"} fails with that text, and the fifth field holds the dial until
// Scripted::released is set.
struct DialPlan {
  std::optional<std::string> error;
  std::string fingerprint = "peer-fp-1";
  bool mobile = false;
  bool relayed = false;
  bool hold_until_released = false;
};

// The course of one session, also filled by position: {std::nullopt, false, true} is a session
// that runs until aborted. take_request is read only by receive_session and refuse_here only by
// send_session; the other fields work for both roles.
struct SessionPlan {
  std::optional<std::string> error;  // none: success
  bool take_request = false;         // read one file request first
  bool hold = false;                 // run until aborted
  bool stop_here = false;            // this side's window stops it: the main connection closes with the stop reason
  bool refuse_here = false;          // this side refuses the security code: the main connection closes as refused
};

class TestLobby final : public LobbySignal {
 public:
  explicit TestLobby(rt::Receiver<std::optional<signal::SignalEvent>> rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<signal::SignalEvent>> next_event() override {
    // The channel carries optionals, so the connection can end in two ways: a nullopt pushed by
    // the test, or the channel itself closing. Both reach the caller as nullopt.
    auto v = co_await rx_.recv();
    if (!v) co_return std::nullopt;
    co_return std::move(*v);
  }

 private:
  rt::Receiver<std::optional<signal::SignalEvent>> rx_;
};

// Counts live sessions through a guard in the coroutine frame: an aborted session's frame
// is destroyed, so the count shows whether it is still running. The guard shares the counter:
// an aborted frame may unwind after the test dropped the backends.
using LiveCount = std::shared_ptr<std::atomic<int>>;
struct LiveGuard {
  LiveCount n;
  explicit LiveGuard(LiveCount c) : n(std::move(c)) { ++*n; }
  ~LiveGuard() { --*n; }
};

// Plays the network side of the transfer task from a script. Tests fill the plans before starting
// the task; dials and sessions are then taken by call number, and what the task did is recorded in
// the lists below, guarded by m because several tasks can run at once. An empty plan list means
// success each time.
class Scripted final : public TransferBackends {
 public:
  std::shared_ptr<TestClock> tclock = std::make_shared<TestClock>();
  bool cert_fails = false;
  std::optional<quic::Connection> first_quic;  // handed to the first connection
  std::vector<DialPlan> dials;       // by call; the last repeats
  std::vector<SessionPlan> sessions;  // by call; the last repeats
  // By receive session: the files it reports as asked for and not received (none: it reports nothing).
  std::vector<std::optional<std::vector<std::uint64_t>>> leaves;
  std::atomic<bool> released{false};

  std::mutex m;
  std::vector<SessionParams> dialled;
  std::vector<std::uint8_t> dial_roles;
  std::vector<std::shared_ptr<FakeConn>> conns;
  std::vector<std::vector<std::uint64_t>> requests_seen;
  std::vector<std::string> session_codes;
  std::vector<std::string> keepers;  // codes of started room keepers
  LiveCount live_sessions = std::make_shared<std::atomic<int>>(0);
  LiveCount live_keepers = std::make_shared<std::atomic<int>>(0);
  // Raised only after the new lobby's sender is stored, so a test that has seen the count can push
  // events to that lobby.
  std::atomic<int> joins{0};
  std::deque<rt::Sender<std::optional<signal::SignalEvent>>> lobbies;
  std::mt19937_64 rng{42};

  SessionClockPtr clock() override { return tclock; }
  // Locked because fan-out tasks on different runtime threads may draw at the same time.
  std::uint64_t random_u64() override {
    std::lock_guard lk(m);
    return rng();
  }
  Result<transport::SessionCert> make_cert() override {
    if (cert_fails) return fail("keygen: no entropy");
    return transport::SessionCert{{1}, {2}, "local-fp"};
  }
  // Both ways of opening a session share one script and one record, so a test sees the order of
  // the dials and their roles but not which of the two was called.
  rt::Task<Result<PeerSession>> connect_by_policy(SessionParams p, std::uint8_t role) override {
    return dial(std::move(p), role);
  }
  rt::Task<Result<PeerSession>> open_session(SessionParams p, std::uint8_t role) override {
    return dial(std::move(p), role);
  }
  rt::Task<Result<void>> receive_session(PeerSession s, ReceiveSessionIo io) override {
    std::optional<std::vector<std::uint64_t>> left;
    {
      std::lock_guard lk(m);
      // Read before next_session advances the counter, so leaves[n] and sessions[n] describe the
      // same session. Past the end of leaves nothing is reported, whereas the last session plan
      // repeats.
      if (session_counter_ < leaves.size()) left = leaves[session_counter_];
    }
    auto plan = next_session(s);
    if (plan.stop_here) stop_main(s);
    if (plan.take_request) {
      // The deadline turns a request that never arrives into a missing entry in requests_seen
      // rather than a hanging test.
      auto req = co_await rt::with_deadline(5s, io.requests.recv());
      if (req) {
        std::lock_guard lk(m);
        requests_seen.push_back(req->indices);
      }
    }
    // Written before finish, since a held session never comes back from there and a failed one
    // must already have handed over its list.
    if (left && io.unfinished) *io.unfinished = *left;
    co_return co_await finish(plan);
  }
  rt::Task<Result<void>> send_session(PeerSession s, std::string code, LiveCatalogPtr, SharedProgress,
                                      std::uint8_t, std::uint8_t) override {
    auto plan = next_session(s);
    if (plan.stop_here) stop_main(s);
    if (plan.refuse_here)
      if (auto q = s.conn->quic_connection()) q->close(0, kSasNotConfirmed);
    {
      std::lock_guard lk(m);
      // Stored before finish raises the live count, so a test that has waited for live_sessions
      // can read the code of each of those sessions.
      session_codes.push_back(code);
    }
    co_return co_await finish(plan);
  }
  rt::Task<Result<std::unique_ptr<LobbySignal>>> join_lobby(std::string, std::string) override {
    auto ch = rt::unbounded_channel<std::optional<signal::SignalEvent>>();
    {
      std::lock_guard lk(m);
      lobbies.push_back(std::move(ch.first));
    }
    // Must stay after the push above: lobby_event sends to lobbies.back(), and a test calls it as
    // soon as it sees the count rise.
    ++joins;
    co_return std::make_unique<TestLobby>(std::move(ch.second));
  }
  rt::Task<void> room_keeper(std::string, std::string code) override {
    {
      std::lock_guard lk(m);
      keepers.push_back(code);
    }
    LiveGuard g(live_keepers);
    // Runs until the task aborts it. The sleep is a real one and not on tclock, so it neither
    // moves virtual time nor shows among the recorded sleeps.
    for (;;) co_await rt::sleep(1h);
  }
  bool seeds_available = false;
  std::optional<std::string> mirror_error;
  std::atomic<int> mirrors{0};
  bool web_seeds_available() override { return seeds_available; }
  rt::Task<Result<std::map<std::string, std::string>>> mirror_web_seeds(
      std::string, std::vector<std::pair<std::string, std::string>>) override {
    // Counted before the error is looked at, so a failed mirror step counts as run.
    ++mirrors;
    if (mirror_error) co_return fail("{}", *mirror_error);
    co_return std::map<std::string, std::string>{{"a.bin", "https://seed.example/a.bin"}};
  }
  std::optional<UsageReporter> usage_reporter(const rt::Executor&, std::string, std::uint8_t, std::string,
                                              SharedProgress, std::vector<RungOutcome>) override {
    return std::nullopt;
  }

  // Pushes an event to the newest lobby connection; nullopt ends that connection.
  void lobby_event(std::optional<signal::SignalEvent> ev) {
    // At least one join must have happened, as back() of an empty deque is undefined; tests wait
    // on joins first.
    std::lock_guard lk(m);
    (void)lobbies.back().try_send(std::move(ev));
  }
  std::size_t dial_count() {
    std::lock_guard lk(m);
    return dialled.size();
  }

 private:
  // Records the call, picks its plan, then either fails or returns a session on a new FakeConn.
  // The record comes first, so dial_count already includes a dial that is still being held.
  rt::Task<Result<PeerSession>> dial(SessionParams p, std::uint8_t role) {
    DialPlan plan;
    {
      std::lock_guard lk(m);
      dialled.push_back(p);
      dial_roles.push_back(role);
      // dialled already holds this call, hence the - 1. With two plans, call 1 takes index 0, call
      // 2 index 1, and call 3 index min(3, 2) - 1 = 1 again.
      plan = dials.empty() ? DialPlan{} : dials[std::min(dialled.size(), dials.size()) - 1];
    }
    if (plan.hold_until_released) {
      // Gives up after 5000 polls and connects anyway, so a test that fails before releasing the
      // dial does not hang.
      for (int i = 0; i < 5000 && !released.load(); ++i) co_await rt::sleep(1ms);
    }
    // A failed dial leaves before a connection is made, so conns lists successful dials only and
    // its indices can differ from those of dialled.
    if (plan.error) co_return fail("{}", *plan.error);
    PeerSession s;
    s.peer_fingerprint = plan.fingerprint;
    s.sas = "12345678";
    s.peer_mobile = plan.mobile;
    s.relayed = plan.relayed;
    auto conn = std::make_shared<FakeConn>();
    s.conn = conn;
    {
      std::lock_guard lk(m);
      conns.push_back(conn);
      // Moved out and not copied: the script keeps no handle of its own, which would hold the
      // endpoint open, and later connections get none.
      conn->quic = std::exchange(first_quic, std::nullopt);
    }
    co_return s;
  }
  // Closes the real connection from this side with the reason the task recognises as a stop.
  // Without a real handle it does nothing, so a test with stop_here has to set first_quic.
  static void stop_main(const PeerSession& s) {
    if (auto q = s.conn->quic_connection()) q->close(0, kTransferStoppedReason);
  }
  SessionPlan next_session(const PeerSession&) {
    std::lock_guard lk(m);
    const std::size_t n = session_counter_++;
    return sessions.empty() ? SessionPlan{} : sessions[std::min(n, sessions.size() - 1)];
  }
  rt::Task<Result<void>> finish(SessionPlan plan) {
    // Taken before the hold, so a live count of 1 means the session has got as far as running, and
    // the count falls again when an abort destroys this frame.
    LiveGuard g(live_sessions);
    if (plan.hold) {
      for (;;) co_await rt::sleep(1h);
    }
    if (plan.error) co_return fail("{}", *plan.error);
    co_return Result<void>{};
  }
  std::size_t session_counter_ = 0;
};

// At file scope because the handler that uses them is installed for the whole process and captures
// nothing; SetUp resets both.
std::atomic<int> g_sas_asked{0};
std::atomic<bool> g_sas_answer{true};

struct Events {
  std::mutex m;
  std::vector<ReconnectEvent> list;
  // Returns a snapshot, so a test can walk the events without holding the lock the hook needs.
  std::vector<ReconnectEvent> copy() {
    std::lock_guard lk(m);
    return list;
  }
};

// Wires the scripted backends, the shared GUI state and the recording hooks into one transfer
// task. The repaint and offer hooks point back at the fixture, so a test whose task would not end
// by itself aborts it and waits for it before returning.
struct TransferFixture : ::testing::Test {
  rt::Runtime runtime{4, 2};
  test::LogCapture log_capture;
  std::shared_ptr<Scripted> b = std::make_shared<Scripted>();
  SharedSession shared = std::make_shared<SessionShared>();
  SharedProgress progress = make_progress();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::atomic<int> repaints{0};
  SharedOfferSlot offer = std::make_shared<OfferSlot>();
  std::vector<std::string> reported_offers;
  std::mutex reported_m;

  void SetUp() override {
    // Confirmed codes, the security level and the handler outlive a single test. Without the
    // reset, a code confirmed by an earlier test could keep this one from asking.
    clear_confirmed_sas_for_tests();
    set_security_level(2);  // every first connection asks
    set_enforce_verification(false);
    g_sas_asked = 0;
    g_sas_answer = true;
    set_sas_confirm_handler([](SasRequest) -> rt::Task<bool> {
      ++g_sas_asked;
      co_return g_sas_answer.load();
    });
  }
  void TearDown() override {
    set_sas_confirm_handler({});
    set_security_level(1);
  }

  // Takes the backends and shared objects as they are at the time of the call, so a test that
  // swaps b has to do so first.
  TransferInputs inputs(std::uint8_t page) {
    TransferInputs in;
    in.options.connect_window = 600s;
    in.signal_url = "ws://127.0.0.1:1/ws";
    in.code = "CODE";
    in.destination = ::testing::TempDir();
    in.progress = progress;
    in.shared = shared;
    in.offer_slot = offer;
    in.page = page;
    in.backends = b;
    in.hooks.repaint = [this] { ++repaints; };
    auto ev = events;
    auto sh = shared;
    in.hooks.on_reconnecting = [ev, sh](const ReconnectEvent& e) {
      // The hook itself brings the shared status up to date. A test that installs its own
      // on_reconnecting has to make this call too, or status() misses the changes.
      apply_reconnect_event(*sh, GuiHooks{}, e);
      std::lock_guard lk(ev->m);
      ev->list.push_back(e);
    };
    in.hooks.report_offer = [this](std::string id, std::string) {
      std::lock_guard lk(reported_m);
      reported_offers.push_back(std::move(id));
    };
    return in;
  }

  // The send page's fan-out host with no security-code prompt; each receiver's dial succeeds
  // and its session runs until the transfer is stopped.
  TransferInputs fanout_host() {
    // Overrides the level SetUp chose, so this has to run inside the test body.
    set_security_level(0);
    b->dials = {DialPlan{}};
    b->sessions = {SessionPlan{std::nullopt, false, true}};
    auto in = inputs(kPageSend);
    in.options.fanout = true;
    return in;
  }
  // Both values are read under one lock, so the pair belongs to the same moment.
  std::pair<SessionStatus, std::string> status() {
    std::lock_guard lk(shared->m);
    return {shared->status, shared->status_line};
  }
  rt::JoinHandle<void> start(TransferInputs in) { return runtime.spawn(transfer_task(std::move(in))); }
};

// Attempt events carry the number of each dial, so the result shows both how many were made and
// that they were counted without a gap.
std::vector<std::uint32_t> attempts_of(const std::vector<ReconnectEvent>& evs) {
  std::vector<std::uint32_t> out;
  for (const auto& e : evs)
    if (auto* a = std::get_if<ReconnectEvent::Attempt>(&e.value)) out.push_back(a->attempt);
  return out;
}
// A Failed event is sent only when another attempt follows, so the last failure of a transfer is
// absent here and shows in the status instead.
std::vector<ReconnectEvent::Failed> failures_of(const std::vector<ReconnectEvent>& evs) {
  std::vector<ReconnectEvent::Failed> out;
  for (const auto& e : evs)
    if (auto* f = std::get_if<ReconnectEvent::Failed>(&e.value)) out.push_back(*f);
  return out;
}

}  // namespace

TEST_F(TransferFixture, CertificateFailureShowsTheIdentityTextAndNothingElseRuns) {
  b->cert_fails = true;
  start(inputs(kPageReceive)).wait();
  EXPECT_EQ(status(), std::make_pair(SessionStatus::Error, std::string("identity: keygen: no entropy")));
  // The certificate is made before anything is dialled, so its failure leaves the dial record
  // empty.
  EXPECT_EQ(b->dial_count(), 0u);
  EXPECT_GE(repaints.load(), 1);
}

TEST_F(TransferFixture, ReceiverRetriesTwelveTimesWithGrowingJitteredWaits) {
  // The one plan repeats, so every dial fails and the attempt limit of the default policy ends the
  // transfer.
  b->dials = {DialPlan{"connect: connection lost"}};
  start(inputs(kPageReceive)).wait();
  EXPECT_EQ(status(), std::make_pair(SessionStatus::Error, std::string("connect: connection lost")));
  auto evs = events->copy();
  std::vector<std::uint32_t> want(12);
  for (std::uint32_t i = 0; i < 12; ++i) want[i] = i + 1;
  EXPECT_EQ(attempts_of(evs), want);
  auto fails = failures_of(evs);
  // Twelve attempts have eleven waits between them; the twelfth failure ends the task with no wait
  // to report.
  ASSERT_EQ(fails.size(), 11u);
  // Each pair is [d/2, d] for the failed attempt: 1 s doubling to 16 s at attempt 5, then the 20 s
  // cap from attempt 6 on.
  const std::pair<std::int64_t, std::int64_t> bounds[] = {{500, 1000},    {1000, 2000},   {2000, 4000},
                                                          {4000, 8000},   {8000, 16000},  {10000, 20000},
                                                          {10000, 20000}, {10000, 20000}, {10000, 20000},
                                                          {10000, 20000}, {10000, 20000}};
  for (std::size_t i = 0; i < fails.size(); ++i) {
    EXPECT_EQ(fails[i].attempt, i + 1);
    EXPECT_EQ(fails[i].reason, "connect: connection lost");
    EXPECT_GE(fails[i].delay.count(), bounds[i].first) << i;
    EXPECT_LE(fails[i].delay.count(), bounds[i].second) << i;
  }
  // The waits slept are the reported delays.
  auto slept = b->tclock->sleeps_of_at_least(1ms);
  // Each wait is slept in one piece on the session clock. Sleeps under 1 ms are filtered out, so
  // they cannot shift the comparison.
  ASSERT_EQ(slept.size(), fails.size());
  for (std::size_t i = 0; i < fails.size(); ++i) EXPECT_EQ(slept[i], fails[i].delay);
  // Re-dials wait at most 30 s for the peer; the first one the given 600 s.
  std::lock_guard lk(b->m);
  ASSERT_EQ(b->dialled.size(), 12u);
  EXPECT_EQ(b->dialled[0].connect_window, std::optional<std::chrono::nanoseconds>(600s));
  EXPECT_EQ(b->dialled[1].connect_window, std::optional<std::chrono::nanoseconds>(30s));
  EXPECT_EQ(b->dialled[0].code, "CODE");
  // The receiving page dials with role 1; the host test further down sees role 0.
  EXPECT_EQ(b->dial_roles[0], 1);
  ASSERT_TRUE(b->dialled[0].cert);
  EXPECT_EQ(b->dialled[0].cert->fingerprint, "local-fp");
}

// The session's handle is not kept once the session ended: it would keep the connection's
// endpoint open, and a listening endpoint left open still completes the peer's next dial (on
// a relay its signalling connection stays in the room and takes the peer's packets), a
// session nobody serves.
TEST_F(TransferFixture, AnEndedSessionsEndpointIsClosed) {
  set_security_level(0);
  struct Case {
    std::uint8_t page;
    std::vector<DialPlan> dials;
  };
  // The first dial connects and the second fails with a text that ends the task, so each role gets
  // past exactly one ended session.
  const Case cases[] = {
      {kPageReceive, {DialPlan{}, DialPlan{"what is this"}}},
      {kPageSend, {DialPlan{}, DialPlan{"unauthorized"}}},
  };
  for (const auto& c : cases) {
    auto local = std::make_shared<Scripted>();
    b = local;
    b->dials = c.dials;
    b->sessions = {SessionPlan{std::string("connection lost")}};
    std::uint16_t port = 0;
    {
      auto pair = test::make_quic_pair(runtime);
      ASSERT_TRUE(pair) << pair.error().message;
      // The sender's remote address is the receiver's listening address, so this is the port that
      // must become free.
      port = pair->sender->quic_connection()->remote_address().port();
      // The pair goes out of scope right after this, which leaves the script, and later the first
      // fake connection, holding the receiver's handle.
      b->first_quic = pair->receiver->quic_connection();
    }
    start(inputs(c.page)).wait();
    {
      std::lock_guard lk(local->m);
      // The local copy of the pointer keeps the script reachable, so its list can be emptied by
      // hand; a fake left here would still own the handle and keep the port taken.
      local->conns.clear();  // the fakes go with the sessions that held them
    }
    events->list.clear();  // and the events this test keeps
    {
      std::lock_guard lk(shared->m);
      // Checked on its own because a handle left in the shared state would hold the endpoint just
      // as well.
      EXPECT_FALSE(shared->datagram_handle.has_value()) << int(c.page);
    }
    // The listening endpoint's port is free again once nothing holds its connection.
    EXPECT_TRUE(wait_until([&] { return transport::udp_socket_new(port).has_value(); }, 30s)) << int(c.page);
  }
}

// A side whose window stopped the transfer holds the path for the grace on the session clock
// (its peer reads the close before the link goes), then ends without dialling again.
TEST_F(TransferFixture, AStoppedSessionHoldsItsPathForTheGraceThenEnds) {
  set_security_level(0);
  for (std::uint8_t page : {kPageReceive, kPageSend}) {
    auto local = std::make_shared<Scripted>();
    b = local;
    SessionPlan stop;
    // On a receiver this error would have to be judged by its text; the close reason on the
    // connection takes precedence and marks the end as intended.
    stop.error = "stream closed";
    stop.stop_here = true;
    b->sessions = {stop};
    // The pair stays alive through the whole run, so the connection is still open when the session
    // closes it with the stop reason.
    auto pair = test::make_quic_pair(runtime);
    ASSERT_TRUE(pair) << pair.error().message;
    b->first_quic = pair->receiver->quic_connection();
    start(inputs(page)).wait();
    // Exactly one sleep of the grace length: none would mean the link went at once, and two that
    // the stop was handled twice.
    EXPECT_EQ(local->tclock->count_of(std::chrono::duration_cast<std::chrono::milliseconds>(kStopCloseGrace)), 1u)
        << int(page);
    // The plan would let a second dial succeed, so a count of 1 shows the stop itself ended the
    // task, for the host's re-open loop as well.
    EXPECT_EQ(local->dial_count(), 1u) << int(page);
  }
}

// A host that refused the security code holds the path for the grace too: the receiver reads
// the refusal before the link goes, instead of taking it for a loss and dialling again.
TEST_F(TransferFixture, AHostThatRefusedTheCodeHoldsItsPathForTheGrace) {
  set_security_level(0);
  auto local = std::make_shared<Scripted>();
  b = local;
  SessionPlan refuse;
  refuse.error = "security code not confirmed";
  refuse.refuse_here = true;
  b->sessions = {refuse};
  // The host goes on to open again after the refusal; the authorization failure of that second
  // open is what ends the task.
  b->dials = {DialPlan{}, DialPlan{"signal: unauthorized"}};
  auto pair = test::make_quic_pair(runtime);
  ASSERT_TRUE(pair) << pair.error().message;
  b->first_quic = pair->receiver->quic_connection();
  start(inputs(kPageSend)).wait();
  EXPECT_EQ(local->tclock->count_of(std::chrono::duration_cast<std::chrono::milliseconds>(kStopCloseGrace)), 1u);
}

// These errors come from a session that had connected, not from the dial, so they also show that a
// good connection does not make a final error retryable.
TEST_F(TransferFixture, NonRetryableFailureEndsAtOnce) {
  const char* texts[] = {"receiver reported root-hash mismatch", "io error: disk full", "what is this"};
  for (const char* t : texts) {
    auto local = std::make_shared<Scripted>();
    b = local;
    events->list.clear();
    b->dials = {DialPlan{}};
    b->sessions = {SessionPlan{std::string(t)}};
    start(inputs(kPageReceive)).wait();
    EXPECT_EQ(status(), std::make_pair(SessionStatus::Error, std::string(t)));
    // One Attempt event means no second dial was announced, so no back-off was started either.
    EXPECT_EQ(attempts_of(events->copy()).size(), 1u) << t;
    ASSERT_EQ(local->conns.size(), 1u);
    using Closes = std::vector<std::pair<std::uint32_t, std::string>>;
    // The code is 0 here as it is for a stop on purpose, so the peer can tell the two apart only
    // by the reason text.
    EXPECT_EQ(local->conns[0]->close_list(), (Closes{{0, "transfer failed"}}));
  }
}

// The first session is lost, which pins peer-fp-1 and brings a second dial. With the same
// fingerprint the second session runs to its end; with another one the transfer stops with the
// changed-fingerprint text.
TEST_F(TransferFixture, ReconnectKeepsThePinAndAsksForTheCodeOnlyOnce) {
  struct Case {
    std::string second_fp;
    SessionStatus status;
    std::string line;
  } cases[] = {
      {"peer-fp-1", SessionStatus::Disconnected, ""},
      {"peer-fp-2", SessionStatus::Error, fingerprint_changed_message("peer-fp-1", "peer-fp-2")},
  };
  for (const auto& c : cases) {
    auto local = std::make_shared<Scripted>();
    b = local;
    events->list.clear();
    {
      std::lock_guard lk(shared->m);
      shared->status_line.clear();
    }
    // SetUp runs once per test and not per case, so the counter and the confirmed codes are reset
    // here; otherwise the second case would find the code confirmed already.
    g_sas_asked = 0;
    clear_confirmed_sas_for_tests();
    b->dials = {DialPlan{std::nullopt, "peer-fp-1"}, DialPlan{std::nullopt, c.second_fp}};
    b->sessions = {SessionPlan{std::string("connection lost")}, SessionPlan{}};
    {
      std::lock_guard lk(offer->m);
      offer->offer_id = "offer-7";
    }
    start(inputs(kPageReceive)).wait();
    EXPECT_EQ(status(), std::make_pair(c.status, c.line)) << c.second_fp;
    // The security level asks on a first connection; the reconnect relies on the pin and the
    // earlier answer, so even the changed fingerprint brings no second question.
    EXPECT_EQ(g_sas_asked.load(), 1);
    EXPECT_EQ(local->dial_count(), 2u);  // a changed fingerprint is never re-dialled
    auto evs = events->copy();
    std::vector<bool> reconnect_flags;
    for (const auto& e : evs)
      if (auto* k = std::get_if<ReconnectEvent::Connected>(&e.value)) reconnect_flags.push_back(k->reconnect);
    // The fingerprint is checked before the connection is announced, so a changed peer never shows
    // as Connected and the second flag is missing.
    const std::vector<bool> want_flags =
        c.status == SessionStatus::Disconnected ? std::vector<bool>{false, true} : std::vector<bool>{false};
    EXPECT_EQ(reconnect_flags, want_flags);
    ASSERT_EQ(local->conns.size(), 2u);
    // The refused connection is closed explicitly, while a session that ends well leaves no close
    // on the fake.
    EXPECT_EQ(local->conns[1]->close_list().empty(), c.status == SessionStatus::Disconnected);
    std::lock_guard lk(reported_m);
    // Only a successful receive reports the contact offer as complete.
    EXPECT_EQ(reported_offers.size(), c.status == SessionStatus::Disconnected ? 1u : 0u);
    reported_offers.clear();
  }
}

TEST_F(TransferFixture, RefusedCodeClosesWithTheReasonAndIsNotRetried) {
  g_sas_answer = false;
  b->dials = {DialPlan{}};
  start(inputs(kPageReceive)).wait();
  EXPECT_EQ(status(), std::make_pair(SessionStatus::Error, sas_abort_message(1)));
  // The dial plan would succeed again, so a single dial shows that the refusal itself ends the
  // transfer.
  EXPECT_EQ(b->dial_count(), 1u);
  ASSERT_EQ(b->conns.size(), 1u);
  using Closes = std::vector<std::pair<std::uint32_t, std::string>>;
  EXPECT_EQ(b->conns[0]->close_list(), (Closes{{0, "SAS not confirmed"}}));
}

TEST_F(TransferFixture, FileRequestsMadeDuringAReconnectReachTheNextSession) {
  // The second dial is held until released is set, which opens a stretch of time with no session
  // to read the request.
  b->dials = {DialPlan{}, DialPlan{std::nullopt, "peer-fp-1", false, false, true}};
  b->sessions = {SessionPlan{std::string("connection lost")}, SessionPlan{std::nullopt, true}};
  auto in = inputs(kPageReceive);
  auto gui = rt::bounded_channel<FileRequest>(kGuiRequestCapacity);
  in.file_requests.emplace(std::move(gui.second));
  auto h = start(std::move(in));
  // A dial is recorded before it is held, so a count of 2 means the first session is over and the
  // second cannot have begun.
  ASSERT_TRUE(wait_until([&] { return b->dial_count() == 2; }));
  ASSERT_TRUE(gui.first.try_send(FileRequest{{3, 1}}).has_value());
  // Set only after the request is queued; the other way round the next session might start first,
  // and the test would no longer cover the gap.
  b->released = true;
  h.wait();
  EXPECT_EQ(status().first, SessionStatus::Disconnected);
  std::lock_guard lk(b->m);
  EXPECT_EQ(b->requests_seen, (std::vector<std::vector<std::uint64_t>>{{3, 1}}));
}

// The page asks for a file once; a session that ends before it is received hands it on to
// the next one, also past a session that ends before it reads any request.
TEST_F(TransferFixture, FilesNotReceivedBeforeAReconnectAreAskedForAgain) {
  // The first session reads the request and is lost, the second ends without reading, and the
  // third reads again.
  b->sessions = {SessionPlan{std::string("connection lost"), true}, SessionPlan{std::string("read catalog: early eof")},
                 SessionPlan{std::nullopt, true}};
  // Only session 0 reports what is left. The second reports nothing, and this must not wipe the
  // list carried over from the first.
  b->leaves = {std::vector<std::uint64_t>{1, 3}};
  auto in = inputs(kPageReceive);
  auto gui = rt::bounded_channel<FileRequest>(kGuiRequestCapacity);
  ASSERT_TRUE(gui.first.try_send(FileRequest{{3, 1}}).has_value());
  in.file_requests.emplace(std::move(gui.second));
  auto h = start(std::move(in));
  h.wait();
  EXPECT_EQ(status().first, SessionStatus::Disconnected);
  std::lock_guard lk(b->m);
  // The first entry is the page's own order, the second the list from leaves, which shows the
  // repeated request is built from what the session left unfinished.
  EXPECT_EQ(b->requests_seen, (std::vector<std::vector<std::uint64_t>>{{3, 1}, {1, 3}}));
}

TEST_F(TransferFixture, StatusTextsOfTheReceivingRole) {
  b->dials = {DialPlan{"signal dial: refused"}, DialPlan{}};
  std::vector<std::pair<SessionStatus, std::string>> seen;
  auto in = inputs(kPageReceive);
  auto sh = shared;
  auto ev = events;
  std::shared_ptr<std::vector<std::pair<SessionStatus, std::string>>> log = std::make_shared<decltype(seen)>();
  // Replaces the fixture's hook, so it applies the event first and then logs the status that
  // results; logging first would show each event's predecessor.
  in.hooks.on_reconnecting = [sh, log, ev](const ReconnectEvent& e) {
    apply_reconnect_event(*sh, GuiHooks{}, e);
    std::lock_guard lk(sh->m);
    log->emplace_back(sh->status, sh->status_line);
  };
  start(std::move(in)).wait();
  // One entry per event: attempt 1, its failure, attempt 2, connected. A failure puts its reason
  // in the line, the next attempt drops the reason, and the connection empties the line.
  const std::vector<std::pair<SessionStatus, std::string>> want = {
      {SessionStatus::Connecting, ""},
      {SessionStatus::Connecting, "reconnecting… (signal dial: refused)"},
      {SessionStatus::Connecting, "reconnecting…"},
      {SessionStatus::Connected, ""},
  };
  EXPECT_EQ(*log, want);
  // The end of the transfer is not a reconnect event, so this status is missing from the log above
  // and is read from the shared state.
  EXPECT_EQ(status().first, SessionStatus::Disconnected);
}

TEST_F(TransferFixture, HostReopensAfterEachSessionAndStopsOnAuthorization) {
  set_security_level(0);
  // Four opens: one fails and is tried again, two connect and run a session, and the last is
  // refused. Only the refusal ends the host; even a lost session leads to another open.
  b->dials = {DialPlan{"signal dial: refused"}, DialPlan{}, DialPlan{}, DialPlan{"signal: unauthorized"}};
  b->sessions = {SessionPlan{}, SessionPlan{std::string("connection lost")}};
  auto h = start(inputs(kPageSend));
  h.wait();
  EXPECT_EQ(status(), std::make_pair(SessionStatus::Error, std::string("signal: unauthorized")));
  std::lock_guard lk(b->m);
  ASSERT_EQ(b->dialled.size(), 4u);
  // The given window until a session ran, 45 s afterwards.
  EXPECT_EQ(b->dialled[0].connect_window, std::optional<std::chrono::nanoseconds>(600s));
  EXPECT_EQ(b->dialled[1].connect_window, std::optional<std::chrono::nanoseconds>(600s));
  EXPECT_EQ(b->dialled[2].connect_window, std::optional<std::chrono::nanoseconds>(45s));
  EXPECT_EQ(b->dialled[3].connect_window, std::optional<std::chrono::nanoseconds>(45s));
  EXPECT_EQ(b->dial_roles[0], 0);
  EXPECT_EQ(b->session_codes, (std::vector<std::string>{"CODE", "CODE"}));
  EXPECT_EQ(b->tclock->count_of(1000ms), 1u);  // one re-open pause after the failed open
  // One keeper per direct session, aborted with it.
  EXPECT_EQ(b->keepers.size(), 2u);
  // Waited for and not read once, because an aborted keeper's frame may unwind after the task
  // itself has finished.
  EXPECT_TRUE(wait_until([&] { return b->live_keepers->load() == 0; }));
}

TEST_F(TransferFixture, HostWithACompleteDeliveryEndsQuietlyOnAuthorization) {
  // Preset, so the host counts as having delivered whatever the session does. An authorization
  // failure afterwards then ends as Disconnected with an empty line and reports the offer, where
  // it would otherwise show as an error.
  progress->complete_deliveries = 1;
  {
    std::lock_guard lk(offer->m);
    offer->offer_id = "offer-1";
  }
  b->dials = {DialPlan{}, DialPlan{"not authorized"}};
  start(inputs(kPageSend)).wait();
  EXPECT_EQ(status(), std::make_pair(SessionStatus::Disconnected, std::string()));
  std::lock_guard lk(reported_m);
  EXPECT_EQ(reported_offers, std::vector<std::string>{"offer-1"});
}

// Each case connects once and is then refused, so the keeper count belongs to a single session.
// The second and third rows each change one thing, the relayed path or the form of the code, and
// either alone is enough to have no keeper.
TEST_F(TransferFixture, RoomKeeperOnlyForDirectSessionsOfOrdinaryCodes) {
  set_security_level(0);
  struct Case {
    std::string code;
    bool relayed;
    std::size_t keepers;
  } cases[] = {{"CODE", false, 1}, {"CODE", true, 0}, {"t#alice", false, 0}};
  for (const auto& c : cases) {
    auto local = std::make_shared<Scripted>();
    b = local;
    b->dials = {DialPlan{std::nullopt, "peer-fp-1", false, c.relayed}, DialPlan{"unauthorized"}};
    auto in = inputs(kPageSend);
    in.code = c.code;
    start(std::move(in)).wait();
    std::lock_guard lk(local->m);
    EXPECT_EQ(local->keepers.size(), c.keepers) << c.code << " relayed " << c.relayed;
  }
}

TEST_F(TransferFixture, HostShowsTheSessionThenReconnectingWithLinkRates) {
  set_security_level(0);
  b->tclock->divisor = 1;  // each rate stays on screen for a real 300 ms
  b->dials = {DialPlan{}};
  b->sessions = {SessionPlan{std::nullopt, false, true}};
  auto h = start(inputs(kPageSend));
  ASSERT_TRUE(wait_until([&] { return b->live_sessions->load() == 1; }));
  {
    std::lock_guard lk(b->m);
    std::lock_guard lc(b->conns[0]->m);
    b->conns[0]->links = {{"eth0", 1000}, {"wlan0", 10}};
  }
  // Waits for the first sample, which has nothing to compare with and gives 0. Raising the
  // counters earlier could make 1300 the first sample, and no rate would ever appear.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(shared->m);
    return shared->link_rows.size() == 2 && shared->link_rows[0].bytes_per_sec == 0;
  }));
  {
    std::lock_guard lk(b->m);
    std::lock_guard lc(b->conns[0]->m);
    b->conns[0]->links = {{"eth0", 1300}, {"wlan0", 5}};
  }
  // 300 bytes in one 300 ms tick: 1000 B/s; a counter that went down gives 0.
  ASSERT_TRUE(wait_until([&] {
    // The rate is visible for one tick only, since the counters stay put afterwards and the next
    // sample gives 0. That is why this test runs in real time.
    std::lock_guard lk(shared->m);
    return shared->link_rows.size() == 2 && shared->link_rows[0].bytes_per_sec > 0;
  }));
  {
    std::lock_guard lk(shared->m);
    EXPECT_EQ(shared->status, SessionStatus::Connected);
    EXPECT_EQ(shared->sas, "12345678");
    EXPECT_TRUE(shared->connected_since.has_value());
    EXPECT_NEAR(shared->link_rows[0].bytes_per_sec, 1000.0, 1.0);
    EXPECT_EQ(shared->link_rows[1].bytes_per_sec, 0.0);
  }
  // The session is held and a host re-opens without end, so the task finishes only when aborted.
  h.abort();
  h.wait();
}

// A host that connects after failed attempts no longer says "reconnecting…": the Activity
// overlay shows the session's line while the status bar says "Hosting", and the two agree.
TEST_F(TransferFixture, HostConnectedAfterAFailedOpenClearsTheReconnectingLine) {
  set_security_level(0);
  b->dials = {DialPlan{"signal dial: refused"}, DialPlan{}};
  b->sessions = {SessionPlan{std::nullopt, false, true}};
  auto h = start(inputs(kPageSend));
  // The live count rises inside the session, after the connection has been announced, so the
  // status read below is the connected one.
  ASSERT_TRUE(wait_until([&] { return b->live_sessions->load() == 1; }));
  {
    std::lock_guard lk(shared->m);
    EXPECT_EQ(shared->status, SessionStatus::Connected);
    EXPECT_EQ(shared->status_line, "");
  }
  h.abort();
  h.wait();
}

TEST(LinkRates, TwoSamplesPerLabel) {
  LinkRateSampler s;
  const auto t0 = ShareClock::time_point{} + 1h;
  auto r1 = s.sample({{"a", 100}}, t0);
  EXPECT_EQ(r1, (std::vector<LinkRow>{{"a", 0}}));
  // Label a went from 100 to 400 in 0.5 s, which is 600 B/s. Label b appears for the first time
  // and starts at 0, as a did in the first sample.
  auto r2 = s.sample({{"a", 400}, {"b", 50}}, t0 + 500ms);
  EXPECT_EQ(r2, (std::vector<LinkRow>{{"a", 600}, {"b", 0}}));
  // Label a fell from 400 to 300 and gives 0 instead of a negative rate; b gained 100 bytes over 1
  // s.
  auto r3 = s.sample({{"a", 300}, {"b", 150}}, t0 + 1500ms);
  EXPECT_EQ(r3, (std::vector<LinkRow>{{"a", 0}, {"b", 100}}));
}

TEST(ReceiverRates, ZeroUntilTheSecondSampleAndNeverNegative) {
  SessionShared shared;
  const auto t0 = ShareClock::time_point{} + 1h;
  ReceiverRow row;
  row.progress = make_progress();
  row.last_sample = t0;
  // The row is copied, but both copies point to the same progress record, so the byte counts set
  // below reach the row in shared.
  shared.receiver_rows.push_back(row);
  // No time has passed since last_sample, so the rate has to stay 0 instead of being divided by an
  // interval of zero.
  refresh_receiver_rates(shared, t0);  // the first tick right after adding
  EXPECT_EQ(shared.receiver_rows[0].rate, 0);
  row.progress->acked_bytes = 4000;
  // 4000 bytes acknowledged in 0.4 s make 10000 B/s.
  refresh_receiver_rates(shared, t0 + 400ms);
  EXPECT_DOUBLE_EQ(shared.receiver_rows[0].rate, 10000);
  row.progress->acked_bytes = 1000;
  refresh_receiver_rates(shared, t0 + 800ms);
  EXPECT_EQ(shared.receiver_rows[0].rate, 0);
}

// The fan-out log lines carry this tag in place of the room, so it has to be the same for a room
// each time for its lines to be matched up.
TEST(FanoutTag, EightHexDigitsStablePerRoomDistinctAcrossRooms) {
  const auto a = fanout_tag("room-a");
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fanout_tag("room-a"), a);
  EXPECT_NE(fanout_tag("room-b"), a);
}

TEST_F(TransferFixture, LobbyStartsOneFanoutTaskPerAssignmentAndStopAbortsThemAll) {
  auto in = fanout_host();
  // Applied to each receiver's own progress record, as checked at the end, and not shared out
  // among them.
  in.options.rate_limit = 5000;
  auto h = start(std::move(in));
  ASSERT_TRUE(wait_until([&] { return b->joins.load() == 1; }));
  {
    std::lock_guard lk(shared->m);
    EXPECT_EQ(shared->status, SessionStatus::Connected);
    EXPECT_EQ(shared->status_line, "waiting for receivers…");
  }
  b->lobby_event(signal::SignalEvent{signal::SignalEvent::PeerJoined{}});  // dropped
  b->lobby_event(signal::SignalEvent{signal::SignalEvent::Assign{"room-1"}});
  b->lobby_event(signal::SignalEvent{signal::SignalEvent::Assign{"room-2"}});
  // A session counts as live only after its dial was recorded and its code stored, so the lists
  // checked below are complete by now.
  ASSERT_TRUE(wait_until([&] { return b->live_sessions->load() == 2; }))
      << b->dial_count() << " dials, " << b->live_sessions->load() << " live";
  // The rows need a wait of their own: each receiver is reported to the lobby through a channel,
  // and the row appears when the lobby takes it from there.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(shared->m);
    return shared->receiver_rows.size() == 2;
  }));
  {
    std::lock_guard lk(b->m);
    std::vector<std::string> rooms;
    for (const auto& p : b->dialled) rooms.push_back(p.code);
    // The two fan-out tasks dial in either order, so the lists are sorted before they are
    // compared.
    std::sort(rooms.begin(), rooms.end());
    EXPECT_EQ(rooms, (std::vector<std::string>{"room-1", "room-2"}));
    auto codes = b->session_codes;
    std::sort(codes.begin(), codes.end());
    // Each session is given its room as the code, not the CODE of the transfer that owns the
    // lobby.
    EXPECT_EQ(codes, (std::vector<std::string>{"room-1", "room-2"}));
  }
  {
    std::lock_guard lk(shared->m);
    EXPECT_EQ(shared->status_line, "");
    for (const auto& r : shared->receiver_rows) {
      EXPECT_EQ(r.sas, "12345678");
      ASSERT_TRUE(r.progress);
      EXPECT_NE(r.progress, progress);  // each receiver has its own record
      std::lock_guard ll(r.progress->rate_limiter_m);
      EXPECT_EQ(r.progress->rate_limiter.rate, 5000);
    }
  }
  // Stop: the transfer's abort ends every fan-out send.
  h.abort();
  h.wait();
  // The fan-out tasks may unwind a little after the transfer task has ended, so the count is
  // waited for.
  EXPECT_TRUE(wait_until([&] { return b->live_sessions->load() == 0; }));
}

TEST_F(TransferFixture, LobbyLosingTheServerAbortsFanoutAndRestartsAfterOneSecond) {
  auto in = fanout_host();
  auto h = start(std::move(in));
  ASSERT_TRUE(wait_until([&] { return b->joins.load() == 1; }));
  b->lobby_event(signal::SignalEvent{signal::SignalEvent::Assign{"room-1"}});
  ASSERT_TRUE(wait_until([&] { return b->live_sessions->load() == 1; }));
  // A server error ends the lobby; the running receiver goes on.
  b->lobby_event(signal::SignalEvent{signal::SignalEvent::Error{"boom"}});
  // A second join shows the lobby was left and entered again, while the receiver started under the
  // first one is still live just below.
  ASSERT_TRUE(wait_until([&] { return b->joins.load() == 2; }));
  EXPECT_EQ(b->live_sessions->load(), 1);
  EXPECT_GE(b->tclock->count_of(1000ms), 1u);
  // The lost connection aborts it.
  b->lobby_event(std::nullopt);
  // The event went to the second lobby, yet it ends the receiver that was started under the first,
  // so running receivers carry over from one lobby to the next.
  EXPECT_TRUE(wait_until([&] { return b->live_sessions->load() == 0; }));
  ASSERT_TRUE(wait_until([&] { return b->joins.load() == 3; }));
  ASSERT_TRUE(wait_until([&] { return status().second == "waiting for receivers…"; }));
  h.abort();
  h.wait();
}

TEST_F(TransferFixture, LobbyRestartShowsTheReasonAndClearsTheRows) {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> lm = std::make_shared<std::mutex>();
  auto in = fanout_host();
  auto sh = shared;
  // Takes the place of the fixture's repaint hook and logs each change of the status line.
  // Repaints that leave the line as it was are dropped, so the list does not depend on how often
  // the task repaints.
  in.hooks.repaint = [sh, lines, lm] {
    std::lock_guard lk(sh->m);
    std::lock_guard ll(*lm);
    if (lines->empty() || lines->back() != sh->status_line) lines->push_back(sh->status_line);
  };
  auto h = start(std::move(in));
  ASSERT_TRUE(wait_until([&] { return b->joins.load() == 1; }));
  b->lobby_event(signal::SignalEvent{signal::SignalEvent::Assign{"room-1"}});
  // The first receiver row empties the waiting line. Ending the lobby before that could leave the
  // empty entry out of the list.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lk(shared->m);
    return shared->receiver_rows.size() == 1;
  }));
  b->lobby_event(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return b->joins.load() == 2; }));
  h.abort();
  h.wait();
  std::lock_guard ll(*lm);
  const std::vector<std::string> want = {"waiting for receivers…", "",
                                         "reconnecting… (signal closed: fanout lobby connection lost)",
                                         "waiting for receivers…"};
  // An ASSERT, because the range below reads four entries and would run past the end of a shorter
  // list.
  ASSERT_GE(lines->size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines->begin(), lines->begin() + 4), want);
}

// Runs one fan-out task on its own, without a lobby. A failed dial and a failed session each give
// one line with their own wording, and a session that ends well gives none.
TEST_F(TransferFixture, FanoutTaskLogsFailuresOnceAndSuccessNotAtAll) {
  struct Case {
    std::optional<std::string> dial_error;
    std::optional<std::string> session_error;
    std::string line;  // empty: no line
    bool event;
  } cases[] = {
      {std::string("connect: timed out after 45000 ms"), std::nullopt,
       "receiver session {} failed to connect: connect: timed out after 45000 ms", false},
      {std::nullopt, sas_abort_message(0), "receiver session {} ended: " + sas_abort_message(0), true},
      {std::nullopt, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    // The captured log carries over from case to case, so it is emptied before each task starts.
    test::clear_log();
    auto local = std::make_shared<Scripted>();
    local->dials = {DialPlan{c.dial_error}};
    local->sessions = {SessionPlan{c.session_error}};
    auto ch = rt::unbounded_channel<FanoutReceiver>();
    SessionParams p;
    p.code = "CODE";
    runtime.spawn(fanout_receiver_task("room-x", p, ch.first, live_catalog_new(), 0, 1, 0, local)).wait();
    auto lines = test::logged();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      std::string want = "[fanout] " + c.line;
      // The case holds {} where the tag belongs, because the expected tag is worked out from the
      // room name.
      want.replace(want.find("{}"), 2, fanout_tag("room-x"));
      EXPECT_EQ(lines, std::vector<std::string>{want});
    }
    auto ev = ch.second.try_recv();
    // The receiver is announced only once it has connected: a failed dial sends nothing, while a
    // session that fails later was already announced.
    EXPECT_EQ(ev.has_value(), c.event);
    if (ev) {
      EXPECT_EQ(ev->room, "room-x");
      EXPECT_EQ(ev->sas, "12345678");
    }
    std::lock_guard lk(local->m);
    ASSERT_EQ(local->dialled.size(), 1u);
    // The parameters come in with CODE; the task dials its room instead.
    EXPECT_EQ(local->dialled[0].code, "room-x");
  }
}

// The mirror step needs a selector, at least one offered file and available storage; the first
// three rows each take one of them away and expect no call.
TEST_F(TransferFixture, WebSeedStepRunsOnlyWithASelectorFilesAndStorage) {
  struct Case {
    std::string selector;
    bool files;
    bool available;
    std::optional<std::string> error;
    int mirrors;
    std::string line;  // the status line once the receiving role has started
  } cases[] = {
      {"", true, true, std::nullopt, 0, ""},
      {"bucket", false, true, std::nullopt, 0, ""},
      {"bucket", true, false, std::nullopt, 0, ""},  // no storage client: nothing happens
      {"bucket", true, true, std::nullopt, 1, ""},
      {"bucket", true, true, std::string("no S3 integration named 'bucket'"), 1,
       "web-seed mirror failed: no S3 integration named 'bucket'"},
  };
  for (const auto& c : cases) {
    auto local = std::make_shared<Scripted>();
    b = local;
    local->seeds_available = c.available;
    local->mirror_error = c.error;
    // Not retried by the host, so each case ends after one dial and the recorded lines stay few.
    local->dials = {DialPlan{"unauthorized"}};  // the host ends at its first open
    {
      std::lock_guard lk(shared->m);
      shared->status_line.clear();
    }
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    auto in = inputs(kPageSend);
    in.web_seed_selector = c.selector;
    if (c.files) in.offered_files = {{"a.bin", "/tmp/a.bin"}};
    auto sh = shared;
    in.hooks.repaint = [sh, lines] {
      std::lock_guard lk(sh->m);
      lines->push_back(sh->status_line);
    };
    start(std::move(in)).wait();
    EXPECT_EQ(local->mirrors.load(), c.mirrors) << c.selector << c.files << c.available;
    ASSERT_FALSE(lines->empty());
    // The failure shows first; the transfer goes on regardless (here to its open).
    EXPECT_EQ(lines->front(), c.line.empty() ? std::string("unauthorized") : c.line);
    // The dial still takes place in the failing case, so a mirror error does not stop the
    // transfer.
    EXPECT_EQ(local->dial_count(), 1u);
  }
}
