// The connectivity state machine in simulated time: two agents on a simulated network
// without latency, or one agent whose peer never answers.
#include <set>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "kavri/ice/agent_core.hpp"

namespace kavri::ice {
namespace {

using namespace std::chrono_literals;

Endpoint ep(const char* ip, std::uint16_t port) { return Endpoint(boost::asio::ip::make_address(ip), port); }

Candidate cand(CandidateType type, const Endpoint& e, std::uint32_t local_pref = 65535) {
  Candidate c;
  c.type = type;
  c.address = e.address().to_string();
  c.port = e.port();
  c.priority = candidate_priority(type, local_pref);
  c.foundation = compute_foundation(type, e.address(), std::nullopt);
  return c;
}

struct Sent {
  milliseconds at;
  std::uint32_t socket;
  Endpoint from, to;
  stun::Message msg;
  bool stun = true;
};

// A network of agents; each socket has one address. Datagrams arrive at once unless `drop`.
struct Sim {
  TimePoint t0 = TimePoint{} + std::chrono::hours(1);
  TimePoint now = t0;
  struct Node {
    AgentCore* core;
    std::map<std::uint32_t, Endpoint> sockets;
  };
  std::vector<Node> nodes;
  std::vector<Sent> log;
  std::function<bool(const Sent&)> drop = [](const Sent&) { return false; };

  void flush() {
    for (bool more = true; more;) {
      more = false;
      for (auto& n : nodes) {
        while (auto t = n.core->poll_transmit()) {
          more = true;
          Sent s{std::chrono::duration_cast<milliseconds>(now - t0), t->socket, n.sockets[t->socket], t->to,
                 stun::Message::decode(t->bytes).value_or(stun::Message{})};
          log.push_back(s);
          if (drop(s)) continue;
          for (auto& d : nodes)
            for (auto& [id, addr] : d.sockets)
              if (addr == t->to) d.core->handle_datagram(id, s.from, t->bytes, now);
        }
      }
    }
  }
  // Advances to `until`, firing every timer on the way.
  void run(milliseconds until) {
    flush();
    while (true) {
      std::optional<TimePoint> next;
      for (auto& n : nodes)
        if (auto x = n.core->next_timeout(); x && (!next || *x < *next)) next = *x;
      if (!next || *next > t0 + until) break;
      now = std::max(now, *next);
      for (auto& n : nodes) n.core->handle_timeout(now);
      flush();
    }
    now = t0 + until;
  }
  std::vector<Sent> requests_from(const Endpoint& e) const {
    std::vector<Sent> out;
    for (const auto& s : log)
      if (s.from == e && s.msg.type().cls == stun::MessageClass::Request) out.push_back(s);
    return out;
  }
};

AgentTiming fast_timing() {
  AgentTiming t;
  t.failed = 3000ms;
  return t;
}

struct Pair : ::testing::Test {
  AgentCore a{Role::Controlling, generate_credentials(), fast_timing(), 2};
  AgentCore b{Role::Controlled, generate_credentials(), fast_timing(), 1};
  Endpoint ea = ep("10.0.0.1", 1000), eb = ep("10.0.0.2", 2000);
  Sim sim;
  void SetUp() override {
    sim.nodes = {{&a, {{0, ea}}}, {&b, {{0, eb}}}};
    a.add_local(cand(CandidateType::Host, ea), 0);
    b.add_local(cand(CandidateType::Host, eb), 0);
  }
  void start() {
    a.start(b.local_credentials(), sim.now);
    b.start(a.local_credentials(), sim.now);
  }
};

TEST_F(Pair, HostPairIsNominatedAndBothSelectIt) {
  a.add_remote(cand(CandidateType::Host, eb));
  b.add_remote(cand(CandidateType::Host, ea));
  start();
  sim.run(100ms);
  ASSERT_EQ(a.state(), ConnectionState::Connected);
  ASSERT_EQ(b.state(), ConnectionState::Connected);
  EXPECT_EQ(a.selected()->remote_endpoint, eb);
  EXPECT_EQ(b.selected()->remote_endpoint, ea);
  // The controlling side nominated with USE-CANDIDATE; the controlled side never does.
  bool a_nominated = false;
  for (const auto& s : sim.requests_from(ea)) a_nominated |= s.msg.has(stun::attr::kUseCandidate);
  for (const auto& s : sim.requests_from(eb)) EXPECT_FALSE(s.msg.has(stun::attr::kUseCandidate));
  EXPECT_TRUE(a_nominated);
  EXPECT_EQ(a.poll_state(), ConnectionState::Checking);
  EXPECT_EQ(a.poll_state(), ConnectionState::Connected);
  // Data between the selected endpoints is handed to the caller; from elsewhere, or from
  // another pair once a pair is selected, it is not.
  std::vector<std::uint8_t> quic{0x40, 1, 2, 3};
  EXPECT_EQ(b.handle_datagram(0, ea, quic, sim.now), Datagram::Data);
  EXPECT_EQ(b.handle_datagram(0, ep("10.0.0.9", 1000), quic, sim.now), Datagram::Dropped);
}

TEST_F(Pair, DataBeforeSelectionComesFromPairsOfTheChecklist) {
  // The peer selected and sends before this side's checks are answered.
  b.add_remote(cand(CandidateType::Host, ea));
  b.start(a.local_credentials(), sim.now);
  std::vector<std::uint8_t> quic{0x40, 1};
  EXPECT_EQ(b.state(), ConnectionState::Checking);
  EXPECT_EQ(b.handle_datagram(0, ea, quic, sim.now), Datagram::Data);
  EXPECT_EQ(b.handle_datagram(0, ep("10.0.0.7", 1000), quic, sim.now), Datagram::Dropped);
  EXPECT_EQ(b.handle_datagram(1, ea, quic, sim.now), Datagram::Dropped);  // not on this pair's socket
}

TEST_F(Pair, ControlledSideLearnsAPeerReflexiveCandidate) {
  // Only the controlling side was told the other's address (the controlled side's copy of
  // the candidate was lost): the first check teaches it the peer's address.
  a.add_remote(cand(CandidateType::Host, eb));
  start();
  sim.run(200ms);
  ASSERT_EQ(b.state(), ConnectionState::Connected);
  EXPECT_EQ(b.selected()->remote.type, CandidateType::PeerReflexive);
  EXPECT_EQ(b.selected()->remote_endpoint, ea);
  EXPECT_EQ(a.state(), ConnectionState::Connected);
}

// In b's place a second controlling agent `c` with the smaller tie-breaker, paired with `a`
// over host candidates.
struct Conflict : Pair {
  AgentCore c{Role::Controlling, generate_credentials(), fast_timing(), 1};
  void SetUp() override {
    Pair::SetUp();
    sim.nodes[1].core = &c;
    c.add_local(cand(CandidateType::Host, eb), 0);
    a.add_remote(cand(CandidateType::Host, eb));
    c.add_remote(cand(CandidateType::Host, ea));
  }
};

TEST_F(Conflict, RoleConflictIsRepairedByTieBreaker) {
  a.start(c.local_credentials(), sim.now);
  c.start(a.local_credentials(), sim.now);
  sim.run(500ms);
  EXPECT_EQ(a.role(), Role::Controlling);
  EXPECT_EQ(c.role(), Role::Controlled);
  EXPECT_EQ(a.state(), ConnectionState::Connected);
  EXPECT_EQ(c.state(), ConnectionState::Connected);
}

// The peer's check reaches this side before its own start; both were told to control. The
// side with the smaller tie-breaker gives way at once, and starting it afterwards in its
// configured role must not take that back: its checks then carry the role the peer expects
// and no check draws a Role Conflict.
TEST_F(Conflict, RoleTakenToRepairAConflictBeforeTheStartSurvivesIt) {
  a.start(c.local_credentials(), sim.now);
  sim.flush();  // a's first check arrives while c has not started
  EXPECT_EQ(c.role(), Role::Controlled);
  c.start(a.local_credentials(), sim.now, Role::Controlling);
  EXPECT_EQ(c.role(), Role::Controlled);
  sim.run(500ms);
  for (const auto& s : sim.log) {
    if (s.msg.type().cls != stun::MessageClass::ErrorResponse) continue;
    ADD_FAILURE() << "error " << s.msg.get_error_code()->code << " at " << s.at.count() << " ms";
  }
  for (const auto& s : sim.requests_from(eb)) EXPECT_TRUE(s.msg.has(stun::attr::kIceControlled));
  EXPECT_EQ(a.role(), Role::Controlling);
  EXPECT_EQ(c.role(), Role::Controlled);
  EXPECT_EQ(a.state(), ConnectionState::Connected);
  EXPECT_EQ(c.state(), ConnectionState::Connected);
}

TEST(AgentCoreConsent, ConsentRequestsThenDisconnectedThenFailed) {
  AgentTiming timing;
  timing.failed = 8000ms;
  timing.consent_random = [] { return 0.5; };  // every interval exactly the base
  AgentCore a{Role::Controlling, generate_credentials(), timing, 2};
  AgentCore b{Role::Controlled, generate_credentials(), timing, 1};
  Endpoint ea = ep("10.0.0.1", 1000), eb = ep("10.0.0.2", 2000);
  Sim sim;
  sim.nodes = {{&a, {{0, ea}}}, {&b, {{0, eb}}}};
  a.add_local(cand(CandidateType::Host, ea), 0);
  b.add_local(cand(CandidateType::Host, eb), 0);
  a.start(b.local_credentials(), sim.now);
  b.start(a.local_credentials(), sim.now);
  a.add_remote(cand(CandidateType::Host, eb));
  b.add_remote(cand(CandidateType::Host, ea));
  sim.run(100ms);
  ASSERT_EQ(a.state(), ConnectionState::Connected);
  while (a.poll_state()) {
  }
  const auto before = sim.requests_from(ea).size();
  sim.run(4100ms);
  // A consent request every 2 s keeps the pair alive.
  EXPECT_EQ(sim.requests_from(ea).size() - before, 2u);
  EXPECT_EQ(a.state(), ConnectionState::Connected);

  // The path goes silent at 4.1 s: the last thing heard was the answer at 4 s.
  sim.drop = [](const Sent&) { return true; };
  sim.run(8900ms);
  EXPECT_EQ(a.state(), ConnectionState::Connected);
  sim.run(9100ms);  // 5 s without anything heard
  EXPECT_EQ(a.state(), ConnectionState::Disconnected);
  // Traffic coming back restores the connection.
  std::vector<std::uint8_t> quic{0x40, 9};
  EXPECT_EQ(a.handle_datagram(0, eb, quic, sim.now), Datagram::Data);
  EXPECT_EQ(a.state(), ConnectionState::Connected);
  sim.run(14000ms);
  EXPECT_EQ(a.state(), ConnectionState::Connected);
  sim.run(14200ms);
  EXPECT_EQ(a.state(), ConnectionState::Disconnected);
  sim.run(17000ms);
  EXPECT_EQ(a.state(), ConnectionState::Disconnected);
  sim.run(17200ms);  // 8 s (the failed time-out) after the last datagram at 9.1 s
  EXPECT_EQ(a.state(), ConnectionState::Failed);
  EXPECT_EQ(a.handle_datagram(0, eb, quic, sim.now), Datagram::Dropped);
}

// Each wait between consent requests is the base times 0.8 to 1.2, as the draws say; the
// draws of an agent without a source of its own vary within the same bounds.
TEST(AgentCoreConsent, IntervalsAreDrawnAroundTheBase) {
  const std::vector<double> draws{0.0, 1.0, 0.5, 0.25, 0.75};
  struct Case {
    const char* name;
    std::function<double()> source;
    std::vector<milliseconds> want;  // empty: any wait from 1.6 to 2.4 s
  };
  std::size_t k = 0;
  const Case cases[] = {
      {"injected", [&] { return draws[k++ % draws.size()]; }, {2400ms, 2000ms, 1800ms, 2200ms, 1600ms, 2400ms}},
      {"out of range is clamped", [] { return 7.0; }, {2400ms, 2400ms, 2400ms}},
      {"secure random", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    k = 0;
    AgentTiming timing;
    timing.disconnected = 60000ms;
    timing.failed = 60000ms;
    timing.consent_random = c.source;
    AgentCore a{Role::Controlling, generate_credentials(), timing, 2};
    AgentTiming peer_timing = timing;
    peer_timing.consent_random = [] { return 0.5; };  // the peer draws from a source of its own
    AgentCore b{Role::Controlled, generate_credentials(), peer_timing, 1};
    Endpoint ea = ep("10.0.0.1", 1000), eb = ep("10.0.0.2", 2000);
    Sim sim;
    sim.nodes = {{&a, {{0, ea}}}, {&b, {{0, eb}}}};
    a.add_local(cand(CandidateType::Host, ea), 0);
    b.add_local(cand(CandidateType::Host, eb), 0);
    a.start(b.local_credentials(), sim.now);
    b.start(a.local_credentials(), sim.now);
    a.add_remote(cand(CandidateType::Host, eb));
    b.add_remote(cand(CandidateType::Host, ea));
    sim.run(100ms);
    ASSERT_EQ(a.state(), ConnectionState::Connected);
    const auto before = sim.requests_from(ea).size();
    sim.run(30000ms);
    const auto sent = sim.requests_from(ea);
    std::vector<milliseconds> waits;
    for (std::size_t i = before + 1; i < sent.size(); ++i) waits.push_back(sent[i].at - sent[i - 1].at);
    ASSERT_GE(waits.size(), 10u);
    if (!c.want.empty()) {
      waits.resize(c.want.size());
      EXPECT_EQ(waits, c.want);
      continue;
    }
    std::set<milliseconds::rep> seen;
    for (auto w : waits) {
      EXPECT_GE(w, 1600ms);
      EXPECT_LE(w, 2400ms);
      seen.insert(w.count());
    }
    EXPECT_GT(seen.size(), 1u) << "every consent interval the same";
  }
}

TEST_F(Pair, RelayPairWaitsItsAcceptanceTimeBeforeNomination) {
  // A's only candidate is a relay: the pair succeeds at once but is nominated at 2 s.
  AgentCore r{Role::Controlling, generate_credentials(), fast_timing(), 2};
  Endpoint relayed = ep("10.0.0.3", 3000);
  sim.nodes[0] = {&r, {{0, relayed}}};
  r.add_local(cand(CandidateType::Relay, relayed), 0);
  r.add_remote(cand(CandidateType::Host, eb));
  b.add_remote(cand(CandidateType::Relay, relayed));
  r.start(b.local_credentials(), sim.now);
  b.start(r.local_credentials(), sim.now);
  sim.run(1900ms);
  EXPECT_EQ(r.state(), ConnectionState::Checking);
  EXPECT_EQ(r.checklist().pairs().front().state, PairState::Succeeded);
  sim.run(2100ms);
  EXPECT_EQ(r.state(), ConnectionState::Connected);
  for (const auto& s : sim.requests_from(relayed))
    if (s.msg.has(stun::attr::kUseCandidate)) {
      EXPECT_GE(s.at, 2000ms);
    }
}

TEST(AgentCoreTiming, PacedChecksAreRetransmittedThenFail) {
  AgentCore a{Role::Controlling, generate_credentials(), fast_timing(), 2};
  Endpoint ea = ep("10.0.0.1", 1000);
  Sim sim;
  sim.nodes = {{&a, {{0, ea}}}};
  a.add_local(cand(CandidateType::Host, ea), 0);
  // Three silent peer addresses with foundations of their own: three Waiting pairs.
  for (std::uint16_t i = 0; i < 3; ++i) {
    auto c = cand(CandidateType::Host, ep("10.0.1.1", static_cast<std::uint16_t>(4000 + i)), 65535 - i);
    c.foundation = std::string(1, static_cast<char>('a' + i));
    a.add_remote(c);
  }
  a.start(generate_credentials(), sim.now);
  sim.run(2000ms);

  // By destination: 7 sends 200 ms apart with one transaction; checks start 20 ms apart.
  std::map<std::uint16_t, std::vector<Sent>> by_port;
  for (const auto& s : sim.requests_from(ea)) by_port[s.to.port()].push_back(s);
  ASSERT_EQ(by_port.size(), 3u);
  int k = 0;
  for (auto& [port, sends] : by_port) {
    ASSERT_EQ(sends.size(), 7u) << port;
    for (std::size_t i = 0; i < sends.size(); ++i) {
      EXPECT_EQ(sends[i].at, milliseconds(20 * k + 200 * static_cast<int>(i))) << port << " send " << i;
      EXPECT_EQ(sends[i].msg.transaction_id(), sends[0].msg.transaction_id());
    }
    ++k;
  }
  for (const auto& p : a.checklist().pairs()) EXPECT_EQ(p.state, PairState::Failed);
  EXPECT_EQ(a.state(), ConnectionState::Checking);
  sim.run(3000ms);
  EXPECT_EQ(a.state(), ConnectionState::Failed);
  EXPECT_FALSE(a.next_timeout());
}

TEST(AgentCoreTiming, ChecksAnswerWrongCredentialsWithAnError) {
  AgentCore a{Role::Controlled, generate_credentials(), fast_timing(), 2};
  Endpoint ea = ep("10.0.0.1", 1000), peer = ep("10.0.0.2", 2000);
  a.add_local(cand(CandidateType::Host, ea), 0);
  Credentials stranger = generate_credentials();
  CheckRequest req{candidate_priority(CandidateType::PeerReflexive), false, Role::Controlling, 5};
  auto wrong = encode_check_request(stun::random_transaction_id(), req, stranger, stranger);
  EXPECT_EQ(a.handle_datagram(0, peer, wrong.bytes(), TimePoint{}), Datagram::Stun);
  auto t = a.poll_transmit();
  ASSERT_TRUE(t);
  auto m = stun::Message::decode(t->bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type().cls, stun::MessageClass::ErrorResponse);
  EXPECT_EQ(m->get_error_code()->code, 401);
  // Nothing was learnt from it.
  EXPECT_TRUE(a.checklist().pairs().empty());
}

}  // namespace
}  // namespace kavri::ice
