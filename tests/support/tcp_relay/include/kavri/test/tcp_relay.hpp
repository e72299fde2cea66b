// A TCP rendezvous relay for tests, standing in for the service's relay of TLS-over-TCP
// lanes. Each connection first sends the 38-byte relay preamble ("KVRR", version 1, role,
// 32-byte token). The relay pairs a dialer (role 0) with a parked connection (role 1) that
// carries the same token, oldest first, and then copies bytes both ways unchanged, passing
// on a half-close. A connection without a partner is held, silently, until one arrives or
// the relay stops; nothing is ever written back in the clear. A bad preamble closes the
// connection. Listens on 127.0.0.1 with a free port.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::test {

class TcpRelay {
 public:
  static Result<std::unique_ptr<TcpRelay>> start(runtime::Executor ex);
  ~TcpRelay();  // stops accepting and closes every connection
  boost::asio::ip::tcp::endpoint endpoint() const;
  std::size_t pairs() const;      // pairs made so far
  std::size_t waiting() const;    // connections held without a partner

  struct State;

 private:
  explicit TcpRelay(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace kavri::test
