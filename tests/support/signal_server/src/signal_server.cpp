// The test signalling server: rooms keyed by the join's code, forwarding between members,
// scripted messages, a relay byte cap, upgrade refusals, and a record of what it saw.
// Everything runs on one thread, so the room tables need no locks; the record is shared
// with the test thread under a mutex. The WebSocket side speaks plain TCP only; for wss the
// TLS front (tls_front.cpp) decrypts each connection onto an inner plain listener.
#include "kavri/support/signal_server.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "tls_front.hpp"

namespace kavri::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void send(bool binary, std::string data) = 0;
  virtual void close() = 0;
  virtual void drop() = 0;
  std::string room;
  bool joined = false;
};
}  // namespace

struct SignalServer::Impl {
  SignalServerOptions opt;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<detail::TlsFront> tls;
  tcp::acceptor inner{ioc};  // wss: plain connections from the TLS front
  TestCertificate cert;
  std::thread thread;

  // ioc thread only
  std::set<std::shared_ptr<SessionBase>> sessions;
  std::map<std::string, std::uint64_t> relayed;  // bytes per room
  std::set<std::string> capped;                  // rooms whose cap error was sent

  // shared with the test thread
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Request> requests;
  std::vector<std::string> texts;
  std::vector<std::string> on_connect, on_join;
  std::size_t pings = 0, closes = 0, open = 0, joins = 0;
  // A copy of one of the values above, taken under the lock.
  template <class T>
  T locked(T Impl::*field) const {
    std::lock_guard lk(m);
    return this->*field;
  }

  template <class Ws>
  struct Session : SessionBase, std::enable_shared_from_this<Session<Ws>> {
    Impl* srv;
    Ws ws;
    std::deque<std::pair<bool, std::string>> out;
    bool writing = false;
    template <class... A>
    explicit Session(Impl* s, A&&... a) : srv(s), ws(std::forward<A>(a)...) {}

    void send(bool binary, std::string data) override {
      out.emplace_back(binary, std::move(data));
      if (!writing) {
        writing = true;
        asio::co_spawn(srv->ioc, write_all(this->shared_from_this()), asio::detached);
      }
    }
    static asio::awaitable<void> write_all(std::shared_ptr<Session> self) {
      while (!self->out.empty()) {
        auto [bin, data] = std::move(self->out.front());
        self->out.pop_front();
        self->ws.binary(bin);
        auto [ec, n] = co_await self->ws.async_write(asio::buffer(data), kTuple);
        (void)n;
        if (ec) break;
      }
      self->writing = false;
    }
    void close() override {
      asio::co_spawn(
          srv->ioc,
          [](std::shared_ptr<Session> self) -> asio::awaitable<void> {
            (void)co_await self->ws.async_close(websocket::close_code::normal, kTuple);
          }(this->shared_from_this()),
          asio::detached);
    }
    void drop() override {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    }
  };

  void record_request(Request r) {
    std::lock_guard lk(m);
    requests.push_back(std::move(r));
    cv.notify_all();
  }

  void others(const SessionBase& from, bool binary, const std::string& data) {
    for (auto& s : sessions) {
      if (s.get() != &from && s->joined && s->room == from.room) s->send(binary, data);
    }
  }

  bool has_others(const SessionBase& from) const {
    for (auto& s : sessions)
      if (s.get() != &from && s->joined && s->room == from.room) return true;
    return false;
  }

  void on_text(SessionBase& s, const std::string& text) {
    {
      std::lock_guard lk(m);
      texts.push_back(text);
      cv.notify_all();
    }
    if (opt.on_text) opt.on_text(text);
    auto j = nlohmann::json::parse(text, nullptr, false);
    std::string type = j.is_object() && j.contains("type") && j["type"].is_string() ? j["type"].get<std::string>() : "";
    if (type == "join") {
      s.room = j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : "";
      s.joined = true;
      std::vector<std::string> script;
      {
        std::lock_guard lk(m);
        ++joins;
        script = on_join;
        cv.notify_all();
      }
      for (auto& t : script) s.send(false, t);
      nlohmann::json pj = {{"type", "peerJoined"}, {"code", s.room}};
      if (opt.tell_newcomer && has_others(s)) s.send(false, pj.dump());
      others(s, false, pj.dump());
      return;
    }
    if (s.joined) others(s, false, text);
  }

  void on_binary(SessionBase& s, const std::string& data) {
    if (!s.joined) return;
    if (opt.relay_byte_cap) {
      auto& n = relayed[s.room];
      if (n + data.size() > opt.relay_byte_cap) {
        if (capped.insert(s.room).second) {
          nlohmann::json e = {{"type", "error"}, {"code", s.room}, {"payload", {{"message", opt.relay_cap_error}}}};
          s.send(false, e.dump());
        }
        return;
      }
      n += data.size();
    }
    others(s, true, data);
  }

  template <class Ws>
  asio::awaitable<void> serve(std::shared_ptr<Session<Ws>> s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(s->ws.next_layer(), buf, req, kTuple);
    (void)rn;
    if (rec) co_return;
    Request r;
    r.target = std::string(req.target());
    for (auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (auto it = req.find(http::field::authorization); it != req.end()) r.authorization = std::string(it->value());
    record_request(std::move(r));
    if (opt.reject_status) {
      http::response<http::string_body> res{static_cast<http::status>(*opt.reject_status), 11};
      res.set(http::field::connection, "close");
      if (*opt.reject_status / 100 == 3) res.set(http::field::location, "ws://127.0.0.1:1/elsewhere");
      res.prepare_payload();
      (void)co_await http::async_write(s->ws.next_layer(), res, kTuple);
      co_return;
    }
    if (!websocket::is_upgrade(req)) co_return;
    s->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      std::lock_guard lk(m);
      if (kind == websocket::frame_type::ping) ++pings;
      if (kind == websocket::frame_type::close) ++closes;
      cv.notify_all();
    });
    s->ws.read_message_max(1 << 20);
    auto [aec] = co_await s->ws.async_accept(req, kTuple);
    if (aec) co_return;
    sessions.insert(s);
    std::vector<std::string> script;
    {
      std::lock_guard lk(m);
      ++open;
      script = on_connect;
    }
    for (auto& t : script) s->send(false, t);
    beast::flat_buffer msg;
    while (true) {
      msg.clear();
      auto [ec, n] = co_await s->ws.async_read(msg, kTuple);
      (void)n;
      if (ec) break;
      std::string data = beast::buffers_to_string(msg.data());
      if (s->ws.got_text()) {
        on_text(*s, data);
      } else {
        on_binary(*s, data);
      }
    }
    sessions.erase(s);
    std::lock_guard lk(m);
    --open;
    cv.notify_all();
  }

  // Serves the connections of one listener; with `tls_front` each goes through the TLS
  // front to the inner listener first.
  asio::awaitable<void> accept_loop(tcp::acceptor& from, bool tls_front) {
    while (true) {
      auto [ec, sock] = co_await from.async_accept(kTuple);
      if (ec) co_return;
      if (tls_front) {
        detail::serve_tls(ioc, tls, std::move(sock), inner.local_endpoint());
      } else {
        using Ws = websocket::stream<beast::tcp_stream>;
        auto s = std::make_shared<Session<Ws>>(this, std::move(sock));
        asio::co_spawn(ioc, serve(s), asio::detached);
      }
    }
  }

  template <class F>
  void run_on_server(F f) {
    std::mutex done_m;
    std::condition_variable done_cv;
    bool done = false;
    asio::post(ioc, [&] {
      f();
      std::lock_guard lk(done_m);
      done = true;
      done_cv.notify_all();
    });
    std::unique_lock lk(done_m);
    done_cv.wait_for(lk, std::chrono::seconds(5), [&] { return done; });
  }

  template <class P>
  bool wait(std::chrono::milliseconds limit, P pred) const {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, pred);
  }
};

SignalServer::SignalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<SignalServer>> SignalServer::start(SignalServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = options;
  impl->on_connect = options.on_connect;
  impl->on_join = options.on_join;
  try {
    if (options.tls) {
      auto cert = make_test_certificate();
      if (!cert) return fail(std::move(cert.error()));
      impl->cert = *cert;
      impl->tls = detail::make_tls_front(impl->cert);
    }
    auto addr = asio::ip::make_address(options.bind_address);
    if (impl->tls) {
      tcp::endpoint in(addr, 0);
      impl->inner.open(in.protocol());
      impl->inner.bind(in);
      impl->inner.listen();
    }
    tcp::endpoint ep(addr, options.port);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
  } catch (const std::exception& e) {
    return fail("signal test server: {}", e.what());
  }
  auto* raw = impl.get();
  asio::co_spawn(raw->ioc, raw->accept_loop(raw->acceptor, raw->tls != nullptr), asio::detached);
  if (raw->tls) asio::co_spawn(raw->ioc, raw->accept_loop(raw->inner, false), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<SignalServer>(new SignalServer(std::move(impl)));
}

SignalServer::~SignalServer() {
  impl_->run_on_server([this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->inner.close(ec);
    for (auto& s : impl_->sessions) s->drop();
  });
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t SignalServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string SignalServer::url() const {
  auto a = impl_->opt.bind_address;
  if (a.find(':') != std::string::npos) a = "[" + a + "]";
  return fmt::format("{}://{}:{}/ws", impl_->opt.tls ? "wss" : "ws", a, port());
}

std::string SignalServer::root_pem() const { return impl_->cert.root_pem; }

std::vector<SignalServer::Request> SignalServer::requests() const { return impl_->locked(&Impl::requests); }
std::vector<std::string> SignalServer::texts() const { return impl_->locked(&Impl::texts); }
std::size_t SignalServer::pings() const { return impl_->locked(&Impl::pings); }
std::size_t SignalServer::close_frames() const { return impl_->locked(&Impl::closes); }
std::size_t SignalServer::connections() const { return impl_->locked(&Impl::open); }
std::size_t SignalServer::joins() const { return impl_->locked(&Impl::joins); }

bool SignalServer::wait_for_joins(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->joins >= n; });
}
bool SignalServer::wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->texts.size() >= n; });
}
bool SignalServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait(limit, [&] { return impl_->requests.size() >= n; });
}

void SignalServer::push_all(const std::string& text) {
  impl_->run_on_server([&] {
    for (auto& s : impl_->sessions) s->send(false, text);
  });
}
void SignalServer::push_room(const std::string& code, const std::string& text) {
  impl_->run_on_server([&] {
    for (auto& s : impl_->sessions) {
      if (s->joined && s->room == code) s->send(false, text);
    }
  });
}
void SignalServer::push_room_binary(const std::string& code, const std::string& bytes) {
  impl_->run_on_server([&] {
    for (auto& s : impl_->sessions) {
      if (s->joined && s->room == code) s->send(true, bytes);
    }
  });
}
void SignalServer::close_all() {
  impl_->run_on_server([&] {
    for (auto& s : impl_->sessions) s->close();
  });
}
void SignalServer::drop_all() {
  impl_->run_on_server([&] {
    for (auto& s : impl_->sessions) s->drop();
  });
}
void SignalServer::set_on_connect(std::vector<std::string> texts) {
  std::lock_guard lk(impl_->m);
  impl_->on_connect = std::move(texts);
}
void SignalServer::set_on_join(std::vector<std::string> texts) {
  std::lock_guard lk(impl_->m);
  impl_->on_join = std::move(texts);
}

}  // namespace kavri::support
