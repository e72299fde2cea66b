// The NAT traversal handshake over a signalling room: see kavri/nat/connect.hpp.
#include "kavri/nat/connect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <kavri/core/identity.hpp>
#include <kavri/runtime/slot.hpp>
#include <kavri/transport/sasdh.hpp>

#include "kavri/nat/ice.hpp"
#include "kavri/nat/relay.hpp"

namespace kavri::nat {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {
// Empty until a backend is set (which may be none) or first asked for: then our agent serves.
runtime::Slot<std::shared_ptr<IceBackend>> g_ice;
}  // namespace

void set_ice_backend(std::shared_ptr<IceBackend> backend) { g_ice.set(std::move(backend)); }

std::shared_ptr<IceBackend> ice_backend() {
  if (auto b = g_ice.get()) return *b;
  return g_ice.update([](std::optional<std::shared_ptr<IceBackend>>& b) {
    if (!b) b = make_agent_backend();
    return *b;
  });
}

namespace {

std::optional<std::pair<std::string, std::uint32_t>> announcement(const RungAnnounce& a) {
  if (!a.phase) return std::nullopt;
  return std::pair(*a.phase, a.epoch);
}

// The next value of `slot`, calling `resend()` at each resend of the handshake's schedule. The
// fault names `what` was awaited when signalling closes first or the schedule gives up.
template <class T, class Resend>
Task<Result<T>> wait_resending(SlotReceiver<T>& slot, const NatConnectArgs& args, HandshakePath path,
                               std::string_view what, Resend resend_now) {
  auto prefix = handshake_prefix(path);
  stun::Retransmit resend(handshake_resends(path, args.timing), Clock::now());
  while (true) {
    auto r = co_await (slot.next() || runtime::sleep(resend.wake_at() - Clock::now()));
    if (r.index() == 0) {
      auto& got = std::get<0>(r);
      if (!got) co_return fail("{}: signaling closed before {}", prefix, what);
      co_return std::move(*got);
    }
    const auto step = resend.on_wake(Clock::now());
    if (step == stun::RetransmitStep::kGiveUp) co_return fail("{}: timed out waiting for the peer's {}", prefix, what);
    if (step == stun::RetransmitStep::kSend) resend_now();
  }
}

// Waits for the peer's commitment, resending ours on the handshake's schedule.
Task<Result<core::Commitment>> wait_commit(SlotReceiver<PeerCommit>& slot, const signal::SignalSender& sender,
                                           const core::Commitment& ours, const NatConnectArgs& args,
                                           HandshakePath path) {
  if (args.announce.peer_commit) co_return *args.announce.peer_commit;
  auto got = co_await wait_resending(slot, args, path, "SAS commit", [&] {
    (void)signal::send_sas_commit(sender, ours, announcement(args.announce));
  });
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return got->commit;
}

// Waits for the peer's record. Our commitment is repeated meanwhile, for a peer that joined
// after it went out and still waits for it (it holds ours only then); on the ICE path our
// record was sent once, on the relay path it is repeated with the commitment.
Task<Result<signal::Offer>> wait_record(SlotReceiver<signal::Offer>& slot, const signal::SignalSender& sender,
                                        const signal::Offer& ours, const core::Commitment& our_commit,
                                        const NatConnectArgs& args, HandshakePath path) {
  auto type = args.answerer ? signal::SignalType::Answer : signal::SignalType::Offer;
  co_return co_await wait_resending(slot, args, path, "offer/answer", [&] {
    (void)signal::send_sas_commit(sender, our_commit, announcement(args.announce));
    if (path == HandshakePath::kRelay) (void)signal::send_signal_message(sender, type, signal::offer_with_caps(ours));
  });
}

}  // namespace

Task<Result<NatConn>> nat_connect(signal::SignalConn signal, NatConnectArgs args) {
  auto ex = co_await boost::asio::this_coro::executor;
  const HandshakePath path = args.relay_only ? HandshakePath::kRelay : HandshakePath::kIce;
  if (path == HandshakePath::kRelay && args.no_relay) co_return fail("relay: {}", kOwnNoRelay);
  signal::SignalSender sender = signal.sender();
  const std::string room = sender.code();

  // ICE set-up comes first: its credentials go into our record.
  std::unique_ptr<IceAttempt> ice;
  if (path == HandshakePath::kIce) {
    auto backend = ice_backend();
    if (!backend) co_return fail("ice agent: no ICE agent is available");
    IceSetup setup{args.stun_url, args.turn_servers, !args.answerer, args.force_turn, args.no_relay, sender};
    auto made = backend->create(setup);
    if (!made) co_return fail(made.error());
    ice = std::move(*made);
  }

  // Event routing: the router owns the room from here on.
  auto channels = router_channels(path == HandshakePath::kIce);
  RouterInputs in = std::move(channels.second);
  auto stop_pair = runtime::oneshot<bool>();
  std::optional<StopHandle> stop(std::move(stop_pair.first));
  if (path == HandshakePath::kIce)
    runtime::spawn(ex, nat_signal_dispatch(std::move(signal), std::move(channels.first), std::move(stop_pair.second)));
  else
    runtime::spawn(ex, relay_signal_pump(std::move(signal), std::move(channels.first), std::move(stop_pair.second)));

  // Commit.
  auto kp = transport::sas_x25519_keypair();
  if (!kp) co_return fail(kp.error());
  const core::Commitment ours = core::sas_commitment(args.local_fingerprint, kp->public_key);
  if (auto r = signal::send_sas_commit(sender, ours, announcement(args.announce)); !r) co_return fail(r.error());

  auto peer_commit = co_await wait_commit(in.commit, sender, ours, args, path);
  if (!peer_commit) co_return fail(peer_commit.error());

  // Reveal.
  RecordFields fields;
  if (ice) {
    fields.ufrag = ice->ufrag();
    fields.pwd = ice->pwd();
  }
  fields.mc_udp_port = args.mc_udp_port;
  fields.mc_paths = args.mc_paths;
  fields.require_verify = args.require_verify;
  fields.mobile = args.mobile;
  fields.no_relay = args.no_relay;
  const signal::Offer record = build_own_record(path, fields, room, args.local_fingerprint, kp->public_key);
  auto sent = args.answerer ? signal::send_answer(sender, record) : signal::send_offer(sender, record);
  if (!sent) co_return fail(sent.error());

  auto peer_record = co_await wait_record(in.offer, sender, record, ours, args, path);
  if (!peer_record) co_return fail(peer_record.error());

  auto peer = check_peer_record(path, *peer_record, *peer_commit, room);
  if (!peer) co_return fail(peer.error());
  const bool peer_no_relay = refuses_relay(*peer_record);
  if (peer_no_relay && args.peer_refuses_relay) args.peer_refuses_relay->store(true);
  if (path == HandshakePath::kRelay && peer_no_relay) co_return fail("relay: {}", kPeerNoRelay);

  // Security code.
  const core::Bytes32 own_public = kp->public_key;
  auto secret = transport::sas_x25519_agree(std::move(kp->private_key), peer->key);
  if (!secret) co_return fail(secret.error());

  NatConn conn;
  conn.peer_fingerprint = peer->fingerprint;
  conn.sas = core::sas_code(room, args.local_fingerprint, peer->fingerprint, own_public, peer->key, *secret);
  conn.peer_identity = peer->identity;
  conn.relay_limited = in.relay_limited;
  conn.peer_require_verify = peer_record->require_verify;
  conn.peer_mobile = peer_record->mobile;

  if (path == HandshakePath::kIce) {
    conn.peer_mc_udp_port = peer_record->mc_udp_port;
    conn.peer_mc_paths = peer_record->mc_paths;
    auto outcome = co_await ice->connect(std::move(*in.candidates), *peer_record, args.ice_timeout);
    if (!outcome) co_return fail(outcome.error());
    if (outcome->link && outcome->turn && (args.no_relay || peer_no_relay)) {
      // The agent keeps relay candidates out of such a session; should one still carry it, refuse.
      outcome->link.reset();
      co_return fail("connect: the ICE path runs through a TURN relay, but {}",
                     args.no_relay ? kOwnNoRelay : kPeerNoRelay);
    }
    if (outcome->link) {
      stop.reset();  // the ICE connection stands: the room is no longer needed
      conn.link = outcome->link;
      conn.remote_addr = outcome->remote_addr;
      conn.local_addr = outcome->local_addr;
      conn.turn = outcome->turn;
      conn.relayed = outcome->turn;
      co_return conn;
    }
    if (args.no_relay || peer_no_relay) {
      co_return fail("ICE connectivity failed, and {}", args.no_relay ? kOwnNoRelay : kPeerNoRelay);
    }
    if (!args.relay_fallback) co_return fail("ICE connectivity failed and relay fallback is disabled");
  }

  conn.link = std::make_shared<RelayLink>(sender, std::move(in.relay), std::move(stop));
  conn.relayed = true;
  co_return conn;
}

}  // namespace kavri::nat
