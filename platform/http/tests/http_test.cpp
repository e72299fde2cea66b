/*
 * Runs the HTTP client against servers on the loopback address and checks the response or the
 * error that comes back. Most tests build a Request, pass it to the blocking helper run, and
 * compare status, body, error kind or exact error text. TestServer answers whole requests from a
 * function, while RawServer gives a case the bare socket, for replies that stall, trickle or break
 * off. The streaming tests feed a body from the test thread and use a Flow to wake a paused
 * transfer. The encoding table needs no server.
 */
#include "kavri/http/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <map>

#include "kavri/runtime/runtime.hpp"
#include "kavri/test/fake_http.hpp"
#include "kavri/test/refused_port.hpp"

namespace kavri::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using testing::reply;
using testing::SeenRequest;
using testing::TestServer;

Request mk(std::string url, std::chrono::milliseconds timeout = kDefaultTimeout) {
  Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

// Blocks the test thread until the exchange ends, so a test's callbacks may capture its locals by
// reference. The request is taken by value, which lets a test change one field of its own copy and
// send it again.
Result<Response> run(runtime::Runtime& rt, Request req) {
  return rt.spawn(Client().send(std::move(req))).wait();
}

TEST(HttpClient, SendsMethodHeadersBodyAndReadsReply) {
  runtime::Runtime rt(2, 2);
  // The server echoes what it saw, so one comparison of the body covers method, target, body and
  // header. It looks up in lower case a name that was sent as X-Kind.
  TestServer srv(rt, [](const SeenRequest& r) -> std::optional<std::string> {
    std::string body = r.method + " " + r.target + " " + r.body + " " + (r.headers.count("x-kind") ? r.headers.at("x-kind") : "-");
    return reply(201, body, "X-Answer: yes\r\nSet-Cookie: a\r\n");
  });
  Request req;
  req.method = "POST";
  req.url = srv.url("/path?q=1");
  req.body = "hello body";
  req.headers = {{"X-Kind", "test"}};
  auto r = run(rt, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST /path?q=1 hello body test");
  // Lookup ignores case, and an absent header is nullopt, not an empty string.
  EXPECT_EQ(r->header("x-answer"), "yes");
  EXPECT_EQ(r->header("X-ANSWER"), "yes");
  EXPECT_EQ(r->header("missing"), std::nullopt);
  EXPECT_EQ(r->http_version, "1.1");
}

TEST(HttpClient, MethodsTable) {
  runtime::Runtime rt(2, 2);
  TestServer srv(rt, [](const SeenRequest& r) -> std::optional<std::string> {
    return reply(200, r.method + ":" + r.body);
  });
  // Nothing after the colon in `want` means that the server saw an empty body.
  struct Case {
    std::string method, body, want;
  } cases[] = {{"GET", "", "GET:"}, {"PUT", "x", "PUT:x"}, {"DELETE", "", "DELETE:"}, {"POST", "", "POST:"},
               {"PATCH", "{}", "PATCH:{}"}};
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = srv.url();
    req.body = c.body;
    auto r = run(rt, req);
    ASSERT_TRUE(r) << c.method << ": " << r.error().message;
    EXPECT_EQ(r->body, c.want);
  }
}

// A 503 arrives as a Response and not as an Error. The retry rules depend on this, since they read
// the status from the outcome's value.
TEST(HttpClient, ErrorStatusIsAValue) {
  runtime::Runtime rt(2, 2);
  TestServer srv(rt, [](const SeenRequest&) -> std::optional<std::string> { return reply(503, "busy"); });
  auto r = run(rt, mk(srv.url()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
}

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  runtime::Runtime rt(2, 2);
  // The redirect's address needs the server's port, which is known only once srv exists. The
  // handler therefore holds a reference, and target is filled before the first request goes out.
  std::string target;
  TestServer srv(rt, [&target](const SeenRequest& r) -> std::optional<std::string> {
    if (r.target == "/old") return reply(302, "moved", fmt::format("Location: {}\r\n", target));
    return reply(200, "new place", "X-Final: 1\r\n");
  });
  target = srv.url("/new");
  Request req = mk(srv.url("/old"));
  auto r = run(rt, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), target);

  // The same request is sent again with only this flag changed, so the different result comes from
  // the flag.
  req.follow_redirects = true;
  r = run(rt, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "new place");
  EXPECT_EQ(r->header("location"), std::nullopt);  // headers of the final reply only
  EXPECT_EQ(r->header("x-final"), "1");
}

// A handler that returns nullopt leaves the request unanswered. The whole limit of 300 ms passes
// long before the default first-byte limit of 20 s, so the kind is kTimedOut and not kNoAnswer.
TEST(HttpClient, SilentServerTimesOut) {
  runtime::Runtime rt(2, 2);
  TestServer srv(rt, [](const SeenRequest&) -> std::optional<std::string> { return std::nullopt; });
  Request req = mk(srv.url(), 300ms);
  auto r = run(rt, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out after 300 ms");
  EXPECT_EQ(r.error().kind, ErrorKind::kTimedOut);
}

TEST(HttpClient, ConnectionRefused) {
  runtime::Runtime rt(2, 2);
  // A port that refuses connections while the test runs.
  const test::RefusedPort refused;
  auto r = run(rt, mk(fmt::format("http://{}/", refused.text()), 5s));
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the rest of the text comes from below the client.
  EXPECT_TRUE(r.error().message.starts_with("connect: ")) << r.error().message;
  EXPECT_EQ(r.error().kind, ErrorKind::kUnreachable);
}

// A listener that never accepts, its backlog already full: the handshake gets no answer.
TEST(HttpClient, ConnectLimitIsItsOwn) {
  runtime::Runtime rt(2, 2);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  // Port 0 was bound, so the kernel chose one; getsockname writes it into sa, which the fillers
  // and the URL use.
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  // The fillers take up the listener's queue. They are non-blocking because a connect that finds
  // the queue full would otherwise hang the test itself.
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    fillers.push_back(c);
  }
  // The whole limit is 10 s and the connect limit 300 ms, so the error's text shows which of the
  // two ended the exchange.
  Request req = mk(fmt::format("http://127.0.0.1:{}/", ntohs(sa.sin_port)), 10s);
  req.connect_timeout = 300ms;
  auto r = run(rt, req);
  // The sockets are closed before the checks, since a failing ASSERT leaves the test at once.
  for (int c : fillers) ::close(c);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connect: timed out after 300 ms");
  // A connect that runs out of time counts as kUnreachable, not kTimedOut, and retryable_error
  // does not send that kind again.
  EXPECT_EQ(r.error().kind, ErrorKind::kUnreachable);
}

TEST(HttpClient, RefusesOversizeBodyAndOtherSchemes) {
  runtime::Runtime rt(2, 2);
  TestServer srv(rt, [](const SeenRequest&) -> std::optional<std::string> { return reply(200, std::string(5000, 'a')); });
  Request big = mk(srv.url());
  // The reply has 5000 bytes, five times this cap. The exchange fails as a whole; no shortened
  // body is returned.
  big.max_body = 1000;
  auto r = run(rt, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reply body larger than 1000 bytes");

  auto f = run(rt, mk("file:///etc/passwd"));
  EXPECT_FALSE(f);
  Request bad = mk(srv.url());
  // Written out as it stands, this value would put a second header line into the request. The
  // client has to answer with an error.
  bad.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  auto h = run(rt, bad);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().message.find("line break"), std::string::npos);
}

// The deadline around the send (200 ms) is far shorter than the request's own limit (20 s), so the
// wait is given up while the exchange is still open. The requests that follow show that the client
// still works afterwards.
TEST(HttpClient, CancelledWaitLeavesClientUsable) {
  runtime::Runtime rt(2, 2);
  TestServer srv(rt, [](const SeenRequest& r) -> std::optional<std::string> {
    if (r.target == "/hang") return std::nullopt;
    return reply(200, "ok");
  });
  // The lambda captures nothing and takes the URL by value, so the coroutine's frame owns all it
  // needs after the call returns.
  auto hang = [](std::string url) -> runtime::Task<Result<Response>> {
    Request req = mk(std::move(url), 20s);
    co_return co_await runtime::with_deadline(200ms, Client().send(std::move(req)));
  };
  auto r = rt.spawn(hang(srv.url("/hang"))).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out after 200 ms");
  // Many at once share the one multi handle.
  std::vector<runtime::JoinHandle<Result<Response>>> hs;
  // All twenty are spawned before the first wait, so that they can overlap.
  for (int i = 0; i < 20; ++i) hs.push_back(rt.spawn(Client().get(srv.url("/ok"))));
  for (auto& h : hs) {
    auto x = h.wait();
    ASSERT_TRUE(x) << x.error().message;
    EXPECT_EQ(x->body, "ok");
  }
}

// With a sink set the body goes there piece by piece and r->body stays empty. One MiB is large
// enough to arrive in more than one piece.
TEST(HttpClient, BodySinkGetsTheBodyInPiecesUnderTheCap) {
  runtime::Runtime rt(2, 2);
  const std::string big(1 << 20, 'b');
  TestServer srv(rt, [&](const SeenRequest&) -> std::optional<std::string> { return reply(200, big); });
  std::string got;
  std::size_t pieces = 0;
  Request req = mk(srv.url("/"));
  req.body_sink = [&](std::string_view piece) {
    got.append(piece);
    ++pieces;
    return true;
  };
  auto r = run(rt, req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1u);

  req.max_body = 1000;  // the cap holds for a sink too
  got.clear();
  r = run(rt, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reply body larger than 1000 bytes");
  // The sink may have had some bytes before the failure, but none beyond the cap.
  EXPECT_LE(got.size(), 1000u);

  // The cap is raised to the body's exact size, so the failure that follows can come only from the
  // sink's refusal.
  req.max_body = big.size();
  req.body_sink = [](std::string_view) { return false; };  // a sink that refuses ends the exchange
  r = run(rt, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reply body not accepted");
}

// Three limits apply here: 5 minutes for the whole, the default 20 s for the first byte, and 1 s
// without data. The shortest one ends the exchange, and the text names it.
TEST(HttpClient, StallLimitEndsASilentExchangeBeforeTheWholeLimit) {
  runtime::Runtime rt(2, 2);
  TestServer srv(rt, [](const SeenRequest&) -> std::optional<std::string> { return std::nullopt; });
  Request req = mk(srv.url("/"), std::chrono::minutes(5));
  req.stall_timeout = std::chrono::seconds(1);
  auto r = run(rt, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stalled: no data for 1 s");
}

TEST(HttpClient, NothingOfTheRequestOutlivesTheReply) {
  // A caller that keeps a file in its sink removes the file when the exchange ends; the client
  // must not hold the sink past the reply, successful or failed.
  runtime::Runtime rt(2, 2);
  TestServer srv(rt, [](const SeenRequest& s) -> std::optional<std::string> {
    if (s.target == "/silent") return std::nullopt;
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  // One path ends with a reply and the other with a stall after 1 s, so both ways out of an
  // exchange are covered.
  for (const char* path : {"/", "/silent"}) {
    auto held = std::make_shared<int>(0);
    Request req = mk(srv.url(path));
    req.stall_timeout = std::chrono::seconds(1);
    req.body_sink = [held](std::string_view) { return true; };
    (void)run(rt, std::move(req));
    // The sink's copy of `held` went into run with the moved request. A count of 1 means that this
    // test's pointer is the last one; a higher count would mean that something still keeps the
    // sink.
    EXPECT_EQ(held.use_count(), 1) << path;
  }
}

// Letters, digits and the marks - . _ ~ pass unchanged and other bytes become %XX in upper case. A
// two-byte UTF-8 character gives two escapes. The NUL case states its length, because a plain
// literal would end at the NUL.
TEST(HttpEncode, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {{"abcXYZ019-._~", "abcXYZ019-._~"}, {"a b", "a%20b"}, {"/?&=+#", "%2F%3F%26%3D%2B%23"},
               {"\xC3\xA9", "%C3%A9"}, {std::string("\0", 1), "%00"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
  // Names are encoded as well as values, the pairs keep their order, and a space becomes %20, not
  // a plus sign.
  EXPECT_EQ(form_encode({{"grant_type", "authorization_code"}, {"redirect uri", "http://x/cb"}}),
            "grant_type=authorization_code&redirect%20uri=http%3A%2F%2Fx%2Fcb");
}

}  // namespace
}  // namespace kavri::http

namespace kavri::http {
namespace {

// A streamed body that has nothing ready pauses its transfer; bytes given later, with the
// flow resumed from another thread, go out in order, and the reply sink can pause too.
TEST(HttpClient, StreamedBodyPausesAndResumes) {
  runtime::Runtime rt(2, 2);
  TestServer srv(rt, [](const SeenRequest& r) -> std::optional<std::string> {
    return reply(200, std::string(100000, 'r') + r.method + ":" + r.body);
  });
  // Shared by the test thread, which adds pieces, and the body source, which the client calls; m
  // guards both fields.
  struct Feed {
    std::mutex m;
    std::deque<std::string> pieces;
    bool end = false;
  };
  auto feed = std::make_shared<Feed>();
  auto flow = std::make_shared<Flow>();
  Request req = mk(srv.url("/up"));
  req.method = "PUT";
  req.flow = flow;
  // The length is declared up front and equals the two pieces of five bytes that are fed below.
  req.body_source_length = 10;
  req.body_source = [feed](char* out, std::size_t cap) -> long {
    std::lock_guard lk(feed->m);
    // An empty queue has two meanings: 0 ends the body, while kBodyPause stops the transfer until
    // flow->resume() is called.
    if (feed->pieces.empty()) return feed->end ? 0 : kBodyPause;
    std::string p = std::move(feed->pieces.front());
    feed->pieces.pop_front();
    std::size_t n = std::min(cap, p.size());
    std::memcpy(out, p.data(), n);
    return static_cast<long>(n);
  };
  std::string got;
  int pauses = 0;
  req.flow_sink = [&](long status, std::string_view piece) {
    EXPECT_EQ(status, 200);
    // The first piece is refused with kPause and not appended. The full text expected in `got`
    // therefore also shows that the same piece is offered again after the resume.
    if (pauses == 0) {
      ++pauses;
      // The resume has to come from elsewhere, after this callback has returned. The thread is
      // detached, so it holds its own reference to the flow.
      std::thread([flow] {
        std::this_thread::sleep_for(20ms);
        flow->resume();
      }).detach();
      return SinkAnswer::kPause;
    }
    got.append(piece);
    return SinkAnswer::kTaken;
  };
  // The temporary Client is gone at the end of this statement, while the exchange goes on, so the
  // task must not depend on it.
  auto sending = rt.spawn(Client().send(std::move(req)));
  for (std::string p : {"01234", "56789"}) {
    // The pause gives the source time to run dry, so that the next piece has to wake a paused
    // transfer.
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lk(feed->m);
      feed->pieces.push_back(p);
    }
    // The piece is queued before the resume; the other way round, the source could find nothing
    // and pause again with no one left to wake it.
    flow->resume();
  }
  {
    std::lock_guard lk(feed->m);
    feed->end = true;
  }
  flow->resume();
  auto r = sending.wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(got, std::string(100000, 'r') + "PUT:0123456789");
  EXPECT_EQ(pauses, 1);
}

TEST(HttpClient, FailedStreamedBodyNamesItsReason) {
  runtime::Runtime rt(2, 2);
  TestServer srv(rt, [](const SeenRequest&) -> std::optional<std::string> { return reply(200, "ok"); });
  auto flow = std::make_shared<Flow>();
  Request req = mk(srv.url("/up"));
  req.method = "PUT";
  req.flow = flow;
  req.body_source_length = 100;
  // The reason is stored in the flow before kBodyFail is returned, since the return value itself
  // carries no text. The client puts "request body: " in front of it.
  req.body_source = [flow](char*, std::size_t) -> long {
    flow->set_failure("file shrank while uploading");
    return kBodyFail;
  };
  auto r = run(rt, std::move(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "request body: file shrank while uploading");
}


// A loopback server that takes each connection, reads the request head and then does what the
// case says with the raw socket: answer in pieces, hold, close or reset.
class RawServer {
 public:
  using Act = std::function<void(int fd)>;
  // Binds port 0 on loopback and reads back the port the kernel chose. The accepting thread starts
  // last, when fd_ and port_ are set.
  explicit RawServer(Act act) : act_(std::move(act)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor shuts the listener down, which makes accept4 fail and ends this thread.
        if (c < 0) return;
        std::lock_guard lk(m_);
        // A connection can be accepted just as the destructor runs. The destructor has by then
        // gone through conns_ to shut them down, so a worker started now could wait in recv for
        // ever and block the join.
        if (stop_) {
          ::close(c);
          return;
        }
        // The descriptor is recorded under the lock before its worker starts, so that the
        // destructor can always wake that worker.
        conns_.push_back(c);
        workers_.emplace_back([this, c] {
          std::string head;
          char buf[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // The peer left or the destructor shut the socket down before a whole head came; the
            // case's act is then skipped.
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
          }
          act_(c);
        });
      }
    });
  }
  // The order matters. Shutting the connections down wakes workers blocked in recv, and shutting
  // the listener down wakes the accepter. The accepter is joined before workers_ is walked,
  // because it is the thread that adds to it. Descriptors are closed last, so that no number is
  // reused while a worker still holds it.
  ~RawServer() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

 private:
  Act act_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Guards stop_, conns_ and workers_ while the accepter runs; after its join the destructor reads
  // them without the lock.
  std::mutex m_;
  bool stop_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread accepter_;
};

// MSG_NOSIGNAL keeps a peer that has gone away from killing the test process with SIGPIPE.
void send_all(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
// Holds until the peer goes (or the server ends).
void hold(int fd) {
  char b[256];
  while (::recv(fd, b, sizeof b, 0) > 0) {
  }
}

TEST(HttpClient, DeadlinesAndFailureKinds) {
  runtime::Runtime rt(2, 2);
  struct Case {
    const char* name;
    RawServer::Act act;
    std::optional<std::chrono::milliseconds> first_byte;
    std::optional<std::chrono::seconds> stall;
    ErrorKind kind;  // kOther with an empty text: success
    // For the other kinds an empty text means that only the kind is compared.
    std::string text;
  } cases[] = {
      {"took the connection, never answers", [](int fd) { hold(fd); }, 300ms, std::nullopt, ErrorKind::kNoAnswer,
       "no answer within 300 ms"},
      {"the same, whole seconds", [](int fd) { hold(fd); }, 1000ms, std::nullopt, ErrorKind::kNoAnswer, "no answer within 1 s"},
      {"answer begins, then stops", [](int fd) {
         // The head promises 100 bytes and five arrive. The first-byte limit of 300 ms is already
         // met, so the stall limit of 1 s ends the exchange, with the same kind as a server that
         // never answers.
         send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
         hold(fd);
       },
       300ms, 1s, ErrorKind::kNoAnswer, "stalled: no data for 1 s"},
      {"a slow body is not cut by the first-byte limit", [](int fd) {
         // The head goes out at once and the body takes 8 × 60 ms = 480 ms, well over the 100 ms
         // limit. Success shows that this limit stops counting when the answer begins.
         send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
         for (char c : std::string("12345678")) {
           std::this_thread::sleep_for(60ms);
           send_all(fd, std::string(1, c));
         }
       },
       100ms, 30s, ErrorKind::kOther, ""},
      {"closed without an answer", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, 20s, std::nullopt, ErrorKind::kClosed, ""},
      {"reset", [](int fd) {
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         ::shutdown(fd, SHUT_RD);
         ::close(::dup(fd));
         ::shutdown(fd, SHUT_RDWR);
       },
       20s, std::nullopt, ErrorKind::kClosed, ""},
  };
  for (auto& c : cases) {
    // Each case has its own server, whose destructor ends a held connection before the next case
    // starts. The whole limit of 60 s is longer than any limit under test.
    RawServer srv(c.act);
    Request req = mk(srv.url(), 60s);
    req.first_byte_timeout = c.first_byte;
    req.stall_timeout = c.stall;
    auto r = run(rt, req);
    if (c.kind == ErrorKind::kOther && c.text.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->body, "12345678") << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().message, c.text) << c.name;
    }
  }
}

// Every request has the first-byte limit unless it says otherwise.
TEST(HttpClient, FirstByteLimitIsOnByDefault) {
  // A Request left as constructed must already carry the limit, so a caller who sets nothing is
  // still covered.
  Request r;
  EXPECT_EQ(r.first_byte_timeout, kDefaultFirstByteTimeout);
  EXPECT_EQ(kDefaultFirstByteTimeout, 20s);
}

}  // namespace
}  // namespace kavri::http
