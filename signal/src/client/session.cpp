// Signalling sessions: joining a room, the event stream with its requeue queue, and the
// send operations that wrap records in envelopes and queue them for the write loop.
#include "kavri/signal/session.hpp"

#include <algorithm>

#include "kavri/signal/state.hpp"
#include "ws.hpp"

namespace kavri::signal {

// ---- sender ----

Result<void> SignalSender::send_text(std::string text) const {
  // Success means the text was queued, not sent: the write loop takes it later. A queue that
  // refuses the push is reported as a closed connection.
  if (!tx_.push(OutgoingMessage{false, std::move(text)})) return fail("{}", kConnectionClosed);
  return {};
}

// The bytes are copied into the message, so the caller's span may go away as soon as this returns.
Result<void> SignalSender::send_binary(std::span<const std::uint8_t> bytes) const {
  if (!tx_.push(OutgoingMessage{true, std::string(bytes.begin(), bytes.end())})) return fail("{}", kConnectionClosed);
  return {};
}

// Code and role come from the sender itself, so its envelopes name the room and role it was made
// with.
Result<void> SignalSender::send_envelope(SignalType type, std::optional<Json> payload) const {
  Envelope e{type, code_, role_, std::move(payload)};
  return send_text(envelope_to_json(e));
}

// ---- handle ----

SignalConn::SignalConn(std::unique_ptr<Parts> p) : p_(std::move(p)) {}
SignalConn::SignalConn(SignalConn&&) noexcept = default;
// Assignment can't simply be defaulted: that would free the old parts without shutting their
// connection. Moving them into a local handle runs the destructor at the end of the block, which
// flushes and shuts the old connection. Assigning a handle to itself changes nothing.
SignalConn& SignalConn::operator=(SignalConn&& o) noexcept {
  if (this != &o) {
    SignalConn old(std::move(*this));
    p_ = std::move(o.p_);
  }
  return *this;
}

// A moved-from handle has no parts, so the shutdown happens once, in the handle that holds them
// last.
SignalConn::~SignalConn() {
  // Sends through surviving SignalSender copies fail from now on; what they queued before
  // still goes out.
  if (p_) detail::flush_and_shut_connection(*p_);
}

// These accessors dereference the parts unchecked, so they must not be called on a moved-from
// handle.
const std::string& SignalConn::code() const { return p_->code; }
std::optional<SignalRole> SignalConn::role() const { return p_->role; }
SignalSender SignalConn::sender() const { return SignalSender(p_->code, p_->role, p_->commands); }
std::optional<TurnConfig> SignalConn::turn_config() const { return p_->turn->get(); }
std::optional<Limits> SignalConn::limits() const { return p_->limits->get(); }
// Appended at the back and taken from the front: with A then B requeued and C still in the stream,
// the reader gets A, B, C.
void SignalConn::requeue_event(SignalEvent e) { p_->requeued.push_back(std::move(e)); }

void requeue_event(SignalConn& conn, SignalEvent e) { conn.requeue_event(std::move(e)); }

// The handle is held by reference across the wait, so it must outlive this task.
runtime::Task<std::optional<SignalEvent>> signal_next_event(SignalConn& conn) {
  auto& p = conn.parts();
  if (!p.requeued.empty()) {
    SignalEvent e = std::move(p.requeued.front());
    p.requeued.pop_front();
    co_return e;
  }
  co_return co_await p.events.next();
}

runtime::Task<Result<SignalConn>> signal_join(std::string url, std::string code, SignalRole role, bool allow_fanout) {
  // The last limits and the upgrade notice are kept across joins: they are replaced when the
  // server sends new ones, so offers never re-enable capabilities the server switched off.
  auto ws = co_await signal_dial(url);
  if (!ws) co_return fail(std::move(ws.error()));
  auto ex = co_await boost::asio::this_coro::executor;

  auto [cmd_tx, cmd_rx] = detail::make_queue<OutgoingMessage>();
  auto [ev_tx, ev_rx] = detail::make_queue<SignalEvent>();
  auto parts = std::make_unique<SignalConn::Parts>();
  parts->code = code;
  parts->role = role;
  parts->turn = std::make_shared<Slot<TurnConfig>>();
  parts->limits = std::make_shared<Slot<Limits>>();
  parts->socket = *ws;
  parts->writer = runtime::spawn(ex, signal_write_loop(*ws, std::move(cmd_rx)));
  parts->reader = runtime::spawn(ex, signal_read_loop(*ws, std::move(ev_tx), parts->turn, parts->limits));
  parts->commands = std::move(cmd_tx);
  parts->events = std::move(ev_rx);
  // From here the handle owns the socket and both loops, so an early return shuts them through its
  // destructor.
  SignalConn conn(std::move(parts));

  JoinPayload jp;
  jp.allow_fanout = allow_fanout;
  jp.app_version = kAppVersion;
  jp.code = code;
  jp.platform = kPlatform;
  jp.role = role;
  jp.sig_rev = kSigRev;
  jp.wire_rev = kWireRevMax;
  // The join is the first message queued, as nobody else has a sender yet. Success doesn't mean
  // the server has accepted it.
  if (!conn.sender().send_envelope(SignalType::Join, join_payload_to_json(jp))) co_return fail("{}", kConnectionClosed);
  co_return std::move(conn);
}

// ---- send operations ----

std::vector<std::string> disabled_caps() {
  auto l = last_limits();
  // Before limits have been stored, nothing counts as disabled.
  if (!l) return {};
  return l->disabled_caps;
}

Offer offer_with_caps(const Offer& o) {
  Offer c = o;
  // A set wire revision marks an offer already filled in; it goes out unchanged, capabilities
  // included.
  if (c.wire_rev != 0) return c;
  c.wire_rev = kWireRevMax;
  c.wire_min = kWireRevMin;
  auto off = disabled_caps();
  c.caps.clear();
  for (const char* w : kCapabilityWords) {
    // With words a, b, c and b disabled, the offer lists a and c, in table order.
    if (std::find(off.begin(), off.end(), w) == off.end()) c.caps.emplace_back(w);
  }
  return c;
}

Result<void> send_signal_message(const SignalSender& s, SignalType type, const Offer& o) {
  return s.send_envelope(type, offer_to_json(o));
}

Result<void> send_offer(const SignalSender& s, const Offer& o) {
  return send_signal_message(s, SignalType::Offer, offer_with_caps(o));
}

Result<void> send_answer(const SignalSender& s, const Offer& o) {
  return send_signal_message(s, SignalType::Answer, offer_with_caps(o));
}

// Phase and epoch are filled together or not at all.
Result<void> send_sas_commit(const SignalSender& s, const Key32& commit,
                             std::optional<std::pair<std::string, std::uint32_t>> announce) {
  SasCommit c;
  c.commit = base64_encode(commit);
  if (announce) {
    c.phase = std::move(announce->first);
    c.epoch = announce->second;
  }
  return s.send_envelope(SignalType::SasCommit, sas_commit_to_json(c));
}

Result<void> send_stats(const SignalConn& conn, const StatsPayload& stats) {
  return conn.sender().send_envelope(SignalType::Stats, stats_to_json(stats));
}

}  // namespace kavri::signal
