// Bonded QUIC connections over loopback paths on 127.0.0.1 and 127.0.0.2: round robin over
// secondary subflows, link counters, the control stream first on the listener, dead slots,
// role refusals and attaching after the primary closed.
#include <kavri/transport/bonded_quic.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/udp.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kavri::transport {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Task<Result<void>> send_all(SendHalf& w, std::string data, bool fin) {
  std::size_t off = 0;
  while (off < data.size()) {
    auto n = co_await w.write(bytes_of(data).subspan(off));
    if (!n) co_return std::unexpected(n.error());
    off += *n;
  }
  if (fin) co_return co_await w.finish();
  co_return Result<void>{};
}

Task<Result<std::string>> read_all(RecvHalf& r, std::size_t limit = SIZE_MAX) {
  std::string got;
  std::vector<std::uint8_t> buf(4096);
  while (got.size() < limit) {
    auto n = co_await r.read(std::span(buf).first(std::min(buf.size(), limit - got.size())));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return got;
}

struct Path {
  quic::Connection dconn, lconn;
  quic::Endpoint dep, lep;
};

struct Net {
  runtime::Runtime rt{4, 2};
  SessionCert dcert = *generate_self_signed_cert();
  SessionCert lcert = *generate_self_signed_cert();

  Path path(const char* addr) {
    Path p;
    UdpBindTarget target{std::nullopt, boost::asio::ip::make_address(addr)};
    auto lfd = bind_udp_to_interface(target);
    EXPECT_TRUE(lfd) << lfd.error().message;
    auto lep = endpoint_from_socket(rt.executor(), std::move(*lfd), *peer_quic_server_config(lcert, dcert.fingerprint));
    EXPECT_TRUE(lep) << lep.error().message;
    auto dep = bind_udp_endpoint(rt.executor(), target);
    EXPECT_TRUE(dep) << dep.error().message;
    p.lep = *lep;
    p.dep = *dep;
    auto acc = rt.spawn(p.lep.accept());
    auto c = rt.spawn(runtime::with_deadline(10s, p.dep.connect(p.lep.local_address(),
                                                                 *peer_quic_client_config(dcert, lcert.fingerprint))))
                 .wait();
    EXPECT_TRUE(c) << c.error().message;
    auto s = acc.wait();
    EXPECT_TRUE(s) << s.error().message;
    p.dconn = *c;
    p.lconn = *s;
    return p;
  }
};

struct Bond {
  Net net;
  std::vector<Path> paths;
  BondedQuicConnPtr dialer, listener;

  explicit Bond(std::vector<const char*> addrs) {
    for (auto* a : addrs) paths.push_back(net.path(a));
    dialer = *bonded_quic_conn_new({paths[0].dconn}, {paths[0].dep}, {"link0"});
    listener = *bonded_quic_conn_new_listener(net.rt.executor(), {paths[0].lconn}, {paths[0].lep});
    for (std::size_t i = 1; i < paths.size(); ++i) {
      bonded_add_subflow(*dialer, paths[i].dconn, paths[i].dep, "link" + std::to_string(i));
      bonded_add_subflow(*listener, paths[i].lconn, paths[i].lep, "ignored");
    }
  }
  template <class T>
  auto run(Task<T> t) {
    return net.rt.spawn(std::move(t)).wait();
  }
};

TEST(BondedQuic, RoundRobinOverSecondariesAndLinkCounters) {
  Bond b({"127.0.0.1", "127.0.0.2", "127.0.0.1"});
  ASSERT_EQ(b.dialer->subflow_count(), 3u);
  ASSERT_EQ(b.listener->subflow_count(), 3u);
  // The dialer keeps its reading halves until the listener has read every stream: the QUIC
  // layer drops a peer stream that ends both ways before it is accepted.
  using Keep = std::shared_ptr<std::vector<RecvHalfPtr>>;
  auto keep = std::make_shared<std::vector<RecvHalfPtr>>();
  auto dial = [](BondedQuicConnPtr d, Keep keep) -> Task<Result<std::string>> {
    std::string slots;
    auto ctl = co_await d->open_bi_indexed();
    if (!ctl) co_return std::unexpected(ctl.error());
    slots += std::to_string(ctl->slot);
    keep->push_back(std::move(ctl->recv));
    auto w = co_await send_all(*ctl->send, "control", false);
    if (!w) co_return std::unexpected(w.error());
    for (int i = 1; i <= 4; ++i) {
      auto s = co_await d->open_bi_indexed();
      if (!s) co_return std::unexpected(s.error());
      slots += std::to_string(s->slot);
      keep->push_back(std::move(s->recv));
      auto r = co_await send_all(*s->send, std::string(100 * i, 'x'), true);
      if (!r) co_return std::unexpected(r.error());
    }
    // The unidirectional open takes its turn of the same counter, uncounted on any link.
    auto u = co_await d->open_uni();
    if (!u) co_return std::unexpected(u.error());
    auto ur = co_await send_all(**u, std::string(50, 'u'), true);
    if (!ur) co_return std::unexpected(ur.error());
    auto after_uni = co_await d->open_bi_indexed();
    if (!after_uni) co_return std::unexpected(after_uni.error());
    slots += std::to_string(after_uni->slot);
    keep->push_back(std::move(after_uni->recv));
    (void)co_await after_uni->send->finish();
    // A refused slot leaves the counter alone.
    auto bad = co_await d->open_bi_on(5);
    if (bad) co_return fail("open_bi_on 5 succeeded");
    slots += "|" + bad.error().message + "|";
    auto next = co_await d->open_bi_indexed();
    if (!next) co_return std::unexpected(next.error());
    slots += std::to_string(next->slot);
    keep->push_back(std::move(next->recv));
    (void)co_await next->send->finish();
    auto on2 = co_await d->open_bi_on(2);
    if (!on2) co_return std::unexpected(on2.error());
    slots += std::to_string(on2->slot);
    keep->push_back(std::move(on2->recv));
    auto r = co_await send_all(*on2->send, std::string(10, 'z'), true);
    if (!r) co_return std::unexpected(r.error());
    co_return slots;
  };
  auto slots = b.run(dial(b.dialer, keep));
  ASSERT_TRUE(slots) << slots.error().message;
  EXPECT_EQ(*slots, "012122|subflow slot 5 is not live|12");

  auto links = b.dialer->link_bytes();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].label, "link0");
  EXPECT_EQ(links[0].bytes, 0u);  // the control stream is not counted
  EXPECT_EQ(links[1].label, "link1");
  EXPECT_EQ(links[1].bytes, 100u + 300u);
  EXPECT_EQ(links[2].label, "link2");
  EXPECT_EQ(links[2].bytes, 200u + 400u + 10u);
  EXPECT_TRUE(b.listener->link_bytes().empty());

  auto listen = [](BondedQuicConnPtr l) -> Task<Result<std::string>> {
    auto ctl = co_await l->accept_bi();
    if (!ctl) co_return std::unexpected(ctl.error());
    auto first = co_await read_all(*ctl->recv, 7);
    if (!first) co_return std::unexpected(first.error());
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 7; ++i) {
      auto s = co_await l->accept_bi();
      if (!s) co_return std::unexpected(s.error());
      auto body = co_await read_all(*s->recv);
      if (!body) co_return std::unexpected(body.error());
      sizes.push_back(body->size());
    }
    std::sort(sizes.begin(), sizes.end());
    auto u = co_await l->accept_uni();
    if (!u) co_return std::unexpected(u.error());
    auto ub = co_await read_all(**u);
    if (!ub) co_return std::unexpected(ub.error());
    std::string out = *first;
    for (auto n : sizes) out += " " + std::to_string(n);
    co_return out + " uni " + std::to_string(ub->size());
  };
  auto got = b.run(runtime::with_deadline(10s, listen(b.listener)));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "control 0 0 10 100 200 300 400 uni 50");
  keep->clear();

  EXPECT_EQ(b.dialer->peer_fingerprint(), b.net.lcert.fingerprint);
  EXPECT_EQ(b.listener->peer_fingerprint(), b.net.dcert.fingerprint);
  auto x = b.dialer->export_sas_secret();
  auto y = b.listener->export_sas_secret();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(*x, *y);
  ASSERT_TRUE(b.dialer->quic_connection().has_value());
  EXPECT_EQ(b.dialer->quic_connection()->remote_address(), b.paths[0].dconn.remote_address());
}

TEST(BondedQuic, SingleSubflowDialerUsesSlotZeroAndCountsDataOnly) {
  Bond b({"127.0.0.2"});
  auto dial = [](BondedQuicConnPtr d) -> Task<Result<std::string>> {
    std::string slots;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await d->open_bi_indexed();
      if (!s) co_return std::unexpected(s.error());
      slots += std::to_string(s->slot);
      auto r = co_await send_all(*s->send, std::string(1000, 'a'), true);
      if (!r) co_return std::unexpected(r.error());
    }
    co_return slots;
  };
  auto slots = b.run(dial(b.dialer));
  ASSERT_TRUE(slots) << slots.error().message;
  EXPECT_EQ(*slots, "000");
  auto links = b.dialer->link_bytes();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].bytes, 2000u);
  EXPECT_EQ(b.dialer->subflow_count(), 1u);
}

TEST(BondedQuic, ListenerReturnsControlBeforeQueuedSecondaryStreams) {
  Bond b({"127.0.0.1", "127.0.0.2"});
  auto keep = std::make_shared<std::vector<RecvHalfPtr>>();
  auto dial = [](BondedQuicConnPtr d, std::shared_ptr<std::vector<RecvHalfPtr>> keep) -> Task<Result<void>> {
    auto ctl = co_await d->open_bi();  // opened, but the peer sees it only with its first bytes
    if (!ctl) co_return std::unexpected(ctl.error());
    auto data = co_await d->open_bi_indexed();
    if (!data) co_return std::unexpected(data.error());
    if (data->slot != 1) co_return fail("data on slot {}", data->slot);
    keep->push_back(std::move(ctl->recv));
    keep->push_back(std::move(data->recv));
    auto r = co_await send_all(*data->send, "data", true);
    if (!r) co_return std::unexpected(r.error());
    co_await runtime::sleep(300ms);  // the secondary stream is queued by now
    co_return co_await send_all(*ctl->send, "ctl", true);
  };
  auto listen = [](BondedQuicConnPtr l) -> Task<Result<std::string>> {
    std::string out;
    for (int i = 0; i < 2; ++i) {
      auto s = co_await l->accept_bi();
      if (!s) co_return std::unexpected(s.error());
      auto body = co_await read_all(*s->recv);
      if (!body) co_return std::unexpected(body.error());
      out += *body + ";";
    }
    co_return out;
  };
  auto lh = b.net.rt.spawn(runtime::with_deadline(10s, listen(b.listener)));
  auto d = b.run(dial(b.dialer, keep));
  ASSERT_TRUE(d) << d.error().message;
  auto got = lh.wait();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "ctl;data;");
}

TEST(BondedQuic, DeadSlotsSkippedPrimaryLastThenNothing) {
  Bond b({"127.0.0.1", "127.0.0.2", "127.0.0.2"});
  auto opens = [](BondedQuicConnPtr d, int n) -> Task<Result<std::string>> {
    std::string slots;
    for (int i = 0; i < n; ++i) {
      auto s = co_await d->open_bi_indexed();
      if (!s) co_return std::unexpected(s.error());
      slots += std::to_string(s->slot);
      auto r = co_await send_all(*s->send, "abc", true);
      if (!r) co_return std::unexpected(r.error());
    }
    co_return slots;
  };
  auto ctl = b.run(opens(b.dialer, 1));
  ASSERT_TRUE(ctl);
  EXPECT_EQ(*ctl, "0");

  b.paths[1].dconn.close(0, "gone");
  auto r = b.run(opens(b.dialer, 4));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "2222");

  b.paths[2].dconn.close(0, "gone");
  r = b.run(opens(b.dialer, 2));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "00");
  EXPECT_EQ(b.dialer->link_bytes()[0].bytes, 6u);
  EXPECT_EQ(b.dialer->link_bytes()[2].bytes, 12u);

  // The secondaries are dead but the connection is not closed until the primary is.
  auto c = b.net.rt.spawn(runtime::with_deadline(200ms, [](BondedQuicConnPtr d) -> Task<Result<void>> {
    co_await d->closed();
    co_return Result<void>{};
  }(b.dialer)));
  EXPECT_FALSE(c.wait());

  b.paths[0].dconn.close(0, "gone");
  auto none = [](BondedQuicConnPtr d) -> Task<Result<std::string>> {
    std::string out;
    auto a = co_await d->open_bi();
    out += a ? "ok" : a.error().message;
    auto i = co_await d->open_bi_indexed();
    out += "|" + (i ? std::string("ok") : i.error().message);
    auto u = co_await d->open_uni();
    out += "|" + (u ? std::string("ok") : u.error().message);
    auto on = co_await d->open_bi_on(0);
    out += "|" + (on ? std::string("ok") : on.error().message);
    co_await d->closed();
    co_return out;
  };
  auto n = b.run(runtime::with_deadline(5s, none(b.dialer)));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n,
            "all bonded QUIC subflows are closed|all bonded QUIC subflows are closed|"
            "all bonded QUIC subflows are closed|subflow slot 0 is not live");
  EXPECT_EQ(b.dialer->subflow_count(), 3u);
  EXPECT_EQ(b.dialer->link_bytes().size(), 3u);
}

TEST(BondedQuic, RoleRefusalsAndEmptyConstructors) {
  Bond b({"127.0.0.1"});
  auto refusals = [](BondedQuicConnPtr d, BondedQuicConnPtr l) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto a = co_await d->accept_bi();
    out.push_back(a ? "ok" : a.error().message);
    auto au = co_await d->accept_uni();
    out.push_back(au ? "ok" : au.error().message);
    auto o = co_await l->open_bi();
    out.push_back(o ? "ok" : o.error().message);
    auto oi = co_await l->open_bi_indexed();
    out.push_back(oi ? "ok" : oi.error().message);
    auto ou = co_await l->open_uni();
    out.push_back(ou ? "ok" : ou.error().message);
    auto on = co_await l->open_bi_on(0);
    out.push_back(on ? "ok" : on.error().message);
    co_return out;
  };
  auto r = b.run(runtime::with_deadline(2s, [](Task<std::vector<std::string>> t) -> Task<Result<std::vector<std::string>>> {
    co_return co_await std::move(t);
  }(refusals(b.dialer, b.listener))));
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> want = {
      "accept_bi on a dialer BondedQuicConn",     "accept_uni on a dialer BondedQuicConn",
      "open_bi on a listener BondedQuicConn",     "open_bi on a listener BondedQuicConn",
      "open_uni on a listener BondedQuicConn",    "open_bi_on on a listener BondedQuicConn",
  };
  EXPECT_EQ(*r, want);
  // Refusals changed nothing: the dialer's first open is still the control stream.
  auto first = b.run([](BondedQuicConnPtr d) -> Task<Result<std::size_t>> {
    auto s = co_await d->open_bi_indexed();
    if (!s) co_return std::unexpected(s.error());
    co_return s->slot;
  }(b.dialer));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0u);

  auto d = bonded_quic_conn_new({}, {}, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "BondedQuicConn needs >= 1 subflow");
  auto l = bonded_quic_conn_new_listener(b.net.rt.executor(), {}, {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "BondedQuicConn needs >= 1 subflow");
}

Task<Result<std::string>> close_reason_of(quic::Connection c) {
  co_await c.closed();
  auto info = c.close_info();
  if (!info) co_return fail("no close info");
  co_return fmt::format("{} {}", info->code, std::string(info->reason.begin(), info->reason.end()));
}

TEST(BondedQuic, AttachAfterPrimaryClosedIsRefusedWithSessionEnding) {
  for (auto role : {BondRole::kDialer, BondRole::kListener}) {
    Bond b({"127.0.0.1"});
    Path extra = b.net.path("127.0.0.2");
    if (role == BondRole::kDialer) {
      b.paths[0].dconn.close(0, "done");
      bonded_add_subflow(*b.dialer, extra.dconn, extra.dep, "late");
      EXPECT_EQ(b.dialer->subflow_count(), 1u);
      EXPECT_EQ(b.dialer->link_bytes().size(), 1u);
      // The refused connection was closed towards the peer.
      auto seen = b.run(runtime::with_deadline(5s, close_reason_of(extra.lconn)));
      ASSERT_TRUE(seen) << seen.error().message;
      EXPECT_EQ(*seen, "0 session ending");
    } else {
      b.paths[0].lconn.close(0, "done");
      bonded_add_subflow(*b.listener, extra.lconn, extra.lep, "late");
      EXPECT_EQ(b.listener->subflow_count(), 1u);
      auto seen = b.run(runtime::with_deadline(5s, close_reason_of(extra.dconn)));
      ASSERT_TRUE(seen) << seen.error().message;
      EXPECT_EQ(*seen, "0 session ending");
    }
  }
}

// A wait on the subflow count ends when a subflow is attached (either role) or the primary
// closes, and at once when the count already differs from the one seen; nothing else ends it.
TEST(BondedQuic, SubflowChangeEndsOnAttachOrPrimaryClose) {
  auto count_after_change = [](BondedQuicConnPtr c, std::size_t seen) -> Task<Result<std::size_t>> {
    co_await c->subflow_change(seen);
    co_return c->subflow_count();
  };
  for (auto role : {BondRole::kDialer, BondRole::kListener}) {
    SCOPED_TRACE(role == BondRole::kDialer ? "dialer" : "listener");
    Bond b({"127.0.0.1"});
    Path extra = b.net.path("127.0.0.2");
    auto conn = role == BondRole::kDialer ? b.dialer : b.listener;
    auto stale = b.run(runtime::with_deadline(5s, count_after_change(conn, 0)));
    ASSERT_TRUE(stale) << stale.error().message;
    EXPECT_EQ(*stale, 1u);
    auto unchanged = b.run(runtime::with_deadline(50ms, count_after_change(conn, 1)));
    EXPECT_FALSE(unchanged);
    auto waiter = b.net.rt.spawn(runtime::with_deadline(20s, count_after_change(conn, 1)));
    if (role == BondRole::kDialer) bonded_add_subflow(*conn, extra.dconn, extra.dep, "joined");
    else bonded_add_subflow(*conn, extra.lconn, extra.lep, "joined");
    auto joined = waiter.wait();
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(*joined, 2u);
    auto closing = b.net.rt.spawn(runtime::with_deadline(20s, count_after_change(conn, 2)));
    if (role == BondRole::kDialer) b.paths[0].dconn.close(0, "done");
    else b.paths[0].lconn.close(0, "done");
    auto closed = closing.wait();
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ(*closed, 2u);
  }
}

TEST(BondedQuic, ListenerPrimaryClosedBeforeControlThenQueuesClose) {
  Bond b({"127.0.0.1", "127.0.0.2"});
  b.paths[0].dconn.close(0, "early");
  auto first = b.run(runtime::with_deadline(5s, [](BondedQuicConnPtr l) -> Task<Result<void>> {
    auto s = co_await l->accept_bi();
    if (!s) co_return std::unexpected(s.error());
    co_return Result<void>{};
  }(b.listener)));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "control subflow closed before the control stream");
  // With the last subflow gone every queue closes.
  b.paths[1].dconn.close(0, "late");
  auto rest = b.run(runtime::with_deadline(5s, [](BondedQuicConnPtr l) -> Task<Result<std::string>> {
    auto s = co_await l->accept_bi();
    auto u = co_await l->accept_uni();
    co_return (s ? std::string("ok") : s.error().message) + "|" + (u ? std::string("ok") : u.error().message);
  }(b.listener)));
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, "all bonded QUIC subflows closed|all bonded QUIC subflows closed");
}

TEST(BondedQuic, CloseEndsEverySubflowWithCodeAndReason) {
  Bond b({"127.0.0.1", "127.0.0.2"});
  const std::string reason = "bye";
  b.dialer->close(7, bytes_of(reason));
  for (auto& p : b.paths) {
    auto seen = b.run(runtime::with_deadline(5s, close_reason_of(p.lconn)));
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, "7 bye");
  }
  auto done = b.run(runtime::with_deadline(5s, [](BondedQuicConnPtr l) -> Task<Result<void>> {
    co_await l->closed();
    co_return Result<void>{};
  }(b.listener)));
  EXPECT_TRUE(done);
}

TEST(BondedQuic, ConcurrentAcceptsReceiveDistinctStreams) {
  Bond b({"127.0.0.1", "127.0.0.2"});
  auto accept_one = [](BondedQuicConnPtr l) -> Task<Result<std::string>> {
    auto s = co_await l->accept_bi();
    if (!s) co_return std::unexpected(s.error());
    co_return co_await read_all(*s->recv);
  };
  std::vector<runtime::JoinHandle<Result<std::string>>> hs;
  for (int i = 0; i < 5; ++i) hs.push_back(b.net.rt.spawn(runtime::with_deadline(10s, accept_one(b.listener))));
  auto keep = std::make_shared<std::vector<RecvHalfPtr>>();
  auto dial = [](BondedQuicConnPtr d, std::shared_ptr<std::vector<RecvHalfPtr>> keep) -> Task<Result<void>> {
    for (int i = 0; i < 5; ++i) {
      auto s = co_await d->open_bi();
      if (!s) co_return std::unexpected(s.error());
      keep->push_back(std::move(s->recv));
      auto r = co_await send_all(*s->send, "s" + std::to_string(i), true);
      if (!r) co_return std::unexpected(r.error());
    }
    co_return Result<void>{};
  };
  ASSERT_TRUE(b.run(dial(b.dialer, keep)));
  std::vector<std::string> got;
  for (auto& h : hs) {
    auto r = h.wait();
    ASSERT_TRUE(r) << r.error().message;
    got.push_back(*r);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
}

TEST(BondedQuic, CancelledFirstAcceptKeepsTheControlStream) {
  Bond b({"127.0.0.1", "127.0.0.2"});
  auto accept_body = [](BondedQuicConnPtr l) -> Task<Result<std::string>> {
    auto s = co_await l->accept_bi();
    if (!s) co_return std::unexpected(s.error());
    co_return co_await read_all(*s->recv);
  };
  // Nothing has been sent yet: this accept times out while it waits for the control stream.
  auto early = b.run(runtime::with_deadline(100ms, accept_body(b.listener)));
  ASSERT_FALSE(early);
  auto keep = std::make_shared<std::vector<RecvHalfPtr>>();
  auto dial = [](BondedQuicConnPtr d, std::shared_ptr<std::vector<RecvHalfPtr>> keep) -> Task<Result<void>> {
    for (const char* body : {"ctl", "one"}) {
      auto s = co_await d->open_bi();
      if (!s) co_return std::unexpected(s.error());
      keep->push_back(std::move(s->recv));
      auto r = co_await send_all(*s->send, body, true);
      if (!r) co_return r;
    }
    co_return Result<void>{};
  };
  ASSERT_TRUE(b.run(dial(b.dialer, keep)));
  auto first = b.run(runtime::with_deadline(5s, accept_body(b.listener)));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "ctl");
  auto second = b.run(runtime::with_deadline(5s, accept_body(b.listener)));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, "one");
}

}  // namespace
}  // namespace kavri::transport
