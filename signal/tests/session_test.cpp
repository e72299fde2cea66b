// Sessions against the test server: the join, forwarding between two peers, what the read
// loop makes of each message, requeueing, the end of the stream, dropping the handle (also
// against a server that reads nothing), the keep-alive schedule and the event-versus-timer race.
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "kavri/signal/session.hpp"
#include "kavri/signal/state.hpp"
#include "kavri/signal/testing.hpp"
#include "kavri/support/signal_server.hpp"

using namespace kavri;
using namespace kavri::signal;
namespace asio = boost::asio;

namespace {

using Events = std::vector<SignalEvent>;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_signal_token(std::nullopt);
    clear_server_state();
  }
  void TearDown() override {
    signal::testing::reset();
    clear_server_state();
  }
  runtime::Runtime rt{2, 2};
};

// A SignalConn is move-only, so it comes out of the runtime through a slot, not a result.
runtime::Task<Result<void>> join_into(std::optional<SignalConn>* out, std::string url, std::string code,
                                      SignalRole role, bool fanout) {
  auto r = co_await signal_join(std::move(url), std::move(code), role, fanout);
  if (!r) co_return fail(std::move(r.error()));
  out->emplace(std::move(*r));
  co_return Result<void>{};
}

Result<SignalConn> open(runtime::Runtime& rt, std::string url, std::string code, SignalRole role, bool fanout) {
  std::optional<SignalConn> c;
  auto r = rt.spawn(join_into(&c, std::move(url), std::move(code), role, fanout)).wait();
  if (!r) return std::unexpected(r.error());
  return std::move(*c);
}

// Reads events until `n` arrived or the stream ended or `limit` passed.
runtime::Task<Result<Events>> read_n(SignalConn* c, std::size_t n, runtime::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  Events out;
  auto until = runtime::Clock::now() + limit;
  while (out.size() < n) {
    asio::steady_timer t(co_await asio::this_coro::executor, until);
    auto r = co_await (signal_next_event(*c) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) break;
    auto ev = std::get<0>(std::move(r));
    if (!ev) break;
    out.push_back(std::move(*ev));
  }
  co_return out;
}

Events events(runtime::Runtime& rt, SignalConn& c, std::size_t n, int ms = 3000) {
  return rt.spawn(read_n(&c, n, std::chrono::milliseconds(ms))).wait().value();
}

std::string env(const std::string& type, const std::string& payload) {
  return R"({"type":")" + type + R"(","code":"R","payload":)" + payload + "}";
}

}  // namespace

TEST_F(SessionTest, JoinMessageIsExact) {
  auto server = support::SignalServer::start({}).value();
  auto conn = open(rt, server->url(), "CODE", SignalRole::Sender, true);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(server->wait_for_joins(1, std::chrono::seconds(5)));
  EXPECT_EQ(server->texts()[0],
            R"({"type":"join","code":"CODE","role":"sender","payload":{"allowFanout":true,"appVersion":"0.28.1",)"
            R"("code":"CODE","platform":"linux","role":"sender","sigRev":1,"wireRev":1}})");
  auto r2 = open(rt, server->url(), "C2", SignalRole::Receiver, false);
  ASSERT_TRUE(server->wait_for_joins(2, std::chrono::seconds(5)));
  EXPECT_NE(server->texts()[1].find(R"("allowFanout":false)"), std::string::npos);
  EXPECT_FALSE(conn->turn_config());
}

TEST_F(SessionTest, TwoPeersExchangeRecordsAndRelayFrames) {
  auto server = support::SignalServer::start({}).value();
  auto a = open(rt, server->url(), "ROOM", SignalRole::Sender, false).value();
  ASSERT_TRUE(server->wait_for_joins(1, std::chrono::seconds(5)));
  auto b = open(rt, server->url(), "ROOM", SignalRole::Receiver, false).value();
  auto first = events(rt, a, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].is<SignalEvent::PeerJoined>());

  Offer o;
  o.ufrag = "uf";
  o.pwd = "pw";
  o.fingerprint = std::string(64, 'a');
  ASSERT_TRUE(send_offer(b.sender(), o));
  ASSERT_TRUE(send_answer(a.sender(), o));
  Key32 commit{};
  commit[5] = 5;
  ASSERT_TRUE(send_sas_commit(b.sender(), commit, std::make_pair(std::string("quic"), 7u)));
  ASSERT_TRUE(send_sas_commit(b.sender(), commit, std::make_pair(std::string(""), 3u)));
  ASSERT_TRUE(b.sender().send_envelope(SignalType::Candidate, candidate_to_json(Candidate{"candidate:1 1 udp"})));
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  ASSERT_TRUE(b.sender().send_binary(bytes));
  ASSERT_TRUE(b.sender().send_binary({}));

  auto got = events(rt, a, 6);
  ASSERT_EQ(got.size(), 6u);
  auto* off = got[0].get_if<SignalEvent::Offer>();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->offer.caps, (std::vector<std::string>{"redial", "fec", "cv", "cvlayer", "st-invite"}));
  EXPECT_EQ(off->offer.wire_rev, 1u);
  auto* c1 = got[1].get_if<SignalEvent::SasCommit>();
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->commit, commit);
  EXPECT_EQ(c1->phase, std::make_optional(std::make_pair(std::string("quic"), 7u)));
  EXPECT_FALSE(got[2].get_if<SignalEvent::SasCommit>()->phase);
  EXPECT_EQ(got[3].get_if<SignalEvent::Candidate>()->candidate, "candidate:1 1 udp");
  EXPECT_EQ(got[4].get_if<SignalEvent::RelayData>()->data, (Bytes{1, 2, 3}));
  EXPECT_TRUE(got[5].get_if<SignalEvent::RelayData>()->data.empty());

  auto ans = events(rt, b, 1);
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_TRUE(ans[0].is<SignalEvent::Offer>());  // an answer reads as the same event

  // What went over the wire for the offer: the payload in byte order.
  bool seen = false;
  for (auto& t : server->texts()) {
    if (t.find(R"("type":"offer")") != std::string::npos) {
      EXPECT_EQ(t, R"({"type":"offer","code":"ROOM","role":"receiver","payload":{"caps":["redial","fec","cv","cvlayer",)"
                   R"("st-invite"],"fingerprint":")" +
                       std::string(64, 'a') + R"(","pwd":"pw","ufrag":"uf","wire_min":1,"wire_rev":1}})");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(SessionTest, ReadLoopMessageTable) {
  Key32 k{};
  k[0] = 1;
  std::string good_commit = base64_encode(k);
  std::string short_commit = base64_encode(Bytes(31, 1));
  support::SignalServerOptions o;
  o.on_join = {
      env("turn", R"({"urls":["turn:a"],"username":"u","credential":"c1"})"),
      env("turn", R"({"urls":["turn:b"],"username":"u","credential":"c2"})"),
      env("turn", R"({"urls":["turn:c"],"username":"u"})"),  // unreadable: slot keeps c2
      env("limits", R"({"plan":"pro","maxBytes":1000,"disabledCaps":["fec"]})"),
      env("limits", R"({"plan":"","maxBytes":5})"),  // plan limit unchanged, last limits replaced
      "not json",
      env("join", "{}"),
      env("stats", R"({"bytes":1})"),
      R"({"type":"tagSub","code":""})",
      R"({"type":"unknownType","code":""})",
      env("sasCommit", R"({"commit":")" + short_commit + R"("})"),
      env("sasCommit", R"({"commit":")" + good_commit + R"(","epoch":4})"),
      env("error", R"({"message":"too old","code":"upgradeRequired","minApp":"0.30.0","updateUrl":"u"})"),
      R"({"type":"error","code":"R"})",
      env("error", R"({"code":"upgradeRequired"})"),
      env("bye", R"({"message":""})"),
      env("assign", R"({"room":"r2"})"),
      env("fingerprint", R"({"fingerprint":"ff"})"),
      env("relayData", R"({"data":"AQI="})"),
      env("relayData", R"({"data":"AQI"})"),
      env("tagEvent", R"({"kind":"message","body":"hi"})"),
      env("candidate", R"(["cand"])"),
  };
  auto server = support::SignalServer::start(o).value();
  clear_plan_limit();
  auto conn = open(rt, server->url(), "R", SignalRole::Receiver, false).value();
  auto got = events(rt, conn, 10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].get_if<SignalEvent::SasCommit>()->commit, k);
  EXPECT_FALSE(got[0].get_if<SignalEvent::SasCommit>()->phase);
  EXPECT_EQ(got[1].get_if<SignalEvent::Error>()->message, "too old");
  EXPECT_EQ(got[2].get_if<SignalEvent::Error>()->message, "");
  EXPECT_EQ(got[3].get_if<SignalEvent::Error>()->message, "");
  EXPECT_TRUE(got[4].is<SignalEvent::Bye>());
  EXPECT_EQ(got[5].get_if<SignalEvent::Assign>()->room, "r2");
  EXPECT_EQ(got[6].get_if<SignalEvent::Fingerprint>()->fingerprint, "ff");
  EXPECT_EQ(got[7].get_if<SignalEvent::RelayData>()->data, (Bytes{1, 2}));
  EXPECT_EQ(got[8].get_if<SignalEvent::TagEvent>()->event.body, "hi");
  EXPECT_EQ(got[9].get_if<SignalEvent::Candidate>()->candidate, "cand");

  EXPECT_EQ(conn.turn_config()->credential, "c2");
  EXPECT_EQ(current_plan_limit(), (PlanLimit{"pro", 1000}));
  EXPECT_EQ(last_limits()->max_bytes, 5u);
  EXPECT_EQ(conn.limits()->max_bytes, 5u);
  auto notice = upgrade_notice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, (SignalError{"too old", "upgradeRequired", "0.30.0", "u"}));
  clear_plan_limit();
}

TEST_F(SessionTest, JoinKeepsLastLimitsUntilTheServerSendsNew) {
  auto server = support::SignalServer::start({}).value();
  Limits l;
  l.plan = "free";
  l.disabled_caps = {"fec"};
  set_last_limits(l);
  auto conn = open(rt, server->url(), "R", SignalRole::Sender, false).value();
  EXPECT_EQ(last_limits(), l);
  EXPECT_EQ(disabled_caps(), std::vector<std::string>{"fec"});
  // A failed dial changes nothing either.
  EXPECT_FALSE(open(rt, "ws://127.0.0.1:1/ws", "R", SignalRole::Sender, false));
  EXPECT_EQ(last_limits(), l);
}

TEST_F(SessionTest, RequeuedEventsComeFirst) {
  auto server = support::SignalServer::start({}).value();
  auto conn = open(rt, server->url(), "R", SignalRole::Sender, false).value();
  ASSERT_TRUE(server->wait_for_joins(1, std::chrono::seconds(5)));
  server->push_room("R", env("assign", R"({"room":"from-server"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  requeue_event(conn, SignalEvent{SignalEvent::Assign{"q1"}});
  requeue_event(conn, SignalEvent{SignalEvent::Assign{"q2"}});
  auto got = events(rt, conn, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].get_if<SignalEvent::Assign>()->room, "q1");
  EXPECT_EQ(got[1].get_if<SignalEvent::Assign>()->room, "q2");
  EXPECT_EQ(got[2].get_if<SignalEvent::Assign>()->room, "from-server");
}

TEST_F(SessionTest, ServerCloseEndsTheStream) {
  signal::testing::set_ping_period(std::chrono::milliseconds(100));
  auto server = support::SignalServer::start({}).value();
  auto conn = open(rt, server->url(), "R", SignalRole::Sender, false).value();
  ASSERT_TRUE(server->wait_for_joins(1, std::chrono::seconds(5)));
  server->push_room("R", env("assign", R"({"room":"last"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server->close_all();
  auto got = events(rt, conn, 5, 3000);
  ASSERT_EQ(got.size(), 1u);  // the queued event, then the end
  EXPECT_TRUE(events(rt, conn, 1, 3000).empty());
  EXPECT_TRUE(events(rt, conn, 1, 3000).empty());
  // The writer notices at its next write (a ping at the latest) and ends; sends then fail.
  auto sender = conn.sender();
  Result<void> r;
  for (int i = 0; i < 1500; ++i) {
    r = sender.send_text("x");
    if (!r) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "signal: connection closed");
}

TEST_F(SessionTest, OversizedMessageEndsTheReader) {
  auto server = support::SignalServer::start({}).value();
  auto conn = open(rt, server->url(), "R", SignalRole::Sender, false).value();
  ASSERT_TRUE(server->wait_for_joins(1, std::chrono::seconds(5)));
  server->push_room("R", env("assign", R"({"room":")" + std::string(70000, 'x') + R"("})"));
  EXPECT_TRUE(events(rt, conn, 1, 3000).empty());
}

TEST_F(SessionTest, DroppingTheHandleClosesWithoutCloseFrame) {
  auto server = support::SignalServer::start({}).value();
  std::optional<SignalConn> conn(open(rt, server->url(), "R", SignalRole::Sender, false).value());
  ASSERT_TRUE(server->wait_for_joins(1, std::chrono::seconds(5)));
  auto sender = conn->sender();
  conn.reset();
  auto r = sender.send_text("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "signal: connection closed");
  for (int i = 0; i < 3000 && server->connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_EQ(server->close_frames(), 0u);
}

TEST_F(SessionTest, DroppingTheHandleStillSendsWhatWasQueued) {
  // A flush limit far beyond any wait here: the verdict cannot hang on how busy the machine is.
  signal::testing::set_drop_flush_limit(std::chrono::minutes(10));
  auto server = support::SignalServer::start({}).value();
  std::optional<SignalConn> conn(open(rt, server->url(), "R", SignalRole::Sender, false).value());
  auto sender = conn->sender();
  constexpr int kQueued = 40;
  for (int i = 0; i < kQueued; ++i) ASSERT_TRUE(sender.send_text("queued " + std::to_string(i)));
  conn.reset();  // at once: most of them are still queued here
  ASSERT_FALSE(sender.send_text("late"));
  ASSERT_TRUE(server->wait_for_texts(1 + kQueued, std::chrono::seconds(30)));
  auto texts = server->texts();
  ASSERT_EQ(texts.size(), 1u + kQueued);
  EXPECT_EQ(texts[0].rfind(R"({"type":"join")", 0), 0u);
  for (int i = 0; i < kQueued; ++i) EXPECT_EQ(texts[1 + i], "queued " + std::to_string(i));
  for (int i = 0; i < 3000 && server->connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_EQ(server->close_frames(), 0u);
}

namespace {

// Complete messages, close frames and pings in what a client wrote (masked frames, in order).
struct Written {
  std::size_t messages = 0;
  std::size_t close_frames = 0;
  std::size_t pings = 0;
  std::size_t pings_before_last = 0;  // pings that came before the last complete message
};
Written parse_frames(std::string_view b) {
  Written w;
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
  while (b.size() - i >= 2) {
    const unsigned op = byte(i) & 0x0F;
    const bool fin = byte(i) & 0x80;
    std::uint64_t len = byte(i + 1) & 0x7F;
    std::size_t head = 2 + ((byte(i + 1) & 0x80) ? 4 : 0);
    std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (b.size() - i < head + ext) break;
    if (ext) {
      len = 0;
      for (std::size_t k = 0; k < ext; ++k) len = len << 8 | byte(i + 2 + k);
    }
    if (b.size() - i - head - ext < len) break;  // a frame cut off by the drop
    if (op == 0x8) ++w.close_frames;
    if (op == 0x9) ++w.pings;
    if (fin && op <= 0x2) {
      ++w.messages;
      w.pings_before_last = w.pings;
    }
    i += head + ext + len;
  }
  return w;
}

// A WebSocket server that answers the opening handshake and then reads nothing until `drain`:
// what the client writes fills the kernel buffers (the listening socket's receive buffer is
// small) and its writer stalls. `drain` reads the raw bytes up to the end of the stream.
class StalledServer {
 public:
  StalledServer() : acceptor_(io_) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // Wakes a server still waiting for a client or for the end of the stream, so a failed test ends.
  ~StalledServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    if (!drained_) drain_.set_value();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The client's local port once the handshake is done, or 0 when it failed.
  std::uint16_t wait_handshake() { return handshake_.get_future().get(); }
  // Starts reading; the bytes that came before the end of the stream, or up to the read that
  // completed the `messages`-th message.
  std::string drain(std::size_t messages = SIZE_MAX) {
    want_ = messages;
    auto f = bytes_.get_future();
    drained_ = true;
    drain_.set_value();
    return f.get();
  }

 private:
  void serve() {
    boost::system::error_code ec;
    acceptor_.accept(ws_.next_layer(), ec);
    if (!ec) ws_.accept(ec);
    handshake_.set_value(ec ? 0 : ws_.next_layer().remote_endpoint(ec).port());
    drain_.get_future().wait();
    std::string got;
    char buf[65536];
    while (!ec && parse_frames(got).messages < want_) {
      std::size_t n = ws_.next_layer().read_some(asio::buffer(buf), ec);
      got.append(buf, n);
    }
    bytes_.set_value(std::move(got));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  boost::beast::websocket::stream<asio::ip::tcp::socket> ws_{io_};
  bool drained_ = false;
  std::size_t want_ = SIZE_MAX;  // set before drain_ is
  std::promise<std::uint16_t> handshake_;
  std::promise<void> drain_;
  std::promise<std::string> bytes_;
  std::thread thread_;
};

// Whether this process still holds a TCP socket bound to 127.0.0.1:`local` and connected to `remote`.
bool holds_socket(std::uint16_t local, std::uint16_t remote) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in me{}, peer{};
    socklen_t a = sizeof me, b = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &a) != 0 || me.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
    if (ntohs(me.sin_port) == local && ntohs(peer.sin_port) == remote) return true;
  }
  return false;
}

// How many messages of `size` bytes are more than the kernel buffers between a client and a
// StalledServer hold: twice what the client's send buffer may grow to, and 4 MiB more.
std::size_t past_the_buffers(std::size_t size) {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t lo = 0, def = 0, hi = 4 << 20;
  f >> lo >> def >> hi;
  return (2 * std::max<std::size_t>(hi, 4 << 20) + (4 << 20)) / size;
}

}  // namespace

TEST_F(SessionTest, DroppingTheHandleGivesUpOnAServerThatReadsNothing) {
  signal::testing::set_drop_flush_limit(std::chrono::milliseconds(50));
  StalledServer server;
  std::optional<SignalConn> conn(open(rt, server.url(), "R", SignalRole::Sender, false).value());
  const std::uint16_t client_port = server.wait_handshake();
  ASSERT_NE(client_port, 0);
  // More than the kernel buffers hold: the writer cannot finish while the server reads nothing.
  const std::string big(60'000, 'q');
  const std::size_t queued = past_the_buffers(big.size());
  auto sender = conn->sender();
  for (std::size_t i = 0; i < queued; ++i) ASSERT_TRUE(sender.send_text(big));
  conn.reset();  // returns at once, whatever is queued
  ASSERT_FALSE(sender.send_text("late"));
  // The socket goes once the flush limit has passed, though the server still reads nothing.
  bool held = true;
  for (int i = 0; i < 6000 && held; ++i) {
    held = holds_socket(client_port, server.port());
    if (held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(held) << "the stalled connection was never dropped";
  // What reached the server: at most part of the queue (the writer was stopped, not finished),
  // then the end of the stream.
  const auto w = parse_frames(server.drain());
  EXPECT_LT(w.messages, 1 + queued);
  EXPECT_EQ(w.close_frames, 0u);
}

namespace {
runtime::Task<Result<void>> writer_until_senders_gone(std::string url) {
  auto ws = co_await signal_dial(url);
  if (!ws) co_return fail(std::move(ws.error()));
  auto [tx, rx] = detail::make_queue<OutgoingMessage>();
  tx.push(OutgoingMessage{false, "hello"});
  { auto gone = std::move(tx); }
  co_await signal_write_loop(*ws, std::move(rx));
  co_return Result<void>{};
}
}  // namespace

TEST_F(SessionTest, WriterSendsCloseFrameWhenCommandsEnd) {
  auto server = support::SignalServer::start({}).value();
  ASSERT_TRUE(rt.spawn(writer_until_senders_gone(server->url())).wait());
  ASSERT_TRUE(server->wait_for_texts(1, std::chrono::seconds(5)));
  EXPECT_EQ(server->texts()[0], "hello");
  for (int i = 0; i < 3000 && server->close_frames() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->close_frames(), 1u);
}

TEST_F(SessionTest, PingScheduleIsNotPushedBackByTraffic) {
  constexpr auto kPeriod = std::chrono::milliseconds(5);
  signal::testing::set_ping_period(kPeriod);
  const auto start = runtime::Clock::now();
  StalledServer server;
  std::optional<SignalConn> conn(open(rt, server.url(), "R", SignalRole::Sender, false).value());
  ASSERT_NE(server.wait_handshake(), 0);
  // The writer stalls on a full socket with far more queued behind it, until ticks are overdue.
  const std::string big(60'000, 'q');
  const std::size_t queued = past_the_buffers(big.size());
  auto sender = conn->sender();
  for (std::size_t i = 0; i < queued; ++i) ASSERT_TRUE(sender.send_text(big));
  std::this_thread::sleep_until(start + 3 * kPeriod);
  const auto w = parse_frames(server.drain(1 + queued));
  const auto elapsed = runtime::Clock::now() - start;
  ASSERT_EQ(w.messages, 1 + queued);
  // Overdue ticks take turns with the queued texts: pings went out before the queue ran dry.
  // A schedule that each write pushes back would send none while texts were waiting.
  EXPECT_GE(w.pings_before_last, 1u);
  // Still a fixed schedule: no more pings than periods have passed (load only makes more pass).
  EXPECT_LE(w.pings, static_cast<std::size_t>(elapsed / kPeriod) + 1);
}

namespace {
// Each event is awaited in a race against a timer that fires at about the same moment.
runtime::Task<Result<std::size_t>> race_reader(SignalConn* c, std::size_t want) {
  using namespace asio::experimental::awaitable_operators;
  std::size_t got = 0, timeouts = 0;
  std::uint32_t spin = 0;
  auto until = runtime::Clock::now() + std::chrono::seconds(20);
  while (got < want && runtime::Clock::now() < until) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds((spin++ % 7) * 50));
    auto r = co_await (signal_next_event(*c) || t.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
      ++timeouts;
      continue;
    }
    auto ev = std::get<0>(std::move(r));
    if (!ev) break;
    if (auto* a = ev->get_if<SignalEvent::Assign>(); a && a->room == std::to_string(got)) ++got;
    else co_return fail("out of order or duplicate at {}", got);
  }
  (void)timeouts;
  co_return got;
}
}  // namespace

TEST_F(SessionTest, EventRacedAgainstTimerIsNeverLost) {
  auto server = support::SignalServer::start({}).value();
  auto conn = open(rt, server->url(), "R", SignalRole::Sender, false).value();
  ASSERT_TRUE(server->wait_for_joins(1, std::chrono::seconds(5)));
  constexpr std::size_t kEvents = 400;
  auto reader = rt.spawn(race_reader(&conn, kEvents));
  for (std::size_t i = 0; i < kEvents; ++i) {
    server->push_room("R", env("assign", R"({"room":")" + std::to_string(i) + R"("})"));
    if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto n = reader.wait();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, kEvents);
}

TEST_F(SessionTest, RelayCapOfTheTestServerRaisesAnError) {
  support::SignalServerOptions o;
  o.relay_byte_cap = 10;
  auto server = support::SignalServer::start(o).value();
  auto a = open(rt, server->url(), "R", SignalRole::Sender, false).value();
  ASSERT_TRUE(server->wait_for_joins(1, std::chrono::seconds(5)));
  auto b = open(rt, server->url(), "R", SignalRole::Receiver, false).value();
  ASSERT_EQ(events(rt, a, 1).size(), 1u);  // peerJoined
  std::vector<std::uint8_t> eight(8, 7);
  ASSERT_TRUE(b.sender().send_binary(eight));
  ASSERT_TRUE(b.sender().send_binary(eight));
  auto at_a = events(rt, a, 2, 500);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].get_if<SignalEvent::RelayData>()->data.size(), 8u);
  auto at_b = events(rt, b, 1);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0].get_if<SignalEvent::Error>()->message, "relay rate limit exceeded");
}

// The benchmark's server tells a newcomer of a peer already in its room, and only then: a
// first member hears "peerJoined" once, when the second joins, never for its own join.
TEST_F(SessionTest, TestServerTellsANewcomerOnlyOfAPeerAlreadyThere) {
  support::SignalServerOptions o;
  o.tell_newcomer = true;
  auto server = support::SignalServer::start(o).value();
  auto a = open(rt, server->url(), "R", SignalRole::Sender, false).value();
  ASSERT_TRUE(server->wait_for_joins(1, std::chrono::seconds(30)));
  auto b = open(rt, server->url(), "R", SignalRole::Receiver, false).value();
  ASSERT_TRUE(server->wait_for_joins(2, std::chrono::seconds(30)));
  const std::vector<std::uint8_t> one = {1};
  ASSERT_TRUE(a.sender().send_binary(one));
  ASSERT_TRUE(b.sender().send_binary(one));
  for (auto* c : {&a, &b}) {
    auto got = events(rt, *c, 2, 30000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].is<SignalEvent::PeerJoined>());
    ASSERT_TRUE(got[1].get_if<SignalEvent::RelayData>());
  }
}
