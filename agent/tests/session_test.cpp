// Room join, offer wait and room keeper against the signalling test server with two clients;
// route labels and address helpers.
#include "kavri/agent/session.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include <kavri/support/signal_server.hpp>

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
namespace rt = kavri::runtime;
using IpAddr = boost::asio::ip::address;
IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }

namespace {

using ConnPtr = std::shared_ptr<signal::SignalConn>;
// Moves the joined connection into shared ownership, so a test can keep it and also hand it to a
// coroutine. A failed join passes its error through unchanged.
rt::Task<Result<ConnPtr>> wrap(rt::Task<Result<signal::SignalConn>> t) {
  auto r = co_await std::move(t);
  if (!r) co_return std::unexpected(r.error());
  co_return std::make_shared<signal::SignalConn>(std::move(*r));
}

// The server pointer is null until start() runs, so a test calls it before join, raw or
// server->url(). The runtime is declared before the server and is therefore destroyed after it.
struct RoomFixture : ::testing::Test {
  rt::Runtime runtime{4, 1};
  std::unique_ptr<support::SignalServer> server;
  void start(std::vector<std::string> on_join = {}) {
    support::SignalServerOptions o;
    o.on_join = std::move(on_join);
    server = support::SignalServer::start(o).value();
  }
  SessionParams params(std::chrono::milliseconds window) {
    SessionParams p;
    p.connect_window = window;
    return p;
  }
  // Blocks the test thread until the attempt ends, so it suits cases that finish without further
  // action by the test. The others spawn the join themselves and act while it is pending.
  Result<ConnPtr> join(std::string code, std::uint8_t role, std::chrono::milliseconds window) {
    return runtime.spawn(wrap(join_session_room(server->url(), code, role, params(window)))).wait();
  }
  // A plain second client in the room.
  Result<ConnPtr> raw(std::string code, signal::SignalRole role) {
    // Returns once the join itself is done, with no wait for a peer, so one thread can put two
    // clients into a room in turn.
    return runtime.spawn(wrap(signal::signal_join(server->url(), code, role, false))).wait();
  }
};

}  // namespace

TEST_F(RoomFixture, ReturnsWhenThePeerJoins) {
  start();
  auto h = runtime.spawn(wrap(join_session_room(server->url(), "room-a", 0, params(5000ms))));
  // Once the server has counted the join, an unfinished task shows that being in the room is not
  // enough: the call returns only after the second client arrives.
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  EXPECT_FALSE(h.is_finished());
  auto peer = raw("room-a", signal::SignalRole::Receiver);
  ASSERT_TRUE(peer.has_value());
  auto r = h.wait();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)->code(), "room-a");
}

TEST_F(RoomFixture, TimesOutWithoutPeerAndUnrelatedEventsKeepItAlive) {
  start();
  auto t0 = std::chrono::steady_clock::now();
  auto h = runtime.spawn(wrap(join_session_room(server->url(), "room-b", 1, params(400ms))));
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  // Unrelated events every 200 ms restart the 400 ms timer.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(200ms);
    server->push_room("room-b", R"({"type":"candidate","code":"room-b","payload":{"candidate":"x"}})");
  }
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "timed out waiting for peer");
  // The pushes come at about 200, 400, 600 and 800 ms, and the last restart adds 400 ms, so the
  // timeout falls near 1200 ms. A timer that was not restarted would end at 400 ms, well below the
  // bound.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
}

TEST_F(RoomFixture, FollowsTwoReassignmentsAndRefusesAThird) {
  // The server sends this to every joiner, so each rejoin is reassigned again. The first join and
  // two rejoins make 3 joins, and the assignment that answers the third one ends the attempt.
  start({R"({"type":"assign","code":"","payload":{"room":"sub-1"}})"});
  auto r = join("room-c", 0, 3000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "signal: too many sub-room reassignments");
  EXPECT_EQ(server->joins(), 3u);
  // The rejoins use the assigned room without fan-out.
  int assigned = 0;
  for (const auto& t : server->texts()) {
    // Both conditions are needed: the first join names room-c, so only the rejoins are join
    // messages that mention sub-1.
    if (t.find(R"("type":"join")") != std::string::npos && t.find("sub-1") != std::string::npos) {
      ++assigned;
      EXPECT_EQ(t.find(R"("allowFanout":true)"), std::string::npos);
    }
  }
  EXPECT_EQ(assigned, 2);
}

TEST_F(RoomFixture, RoomInUse) {
  start({R"({"type":"error","code":"","payload":{"message":"code already in use"}})"});
  auto r = join("room-d", 1, 1200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "signal: code already in use");
  // The server's join count runs on across attempts, so the receiver's total is kept as the base
  // for the sender's check below.
  const auto receiver_joins = server->joins();
  // The receiver keeps retrying inside its 1200 ms window. How many tries fit depends on timing,
  // hence a range and not an exact count.
  EXPECT_GE(receiver_joins, 3u);
  EXPECT_LE(receiver_joins, 6u);
  // The sender does not retry.
  r = join("room-e", 0, 1200ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(server->joins(), receiver_joins + 1);
}

TEST_F(RoomFixture, ServerClosesBeforePeer) {
  start();
  auto h = runtime.spawn(wrap(join_session_room(server->url(), "room-f", 0, params(5000ms))));
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  // Closing only after the join was counted makes this a loss while waiting for the peer, not a
  // failed join. The 5 s window keeps the timeout from ending the wait first.
  server->close_all();
  auto r = h.wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "signal closed before peer joined");
}

TEST_F(RoomFixture, OfferWaitRevisionsAndCoalescing) {
  start();
  auto a = raw("room-g", signal::SignalRole::Sender);
  auto b = raw("room-g", signal::SignalRole::Receiver);
  ASSERT_TRUE(a && b);
  auto conn = *a;
  auto wait = [&] {
    // The lambda captures nothing and takes the connection as a parameter, which is copied into
    // the coroutine frame. A capture would live in the temporary closure, which is gone while the
    // task still runs.
    return runtime.spawn([](std::shared_ptr<signal::SignalConn> c) -> rt::Task<Result<signal::Offer>> {
      co_return co_await check_wire_rev(*c);
    }(conn));
  };
  // No revision fields: counts as 1..1.
  auto h = wait();
  signal::Offer plain;
  plain.fingerprint = "first";
  ASSERT_TRUE(signal::send_offer((*b)->sender(), plain).has_value());
  // The wait stays open for a short time after an offer and returns the latest one, so an offer
  // sent 50 ms later replaces the first. A pause longer than that time would let the first offer
  // win.
  std::this_thread::sleep_for(50ms);
  signal::Offer second = plain;
  second.fingerprint = "second";
  second.wire_rev = 1;
  second.wire_min = 1;
  ASSERT_TRUE(signal::send_offer((*b)->sender(), second).has_value());
  auto r = h.wait();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->fingerprint, "second");

  // A bye right after an offer returns it at once.
  h = wait();
  ASSERT_TRUE(signal::send_offer((*b)->sender(), plain).has_value());
  ASSERT_TRUE((*b)->sender().send_envelope(signal::SignalType::Bye, std::nullopt).has_value());
  r = h.wait();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->fingerprint, "first");

  // 2..3 is refused.
  h = wait();
  signal::Offer newer = plain;
  // The peer's lowest revision, 2, is above the 1 that this build speaks, so the ranges 2..3 and
  // 1..1 share no revision.
  newer.wire_rev = 3;
  newer.wire_min = 2;
  ASSERT_TRUE(signal::send_offer((*b)->sender(), newer).has_value());
  r = h.wait();
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 compares only the start of the message; the text after the opening
  // bracket is left unchecked.
  EXPECT_EQ(r.error().message.rfind("version mismatch: the other side speaks p2p wire rev 2..3, this build speaks 1..1 "
                                    "— both sides must update kavri (",
                                    0),
            0u);
}

TEST_F(RoomFixture, RoomKeeperRejoinsAfterLostConnection) {
  start();
  auto keeper = runtime.spawn(room_keeper_task(server->url(), "room-h"));
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  // Another client in the room sees the keeper as its peer.
  auto peer = runtime.spawn(wrap(join_session_room(server->url(), "room-h", 0, params(5000ms))));
  ASSERT_TRUE(server->wait_for_joins(2, 5s));
  server->drop_all();
  // Joins are counted over the server's whole life: the keeper is the first, the peer the second,
  // so a third after the drop shows a rejoin.
  ASSERT_TRUE(server->wait_for_joins(3, 5s));
  // Both tasks are stopped before the fixture is torn down, where the server goes away ahead of
  // the runtime.
  keeper.abort();
  peer.abort();
}

TEST(RouteLabel, Table) {
  struct Row {
    bool relayed;
    std::uint8_t kind;
    bool turn;
    std::uint8_t ipv6;
    const char* label;
  };
  // Only an ipv6 value of 1 on a direct route adds "-v6"; 2 gives the plain label, and relayed
  // routes never show the family. The turn flag matters only when relayed: {false, 0, true, 0} is
  // still "quic-direct", while {true, 0, true, 1} is "quic-turn".
  const Row rows[] = {
      {false, 2, false, 0, "https-direct"}, {false, 0, true, 0, "quic-direct"}, {false, 1, false, 1, "quic-direct-v6"},
      {false, 2, false, 1, "https-direct-v6"}, {false, 2, false, 2, "https-direct"}, {true, 2, false, 1, "https-relay"},
      {true, 0, true, 1, "quic-turn"},  {true, 1, false, 1, "ws-relay"},
  };
  for (const auto& r : rows) {
    PeerSession s;
    s.relayed = r.relayed;
    s.route_kind = r.kind;
    s.turn = r.turn;
    s.ipv6 = r.ipv6;
    EXPECT_EQ(route_label(s), r.label);
  }
}

TEST(Addresses, InterfacesForAddrs) {
  std::vector<nat::IfEntry> entries{{"eth0", 2, ip("10.0.0.5")},
                                    {"eth0", 2, ip("2001:db8::5")},
                                    {"wlan0", 3, ip("2001:db8::9")}};
  auto a = ip("10.0.0.5");
  // Asking for the same address twice must still list its interface once.
  auto twice = interfaces_for_addrs_from({a, a}, entries, {});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].name, "eth0");
  EXPECT_EQ(twice[0].index, 2u);
  // An address that no interface carries is dropped without an error.
  EXPECT_TRUE(interfaces_for_addrs_from({ip("10.9.9.9")}, entries, {}).empty());
  // No request: local addresses, an interface with both families once by its IPv4 address.
  auto local = interfaces_for_addrs_from(
      {}, entries,
      {ip("10.0.0.5"), ip("2001:db8::5"), ip("2001:db8::9")});
  // Three local addresses give two entries: both eth0 addresses fold into one, and wlan0 stays
  // although it has only an IPv6 address.
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].addr, a);
  EXPECT_EQ(local[1].name, "wlan0");
}

TEST(Addresses, AdvertisedAndRelay) {
  std::vector<IpAddr> local{ip("192.168.1.2")};
  // Spaces around an entry are trimmed, and an IPv6 address gets brackets so that its colons stay
  // apart from the port.
  EXPECT_EQ(advertised_addresses_from(std::string(" 2001:db8::1 "), local, 9000), "[2001:db8::1]:9000");
  EXPECT_EQ(advertised_addresses_from(std::string("host.example"), local, 9000), "host.example:9000");
  // A setting with nothing but commas and spaces counts as not set, so the local addresses are
  // used.
  EXPECT_EQ(advertised_addresses_from(std::string(",, ,"), local, 9000), "192.168.1.2:9000");
  EXPECT_EQ(advertised_addresses_from(std::nullopt, {}, 9000), "");
  // Cleared first so that a value inherited from the caller's environment cannot change the
  // default cases.
  unsetenv("KAVRI_RELAY_TCP");
  // Only the host is taken from the signalling URL: its port 444 is dropped and 8443 is used.
  EXPECT_EQ(relay_tcp_addr("wss://sig.example:444/ws"), "sig.example:8443");
  EXPECT_EQ(relay_tcp_addr("wss://sig.example/ws"), "sig.example:8443");
  // A blank value counts as unset, while the padded one below is trimmed and replaces both host
  // and port.
  setenv("KAVRI_RELAY_TCP", "   ", 1);
  EXPECT_EQ(relay_tcp_addr("wss://sig.example/ws"), "sig.example:8443");
  setenv("KAVRI_RELAY_TCP", " relay.example:9 ", 1);
  EXPECT_EQ(relay_tcp_addr("wss://sig.example/ws"), "relay.example:9");
  // The environment belongs to the whole process, so the variable is removed again for tests that
  // run later.
  unsetenv("KAVRI_RELAY_TCP");
  // An IPv4-mapped address has IPv6 form but stands for an IPv4 one, so it is not native; a
  // link-local address is.
  EXPECT_FALSE(is_native_ipv6(ip("::ffff:10.0.0.1")));
  EXPECT_TRUE(is_native_ipv6(ip("fe80::1")));
  EXPECT_FALSE(is_native_ipv6(ip("10.0.0.1")));
  EXPECT_EQ(format_addr_list({ip("10.0.0.1"), ip("::1")}), "[10.0.0.1, ::1]");
}

TEST(Addresses, ResolvePeerAddress) {
  rt::Runtime runtime(2, 1);
  // Numeric hosts keep the test independent of name lookup. In the second case the brackets
  // separate the port 9 from the colons of the address.
  auto r = runtime.spawn(resolve_peer_address("127.0.0.1:8443")).wait();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->port(), 8443);
  r = runtime.spawn(resolve_peer_address("[::1]:9")).wait();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->address().is_v6());
}

// The window learns from the joins whether the server answered and whether the peer is in
// the room: unreachable with the dial's error, joined while the room is empty, then the peer.
TEST_F(RoomFixture, RoomWatchTellsUnreachableJoinedAndPeerJoined) {
  // The watch may be called on a runtime thread while the test reads the list, so both sides take
  // the mutex.
  struct Seen {
    std::mutex m;
    std::vector<std::pair<RoomEvent, std::string>> events;
  };
  auto seen = std::make_shared<Seen>();
  auto with_watch = [&](std::chrono::milliseconds window) {
    SessionParams p = params(window);
    // Holding the shared pointer by value keeps the list alive as long as the callback. The detail
    // is copied because a string_view does not own its text.
    p.room_watch = [seen](RoomEvent ev, std::string_view detail) {
      std::lock_guard lk(seen->m);
      seen->events.emplace_back(ev, std::string(detail));
    };
    return p;
  };
  // Returns a snapshot taken under the lock, so the checks run on a list that can no longer
  // change.
  auto copy = [&] {
    std::lock_guard lk(seen->m);
    return seen->events;
  };

  // Nothing listens on this port: the dial fails, and the watch hears why.
  auto refused = runtime.spawn(wrap(join_session_room("ws://127.0.0.1:9/ws", "room-w", 1, with_watch(5000ms)))).wait();
  ASSERT_FALSE(refused.has_value());
  auto events = copy();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, RoomEvent::Unreachable);
  EXPECT_EQ(events[0].second, refused.error().message);

  start();
  auto h = runtime.spawn(wrap(join_session_room(server->url(), "room-w", 1, with_watch(5000ms))));
  ASSERT_TRUE(server->wait_for_joins(1, 5s));
  // The join's report may come a moment after the server counted the join (hang guard 30 s).
  for (auto until = std::chrono::steady_clock::now() + 30s; copy().size() < 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  events = copy();
  // The list still holds the event of the refused attempt, so Joined is the second entry. No third
  // may appear while the room has no other client.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, RoomEvent::Joined);
  auto peer = raw("room-w", signal::SignalRole::Sender);
  ASSERT_TRUE(peer.has_value());
  // Waiting for the join to return comes before the last snapshot, so the PeerJoined report is
  // already in the list.
  ASSERT_TRUE(h.wait().has_value());
  events = copy();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].first, RoomEvent::PeerJoined);
}
