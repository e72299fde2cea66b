// Test relay: pairs role-0 and role-1 connections by token and copies bytes between them.
#include "kavri/test/tcp_relay.hpp"

#include <array>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <kavri/transport/preamble.hpp>

namespace kavri::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using runtime::Task;

struct TcpRelay::State {
  explicit State(runtime::Executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  mutable std::mutex m;
  // Per token, the connections of each role waiting for a partner.
  std::map<transport::PairingToken, std::array<std::deque<std::shared_ptr<tcp::socket>>, 2>> waiting;
  std::vector<std::weak_ptr<tcp::socket>> all;
  std::size_t pairs = 0;
  std::vector<runtime::JoinHandle<void>> tasks;
};

namespace {

Task<void> copy_one_way(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<std::uint8_t> buf(64 * 1024);
  while (true) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (ec) break;
  }
  error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> pipe_pair(std::shared_ptr<tcp::socket> a, std::shared_ptr<tcp::socket> b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copy_one_way(a, b) && copy_one_way(b, a));
  error_code ignored;
  a->close(ignored);
  b->close(ignored);
}

Task<void> serve_conn(std::shared_ptr<TcpRelay::State> st, std::shared_ptr<tcp::socket> sock) {
  std::array<std::uint8_t, transport::kRelayPreambleSize> raw{};
  auto [ec, n] = co_await asio::async_read(*sock, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto pre = transport::parse_relay_preamble(raw);
  if (!pre) {
    error_code ignored;
    sock->close(ignored);
    co_return;
  }
  std::shared_ptr<tcp::socket> partner;
  {
    std::lock_guard lk(st->m);
    auto& q = st->waiting[pre->token];
    auto& other = q[pre->role == transport::kRelayRoleDialer ? 1 : 0];
    if (other.empty()) {
      q[pre->role].push_back(sock);
      co_return;  // held until a partner comes
    }
    partner = other.front();
    other.pop_front();
    ++st->pairs;
  }
  co_await pipe_pair(sock, partner);
}

Task<void> accept_loop(std::shared_ptr<TcpRelay::State> st) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, s] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!st->acceptor.is_open()) co_return;
      continue;
    }
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    sock->non_blocking(true, ec);
    {
      std::lock_guard lk(st->m);
      st->all.push_back(sock);
    }
    auto h = runtime::spawn(ex, serve_conn(st, sock));
    std::lock_guard lk(st->m);
    st->tasks.push_back(std::move(h));
  }
}

}  // namespace

Result<std::unique_ptr<TcpRelay>> TcpRelay::start(runtime::Executor ex) {
  auto st = std::make_shared<State>(ex);
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st->acceptor.bind(ep, ec);
  if (!ec) st->acceptor.listen(1024, ec);
  if (ec) return fail("tcp relay: {}", ec.message());
  auto h = runtime::spawn(ex, accept_loop(st));
  st->tasks.push_back(std::move(h));
  return std::unique_ptr<TcpRelay>(new TcpRelay(st));
}

TcpRelay::~TcpRelay() {
  std::vector<runtime::JoinHandle<void>> tasks;
  std::vector<std::weak_ptr<tcp::socket>> all;
  {
    std::lock_guard lk(st_->m);
    tasks = std::move(st_->tasks);
    all = std::move(st_->all);
    st_->waiting.clear();
  }
  for (auto& t : tasks) t.abort();
  // Closing from another thread races the tasks' own socket use; aborting them first and
  // letting their frames drop the sockets closes every connection.
  (void)all;
}

tcp::endpoint TcpRelay::endpoint() const { return st_->acceptor.local_endpoint(); }

std::size_t TcpRelay::pairs() const {
  std::lock_guard lk(st_->m);
  return st_->pairs;
}

std::size_t TcpRelay::waiting() const {
  std::lock_guard lk(st_->m);
  std::size_t n = 0;
  for (const auto& [_, q] : st_->waiting) n += q[0].size() + q[1].size();
  return n;
}

}  // namespace kavri::test
