// The HTTPS session over a joined signalling room: commitments, offer (sender) and answer
// (receiver, with its listener's addresses or the relay, and the session token), the pinned
// TLS control connection, then the commitment and identity checks and the security code.
#include "kavri/agent/https_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <kavri/agent/sas_gate.hpp>
#include <kavri/core/base64.hpp>
#include <kavri/core/identity.hpp>
#include <kavri/nat/handshake.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/transport/sasdh.hpp>
#include <kavri/transport/tcp_listener.hpp>

#include "session_conn.hpp"
#include "session_detail.hpp"

namespace kavri::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using signal::SignalEvent;
using Clock = std::chrono::steady_clock;

namespace {

using detail::view;
using runtime::trim;

// Repeats our commitment every kHttpsCommitResend until the peer's arrives or kHttpsCommitWait
// runs out. A bye, a closed stream or a server error ends the wait early, and other events are
// skipped. The events read here are consumed from conn, so a later reader does not see them again.
runtime::Task<Result<core::Commitment>> wait_peer_commit(signal::SignalConn& conn, SessionClock& clock,
                                                         const core::Commitment& ours,
                                                         const std::optional<std::pair<std::string, std::uint32_t>>& ann) {
  const auto deadline = clock.now() + kHttpsCommitWait;
  auto next_resend = clock.now() + kHttpsCommitResend;
  auto sender = conn.sender();
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) co_return fail("https: timed out waiting for the peer's SAS commit");
    if (now >= next_resend) {
      (void)signal::send_sas_commit(sender, ours, ann);
      // Counted from the previous due time and not from now, so that slow handling does not
      // stretch the interval. The loop then starts over, which checks the deadline before waiting
      // again.
      next_resend += kHttpsCommitResend;
      continue;
    }
    // Sleeps no longer than the nearer of the two times. A timeout is thus not a failure in
    // itself: the top of the loop decides whether to resend or give up. Both times lie ahead of
    // now at this point, so the wait is positive.
    auto w = co_await detail::next_event_within(conn, clock, std::min(deadline, next_resend) - now);
    if (w.kind == detail::Waited::Timeout) continue;
    if (w.kind == detail::Waited::Closed) co_return fail("https: signal closed before the peer's SAS commit");
    const auto& ev = *w.event;
    if (const auto* c = ev.get_if<SignalEvent::SasCommit>()) {
      // Once more now that the peer is known to listen: our first one may have gone out
      // before it was in the room, and a side that holds the peer's commitment stops resending.
      (void)signal::send_sas_commit(sender, ours, ann);
      co_return c->commit;
    }
    if (ev.is<SignalEvent::Bye>()) co_return fail("https: signal closed before the peer's SAS commit");
    if (const auto* e = ev.get_if<SignalEvent::Error>()) co_return fail("signal: {}", e->message);
  }
}

// How the wait beside the direct or relayed connection attempt ended.
enum class AttemptWait : std::uint8_t {
  kTimedOut,  // the time ran out
  kPeerLeft,  // the peer left the room (bye or the stream's end)
};

// Runs beside await_control_connection in connect_https and ends that race when it returns. The
// deadline is fixed at the start, so unrelated events do not extend the wait; they are read and
// discarded.
runtime::Task<AttemptWait> peer_gone_or_timeout(signal::SignalConn& conn, SessionClock& clock, Clock::duration limit) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    auto w = co_await detail::next_event_within(conn, clock, deadline - clock.now());
    if (w.kind == detail::Waited::Timeout) co_return AttemptWait::kTimedOut;
    if (w.kind == detail::Waited::Closed) co_return AttemptWait::kPeerLeft;
    if (w.event->is<SignalEvent::Bye>()) co_return AttemptWait::kPeerLeft;
  }
}

// The receiver creates a token per attempt and sends it in its answer, and the sender presents it
// when connecting. libsodium is initialised before its generator is used.
transport::PairingToken random_token() {
  transport::PairingToken t{};
  (void)core::ensure_sodium();
  randombytes_buf(t.data(), t.size());
  return t;
}

}  // namespace

std::uint16_t https_port_from(std::optional<std::string_view> value) {
  return detail::port_from(value);
}

// Only "1", with blanks around it allowed, turns this on; a missing value or a word such as "true"
// leaves it off.
bool full_redial_from(std::optional<std::string_view> value) { return value && trim(*value) == "1"; }

// Tries one IPv6 socket that also accepts IPv4, then falls back to IPv4 alone, for instance on a
// host without IPv6. Each step runs only if the one before succeeded, so ec keeps the first
// failure of its chain. When both chains fail, the IPv4 error is the one reported. With port 0 the
// system picks the port, and the caller has to read it from the acceptor.
Result<tcp::acceptor> bind_https_listener(const runtime::Executor& ex, std::uint16_t port) {
  boost::system::error_code ec;
  {
    // The inner scope closes this acceptor before the IPv4 attempt; a socket still bound here
    // could block the same port for it.
    tcp::acceptor a(ex);
    a.open(tcp::v6(), ec);
    if (!ec) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(tcp::endpoint(tcp::v6(), port), ec);
    if (!ec) a.listen(kHttpsBacklog, ec);
    if (!ec) return a;
  }
  tcp::acceptor a(ex);
  a.open(tcp::v4(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(tcp::endpoint(tcp::v4(), port), ec);
  if (!ec) a.listen(kHttpsBacklog, ec);
  if (ec) return fail("{}", ec.message());
  return a;
}

Result<transport::PairingToken> decode_peer_token(std::string_view b64) {
  auto bytes = core::base64_decode_canonical(b64);
  if (!bytes) return fail("https: peer sent a malformed token");
  // The length has to be checked before the copy, because the destination is a fixed array of 32
  // bytes.
  if (bytes->size() != 32) return fail("https: peer token is not 32 bytes");
  transport::PairingToken t{};
  std::copy(bytes->begin(), bytes->end(), t.begin());
  return t;
}

// A missing, malformed or wrongly sized key gives the same error, since an empty field cannot
// decode to 32 bytes either. The key feeds the commitment check, the identity check and the key
// agreement in connect_https.
Result<core::Bytes32> decode_peer_epk(std::string_view b64) {
  auto bytes = core::base64_decode_canonical(b64);
  if (!bytes || bytes->size() != 32) return fail("https: peer offer/answer missing/invalid SAS ephemeral key");
  core::Bytes32 k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// Role 1 is the receiver, which listens or parks at the relay, and any other role takes the
// sender's path. Both sides run the same numbered steps, and a failure in any of them returns an
// error. The PeerSession is filled in only after the commitment and identity checks, so a caller
// does not get a connection that failed them.
runtime::Task<Result<PeerSession>> connect_https(SessionParams params, std::uint8_t role, signal::SignalConn conn,
                                                 AttemptPhase phase, bool relay, std::vector<BondInterface> bond) {
  auto ex = co_await asio::this_coro::executor;
  auto& clock = *params.clock;
  if (!params.cert) co_return fail("https: no session certificate");
  const auto& cert = *params.cert;
  auto sender = conn.sender();

  // 1. Key and commitment.
  auto kp = transport::sas_x25519_keypair();
  if (!kp) co_return std::unexpected(std::move(kp).error());
  const core::Bytes32 own_public = kp->public_key;
  // Ties our certificate fingerprint and ephemeral key together before either is shown. The peer
  // checks the later offer or answer against it, so both values have to stay the same for the rest
  // of this attempt.
  const core::Commitment own_commit = core::sas_commitment(cert.fingerprint, own_public);
  std::optional<std::pair<std::string, std::uint32_t>> ann;
  if (phase.phase) ann.emplace(*phase.phase, phase.epoch);
  if (auto r = signal::send_sas_commit(sender, own_commit, ann); !r) co_return std::unexpected(std::move(r).error());

  // 2. The peer's commitment.
  core::Commitment peer_commit{};
  // The peer's commitment may already have been read from the room before this call; waiting for
  // it again could then run into the timeout. In either case it is held before our own key goes
  // out in step 3, so the peer has to settle on its key without having seen ours.
  if (phase.peer_commit) {
    peer_commit = *phase.peer_commit;
  } else {
    auto c = co_await wait_peer_commit(conn, clock, own_commit, ann);
    if (!c) co_return std::unexpected(std::move(c).error());
    peer_commit = *c;
  }

  // 3. Own message.
  signal::Offer own;
  own.fingerprint = cert.fingerprint;
  own.transport = "https";
  signal::set_offer_epk(own, own_public);
  own.require_verify = verification_required();
  own.mobile = params.mobile;
  // Signs over the room code, the fingerprint and the ephemeral key, so these have to be final
  // here. The peer checks the same three values with verify_tag_binding in step 8.
  core::sign_tag_binding(own, params.code, cert.fingerprint, own_public);
  if (params.no_relay) {
    // A relayed attempt that contradicts our own setting fails before the offer or answer is sent.
    // A direct attempt goes on and tells the peer about the setting.
    if (relay) co_return fail("https relay: {}", nat::kOwnNoRelay);
    nat::add_no_relay_cap(own);
  }
  std::optional<tcp::acceptor> listener;
  std::optional<tcp::endpoint> relay_ep;
  transport::PairingToken token{};
  if (role == 1) {
    token = random_token();
    own.token = core::base64_encode(token);
    if (!relay) {
      // The listener is bound and listening before the answer is sent. A sender that connects
      // right away is queued by the system until the accept task starts in step 5.
      auto l = bind_https_listener(ex, https_port_from(view(runtime::knob_trimmed(runtime::Knob::https_port))));
      if (!l) co_return fail("https: cannot bind a listener: {}", l.error().message);
      boost::system::error_code ec;
      // The port is read back from the socket, so the advertised one is right even when the system
      // chose it.
      auto local = l->local_endpoint(ec);
      if (ec) co_return fail("{}", ec.message());
      own.tcp = advertised_addresses(local.port());
      listener.emplace(std::move(*l));
    } else {
      const std::string addr = relay_tcp_addr(params.signal_url);
      // Resolving before the answer is sent lets a bad relay name fail here, without first
      // directing the sender to it. The answer carries the text form, which the sender resolves
      // for itself.
      auto r = co_await resolve_peer_address(addr);
      if (!r) co_return std::unexpected(std::move(r).error());
      relay_ep = *r;
      own.relay_tcp = addr;
    }
    if (auto s = signal::send_answer(sender, own); !s) co_return std::unexpected(std::move(s).error());
  } else {
    if (auto s = signal::send_offer(sender, own); !s) co_return std::unexpected(std::move(s).error());
  }

  // 4. The peer's message.
  auto peer = co_await check_wire_rev(conn);
  if (!peer) co_return std::unexpected(std::move(peer).error());
  // The refusal is recorded through the shared flag on direct attempts too, so the holder of that
  // flag can learn of it even though only a relayed attempt fails here.
  if (nat::refuses_relay(*peer)) {
    if (params.peer_refuses_relay) params.peer_refuses_relay->store(true);
    if (relay) co_return fail("https relay: {}", nat::kPeerNoRelay);
  }
  auto peer_fp = core::parse_fingerprint(peer->fingerprint);
  if (!peer_fp) co_return fail("https: peer sent an invalid fingerprint");
  auto peer_key = decode_peer_epk(peer->epk);
  if (!peer_key) co_return std::unexpected(std::move(peer_key).error());
  // Only the sender needs an endpoint and a token from the peer's message, because the receiver
  // made both itself. The endpoint fields are checked first, so a peer set to another transport
  // gets the message about settings and not one about a malformed token.
  if (role == 0) {
    if (!relay && (peer->transport != "https" || peer->tcp.empty())) {
      co_return fail(
          "the other peer did not offer a reachable HTTPS endpoint — select HTTPS on both sides and ensure the "
          "receiver is reachable (LAN, port-forward, or public IP), or turn on Force relay on both");
    }
    if (relay) {
      if (peer->transport != "https" || peer->relay_tcp.empty()) {
        co_return fail("the other peer is not using the HTTPS relay — turn on Force relay (and HTTPS) on BOTH sides");
      }
      auto r = co_await resolve_peer_address(peer->relay_tcp);
      if (!r) co_return std::unexpected(std::move(r).error());
      relay_ep = *r;
    }
    auto t = decode_peer_token(peer->token);
    if (!t) co_return std::unexpected(std::move(t).error());
    token = *t;
  }

  // 5 and 6. The connection.
  std::shared_ptr<transport::TcpLaneConn> lanes;
  std::optional<tcp::endpoint> peer_addr;
  if (role == 0) {
    if (!relay) {
      auto d = co_await dial_https(token, peer->tcp, *peer_fp, cert, bond, params.clock);
      if (!d) co_return std::unexpected(std::move(d).error());
      lanes = std::move(d->conn);
      peer_addr = d->addr;
    } else {
      // There is a single relay endpoint, so no probing or interface list is involved. peer_addr
      // stays empty because the remote end of this socket is the relay and not the peer.
      auto c = co_await transport::https_connect({}, *relay_ep, cert, *peer_fp, token, true);
      if (!c) co_return std::unexpected(std::move(c).error());
      lanes = std::move(*c);
    }
  } else {
    // The server side is pinned to the fingerprint from the peer's offer, which is why accepting
    // cannot start before step 4 is done.
    auto tls_cfg = transport::peer_tls_server_config(cert, *peer_fp);
    if (!tls_cfg) co_return std::unexpected(std::move(tls_cfg).error());
    auto tls = transport::TlsSettings::make(std::move(*tls_cfg));
    if (!tls) co_return std::unexpected(std::move(tls).error());
    auto ch = transport::pairing_channels();
    // The accept side is aborted when this attempt fails or is dropped; on success the
    // connection owns it.
    detail::TaskSet tasks;
    if (!relay) {
      tasks.add(runtime::spawn(ex, transport::https_accept_task(std::move(*listener), *tls, ch.senders, token)));
      // Moving the acceptor out leaves the optional engaged with an empty shell, so it is cleared
      // explicitly.
      listener.reset();
    } else {
      // Several connections are parked at the relay at once, and all of them share the same token
      // and channels.
      for (std::size_t i = 0; i < kRelayParks; ++i) {
        tasks.add(runtime::spawn(ex, transport::relay_park_task(*relay_ep, *tls, ch.senders, token)));
      }
    }
    {
      auto drop = std::move(ch.senders);  // only the accept side holds the senders now
    }
    const auto limit = relay ? Clock::duration(kHttpsRelayAcceptWait) : Clock::duration(kHttpsDirectAcceptWait);
    // Whichever side finishes first decides: index 0 is the control connection or its error, index
    // 1 the end of the wait. Watching the room as well lets a sender's bye end the attempt without
    // using up the whole limit.
    auto r = co_await (transport::await_control_connection(tasks.handles(), *peer_fp, std::move(ch.receivers), !relay) ||
                       peer_gone_or_timeout(conn, clock, limit));
    if (r.index() == 1) {
      if (std::get<1>(r) == AttemptWait::kPeerLeft) co_return fail("https: the sender abandoned the direct attempt (peer left)");
      if (relay) co_return fail("https relay: the sender never paired via the relay");
      co_return fail(
          "https: the sender never connected (this receiver may be unreachable on the LAN — try Force relay)");
    }
    auto& got = std::get<0>(r);
    if (!got) co_return std::unexpected(std::move(got).error());
    (void)tasks.release();
    lanes = std::move(*got);
    peer_addr = lanes->peer_address();
  }

  // 7. Commitment.
  if (!core::verify_sas_commitment(peer_commit, *peer_fp, *peer_key)) {
    co_return fail("https: SAS commitment mismatch — possible man-in-the-middle; aborting");
  }
  // 8. Identity.
  auto identity = core::verify_tag_binding(*peer, params.code, *peer_fp, *peer_key);
  if (!identity) co_return fail("https: {}", identity.error().message);
  // 9. Security code.
  auto secret = transport::sas_x25519_agree(std::move(kp->private_key), *peer_key);
  if (!secret) co_return std::unexpected(std::move(secret).error());

  PeerSession s;
  s.peer_fingerprint = *peer_fp;
  // Mixes the room code, both fingerprints, both ephemeral keys and the shared secret, so two
  // sides that saw different values end up with different codes when users compare them.
  s.sas = core::sas_code(params.code, cert.fingerprint, *peer_fp, own_public, *peer_key, *secret);
  s.peer_identity = *identity;
  s.conn = lanes;
  s.role = role;
  s.relayed = relay;
  s.bonded = !bond.empty();
  s.peer_require_verify = peer->require_verify;
  s.peer_mobile = peer->mobile;
  s.turn = false;
  // Tells this path apart from the LAN path, which sets 1.
  s.route_kind = 2;
  s.clock = params.clock;
  // The value 2 means that the address family of the path to the peer is not known, as on a
  // relayed connection or when no peer address was recorded. Otherwise it is 1 for native IPv6 and
  // 0 for anything else.
  if (relay || !peer_addr) {
    s.ipv6 = 2;
  } else {
    s.ipv6 = nat::is_native_ipv6(peer_addr->address()) ? 1 : 0;
  }
  co_return s;
}

}  // namespace kavri::agent
