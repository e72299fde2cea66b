// The lossy UDP proxy: one poll loop on its own thread over the listening socket, one
// connected upstream socket per client address and an eventfd that asks the loop to stop.
#include "kavri/test/lossy_udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kavri::test {

namespace {

// Steps the state by a fixed odd constant and returns a scrambled copy of it. The 64-bit state is
// all there is, so equal seeds give equal sequences.
std::uint64_t splitmix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Orders by length, then by raw bytes, to serve as a map key. `ss` starts zeroed so that bytes
  // nobody writes cannot make one client look like two.
  bool operator<(const SockAddr& o) const {
    if (len != o.len) return len < o.len;
    return std::memcmp(&ss, &o.ss, len) < 0;
  }
};

Result<SockAddr> to_sockaddr(const UdpAddress& a) {
  SockAddr out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
  if (::inet_pton(AF_INET, a.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  if (::inet_pton(AF_INET6, a.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(a.port);
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  return fail("not a numeric address: {}", a.host);
}

std::uint16_t port_of(const SockAddr& a) {
  if (a.ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_port);
}

// Asks for 8 MiB each way, so that bursts cause few losses beyond the chosen pattern. The results
// are ignored: the kernel may grant less, and the proxy still works.
void grow_buffers(int fd) {
  int size = 8 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

using Clock = std::chrono::steady_clock;

// A datagram on its way out, held back or not. `fd` is borrowed; Impl closes the sockets.
struct Held {
  std::vector<std::uint8_t> data;
  int fd = -1;
  std::optional<SockAddr> to;  // unset: the socket is connected
  std::uint32_t after = 0;     // later datagrams still to pass before this one
  Clock::time_point deadline;
};

}  // namespace

LossPattern::LossPattern(std::uint64_t seed, double drop, double reorder)
    : state_(seed), drop_(drop), reorder_(reorder) {}

LossPattern::Verdict LossPattern::next() {
  // 53 random bits as a double in [0, 1).
  const double u = static_cast<double>(splitmix(state_) >> 11) * 0x1.0p-53;
  // One draw decides each datagram. With drop 0.1 and reorder 0.5, u below 0.1 drops, u below 0.1
  // + 0.9 * 0.5 = 0.55 holds, and the rest passes. A share of 0 never triggers.
  if (u < drop_) return Verdict::kDrop;
  if (u < drop_ + (1.0 - drop_) * reorder_) return Verdict::kHold;
  return Verdict::kPass;
}

// `mu` guards only `stats`. The other fields are filled before the thread starts and from then on
// changed only by that thread, so they need no lock.
struct LossyUdpProxy::Impl {
  LossyUdpOptions opt;
  SockAddr upstream;
  int listen_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::map<SockAddr, int> clients;  // client address -> connected upstream socket
  // The reverse of `clients`, filled together with it. Entries are never removed: each client's
  // socket stays open until the destructor closes it from here.
  std::map<int, SockAddr> client_of;
  std::deque<Held> held[2];  // 0 forward, 1 backward
  LossPattern pattern[2];
  mutable std::mutex mu;
  LossyUdpStats stats;
  std::thread thread;

  // The backward seed is altered so that the two directions do not make the same decisions in
  // step. With `forward_only` both backward shares are 0, so each answer passes.
  Impl(const LossyUdpOptions& o)
      : opt(o),
        pattern{LossPattern(o.seed, o.drop, o.reorder),
                LossPattern(o.seed ^ 0xA5A5A5A5DEADBEEFull, o.forward_only ? 0.0 : o.drop,
                            o.forward_only ? 0.0 : o.reorder)} {}

  // Descriptors still at -1 were never opened, so a start() that fails halfway can simply discard
  // its Impl.
  ~Impl() {
    for (auto& [fd, _] : client_of) ::close(fd);
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void raw_send(int dir, const Held& h) {
    ssize_t n = h.to ? ::sendto(h.fd, h.data.data(), h.data.size(), 0, reinterpret_cast<const sockaddr*>(&h.to->ss),
                                h.to->len)
                     : ::send(h.fd, h.data.data(), h.data.size(), 0);
    if (n < 0) return;  // a full buffer loses the datagram, as the network would
    std::lock_guard lk(mu);
    (dir == 0 ? stats.forwarded : stats.backwarded)++;
  }

  // Sends one datagram that passed, then whatever held datagrams it released.
  void pass(int dir, Held h) {
    raw_send(dir, h);
    auto& q = held[dir];
    // Only datagrams that pass count down, not dropped, held or released ones. With depth 3,
    // `after` goes 3, 2, 1, 0 and the held datagram leaves right behind the third one to pass.
    for (auto it = q.begin(); it != q.end();) {
      if (it->after > 0) --it->after;
      if (it->after == 0) {
        Held out = std::move(*it);
        it = q.erase(it);
        raw_send(dir, out);
      } else {
        ++it;
      }
    }
  }

  void route(int dir, Held h) {
    switch (pattern[dir].next()) {
      case LossPattern::Verdict::kDrop: {
        std::lock_guard lk(mu);
        (dir == 0 ? stats.dropped_forward : stats.dropped_backward)++;
        return;
      }
      case LossPattern::Verdict::kHold: {
        {
          std::lock_guard lk(mu);
          (dir == 0 ? stats.reordered_forward : stats.reordered_backward)++;
        }
        // Depth 0 acts as 1: at least one later datagram goes first, unless the deadline comes
        // sooner.
        h.after = std::max<std::uint32_t>(1, opt.reorder_depth);
        h.deadline = Clock::now() + opt.hold_max;
        held[dir].push_back(std::move(h));
        return;
      }
      case LossPattern::Verdict::kPass:
        pass(dir, std::move(h));
        return;
    }
  }

  // Sends overdue datagrams even when no later traffic releases them. They do not count down the
  // others.
  void flush_expired() {
    const auto now = Clock::now();
    for (int dir = 0; dir < 2; ++dir) {
      auto& q = held[dir];
      for (auto it = q.begin(); it != q.end();) {
        if (it->deadline <= now) {
          Held out = std::move(*it);
          it = q.erase(it);
          raw_send(dir, out);
        } else {
          ++it;
        }
      }
    }
  }

  // Gives each client a socket, and so a local port, of its own; the socket an answer arrives on
  // then tells whose it is. On failure it returns -1, the datagram is lost uncounted, and the
  // client's next one tries again.
  int upstream_for(const SockAddr& client) {
    auto it = clients.find(client);
    if (it != clients.end()) return it->second;
    int fd = ::socket(upstream.ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    grow_buffers(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&upstream.ss), upstream.len) != 0) {
      ::close(fd);
      return -1;
    }
    clients.emplace(client, fd);
    client_of.emplace(fd, client);
    return fd;
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      // Rebuilt on each turn because clients may have joined. Slots 0 and 1 are fixed; client
      // sockets start at 2.
      std::vector<pollfd> fds;
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({listen_fd, POLLIN, 0});
      for (auto& [fd, _] : client_of) fds.push_back({fd, POLLIN, 0});
      int timeout = -1;
      const auto now = Clock::now();
      for (auto& q : held)
        for (auto& h : q) {
          // Rounds up, as 0.4 ms cut to 0 would make poll spin until the deadline. With nothing
          // held, the timeout stays -1 and poll waits for traffic or the stop signal.
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(h.deadline - now).count();
          int t = static_cast<int>(std::max<std::int64_t>(0, ms));
          timeout = timeout < 0 ? t : std::min(timeout, t);
        }
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) return;
      // The eventfd is written only to stop the loop; datagrams still held are discarded.
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        // At most 64 per turn, so one busy socket cannot starve the others or the overdue
        // datagrams. What is left makes the next poll return at once.
        for (int k = 0; k < 64; ++k) {
          SockAddr from;
          from.len = sizeof from.ss;
          ssize_t n = ::recvfrom(listen_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.ss), &from.len);
          // The socket does not block, so an empty queue ends the loop here. A length of 0 is a
          // valid empty datagram and is passed on.
          if (n < 0) break;
          int up = upstream_for(from);
          if (up < 0) continue;
          route(0, Held{std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), up, std::nullopt, 0, {}});
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const SockAddr client = client_of.at(fds[i].fd);
        for (int k = 0; k < 64; ++k) {
          ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
          if (n < 0) break;  // also a refused port upstream (ICMP): nothing to pass on
          // Answers leave through the listening socket, so the client sees them come from the
          // address it dialled.
          route(1, Held{std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), listen_fd, client, 0, {}});
        }
      }
      flush_expired();
    }
  }
};

Result<std::unique_ptr<LossyUdpProxy>> LossyUdpProxy::start(const LossyUdpOptions& options) {
  // Written as a negated range so that NaN is refused too.
  if (!(options.drop >= 0.0 && options.drop <= 1.0) || !(options.reorder >= 0.0 && options.reorder <= 1.0))
    return fail("lossy udp: shares must lie between 0 and 1");
  auto impl = std::make_unique<Impl>(options);
  auto up = to_sockaddr(options.upstream);
  if (!up) return fail(up.error().context("lossy udp: upstream"));
  if (options.upstream.port == 0) return fail("lossy udp: upstream port missing");
  impl->upstream = *up;
  auto ls = to_sockaddr(options.listen);
  if (!ls) return fail(ls.error().context("lossy udp: listen"));
  impl->listen_fd = ::socket(ls->ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return fail("lossy udp: socket: {}", std::strerror(errno));
  grow_buffers(impl->listen_fd);
  if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&ls->ss), ls->len) != 0)
    return fail("lossy udp: bind {}:{}: {}", options.listen.host, options.listen.port, std::strerror(errno));
  // With port 0 the kernel picks the port at bind, so the real one is read back here.
  SockAddr bound;
  bound.len = sizeof bound.ss;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&bound.ss), &bound.len);
  impl->port = port_of(bound);
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail("lossy udp: eventfd: {}", std::strerror(errno));
  // The Impl stays in place when its unique_ptr moves into the proxy, so this pointer remains
  // valid. The thread starts last, once every field is set.
  Impl* p = impl.get();
  impl->thread = std::thread([p] { p->run(); });
  return std::unique_ptr<LossyUdpProxy>(new LossyUdpProxy(std::move(impl)));
}

LossyUdpProxy::LossyUdpProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Wakes the loop, then joins it before `impl_` is destroyed, since the loop uses the sockets that
// ~Impl closes.
LossyUdpProxy::~LossyUdpProxy() {
  std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t LossyUdpProxy::port() const { return impl_->port; }

LossyUdpStats LossyUdpProxy::stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->stats;
}

// Takes the bare number, such as "0.05". strtod would skip leading spaces and accept empty text as
// 0, so both are refused first; the end check refuses trailing text such as "0.05x", and the
// negated range refuses "nan".
Result<double> parse_share(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return fail("share must be a number from 0 to 1: {}", text);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !(v >= 0.0 && v <= 1.0))
    return fail("share must be a number from 0 to 1: {}", text);
  return v;
}

}  // namespace kavri::test
