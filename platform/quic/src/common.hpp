// What every part of the QUIC layer shares: sizes, the clock in the library's units, socket
// addresses in the library's form, TLS credentials, and the one way public calls wait.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <kavri/quic/quic.hpp>
#include <kavri/runtime/waiters.hpp>

namespace kavri::quic::detail {

namespace asio = boost::asio;
using runtime::Waiters;

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kBlockSize = 256 * 1024;
constexpr std::size_t kRecvChunk = 64 * 1024;  // received stream data is held in chunks of this size
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvBufSize = 65536;
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kMaxSegments = 64;
constexpr const char* kLocalCloseText = "connection closed locally";
// Path-MTU probes are DATAGRAM frames that start with this tag; receivers drop them.
constexpr std::uint8_t kProbeTag[16] = {0, 'k', 'a', 'v', 'r', 'i', '-', 'p', 'm', 't', 'u', '-', 'v', '1', 0, 0};

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::chrono::steady_clock::time_point to_tp(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

inline void fill_random(std::uint8_t* p, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  static SockAddr from(const UdpEndpoint& ep) {
    SockAddr a;
    std::memcpy(&a.ss, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
  }
  UdpEndpoint endpoint() const {
    UdpEndpoint ep;
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
    return ep;
  }
  ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&ss), len}; }
};

struct Creds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Creds() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  static Result<std::shared_ptr<Creds>> make(const TlsConfig& tls);
};

// The shape of every waiting call: under `mu`, `attempt` either finishes (a value) or says
// to wait (nullopt); then the call parks on `w` until `ready` holds (checked under `mu`) and
// tries again. Wake-ups that change nothing only cost another attempt.
template <class T, class Attempt, class Ready>
runtime::Task<T> lock_try_wait(std::mutex& mu, Waiters& w, Attempt attempt, Ready ready) {
  for (;;) {
    {
      std::lock_guard lk(mu);
      std::optional<T> r = attempt();
      if (r) co_return std::move(*r);
    }
    co_await w.async_wait(ready, asio::use_awaitable);
  }
}

}  // namespace kavri::quic::detail
