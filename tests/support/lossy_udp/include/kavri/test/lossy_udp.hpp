// A lossy UDP proxy for tests: datagrams from clients to the listening port go on to one
// upstream address, the upstream's answers come back to the client that caused them, and
// on the way a given share of datagrams in each direction is dropped and another share is
// held back and sent after later ones (reordered). Every decision comes from a seeded
// generator per direction, so one seed gives the same pattern of losses on each run.
//
// The proxy runs on its own thread with plain sockets, so it serves any process or runtime;
// every method is thread-safe.
//
//   LossyUdpOptions o;
//   o.upstream = {"127.0.0.1", server_port};
//   o.drop = 0.05; o.reorder = 0.05; o.seed = 7;
//   auto proxy = LossyUdpProxy::start(o).value();
//   dial 127.0.0.1:proxy->port() instead of the server
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kavri/runtime/result.hpp"

namespace kavri::test {

struct UdpAddress {
  std::string host = "127.0.0.1";  // a numeric IPv4 or IPv6 address
  std::uint16_t port = 0;
};

struct LossyUdpOptions {
  UdpAddress listen{"127.0.0.1", 0};  // port 0: an ephemeral port
  UdpAddress upstream;
  double drop = 0.0;     // share of datagrams dropped, 0 to 1, each direction
  double reorder = 0.0;  // share of the remaining datagrams held back, 0 to 1
  // A held datagram goes out after this many later datagrams of its direction, or when
  // `hold_max` has passed, whichever comes first.
  std::uint32_t reorder_depth = 3;
  std::chrono::milliseconds hold_max{20};
  std::uint64_t seed = 1;
  // Only the client-to-upstream direction loses and reorders; answers pass untouched.
  bool forward_only = false;
};

struct LossyUdpStats {
  std::uint64_t forwarded = 0;  // client to upstream, sent (reordered ones included)
  std::uint64_t backwarded = 0;  // upstream to client, sent
  std::uint64_t dropped_forward = 0;
  std::uint64_t dropped_backward = 0;
  std::uint64_t reordered_forward = 0;
  std::uint64_t reordered_backward = 0;
};

// One direction's decisions: the same seed gives the same sequence.
class LossPattern {
 public:
  enum class Verdict { kPass, kDrop, kHold };
  LossPattern(std::uint64_t seed, double drop, double reorder);
  Verdict next();

 private:
  std::uint64_t state_;
  double drop_;
  double reorder_;
};

class LossyUdpProxy {
 public:
  // Binds the listening socket and starts the proxy thread.
  static Result<std::unique_ptr<LossyUdpProxy>> start(const LossyUdpOptions& options);
  ~LossyUdpProxy();  // stops the thread and closes every socket
  LossyUdpProxy(const LossyUdpProxy&) = delete;
  LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

  std::uint16_t port() const;
  LossyUdpStats stats() const;

  struct Impl;

 private:
  explicit LossyUdpProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses "drop=0.05" style shares: a decimal number from 0 to 1.
Result<double> parse_share(const std::string& text);

}  // namespace kavri::test
