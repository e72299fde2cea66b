// Rules of the connectivity code without any network: address tests, duration reader,
// interface lists over given enumerations, routing, candidate gate, handshake checks and
// waits, LAN code strength and address lists, and the datagram socket over an in-memory link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <kavri/core/identity.hpp>
#include <kavri/nat/handshake.hpp>
#include <kavri/nat/interfaces.hpp>
#include <kavri/nat/lan.hpp>
#include <kavri/nat/link.hpp>
#include <kavri/nat/relay.hpp>
#include <kavri/nat/router.hpp>
#include <kavri/signal/state.hpp>

namespace kavri::nat {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// The overload of make_address without an error code throws on malformed text, so a typo in a
// table ends the test instead of passing a default address on.
IpAddress A(const char* s) { return ip::make_address(s); }

TEST(Address, UsableTable) {
  struct Case { const char* addr; bool usable; };
  const Case cases[] = {
      {"10.0.0.1", true}, {"127.0.0.1", true}, {"100.64.0.1", true}, {"240.0.0.1", true},
      {"0.0.0.0", false}, {"255.255.255.255", false}, {"169.254.1.1", false}, {"224.0.0.251", false},
      {"239.255.42.99", false}, {"::ffff:192.168.1.1", true}, {"64:ff9b::c000:201", true},
      {"::ffff:169.254.1.1", false}, {"64:ff9b::e000:1", false}, {"::a9fe:101", false}, {"::", false},
      {"::1", true}, {"fe80::1", false}, {"febf::1", false}, {"fec0::1", true}, {"ff02::1", false},
      {"2001:db8::1", true}, {"64:ff9b:1::1", true}};
  for (const auto& c : cases) EXPECT_EQ(is_usable_address(A(c.addr)), c.usable) << c.addr;
}

TEST(Address, EnvDurationTable) {
  struct Case { std::optional<std::string_view> v; std::optional<std::int64_t> ms; };
  // Two outcomes must stay apart: text that cannot be read gives the 5 s default, while zero in
  // any of the listed spellings gives no duration at all. A leading plus and outer spaces are
  // accepted, a minus or a unit is not. The last row is 2^64, one more than 64 unsigned bits hold,
  // and counts as unreadable.
  const Case cases[] = {{std::nullopt, 5000}, {"", 5000}, {"   ", 5000}, {"0", std::nullopt}, {"+0", std::nullopt},
                        {"000", std::nullopt}, {"250", 250}, {" 2500 ", 2500}, {"+750", 750}, {"-5", 5000},
                        {"+", 5000}, {"10ms", 5000}, {"18446744073709551616", 5000}};
  for (const auto& c : cases) {
    auto r = env_duration_ms(c.v, 5s);
    if (c.ms) {
      ASSERT_TRUE(r.has_value()) << (c.v ? *c.v : "unset");
      EXPECT_EQ(r->count(), *c.ms) << (c.v ? *c.v : "unset");
    } else {
      // The text is read without a check because the rows that expect no duration are "0", "+0"
      // and "000", which all have one. A new row with both columns unset would need the same
      // fallback as the messages above.
      EXPECT_FALSE(r.has_value()) << *c.v;
    }
  }
  // 2^64 - 1 is the largest value that still reads as a number. Only its presence is checked,
  // since it does not fit the signed column of the table.
  EXPECT_TRUE(env_duration_ms("18446744073709551615", 5s).has_value());
}

TEST(Interfaces, VirtualNames) {
  for (auto n : {"docker0", "Docker0", "VirBr0", "vEthernet (WSL)", "veth1a2b", "br-1234", "vmnet8", "vboxnet0"})
    EXPECT_TRUE(is_virtual_interface(n)) << n;
  // "bridge0" guards the prefix rule: "br-1234" above counts as virtual, so matching on "br"
  // without the dash would wrongly take this one too.
  for (auto n : {"bridge0", "eth0", "wlan0", "lo"}) EXPECT_FALSE(is_virtual_interface(n)) << n;
}

TEST(Interfaces, ListSortsUsableThenPhysical) {
  // The entries come in neither the expected order nor index order, so the result can only come
  // from sorting: eth0 (usable, physical), then docker0 (usable, virtual), then lo.
  std::vector<IfEntry> e = {{"lo", 1, A("127.0.0.1")}, {"docker0", 3, A("172.17.0.1")},
                            {"eth0", 2, A("192.168.1.5")}};
  auto l = interfaces_from(e);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].name, "eth0");
  EXPECT_EQ(l[1].name, "docker0");
  EXPECT_TRUE(l[1].is_virtual);
  EXPECT_EQ(l.back().name, "lo");
  EXPECT_FALSE(l.back().usable);
}

TEST(Interfaces, LocalAddressesPassesClassesAndCut) {
  // Only a docker address besides loopback: the second pass keeps it.
  EXPECT_EQ(local_addresses_from({{"lo", 1, A("127.0.0.1")}, {"docker0", 2, A("172.17.0.1")}}),
            std::vector<IpAddress>{A("172.17.0.1")});
  // A physical address hides the docker one.
  EXPECT_EQ(local_addresses_from({{"docker0", 2, A("172.17.0.1")}, {"eth0", 3, A("10.1.1.1")}}),
            std::vector<IpAddress>{A("10.1.1.1")});
  std::vector<IfEntry> ten;
  for (auto s : {"172.20.0.9", "10.0.0.3", "192.168.0.2", "172.16.0.1", "10.0.0.1", "192.168.5.1", "172.31.0.1",
                 "10.9.9.9", "192.168.0.1", "172.16.0.2"})
    ten.push_back({"eth0", 2, A(s)});
  std::vector<IpAddress> want = {A("192.168.0.1"), A("192.168.0.2"), A("192.168.5.1"), A("10.0.0.1"),
                                 A("10.0.0.3"),    A("10.9.9.9"),    A("172.16.0.1"),  A("172.16.0.2")};
  EXPECT_EQ(local_addresses_from(ten), want);
  // Public IPv4 after global IPv6; duplicates listed once; 172.32/16 is not private.
  auto mixed = local_addresses_from({{"eth0", 2, A("8.8.8.8")}, {"eth0", 2, A("2001:db8::1")},
                                     {"wlan0", 4, A("2001:db8::1")}, {"eth1", 5, A("172.32.0.1")}});
  // 2001:db8::1 was given on both eth0 and wlan0, so duplicates are recognised by address alone,
  // not by address and interface.
  EXPECT_EQ(mixed, (std::vector<IpAddress>{A("2001:db8::1"), A("8.8.8.8"), A("172.32.0.1")}));
}

signal::SignalEvent ev(signal::SignalEvent::Variant v) { return signal::SignalEvent{std::move(v)}; }

TEST(Router, FirstRecordAndCommitWinByeAfterRelayRateLimitOnce) {
  // The router gets the sending half and the test keeps the receiving half, so the checks below
  // see just what a consumer of the channels would.
  auto [out, in] = router_channels(true);
  std::vector<std::string> notices;
  SignalRouter r(RouterMode::kIce, std::move(out), [&](std::string_view l) { notices.emplace_back(l); });
  signal::Offer a, b;
  a.fingerprint = "first";
  b.fingerprint = "second";
  using E = signal::SignalEvent;
  EXPECT_EQ(r.handle(ev(E::Offer{a})), RouteStep::kContinue);
  // A second record or commitment is not an error: the router goes on and drops it. The pops at
  // the end prove it, as they find "first" and a commitment that starts with 1. Were later ones to
  // win, a peer could replace what it had already committed to.
  EXPECT_EQ(r.handle(ev(E::Offer{b})), RouteStep::kContinue);
  EXPECT_EQ(r.handle(ev(E::SasCommit{core::Commitment{1}, std::nullopt})), RouteStep::kContinue);
  EXPECT_EQ(r.handle(ev(E::SasCommit{core::Commitment{2}, std::nullopt})), RouteStep::kContinue);
  EXPECT_EQ(r.handle(ev(E::Bye{})), RouteStep::kContinue);  // no relay data yet
  EXPECT_EQ(r.handle(ev(E::Error{"relay rate limit exceeded"})), RouteStep::kContinue);
  // The two errors differ in wording and letter case, and both count as the relay's rate limit.
  // Neither ends the routing, and the user is told once, not twice.
  EXPECT_EQ(r.handle(ev(E::Error{"Rate Limit hit"})), RouteStep::kContinue);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_TRUE(in.relay_limited->load());
  EXPECT_EQ(r.handle(ev(E::Candidate{"c1"})), RouteStep::kContinue);
  // Relay data changes the meaning of a later Bye: the same event that was passed over above now
  // ends the routing.
  EXPECT_EQ(r.handle(ev(E::RelayData{{1, 2, 3}})), RouteStep::kContinue);
  EXPECT_EQ(r.handle(ev(E::Bye{})), RouteStep::kEnd);
  // Values queued before finish() can still be taken after it, so a consumer that is late does not
  // lose the record, the commitment, the candidate or the relay data.
  r.finish();
  auto o = in.offer.try_pop();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->fingerprint, "first");
  EXPECT_TRUE(in.offer.finished());
  auto c = in.commit.try_pop();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->commit[0], 1);
  EXPECT_EQ(in.candidates->try_recv(), std::optional<std::string>("c1"));
  EXPECT_EQ(in.relay.try_recv(), std::optional<Bytes>(Bytes{1, 2, 3}));
  EXPECT_TRUE(in.relay.is_closed());
}

TEST(Router, RelayOnlyDropsCandidatesNoNoticeAndOtherErrorsEnd) {
  auto [out, in] = router_channels(false);
  int notices = 0;
  SignalRouter r(RouterMode::kRelayOnly, std::move(out), [&](std::string_view) { ++notices; });
  using E = signal::SignalEvent;
  EXPECT_EQ(r.handle(ev(E::Candidate{"c"})), RouteStep::kContinue);
  EXPECT_EQ(r.handle(ev(E::Error{"rate limit"})), RouteStep::kContinue);
  EXPECT_EQ(notices, 0);
  // The flag is set even though no notice was given, so code that reads it learns of the limit in
  // this mode as well.
  EXPECT_TRUE(in.relay_limited->load());
  EXPECT_EQ(r.handle(ev(E::Error{""})), RouteStep::kEnd);
}

TEST(Candidates, GateCapFilterAndSummary) {
  auto counts = std::make_shared<CandidateCounts>();
  int parsed = 0;
  // The parser is handed in as a function, and wrapping it here counts the calls. That is how the
  // test can tell a text refused before parsing from one refused after it.
  RemoteCandidateGate gate(counts, [&](std::string_view t) {
    ++parsed;
    return parse_candidate_text(t);
  });
  EXPECT_FALSE(gate.admit("1 1 udp 100 169.254.10.20 5000 typ host"));
  EXPECT_FALSE(gate.admit("1 1 udp 100 fe80::1 5000 typ host"));
  EXPECT_FALSE(gate.admit("1 1 udp 100 ::ffff:169.254.1.1 5000 typ host"));
  // This text is cut short and does not parse. It is refused but not counted as filtered, which is
  // why four refusals give a count of 3: the three link-local addresses above.
  EXPECT_FALSE(gate.admit("1 1 udp"));
  EXPECT_EQ(counts->filtered.load(), 3u);
  // Even rounds send an srflx candidate and odd rounds a host one, so the first 64 of the 70 split
  // into 32 of each. The four texts refused earlier have used up none of the 64 places.
  for (int i = 0; i < 70; ++i) {
    auto c = gate.admit(i % 2 ? "1 1 udp 100 127.0.0.1 5000 typ host" : "1 1 udp 100 ::1 5000 typ srflx");
    if (c) gate.added(*c);
  }
  EXPECT_EQ(gate.handed(), 64u);
  EXPECT_EQ(parsed, 4 + 64);  // the last 6 are not parsed
  EXPECT_EQ(candidate_summary(*counts), "host=32 srflx=32 relay=0 prflx=0 filtered=3");
  // With nothing filtered, the summary leaves that part out instead of printing filtered=0.
  EXPECT_EQ(candidate_summary(CandidateCounts{}), "host=0 srflx=0 relay=0 prflx=0");
}

// Both roads resend every second and give up at 15 s, after 15 sends.
TEST(Handshake, ResendSchedules) {
  // A fixed point in time, not the current one: the schedule takes the time as an argument, so the
  // loop below goes through 15 s without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  for (auto path : {HandshakePath::kIce, HandshakePath::kRelay}) {
    SCOPED_TRACE(handshake_prefix(path));
    stun::Retransmit r(handshake_resends(path, {}), t0);
    // Waking 1 ms early sends nothing and does not move the schedule; the next send still falls on
    // 1000 ms.
    EXPECT_EQ(r.on_wake(t0 + 999ms), stun::RetransmitStep::kWait);
    // The 0 stands for the first send, which the caller makes at t0 without asking the schedule.
    // The loop adds 1000, 2000 and so on to 14000, which makes 15 in all. At 15000 the answer is
    // to give up, not to send a sixteenth time.
    std::vector<long long> sends{0};
    while (true) {
      const auto now = r.wake_at();
      const auto step = r.on_wake(now);
      if (step == stun::RetransmitStep::kGiveUp) {
        EXPECT_EQ(now - t0, 15000ms);
        break;
      }
      ASSERT_EQ(step, stun::RetransmitStep::kSend);
      sends.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - t0).count());
    }
    EXPECT_EQ(sends.size(), 15u);
    EXPECT_EQ(sends.back(), 14000);
  }
}

// A peer whose parts agree: the commitment is computed from the same fingerprint and key that the
// record reveals. The tests copy the record and change one thing while keeping this commitment, so
// each failure has a single cause unless a test adds a second on purpose.
struct Peer {
  std::string fp = std::string(64, 'a');
  core::Bytes32 key{};
  signal::Offer record;
  core::Commitment commit{};
  Peer() {
    key[0] = 9;
    record.fingerprint = fp;
    signal::set_offer_epk(record, key);
    commit = core::sas_commitment(fp, key);
  }
};

TEST(Handshake, PeerChecksInOrder) {
  Peer p;
  auto ok = check_peer_record(HandshakePath::kRelay, p.record, p.commit, "room");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(ok->identity);
  // Upper case with colons normalises and still matches the commitment.
  auto up = p.record;
  up.fingerprint.clear();
  // Builds "AA:AA:...:AA" from 32 pairs, with no colon before the first. Without colons and in
  // lower case these are 64 times 'a', the fingerprint that was committed to.
  for (int i = 0; i < 32; ++i) up.fingerprint += std::string(i ? ":" : "") + "AA";
  auto ok2 = check_peer_record(HandshakePath::kIce, up, p.commit, "room");
  ASSERT_TRUE(ok2) << ok2.error().message;
  EXPECT_EQ(ok2->fingerprint, p.fp);

  auto bad_version = p.record;
  bad_version.wire_min = 2;
  bad_version.wire_rev = 2;
  // The fingerprint is broken as well, so this record fails two checks. The version text must win,
  // because a newer peer may fill the other fields in ways this side cannot read.
  bad_version.fingerprint = "nope";
  auto v = check_peer_record(HandshakePath::kRelay, bad_version, p.commit, "room");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, *signal::wire_rev_mismatch_message(2, 2));

  auto bad_fp = p.record;
  bad_fp.fingerprint = "xyz";
  EXPECT_EQ(check_peer_record(HandshakePath::kRelay, bad_fp, p.commit, "room").error().message,
            "relay: peer offer/answer has an invalid fingerprint");
  auto bad_key = p.record;
  // Four characters are too few to carry a 32-byte key. The check runs on the kIce path, whose
  // errors begin with "connect:" where the relay path has "relay:".
  bad_key.epk = "AAAA";
  EXPECT_EQ(check_peer_record(HandshakePath::kIce, bad_key, p.commit, "room").error().message,
            "connect: peer offer/answer missing/invalid SAS ephemeral key");
  // The new key is well formed and differs from the committed one only in its first byte, 7
  // instead of 9. The field checks pass it, so only the comparison with the commitment can refuse
  // it.
  auto swapped = p.record;
  core::Bytes32 other{};
  other[0] = 7;
  signal::set_offer_epk(swapped, other);
  EXPECT_EQ(check_peer_record(HandshakePath::kRelay, swapped, p.commit, "room").error().message,
            "relay: SAS commitment mismatch — possible man-in-the-middle; aborting");
}

TEST(Handshake, PinnedTagIdentityRequired) {
  Peer p;
  EXPECT_TRUE(check_peer_record(HandshakePath::kRelay, p.record, p.commit, "t#alice"));
  set_tag_pin_lookup([](std::string_view) { return std::optional<std::string>("pinned-key"); });
  auto r = check_peer_record(HandshakePath::kRelay, p.record, p.commit, "t#alice");
  // The lookup outlives this test, so it is cleared before the first ASSERT. A failed ASSERT
  // returns from the function at once and would leave the pin in place for later tests in the
  // process.
  set_tag_pin_lookup({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::string("relay: ") + std::string(kPinnedIdentityMismatch));
}

TEST(Lan, CodeStrength) {
  EXPECT_FALSE(lan_code_strong_enough(std::string(25, 'a') ));
  EXPECT_FALSE(lan_code_strong_enough("abababababababababababababab"));  // 28 chars of 2 letters
  EXPECT_FALSE(lan_code_strong_enough("abcdabcdabcdabcdabcdabcdabcd"));  // 56 bits
  // For letters used equally often, the bits are the length times log2 of the number of different
  // letters: 30 * log2(5) is about 69.7, while 28 * log2(4) above is 56. The limit lies between
  // the two, so length alone does not make a code strong.
  EXPECT_TRUE(lan_code_strong_enough("abcdeabcdeabcdeabcdeabcdeabcde"));  // ~69.7 bits
  EXPECT_TRUE(lan_code_strong_enough("ABCDEFGHIJKLMNOPQRSTUVWXYZ2345"));
}

TEST(Lan, AdvertisedAndDialLists) {
  auto iface = ip::make_address_v4("192.168.1.20");
  std::vector<IpAddress> locals = {A("192.168.1.20"), A("2001:db8::1"), A("10.0.0.2")};
  // The IPv6 address among the locals is left out; the IPv4 ones keep their order and each gets
  // the port.
  EXPECT_EQ(lan_advertised_list(std::nullopt, locals, iface, 5000), "192.168.1.20:5000,10.0.0.2:5000");
  EXPECT_EQ(lan_advertised_list("   ", locals, iface, 5000), "192.168.1.20:5000,10.0.0.2:5000");
  EXPECT_EQ(lan_advertised_list(" 10.0.0.5 , 192.168.1.9", locals, iface, 7), "10.0.0.5:7,192.168.1.9:7");
  // A list that was set but holds no usable address falls back to the interface's own address
  // alone, not to all local addresses as an unset one does.
  EXPECT_EQ(lan_advertised_list("host.lan,1234567890123456", locals, iface, 7), "192.168.1.20:7");
  // A value that is not strict UTF-8 (an overlong '/', a surrogate) counts as unset.
  EXPECT_EQ(lan_advertised_list("\xc0\xaf", locals, iface, 5000), "192.168.1.20:5000,10.0.0.2:5000");
  EXPECT_EQ(lan_advertised_list("10.0.0.5,\xed\xa0\x80", locals, iface, 5000), "192.168.1.20:5000,10.0.0.2:5000");
  std::string many;
  // Each item is 15 characters of address and 6 of ":65535", so the twenty with their commas would
  // take 439.
  for (int i = 0; i < 20; ++i) many += fmt::format("{}192.168.100.{}", i ? "," : "", 100 + i);
  auto cut = lan_advertised_list(many, locals, iface, 65535);
  EXPECT_LE(cut.size(), kLanAdvertiseMax);
  EXPECT_EQ(cut.back(), '5');  // ends with a whole item
  // The number of items read back must equal the commas plus one, so a trailing comma or an item
  // broken off inside its address would show here.
  EXPECT_EQ(lan_dial_list(cut).size(), std::size_t(std::count(cut.begin(), cut.end(), ',') + 1));
  // Items that do not parse, by address or by port, are skipped one by one and do not spoil the
  // rest of the list. IPv6 needs brackets to tell the port from the address.
  auto d = lan_dial_list("10.0.0.1:5, bogus, 10.0.0.2:x, [::1]:9");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0], SocketAddr(A("10.0.0.1"), 5));
  EXPECT_EQ(d[1], SocketAddr(A("::1"), 9));
  EXPECT_TRUE(lan_dial_list("nothing").empty());
}

// An in-memory link: datagrams pushed by the test, then an error.
class FakeLink final : public NatLink {
 public:
  FakeLink() : ch_(runtime::unbounded_channel<Bytes>()) {}
  Task<Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto d = co_await ch_.second.recv();
    if (!d) co_return fail("link gone");
    std::size_t n = std::min(d->size(), buf.size());
    std::copy_n(d->begin(), n, buf.begin());
    co_return n;
  }
  Task<Result<std::size_t>> send(std::span<const std::uint8_t> d) override {
    {
      // send() runs on the runtime's threads while the test thread reads the list, hence the lock.
      // It is released before the notify, so the woken thread can take it at once.
      std::lock_guard lk(m);
      sent.emplace_back(d.begin(), d.end());
    }
    sent_cv.notify_all();
    co_return d.size();
  }
  void push(Bytes b) { (void)ch_.first.try_send(std::move(b)); }
  // Assigning the sender of a fresh channel destroys the link's only sender. Datagrams already
  // queued are still received; after them recv() finds the channel ended and fails with "link
  // gone".
  void end() { ch_.first = runtime::unbounded_channel<Bytes>().first; }
  std::mutex m;
  std::condition_variable sent_cv;  // told of every send
  std::vector<Bytes> sent;

 private:
  std::pair<runtime::Sender<Bytes>, runtime::Receiver<Bytes>> ch_;
};

// Reads one datagram at a time until the socket reports the closed kind, which is the normal end
// here and returns the lengths seen. Any other error is passed on.
Task<Result<std::vector<std::size_t>>> read_all(PacketSocketPtr s, std::size_t buf_size) {
  std::vector<std::size_t> lens;
  std::vector<std::uint8_t> buf(buf_size);
  std::span<std::uint8_t> slot(buf);
  net::RecvMeta meta[1];
  while (true) {
    auto r = co_await s->recv(std::span<const std::span<std::uint8_t>>(&slot, 1), meta);
    if (!r) {
      if (!r.error().is(ErrorKind::kClosed)) co_return fail(r.error());
      // Waiting here lets the caller check is_closed() right after the read without a race.
      co_await s->closed();
      co_return lens;
    }
    // A stride equal to the length means one datagram in the slot, not several joined together.
    if (meta[0].source != virtual_peer_addr() || meta[0].stride != meta[0].len) co_return fail("bad meta");
    lens.push_back(meta[0].len);
  }
}

TEST(PacketSocketTest, DeliversSkipsEmptyTruncatesThenLinkClosed) {
  runtime::Runtime rt{2, 1};
  auto link = std::make_shared<FakeLink>();
  auto sock = PacketSocket::create(rt.executor(), link);
  EXPECT_EQ(sock->describe(), "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)");
  EXPECT_EQ(sock->max_send_segments(), 1u);
  EXPECT_FALSE(sock->can_fragment());
  link->push(Bytes(100, 1));
  // The empty datagram must not appear in the result, and must not be taken for the end either:
  // the one after it still arrives. The 1500 bytes are reported as 1200, the size of the reader's
  // buffer.
  link->push(Bytes{});
  link->push(Bytes(1500, 2));
  link->end();
  auto r = rt.spawn(read_all(sock, 1200)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::size_t>{100, 1200}));
  EXPECT_TRUE(sock->is_closed());

  std::uint8_t d[3] = {1, 2, 3};
  net::Transmit t{virtual_peer_addr(), d};
  // The end of receiving does not stop sending: the socket still accepts this datagram. After
  // close() it refuses, as the closed-kind test below checks.
  EXPECT_TRUE(sock->try_send(t));
  // The send reaches the link on the socket's own task: wait for it (30 s only guards a hang).
  std::unique_lock lk(link->m);
  ASSERT_TRUE(link->sent_cv.wait_for(lk, 30s, [&] { return !link->sent.empty(); }));
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0], (Bytes{1, 2, 3}));
}


// Datagrams queued before the endpoint reads come out in one receive, a slot each, in order.
TEST(PacketSocketTest, OneReceiveTakesEveryQueuedDatagramThatHasASlot) {
  runtime::Runtime rt{2, 1};
  auto link = std::make_shared<FakeLink>();
  auto sock = PacketSocket::create(rt.executor(), link);
  for (std::uint8_t i = 1; i <= 5; ++i) link->push(Bytes(10 * i, i));
  link->end();
  rt.spawn(sock->closed()).wait();  // the receive pump queued all five and ended
  // Four slots for five datagrams of 10 to 50 bytes, so one is left over. The spans below point
  // into this storage, which must outlive the receives.
  std::vector<Bytes> store(4, Bytes(64));
  const std::vector<std::span<std::uint8_t>> slots(store.begin(), store.end());
  net::RecvMeta meta[4];
  auto first = rt.spawn(sock->recv(slots, meta)).wait();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(*first, 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(meta[i].len, 10 * (i + 1));
    EXPECT_EQ(meta[i].stride, meta[i].len);
    EXPECT_EQ(meta[i].source, virtual_peer_addr());
    EXPECT_EQ(Bytes(store[i].begin(), store[i].begin() + static_cast<std::ptrdiff_t>(meta[i].len)),
              Bytes(meta[i].len, static_cast<std::uint8_t>(i + 1)));
  }
  auto rest = rt.spawn(sock->recv(slots, meta)).wait();
  ASSERT_TRUE(rest) << rest.error().message;
  ASSERT_EQ(*rest, 1u);
  EXPECT_EQ(meta[0].len, 50u);
  // The end is reported only once the queue is empty. The link had ended before the first receive,
  // yet all five datagrams came out first.
  auto after = rt.spawn(sock->recv(slots, meta)).wait();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrorKind::kClosed));
}

// A link that reports each send it is handed, as one datagram or as segments.
class RecordingLink final : public NatLink {
 public:
  struct Sent {
    Bytes data;
    // 0 marks a datagram that came through send(); send_segments() records the size it was given.
    // The comparison below relies on this to tell the two ways apart.
    std::size_t segment_size = 0;
    bool operator==(const Sent&) const = default;
  };
  RecordingLink(std::size_t segments, bool sends_segments)
      : segments_(segments), sends_segments_(sends_segments), sent_(runtime::unbounded_channel<Sent>()),
        never_(runtime::unbounded_channel<Bytes>()) {}
  // This object holds both ends of the channel and sends nothing on it, so the receive stays
  // pending. Were it to fail at once, the socket would see its link end in the middle of the send
  // checks.
  Task<Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    (void)co_await never_.second.recv();
    co_return fail("link gone");
  }
  Task<Result<std::size_t>> send(std::span<const std::uint8_t> d) override {
    (void)sent_.first.try_send(Sent{Bytes(d.begin(), d.end()), 0});
    co_return d.size();
  }
  std::size_t max_send_segments() const override { return segments_; }
  Task<Result<std::size_t>> send_segments(std::span<const std::uint8_t> d, std::size_t segment_size) override {
    // The base class cuts the data and hands each piece to send(), so the pieces are recorded one
    // by one with size 0.
    if (!sends_segments_) co_return co_await NatLink::send_segments(d, segment_size);
    (void)sent_.first.try_send(Sent{Bytes(d.begin(), d.end()), segment_size});
    co_return d.size();
  }
  Task<Result<std::vector<Sent>>> take(std::size_t n) {
    std::vector<Sent> out;
    while (out.size() < n) {
      auto s = co_await sent_.second.recv();
      if (!s) break;
      out.push_back(std::move(*s));
    }
    co_return out;
  }

 private:
  std::size_t segments_;
  bool sends_segments_;
  std::pair<runtime::Sender<Sent>, runtime::Receiver<Sent>> sent_;
  std::pair<runtime::Sender<Bytes>, runtime::Receiver<Bytes>> never_;
};

// The socket offers the link's segment count; segments reach a link that sends them itself
// whole, and any other link one datagram at a time; single datagrams stay single.
TEST(PacketSocketTest, SegmentedSendsReachTheLinkWholeOrOneByOne) {
  using Sent = RecordingLink::Sent;
  // 250 bytes cut at 100 give pieces of 100, 100 and 50. Every byte equals its offset, so a piece
  // taken from the wrong place cannot compare equal.
  Bytes seg(250);
  for (std::size_t i = 0; i < seg.size(); ++i) seg[i] = static_cast<std::uint8_t>(i);
  const Bytes one{7, 8, 9};
  auto part = [&](std::size_t from, std::size_t n) { return Bytes(seg.begin() + from, seg.begin() + from + n); };
  struct Case {
    const char* name;
    std::size_t segments;
    bool sends_segments;
    std::vector<Sent> expected;
  };
  const std::vector<Case> cases = {
      {"a link that segments", 8, true, {Sent{seg, 100}, Sent{one, 0}}},
      {"a link that counts segments but sends datagrams", 4, false,
       {Sent{part(0, 100), 0}, Sent{part(100, 100), 0}, Sent{part(200, 50), 0}, Sent{one, 0}}},
      {"a link of single datagrams", 1, false,
       {Sent{part(0, 100), 0}, Sent{part(100, 100), 0}, Sent{part(200, 50), 0}, Sent{one, 0}}},
  };
  runtime::Runtime rt{2, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = std::make_shared<RecordingLink>(c.segments, c.sends_segments);
    auto sock = PacketSocket::create(rt.executor(), link);
    EXPECT_EQ(sock->max_send_segments(), c.segments);
    // The segment size is passed in all three cases, even to the link that reports a count of 1.
    // There too the data must arrive as separate datagrams.
    EXPECT_TRUE(sock->try_send(net::Transmit{virtual_peer_addr(), seg, 100}));
    EXPECT_TRUE(sock->try_send(net::Transmit{virtual_peer_addr(), one}));
    // The sends happen on the socket's own task, so the test waits for the expected number. The
    // deadline turns a missing one into an error instead of a hang.
    auto sent = rt.spawn(runtime::with_deadline(30s, link->take(c.expected.size()))).wait();
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, c.expected);
    sock->close();
  }
}

// A link that closed says so by kind, whichever part saw it close; the QUIC layer reads only
// that kind as a broken pipe, never the text.
TEST(PacketSocketTest, ClosedLinksFailWithTheClosedKind) {
  runtime::Runtime rt{2, 1};
  auto ended = std::make_shared<FakeLink>();
  // The link ends before a socket exists, so there is nothing to read. read_all returns once the
  // socket is closed, which makes the next receive certain to come after the end.
  ended->end();
  auto sock = PacketSocket::create(rt.executor(), ended);
  auto drained = rt.spawn(read_all(sock, 1200)).wait();
  ASSERT_TRUE(drained) << drained.error().message;
  std::vector<std::uint8_t> buf(64);
  std::span<std::uint8_t> slot(buf);
  quic::RecvMeta meta[1];
  auto after_end = rt.spawn(sock->recv(std::span<const std::span<std::uint8_t>>(&slot, 1), meta)).wait();

  auto open = PacketSocket::create(rt.executor(), std::make_shared<FakeLink>());
  open->close();
  std::uint8_t d[1] = {7};
  auto sent = open->try_send(quic::Transmit{virtual_peer_addr(), d});
  auto writable = rt.spawn(open->writable()).wait();

  // The only sender is moved into an inner scope and destroyed there, so the relay link finds its
  // channel ended on the first receive.
  auto [tx, rx] = runtime::unbounded_channel<Bytes>();
  { auto drop = std::move(tx); }
  RelayLink relay(signal::SignalSender{}, std::move(rx), std::nullopt);
  auto relayed = rt.spawn(relay.recv(buf)).wait();

  // An empty optional means that the call succeeded where it had to fail; the ASSERT in the loop
  // catches it before the error is read. The texts below are matched by position, so the two lists
  // must keep the same order.
  const std::vector<std::pair<const char*, std::optional<Error>>> cases = {
      {"receive after the link ended", after_end ? std::nullopt : std::optional(after_end.error())},
      {"send on a closed socket", sent ? std::nullopt : std::optional(sent.error())},
      {"writable on a closed socket", writable ? std::nullopt : std::optional(writable.error())},
      {"relay after its router ended", relayed ? std::nullopt : std::optional(relayed.error())},
  };
  const std::string_view texts[] = {kLinkClosed, kLinkClosed, kLinkClosed, kRelayClosed};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    ASSERT_TRUE(cases[i].second);
    EXPECT_TRUE(cases[i].second->is(ErrorKind::kClosed));
    EXPECT_EQ(cases[i].second->message, texts[i]);
    EXPECT_EQ(io_error_kind(*cases[i].second), IoKind::kBrokenPipe);
  }
  // Other failures are not broken pipes, whatever they say.
  for (const Error& e : {Error("link closed"), Error(ErrorKind::kTimedOut, "relay closed"),
                         Error("signal: connection closed")}) {
    EXPECT_EQ(io_error_kind(e), IoKind::kOther) << e.message;
  }
}

}  // namespace
}  // namespace kavri::nat
