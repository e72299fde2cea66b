// Extra QUIC connections ("subflows") of a session to the same peer: the sender dials one per
// bonded interface or one real-UDP path (direct upgrade) to the port the receiver advertised;
// the receiver accepts them for 3 s. A subflow is an ordinary QUIC connection with both
// certificates pinned, attached to the session's bonded connection.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/log.hpp>
#include <kavri/runtime/task_clock.hpp>
#include <kavri/transport/quic_config.hpp>
#include <kavri/transport/udp.hpp>

#include "kavri/agent/abort_on_exit.hpp"
#include "kavri/agent/quic_session.hpp"

namespace kavri::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Only the TLS server name is changed, to one fixed name; a failure to build the pinned config is
// passed on as it is.
Result<quic::Config> subflow_client_config(const transport::SessionCert& cert, const std::string& peer_fp) {
  auto cfg = transport::peer_quic_client_config(cert, peer_fp);
  if (cfg) cfg->tls.server_name = std::string(kQuicServerName);
  return cfg;
}

// One handshake on a fresh endpoint toward `target`, bound to `target_iface` when given.
runtime::Task<Result<DialedSubflow>> dial_once(std::optional<transport::UdpBindTarget> bind,
                                               transport::SessionCert cert, std::string peer_fp,
                                               nat::SocketAddr target, std::string label) {
  auto ex = co_await asio::this_coro::executor;
  auto ep = transport::bind_udp_endpoint(ex, bind);
  if (!ep) co_return std::unexpected(std::move(ep).error());
  auto cfg = subflow_client_config(cert, peer_fp);
  if (!cfg) co_return std::unexpected(std::move(cfg).error());
  auto c = co_await ep->connect(target, *cfg);
  if (!c) co_return std::unexpected(std::move(c).error());
  // The endpoint travels with the connection that runs over it. Left as a local, it would be
  // destroyed when this coroutine ends.
  co_return DialedSubflow{std::move(*c), std::move(*ep), std::move(label)};
}

}  // namespace

// Asks the kernel which source address it would use toward `target`. Any failing socket call gives
// nullopt.
std::optional<IpAddress> local_ip_toward(const nat::SocketAddr& target) {
  const bool v6 = target.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IpAddress> out;
  boost::system::error_code ec;
  asio::ip::udp::endpoint ep = target;
  // Connecting a datagram socket sends nothing; it only makes the kernel choose a route and a
  // local address, which getsockname() then reads.
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
    asio::ip::udp::endpoint local;
    // The full capacity is offered because the address length isn't known yet; resize() then sets
    // the length the kernel reported.
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &len) == 0) {
      local.resize(len);
      out = local.address();
    }
  }
  ::close(fd);
  return out;
}

// An interface named eth0 with index 3 is shown as its address and "[eth0 if#3]"; one with neither
// name nor index ends in "[?]".
std::string format_bond_interfaces(const std::vector<BondInterface>& ifaces) {
  std::string out;
  for (std::size_t i = 0; i < ifaces.size(); ++i) {
    if (i) out += ", ";
    const auto& f = ifaces[i];
    const std::string name = f.name.value_or("?");
    if (f.index) {
      out += fmt::format("{} [{} if#{}]", f.addr.to_string(), name, *f.index);
    } else {
      out += fmt::format("{} [{}]", f.addr.to_string(), name);
    }
  }
  return out;
}

std::string subflow_label(const BondInterface& iface) {
  if (iface.name) return *iface.name;
  return iface.addr.to_string();
}

// Takes the first `count` interfaces in list order that share the target's address family. For an
// IPv4 target, a count of 2 and a list of v6, v4, v4, v4, it picks the second and third.
std::vector<BondInterface> subflow_picks(const std::vector<BondInterface>& ifaces, const nat::SocketAddr& target,
                                         std::size_t count) {
  std::vector<BondInterface> out;
  const bool v6 = target.address().is_v6();
  for (const auto& f : ifaces) {
    if (out.size() >= count) break;
    if (f.addr.is_v6() != v6) continue;
    out.push_back(f);
  }
  return out;
}

// The window covers the bind and the handshake together. A timeout and a dial error both come back
// as nullopt, so the caller doesn't learn which it was.
runtime::Task<std::optional<DialedSubflow>> dial_subflow(BondInterface iface, transport::SessionCert cert,
                                                         std::string peer_fp, nat::SocketAddr target,
                                                         SessionClockPtr clock) {
  transport::UdpBindTarget bind;
  bind.device = iface.name;
  bind.addr = iface.addr;
  auto r = co_await runtime::with_deadline(
      *clock, kSubflowWindow, dial_once(bind, std::move(cert), std::move(peer_fp), target, subflow_label(iface)));
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

namespace {

// Holds the arguments by reference; they live in the frame of subflow_dial_task(), which waits for
// this coroutine.
runtime::Task<void> dial_work(SubflowDialArgs& a) {
  auto ex = co_await asio::this_coro::executor;
  // An upgrade makes one dial that is not bound to an interface and ignores the bond list. If it
  // fails, the task just ends and the session keeps the paths it has.
  if (a.upgrade) {
    auto r = co_await runtime::with_deadline(
        *a.clock, kSubflowWindow, dial_once(std::nullopt, a.cert, a.peer_fp, a.target, "direct-upgrade"));
    if (r) {
      transport::bonded_add_subflow(*a.bonded, std::move(r->conn), std::move(r->endpoint), std::move(r->label));
      runtime::log("direct-upgrade", "bonded a real-UDP subflow");
    }
    co_return;
  }
  auto picks = subflow_picks(a.bond_ifaces, a.target, a.count);
  if (picks.empty()) co_return;
  // Results in the order the dials finish.
  auto [tx, rx] = runtime::unbounded_channel<std::optional<DialedSubflow>>();
  std::vector<runtime::JoinHandle<void>> dials;
  struct Dial {
    // All parameters are taken by value, so each spawned dial owns its data in its own frame and
    // doesn't depend on the loop variable or on `a`.
    static runtime::Task<void> run(BondInterface f, transport::SessionCert cert, std::string fp, nat::SocketAddr t,
                                   SessionClockPtr clock, runtime::Sender<std::optional<DialedSubflow>> out) {
      auto r = co_await dial_subflow(std::move(f), std::move(cert), std::move(fp), t, std::move(clock));
      (void)out.try_send(std::move(r));
    }
  };
  for (const auto& f : picks) dials.push_back(runtime::spawn(ex, Dial::run(f, a.cert, a.peer_fp, a.target, a.clock, tx)));
  {
    // Leaves the dials as the only holders of a sender, so recv() can report the end of the
    // channel instead of waiting for a result that no one can send.
    auto drop = std::move(tx);
  }
  std::size_t added = 0;
  // Abandons the unfinished dials when this task is cancelled (the main connection ended).
  AbortOnExit guard{dials};
  // Expects one result per pick, failed dials included. With three picks and one failure it
  // receives three times and attaches two.
  for (std::size_t i = 0; i < picks.size(); ++i) {
    auto r = co_await rx.recv();
    if (!r) break;
    if (!*r) continue;
    auto& s = **r;
    transport::bonded_add_subflow(*a.bonded, std::move(s.conn), std::move(s.endpoint), std::move(s.label));
    ++added;
  }
  if (added >= 1) runtime::log("multiconnect", "QUIC bonded {} extra subflow(s) (dialer)", added);
}

runtime::Task<void> accept_work(SubflowAcceptArgs& a) {
  auto& clock = *a.clock;
  // One end time is shared by all the accepts, so a connection that arrives late does not extend
  // the wait for the next.
  const auto end = clock.now() + kSubflowWindow;
  std::vector<quic::Connection> kept;
  while (kept.size() < a.expected && clock.now() < end) {
    // The endpoint yields connections whose handshake completed: one wait covers both.
    auto r = co_await (a.endpoint.accept() || clock.sleep_until(end));
    // Running out of time, or a failed accept below, only stops the waiting; connections accepted
    // until then are still attached.
    if (r.index() == 1) break;
    auto& c = std::get<0>(r);
    if (!c) break;
    kept.push_back(std::move(*c));
  }
  // The endpoint is passed without a move because every accepted connection came in on this same
  // one.
  for (auto& c : kept) transport::bonded_add_subflow(*a.bonded, std::move(c), a.endpoint, std::string());
  if (kept.empty()) co_return;
  if (a.upgrade) {
    runtime::log("direct-upgrade", "accepted a real-UDP subflow");
  } else {
    runtime::log("multiconnect", "QUIC bonded {} extra subflow(s) (listener)", kept.size());
  }
}

}  // namespace

runtime::Task<void> subflow_dial_task(SubflowDialArgs args) {
  auto main = args.main;
  // When the main connection closes first, dial_work() is cancelled and its guard aborts the dials
  // still running. `args` is this coroutine's own copy, which keeps the reference held by
  // dial_work() valid.
  co_await (dial_work(args) || main.closed());
}

runtime::Task<void> subflow_accept_task(SubflowAcceptArgs args) {
  auto main = args.main;
  // If the main connection closes during the wait, the connections accepted so far are dropped
  // unattached, since attaching starts only after the wait.
  co_await (accept_work(args) || main.closed());
}

}  // namespace kavri::agent
