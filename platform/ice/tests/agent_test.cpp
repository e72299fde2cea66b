// The running agent over real sockets on loopback: two agents trade host candidates, select
// the same pair and carry datagrams both ways (segmented sends as datagrams of their own,
// a group larger than one kernel send whole too);
// STUN and TURN URL forms; the multicast DNS messages of a ".local" lookup.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "kavri/ice/agent.hpp"
#include "task_step_clock.hpp"

namespace kavri::ice {
namespace {

using namespace std::chrono_literals;

struct Side {
  std::shared_ptr<Agent> agent;
  std::mutex m;
  std::vector<Candidate> gathered;
  bool done = false;
};

Task<Result<std::vector<std::uint8_t>>> exchange(std::shared_ptr<Agent> dialer, std::shared_ptr<Agent> acceptor) {
  auto da = dialer->local_credentials();
  auto ac = acceptor->local_credentials();
  auto ha = runtime::spawn(co_await boost::asio::this_coro::executor, acceptor->accept(da.ufrag, da.pwd));
  auto c = co_await dialer->dial(ac.ufrag, ac.pwd);
  if (!c) co_return fail(c.error());
  auto s = co_await ha.join();
  if (!s) co_return fail(s.error());
  std::vector<std::uint8_t> hello{1, 2, 3, 4, 5};
  if (auto w = co_await (*c)->send(hello); !w) co_return fail(w.error());
  std::vector<std::uint8_t> buf(1500);
  auto n = co_await (*s)->recv(buf);
  if (!n) co_return fail(n.error());
  buf.resize(*n);
  // And back.
  if (auto w = co_await (*s)->send(buf); !w) co_return fail(w.error());
  std::vector<std::uint8_t> back(1500);
  auto m = co_await (*c)->recv(back);
  if (!m) co_return fail(m.error());
  back.resize(*m);
  if (back != buf) co_return fail("echo differs");
  // Segments laid end to end arrive as datagrams of their own, in order.
  std::vector<std::uint8_t> segs(250);
  for (std::size_t i = 0; i < segs.size(); ++i) segs[i] = static_cast<std::uint8_t>(i);
  if (auto w = co_await (*c)->send(segs, 100); !w || *w != segs.size()) co_return fail("segmented send");
  for (std::size_t off = 0; off < segs.size(); off += 100) {
    std::vector<std::uint8_t> got(1500);
    auto g = co_await (*s)->recv(got);
    if (!g) co_return fail(g.error());
    got.resize(*g);
    const auto want = std::span(segs).subspan(off, std::min<std::size_t>(100, segs.size() - off));
    if (!std::ranges::equal(got, want)) co_return fail("segment at {} differs", off);
  }
  // A group larger than the kernel takes in one segmented send (64 × 1,400 bytes) is cut into
  // sends it takes: every datagram arrives, ahead of a marker sent after it.
  std::vector<std::uint8_t> big(64 * 1400);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i / 1400);
  if (auto w = co_await (*c)->send(big, 1400); !w || *w != big.size())
    co_return fail("large segmented send: {}", w ? "short" : w.error().message);
  const std::vector<std::uint8_t> marker{'e', 'n', 'd'};
  if (auto w = co_await (*c)->send(marker); !w) co_return fail(w.error());
  std::size_t arrived = 0;
  for (;;) {
    std::vector<std::uint8_t> got(2048);
    auto g = co_await (*s)->recv(got);
    if (!g) co_return fail(g.error());
    got.resize(*g);
    if (got == marker) break;
    if (got.size() != 1400 || got[0] != arrived) co_return fail("datagram {} of the large send differs", arrived);
    ++arrived;
  }
  if (arrived != 64) co_return fail("{} of 64 datagrams of the large send arrived", arrived);
  co_return buf;
}

// Moves `clock` to each instant `agent` waits for before `limit`, where the agent shows
// `before` once it dealt with the instant; its next wait ends exactly at `limit`, where it then
// shows `after`. Instants are told in ms from `origin`. No other task may wait on the clock
// for an instant the agent does not wait for.
void walk_to(test::TaskStepClock& clock, const Agent& agent, TimePoint origin, TimePoint limit, ConnectionState before,
             ConnectionState after) {
  const auto ms = [&](TimePoint t) { return (t - origin) / 1ms; };
  while (true) {
    auto next = clock.await_sleeper_from(clock.now() + 1ns, [] { return false; }, 30s);
    ASSERT_TRUE(next) << "the agent stopped waiting at " << ms(clock.now()) << " ms";
    ASSERT_EQ(connection_state_name(agent.state()), connection_state_name(before)) << "at " << ms(clock.now()) << " ms";
    if (*next >= limit) {
      ASSERT_EQ(ms(*next), ms(limit)) << "the agent skipped the limit";
      break;
    }
    clock.set(*next);
  }
  clock.set(limit);
  ASSERT_TRUE(clock.await_sleeper_from(limit + 1ns, [] { return false; }, 30s));
  ASSERT_EQ(connection_state_name(agent.state()), connection_state_name(after)) << "at " << ms(limit) << " ms";
}

TEST(Agent, TwoAgentsOnLoopbackSelectTheSamePair) {
  runtime::Runtime rt(2, 1);
  auto ex = rt.executor();
  Side a, b;
  for (auto* s : {&a, &b}) {
    AgentConfig cfg;
    cfg.controlling = s == &a;
    cfg.host_addresses = {boost::asio::ip::make_address("127.0.0.1")};
    auto made = Agent::create(ex, cfg);
    ASSERT_TRUE(made) << made.error().message;
    s->agent = *made;
  }
  // Trickle: each side's candidates go to the other as they are found.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    from->agent->on_candidate([from, weak = std::weak_ptr<Agent>(to->agent)](std::optional<Candidate> c) {
      std::lock_guard lk(from->m);
      if (!c) {
        from->done = true;
        return;
      }
      from->gathered.push_back(*c);
      if (auto peer = weak.lock()) peer->add_remote_candidate(*parse_candidate(candidate_text(*c)));
    });
  }
  ASSERT_TRUE(a.agent->gather());
  ASSERT_TRUE(b.agent->gather());
  EXPECT_FALSE(a.agent->gather());  // once only
  auto r = rt.spawn(runtime::with_deadline(30s, exchange(a.agent, b.agent))).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  auto pa = a.agent->selected_pair();
  auto pb = b.agent->selected_pair();
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->local.address, pb->remote.address);
  EXPECT_EQ(pa->local.port, pb->remote.port);
  EXPECT_EQ(pb->local.port, pa->remote.port);
  EXPECT_EQ(pa->local.type, CandidateType::Host);
  {
    std::lock_guard lk(a.m);
    EXPECT_TRUE(a.done);
    ASSERT_EQ(a.gathered.size(), 1u);
    EXPECT_EQ(a.gathered[0].address, "127.0.0.1");
    EXPECT_EQ(a.gathered[0].priority, candidate_priority(CandidateType::Host));
  }
  EXPECT_EQ(a.agent->state(), ConnectionState::Connected);
  a.agent->close_now();
  EXPECT_EQ(a.agent->state(), ConnectionState::Closed);
}

// Two agents with host candidates on 127.0.0.1, each told the other's candidates as they come.
void make_pair(runtime::Runtime& rt, Side& a, Side& b) {
  for (auto* s : {&a, &b}) {
    AgentConfig cfg;
    cfg.controlling = s == &a;
    cfg.host_addresses = {boost::asio::ip::make_address("127.0.0.1")};
    auto made = Agent::create(rt.executor(), cfg);
    ASSERT_TRUE(made) << made.error().message;
    s->agent = *made;
  }
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    from->agent->on_candidate([weak = std::weak_ptr<Agent>(to->agent)](std::optional<Candidate> c) {
      if (auto peer = weak.lock(); peer && c) peer->add_remote_candidate(*c);
    });
  }
  ASSERT_TRUE(a.agent->gather() && b.agent->gather());
}

Task<Result<std::pair<std::shared_ptr<IceConnection>, std::shared_ptr<IceConnection>>>> checks(
    std::shared_ptr<Agent> dialer, std::shared_ptr<Agent> acceptor) {
  auto da = dialer->local_credentials();
  auto ac = acceptor->local_credentials();
  auto ha = runtime::spawn(co_await boost::asio::this_coro::executor, acceptor->accept(da.ufrag, da.pwd));
  auto c = co_await dialer->dial(ac.ufrag, ac.pwd);
  if (!c) co_return fail(c.error());
  auto s = co_await ha.join();
  if (!s) co_return fail(s.error());
  co_return std::pair{*c, *s};
}

// Up to `want` datagrams through `recv_batch` into slots of `slot` bytes, in as many batches as
// they come in: each datagram's first bytes as its slot got them.
Task<Result<std::vector<std::vector<std::uint8_t>>>> take(std::shared_ptr<IceConnection> c, std::size_t want,
                                                          std::size_t slot) {
  std::vector<std::vector<std::uint8_t>> store(4, std::vector<std::uint8_t>(slot));
  const std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> lens(4);
  std::vector<std::vector<std::uint8_t>> out;
  while (out.size() < want) {
    auto n = co_await c->recv_batch(bufs, lens);
    if (!n) co_return fail(n.error());
    if (*n == 0 || *n > bufs.size()) co_return fail("a batch of {}", *n);
    for (std::size_t i = 0; i < *n; ++i) out.emplace_back(store[i].begin(), store[i].begin() + lens[i]);
  }
  co_return out;
}

// A datagram larger than any the path takes (over 65,507 bytes on IPv4 loopback) never
// leaves: a plain send hears it as an error instead of a byte count, while the in-place send
// of a QUIC endpoint marks its path-MTU probes, and for those it counts as sent and lost.
TEST(Agent, ADatagramLargerThanThePathIsAnErrorExceptForProbes) {
  runtime::Runtime rt(2, 1);
  Side a, b;
  make_pair(rt, a, b);
  if (HasFatalFailure()) return;
  auto conns = rt.spawn(runtime::with_deadline(30s, checks(a.agent, b.agent))).wait();
  ASSERT_TRUE(conns) << conns.error().message;
  auto [c, s] = *conns;
  const std::vector<std::uint8_t> big(65'508, 0x5A), fits{1, 2, 3};
  auto sent = rt.spawn(c->send(big)).wait();
  ASSERT_FALSE(sent) << "reported " << *sent << " bytes sent";
  EXPECT_NE(sent.error().message.find("larger than the path takes"), std::string::npos) << sent.error().message;
  EXPECT_FALSE(c->try_send(big, 0));
  auto probe = c->try_send(big, 0, true);
  ASSERT_TRUE(probe) << probe.error().message;
  EXPECT_EQ(*probe, net::SendStatus::kSent);
  // The connection goes on: the next datagram arrives, and is the only one.
  ASSERT_TRUE(rt.spawn(c->send(fits)).wait());
  auto got = rt.spawn(runtime::with_deadline(30s, take(s, 1, 1500))).wait();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, (std::vector<std::vector<std::uint8_t>>{fits}));
  a.agent->close_now();
  b.agent->close_now();
}

// The connection for a reader and a writer that work in place: segments handed over without
// waiting arrive as datagrams of their own, in order, in batches of queued datagrams, each cut
// to its slot; `stop` ends a waiting receive, `ended` and every later send; the peer's close
// ends the other side's connection the same way.
TEST(Agent, ConnectionTakesAndHandsOverDatagramsInPlace) {
  runtime::Runtime rt(2, 1);
  Side a, b;
  make_pair(rt, a, b);
  if (HasFatalFailure()) return;
  auto conns = rt.spawn(runtime::with_deadline(30s, checks(a.agent, b.agent))).wait();
  ASSERT_TRUE(conns) << conns.error().message;
  auto [c, s] = *conns;

  std::vector<std::uint8_t> segs(250);
  for (std::size_t i = 0; i < segs.size(); ++i) segs[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> one{7, 8, 9};
  auto sent = c->try_send(segs, 100);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, net::SendStatus::kSent);
  ASSERT_TRUE(c->try_send(one, 0));
  auto got = rt.spawn(runtime::with_deadline(30s, take(s, 4, 1500))).wait();
  ASSERT_TRUE(got) << got.error().message;
  const auto part = [&](std::size_t from, std::size_t n) {
    return std::vector<std::uint8_t>(segs.begin() + from, segs.begin() + from + n);
  };
  EXPECT_EQ(*got, (std::vector<std::vector<std::uint8_t>>{part(0, 100), part(100, 100), part(200, 50), one}));
  // A datagram longer than its slot is cut to it.
  ASSERT_TRUE(s->try_send(segs, 0));
  auto cut = rt.spawn(runtime::with_deadline(30s, take(c, 1, 64))).wait();
  ASSERT_TRUE(cut) << cut.error().message;
  EXPECT_EQ(*cut, (std::vector<std::vector<std::uint8_t>>{part(0, 64)}));

  // Stopped: a receive already waiting ends, so does `ended`, and nothing more goes out.
  EXPECT_FALSE(s->has_ended());
  auto waiting = rt.spawn(runtime::with_deadline(30s, take(s, 1, 1500)));
  auto ended = rt.spawn(runtime::with_deadline(30s, [](std::shared_ptr<IceConnection> x) -> Task<Result<void>> {
    co_await x->ended();
    co_return Result<void>{};
  }(s)));
  s->stop();
  auto w = waiting.wait();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "ice connection closed");
  EXPECT_TRUE(ended.wait());
  EXPECT_TRUE(s->has_ended());
  EXPECT_FALSE(s->try_send(one, 0));
  EXPECT_FALSE(rt.spawn(s->writable()).wait());

  // Its own agent closed: the dialer's connection has ended for its reader and writer too.
  EXPECT_FALSE(c->has_ended());
  a.agent->close_now();
  EXPECT_TRUE(c->has_ended());
  auto after = rt.spawn(runtime::with_deadline(30s, take(c, 1, 1500))).wait();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "ice connection closed");
  EXPECT_FALSE(c->try_send(one, 0));
}

TEST(Agent, PeerGoneEndsTheConnectionThroughConsent) {
  runtime::Runtime rt(2, 1);
  auto ex = rt.executor();
  // Both agents run on one step clock: time moves only when the test moves it, so every
  // verdict below is about instants on that clock, whatever the machine's load.
  auto clock = std::make_shared<test::TaskStepClock>();
  std::mutex m;
  std::condition_variable gathered_cv;
  int gathered = 0;
  std::vector<ConnectionState> states;  // outlives the agents, whose close reports to it
  std::shared_ptr<Agent> a, b;
  for (auto* s : {&a, &b}) {
    AgentConfig cfg;
    cfg.controlling = s == &a;
    cfg.host_addresses = {boost::asio::ip::make_address("127.0.0.1")};
    cfg.clock = clock;
    // Consent every 100 ms; a pair left unanswered for 1 s is disconnected, for 2 s failed. An
    // unanswered request goes out again after 50 ms, before the next one is due: an agent
    // waits for the next consent instant only once it heard the answer to the last one.
    cfg.timing.keepalive = 100ms;
    cfg.timing.consent_random = [] { return 0.5; };  // each interval exactly the base
    cfg.timing.disconnected = 1000ms;
    cfg.timing.failed = 2000ms;
    cfg.timing.check_interval = 50ms;
    auto made = Agent::create(ex, cfg);
    ASSERT_TRUE(made);
    *s = *made;
  }
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    (*from)->on_candidate([&, weak = std::weak_ptr<Agent>(*to)](std::optional<Candidate> c) {
      if (c) {
        if (auto peer = weak.lock()) peer->add_remote_candidate(*c);
        return;
      }
      std::lock_guard lk(m);
      ++gathered;
      gathered_cv.notify_all();
    });
  }
  a->on_state([&](ConnectionState s) {
    std::lock_guard lk(m);
    states.push_back(s);
  });
  ASSERT_TRUE(a->gather() && b->gather());
  {
    // Each side knows the other's candidate before the checks start, so the checks and the
    // nomination end at the instant they start: nothing waits for time to move.
    std::unique_lock lk(m);
    ASSERT_TRUE(gathered_cv.wait_for(lk, 30s, [&] { return gathered == 2; }));
  }
  const auto selected_at = clock->now();
  auto r = rt.spawn(runtime::with_deadline(30s, exchange(a, b))).wait();
  ASSERT_TRUE(r) << r.error().message;

  // Consent requests keep the pair up while both answer, past the disconnected and the failed
  // limits: each 100 ms both agents ask and answer, and both then wait for the next instant.
  auto t = selected_at;
  for (int k = 1; k <= 25; ++k) {
    t += 100ms;
    ASSERT_TRUE(clock->await_sleepers(t, 2, 30s)) << "consent " << k << " is not due at " << k * 100 << " ms";
    clock->set(t);
  }
  ASSERT_TRUE(clock->await_sleepers(t + 100ms, 2, 30s)) << "the last consent was not answered";
  EXPECT_EQ(a->state(), ConnectionState::Connected);

  struct Read {
    static Task<Result<std::size_t>> one(std::shared_ptr<Agent> agent) {
      IceConnection c(std::move(agent));
      std::vector<std::uint8_t> buf(100);
      co_return co_await c.recv(buf);
    }
  };
  b->close_now();  // the peer goes away without a word
  auto got = rt.spawn(runtime::with_deadline(30s, Read::one(a)));
  // The agent is connected at every instant it waits for until exactly 1 s after the last
  // answer, disconnected from then until exactly 2 s after it, and failed then. (The closed
  // peer's driver ends; until it does, it sleeps until the same next consent instant.)
  walk_to(*clock, *a, t, t + 1000ms, ConnectionState::Connected, ConnectionState::Disconnected);
  if (HasFatalFailure()) return;
  walk_to(*clock, *a, t, t + 2000ms, ConnectionState::Disconnected, ConnectionState::Failed);
  if (HasFatalFailure()) return;
  auto read = got.wait();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "ice connection failed");
  std::lock_guard lk(m);
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Connected,
                                                 ConnectionState::Disconnected, ConnectionState::Failed}));
}

TEST(Agent, ChecksWithoutPeerCredentialsFailAtOnce) {
  runtime::Runtime rt(2, 1);
  auto made = Agent::create(rt.executor(), AgentConfig{});
  ASSERT_TRUE(made);
  auto agent = *made;
  auto r = rt.spawn(agent->dial("", "")).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the peer sent no ICE credentials");
}

// Checks that nobody answers end Failed exactly at the failed limit on the agent's clock.
TEST(Agent, FailedTimeoutEndsTheChecks) {
  runtime::Runtime rt(2, 1);
  auto clock = std::make_shared<test::TaskStepClock>();
  AgentConfig cfg;
  cfg.controlling = true;
  cfg.host_addresses = {boost::asio::ip::make_address("127.0.0.1")};
  cfg.clock = clock;
  cfg.timing.failed = 600ms;
  std::vector<ConnectionState> states;
  std::mutex m;
  auto made = Agent::create(rt.executor(), cfg);
  ASSERT_TRUE(made);
  auto agent = *made;
  agent->on_state([&](ConnectionState s) {
    std::lock_guard lk(m);
    states.push_back(s);
  });
  ASSERT_TRUE(agent->gather());
  // A peer address where nobody answers.
  auto c = parse_candidate("1 1 udp 2130706431 127.0.0.1 9 typ host");
  ASSERT_TRUE(c);
  agent->add_remote_candidate(*c);
  const auto start = clock->now();
  auto dial = rt.spawn(agent->dial("abcd", "abcdefghijklmnopqrstuv"));
  ASSERT_TRUE(clock->await_sleeper(start + cfg.timing.pacing, 30s)) << "the checks did not start";
  walk_to(*clock, *agent, start, start + 600ms, ConnectionState::Checking, ConnectionState::Failed);
  if (HasFatalFailure()) return;
  auto r = dial.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connectivity checks failed");
  std::lock_guard lk(m);
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::Checking, ConnectionState::Failed}));
}

TEST(IceUrl, Forms) {
  struct Case {
    const char* text;
    const char* want;  // text() of the result, or nullptr for a refusal
  };
  const Case cases[] = {
      {"stun:stun.example.org", "stun:stun.example.org:3478"},
      {"stun:192.0.2.1:19302", "stun:192.0.2.1:19302"},
      {"stuns:stun.example.org", "stuns:stun.example.org:5349"},
      {"STUN:[2001:db8::1]:3479", "stun:[2001:db8::1]:3479"},
      {"turn:turn.example.org", "turn:turn.example.org:3478?transport=udp"},
      {"turn:10.0.0.1:3478?transport=tcp", "turn:10.0.0.1:3478?transport=tcp"},
      {"turns:turn.example.org", "turns:turn.example.org:5349?transport=udp"},
      {"stun:", nullptr},
      {"stun:host:", nullptr},
      {"stun:host:70000", nullptr},
      {"stun:host?transport=udp", nullptr},
      {"turn:host?transport=sctp", nullptr},
      {"http://host", nullptr},
      {"stun://host", nullptr},
      {"stun:2001:db8::1", nullptr},
      {"nothing", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_ice_url(c.text);
    if (!c.want) {
      EXPECT_FALSE(u) << c.text;
      continue;
    }
    ASSERT_TRUE(u) << c.text << ": " << u.error().message;
    EXPECT_EQ(u->text(), c.want);
  }
}

TEST(Mdns, QueryAndAnswer) {
  const std::string name = "1f2e3d4c-aaaa-bbbb-cccc-0123456789ab.local";
  auto q = mdns_query(name, false);
  // Header, then the labels, then type A and class IN with the unicast-response bit.
  ASSERT_GE(q.size(), 12u + name.size() + 2 + 4);
  EXPECT_EQ(q[5], 1);  // one question
  EXPECT_EQ(q[12], 36);  // the first label
  EXPECT_EQ(std::vector<std::uint8_t>(q.end() - 4, q.end()), (std::vector<std::uint8_t>{0, 1, 0x80, 1}));
  EXPECT_EQ(mdns_query(name, true)[q.size() - 3], 28);

  auto v4 = boost::asio::ip::make_address("192.168.1.20");
  auto v6 = boost::asio::ip::make_address("2001:db8::20");
  EXPECT_EQ(mdns_answer(mdns_response(name, v4), name), v4);
  EXPECT_EQ(mdns_answer(mdns_response(name, v6), name), v6);
  // Names compare without regard to case; another name gives nothing.
  std::string upper = name;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(mdns_answer(mdns_response(upper, v4), name), v4);
  EXPECT_FALSE(mdns_answer(mdns_response("other.local", v4), name));
  // A query is not an answer; truncated and looping messages are refused.
  EXPECT_FALSE(mdns_answer(q, name));
  auto r = mdns_response(name, v4);
  EXPECT_FALSE(mdns_answer(stun::ByteView(r.data(), r.size() - 2), name));
  std::vector<std::uint8_t> loop{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12};
  EXPECT_FALSE(mdns_answer(loop, name));
}

}  // namespace
}  // namespace kavri::ice
