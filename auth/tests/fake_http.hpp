// A tiny in-process HTTP/1.1 server on 127.0.0.1 for tests: each connection gets one reply
// from the handler (or none, to model a provider that never answers).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <kavri/runtime/runtime.hpp>

namespace kavri::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A raw reply to write, or nullopt to hold the connection without answering.
using Handler = std::function<std::optional<std::string>(const SeenRequest&)>;

inline std::string reply(int status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra, body);
}

// A tiny HTTP/1.1 server on 127.0.0.1 that answers each connection once.
class TestServer {
 public:
  TestServer(runtime::Runtime& rt, Handler h) : acceptor_(rt.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    handler_ = std::make_shared<Handler>(std::move(h));
    loop_ = rt.spawn(accept_loop(&acceptor_, handler_));
  }
  ~TestServer() {
    loop_.abort();
    (void)loop_.wait();
  }
  std::string url(std::string_view path = "/") const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor_.local_endpoint().port(), path);
  }

 private:
  static runtime::Task<void> serve(tcp::socket s, std::shared_ptr<Handler> h) {
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (ec) co_return;
    SeenRequest req;
    std::string_view head(buf.data(), n);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = line_end + 2;
    while (pos < n - 2) {
      auto e = head.find("\r\n", pos);
      std::string_view l = head.substr(pos, e - pos);
      auto c = l.find(':');
      std::string name(l.substr(0, c));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string_view v = l.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers[name] = std::string(v);
      pos = e + 2;
    }
    std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    std::string rest = buf.substr(n);
    if (rest.size() < want) {
      std::string more(want - rest.size(), '\0');
      auto [ec2, m] = co_await asio::async_read(s, asio::buffer(more), kTuple);
      if (ec2) co_return;
      rest += more.substr(0, m);
    }
    req.body = rest.substr(0, want);
    auto out = (*h)(req);
    if (!out) {
      co_await runtime::sleep(30s);  // never answers
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(*out), kTuple);
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  static runtime::Task<void> accept_loop(tcp::acceptor* a, std::shared_ptr<Handler> h) {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
      auto [ec, s] = co_await a->async_accept(kTuple);
      if (ec) co_return;
      runtime::spawn(ex, serve(std::move(s), h));
    }
  }
  tcp::acceptor acceptor_;
  std::shared_ptr<Handler> handler_;
  runtime::JoinHandle<void> loop_;
};

}  // namespace kavri::testing
