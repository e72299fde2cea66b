// Test and benchmark fixture: two network namespaces joined by several veth pairs, with
// pinned QUIC subflows between them. Pair i carries 10.99.i.1 (dialer side, device kvd<i>)
// and 10.99.i.2 (listener side, device kvl<i>). Sockets are made inside a namespace by
// entering it on the calling thread for the moment of creation.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <kavri/transport/bonded_quic.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/udp.hpp>

namespace kavri::transport::bondtest {

using namespace std::chrono_literals;

inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Netns {
 public:
  // `rate` is a tbf rate ("200mbit") applied to both directions of every pair, or empty;
  // `tag` tells apart several fixtures of one process.
  explicit Netns(int pairs, std::string rate = {}, std::string tag = {}) : pairs_(pairs) {
    tag = std::to_string(::getpid()) + tag;
    dns_ = "kvb" + tag + "d";
    lns_ = "kvb" + tag + "l";
    if (!sh("ip netns add " + dns_)) return;
    if (!sh("ip netns add " + lns_)) {
      sh("ip netns del " + dns_);
      return;
    }
    made_ = true;
    bool ok = sh(fmt::format("ip -n {} link set lo up", dns_)) && sh(fmt::format("ip -n {} link set lo up", lns_));
    for (int i = 0; ok && i < pairs; ++i) {
      ok = sh(fmt::format("ip link add kvd{} netns {} type veth peer name kvl{} netns {}", i, dns_, i, lns_)) &&
           sh(fmt::format("ip -n {} addr add 10.99.{}.1/24 dev kvd{}", dns_, i, i)) &&
           sh(fmt::format("ip -n {} addr add 10.99.{}.2/24 dev kvl{}", lns_, i, i)) &&
           sh(fmt::format("ip -n {} link set kvd{} up", dns_, i)) &&
           sh(fmt::format("ip -n {} link set kvl{} up", lns_, i));
      if (ok && !rate.empty()) {
        ok = sh(fmt::format("ip netns exec {} tc qdisc add dev kvd{} root tbf rate {} burst 256kb latency 20ms", dns_,
                            i, rate)) &&
             sh(fmt::format("ip netns exec {} tc qdisc add dev kvl{} root tbf rate {} burst 256kb latency 20ms", lns_,
                            i, rate));
      }
    }
    ready_ = ok;
  }
  ~Netns() {
    if (made_) {
      sh("ip netns del " + dns_);
      sh("ip netns del " + lns_);
    }
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ready() const { return ready_; }
  const std::string& dialer_ns() const { return dns_; }
  const std::string& listener_ns() const { return lns_; }
  bool set_link(int pair, bool up) { return sh(fmt::format("ip -n {} link set kvd{} {}", dns_, pair, up ? "up" : "down")); }

  // Runs `f` on this thread inside namespace `ns`, then returns to the original namespace.
  template <class F>
  static auto in_ns(const std::string& ns, F f) -> decltype(f()) {
    int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = self >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    auto r = entered ? f() : decltype(f())(fail("enter namespace {}", ns));
    if (entered) (void)::setns(self, CLONE_NEWNET);
    if (self >= 0) ::close(self);
    if (target >= 0) ::close(target);
    return r;
  }

 private:
  int pairs_;
  std::string dns_, lns_;
  bool made_ = false;
  bool ready_ = false;
};

struct Subflow {
  quic::Connection dconn, lconn;
  quic::Endpoint dep, lep;
};

// One pinned QUIC connection over veth pair `pair`, dialer side bound to its device.
inline Result<Subflow> connect_pair(runtime::Runtime& rt, const Netns& ns, int pair, const SessionCert& dcert,
                                    const SessionCert& lcert) {
  Subflow sf;
  auto lep = Netns::in_ns(ns.listener_ns(), [&]() -> Result<quic::Endpoint> {
    UdpBindTarget t{std::nullopt, boost::asio::ip::make_address(fmt::format("10.99.{}.2", pair))};
    auto fd = bind_udp_to_interface(t);
    if (!fd) return std::unexpected(fd.error());
    auto cfg = peer_quic_server_config(lcert, dcert.fingerprint);
    if (!cfg) return std::unexpected(cfg.error());
    return endpoint_from_socket(rt.executor(), std::move(*fd), *cfg);
  });
  if (!lep) return std::unexpected(lep.error().context("listen"));
  auto dep = Netns::in_ns(ns.dialer_ns(), [&]() -> Result<quic::Endpoint> {
    UdpBindTarget t{fmt::format("kvd{}", pair), boost::asio::ip::make_address(fmt::format("10.99.{}.1", pair))};
    return bind_udp_endpoint(rt.executor(), t);
  });
  if (!dep) return std::unexpected(dep.error().context("dial socket"));
  sf.lep = *lep;
  sf.dep = *dep;
  auto ccfg = peer_quic_client_config(dcert, lcert.fingerprint);
  if (!ccfg) return std::unexpected(ccfg.error());
  auto acc = rt.spawn(runtime::with_deadline(10s, sf.lep.accept()));
  auto c = rt.spawn(runtime::with_deadline(10s, sf.dep.connect(sf.lep.local_address(), *ccfg))).wait();
  if (!c) return std::unexpected(c.error().context("connect"));
  auto s = acc.wait();
  if (!s) return std::unexpected(s.error().context("accept"));
  sf.dconn = *c;
  sf.lconn = *s;
  return sf;
}

// The chunk pattern: every byte depends on the chunk index and its offset.
inline std::uint8_t pattern(std::uint64_t index, std::size_t off) {
  return static_cast<std::uint8_t>((index * 131 + off * 7 + (off >> 8)) & 0xff);
}

// A chunked transfer over a bonded connection: each chunk travels on its own bidirectional
// stream (8-byte big-endian index, then the payload, then FIN) and is acknowledged with one
// byte on the way back; a chunk whose stream fails is sent again on a freshly chosen stream.
struct Transfer {
  Transfer(std::uint64_t n, std::size_t size) : chunks(n), chunk_size(size), got(n, false), slot_of(n, SIZE_MAX) {}
  const std::uint64_t chunks;
  const std::size_t chunk_size;
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> acked{0};
  std::atomic<std::uint64_t> retries{0};
  // Lanes start no further chunk once `pause_at` chunks are acknowledged, until `resume`.
  std::uint64_t pause_at = UINT64_MAX;
  std::atomic<bool> paused{false};
  std::atomic<bool> resume{false};
  std::mutex m;
  std::vector<bool> got;
  std::uint64_t got_count = 0;
  std::uint64_t bad = 0;
  std::vector<std::size_t> slot_of;  // dialer slot that delivered each chunk
};
using TransferPtr = std::shared_ptr<Transfer>;

inline Task<Result<void>> write_all(SendHalf& w, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await w.write(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return Result<void>{};
}

inline Task<Result<std::size_t>> send_chunk_once(BondedQuicConnPtr d, TransferPtr t, std::uint64_t idx) {
  auto s = co_await d->open_bi_indexed();
  if (!s) co_return std::unexpected(s.error());
  std::vector<std::uint8_t> buf(8 + t->chunk_size);
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(idx >> (56 - 8 * i));
  for (std::size_t off = 0; off < t->chunk_size; ++off) buf[8 + off] = pattern(idx, off);
  auto w = co_await write_all(*s->send, buf);
  if (!w) co_return std::unexpected(w.error());
  auto f = co_await s->send->finish();
  if (!f) co_return std::unexpected(f.error());
  std::uint8_t ack[1];
  auto n = co_await s->recv->read(ack);
  if (!n) co_return std::unexpected(n.error());
  if (*n != 1 || ack[0] != 0x06) co_return fail("no acknowledgement");
  co_return s->slot;
}

inline Task<Result<void>> send_lane(BondedQuicConnPtr d, TransferPtr t) {
  for (;;) {
    for (int i = 0; i < 10'000 && t->acked.load() >= t->pause_at && !t->resume.load(); ++i) {
      t->paused.store(true);
      co_await runtime::sleep(1ms);
    }
    std::uint64_t idx = t->next.fetch_add(1);
    if (idx >= t->chunks) co_return Result<void>{};
    Result<std::size_t> r = fail("not sent");
    for (int attempt = 0; attempt < 6; ++attempt) {
      r = co_await runtime::with_deadline(20s, send_chunk_once(d, t, idx));
      if (r) break;
      t->retries.fetch_add(1);
    }
    if (!r) co_return std::unexpected(r.error().context(fmt::format("chunk {}", idx)));
    {
      std::lock_guard lk(t->m);
      t->slot_of[idx] = *r;
    }
    t->acked.fetch_add(1);
  }
}

inline Task<void> receive_chunk(StreamPair s, TransferPtr t) {
  std::vector<std::uint8_t> buf(8 + t->chunk_size + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == buf.size()) co_return;  // longer than a chunk
    auto n = co_await s.recv->read(std::span(buf).subspan(len));
    if (!n) co_return;  // a stream of a killed subflow
    if (*n == 0) break;
    len += *n;
  }
  if (len != 8 + t->chunk_size) co_return;
  std::uint64_t idx = 0;
  for (int i = 0; i < 8; ++i) idx = (idx << 8) | buf[i];
  bool ok = idx < t->chunks;
  for (std::size_t off = 0; ok && off < t->chunk_size; ++off) ok = buf[8 + off] == pattern(idx, off);
  {
    std::lock_guard lk(t->m);
    if (!ok) {
      ++t->bad;
      co_return;
    }
    if (!t->got[idx]) {
      t->got[idx] = true;
      ++t->got_count;
    }
  }
  const std::uint8_t ack[1] = {0x06};
  (void)co_await write_all(*s.send, ack);
  (void)co_await s.send->finish();
}

// Takes the control stream, then hands every further stream to its own receiving task.
inline Task<Result<std::string>> receive_all(BondedQuicConnPtr l, TransferPtr t) {
  auto ctl = co_await l->accept_bi();
  if (!ctl) co_return std::unexpected(ctl.error().context("control"));
  std::vector<std::uint8_t> hello(3);
  std::size_t len = 0;
  while (len < hello.size()) {
    auto n = co_await ctl->recv->read(std::span(hello).subspan(len));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    len += *n;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lk(t->m);
      if (t->got_count == t->chunks) break;
    }
    auto s = co_await l->accept_bi();
    if (!s) co_return std::unexpected(s.error());
    runtime::spawn(ex, receive_chunk(std::move(*s), t));
  }
  co_return std::string(hello.begin(), hello.begin() + len);
}

inline Task<Result<void>> open_control(BondedQuicConnPtr d, std::shared_ptr<StreamPair> keep) {
  auto s = co_await d->open_bi();
  if (!s) co_return std::unexpected(s.error());
  const std::uint8_t hello[3] = {'c', 't', 'l'};
  auto w = co_await write_all(*s->send, hello);
  if (!w) co_return w;
  *keep = std::move(*s);
  co_return Result<void>{};
}

}  // namespace kavri::transport::bondtest
