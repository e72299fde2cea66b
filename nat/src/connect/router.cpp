// Signalling event routing and the remote candidates' gate: see kavri/nat/router.hpp.
#include "kavri/nat/router.hpp"

#include <charconv>
#include <cstdio>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <kavri/core/error_class.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::nat {

using namespace boost::asio::experimental::awaitable_operators;

// Sorts signalling events into one queue per kind for the handshake, and screens the peer's ICE
// candidates. router_channels makes both ends of the queues. A routing coroutine then owns the
// room and passes events to SignalRouter::handle until that asks to end, the stop signal fires or
// the room closes; finish then drops the senders, so that a waiting reader sees the end. The
// candidate gate works apart from this: admit is asked first, and added reports back a candidate
// that was handed on.
const char* const kRelayThrottleNotice =
    "[relay] throttled by the signaling relay's byte cap (the public relay defaults to 1 MiB/s) — progress will "
    "be slow. For full-speed relayed transfers, run your own signaling server with a higher "
    "`--relay-bytes-per-sec` (0 = unlimited).";

// Both ends share one `relay_limited` flag, so throttling noted by the router shows on the
// reader's side. Without candidates the optional stays empty in both halves, and the reader must
// not dereference it; nat_connect does so on its ICE path only, where it asked for them.
std::pair<RouterOutputs, RouterInputs> router_channels(bool with_candidates) {
  auto [offer_tx, offer_rx] = signal::detail::make_queue<signal::Offer>();
  auto [commit_tx, commit_rx] = signal::detail::make_queue<PeerCommit>();
  auto [relay_tx, relay_rx] = runtime::unbounded_channel<Bytes>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  RouterOutputs out;
  out.offer.emplace(std::move(offer_tx));
  out.commit.emplace(std::move(commit_tx));
  out.relay.emplace(std::move(relay_tx));
  out.relay_limited = flag;
  std::optional<runtime::Receiver<std::string>> cand_rx;
  if (with_candidates) {
    auto [ctx, crx] = runtime::unbounded_channel<std::string>();
    out.candidates.emplace(std::move(ctx));
    cand_rx.emplace(std::move(crx));
  }
  RouterInputs in{std::move(offer_rx), std::move(commit_rx), std::move(cand_rx), std::move(relay_rx), flag};
  return {std::move(out), std::move(in)};
}

SignalRouter::SignalRouter(RouterMode mode, RouterOutputs out, NoticeSink notice)
    : mode_(mode), out_(std::move(out)), notice_(std::move(notice)) {
  // An empty sink is replaced here because handle calls `notice_` without checking it.
  if (!notice_) notice_ = [](std::string_view line) { runtime::log_raw(runtime::LogLevel::info, line); };
}

RouteStep SignalRouter::handle(signal::SignalEvent ev) {
  using E = signal::SignalEvent;
  return std::visit(
      [this](auto&& v) -> RouteStep {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, E::Offer>) {
          // First record of either type wins; a slot nobody waits on drops it.
          if (out_.offer) {
            (void)out_.offer->push(std::move(v.offer));
            out_.offer.reset();  // filled once: the slot ends after its value
          }
        } else if constexpr (std::is_same_v<V, E::SasCommit>) {
          if (out_.commit) {
            (void)out_.commit->push(std::move(v));
            // The first commitment is final for this queue: a later one finds the slot empty and
            // is dropped, so it cannot replace the value the peer's record is checked against.
            out_.commit.reset();
          }
        } else if constexpr (std::is_same_v<V, E::Candidate>) {
          if (mode_ == RouterMode::kIce && out_.candidates) (void)out_.candidates->try_send(std::move(v.candidate));
        } else if constexpr (std::is_same_v<V, E::RelayData>) {
          // Noted even if the relay queue is already gone, since it changes what a later Bye
          // means.
          relay_seen_ = true;
          if (out_.relay) (void)out_.relay->try_send(std::move(v.data));
        } else if constexpr (std::is_same_v<V, E::Bye>) {
          // Before any relay data a Bye is ignored and routing goes on. After it, the Bye ends
          // routing, and with it the queue that RelayLink::recv reads.
          if (relay_seen_) return RouteStep::kEnd;
        } else if constexpr (std::is_same_v<V, E::Error>) {
          // Rate limiting is the one error class that routing survives. The flag is set in both
          // modes, but the notice is printed in ICE mode only, once per router however many such
          // errors come.
          if (core::classify_error(v.message) != core::ErrorClass::RateLimited) return RouteStep::kEnd;
          out_.relay_limited->store(true);
          if (mode_ == RouterMode::kIce && !notice_printed_) {
            notice_printed_ = true;
            notice_(kRelayThrottleNotice);
          }
        }
        return RouteStep::kContinue;
      },
      std::move(ev.value));
}

void SignalRouter::finish() {
  out_.offer.reset();
  out_.commit.reset();
  out_.candidates.reset();
  out_.relay.reset();
}

namespace {

Task<void> route(signal::SignalConn conn, RouterOutputs out, StopSignal stop, RouterMode mode) {
  SignalRouter router(mode, std::move(out));
  while (true) {
    // The two waits race and the loser is cancelled, so a stop ends the loop even while the room
    // is silent. The order of the operands fixes the index tested below: 0 is the stop, 1 the
    // event.
    auto next = co_await (stop.recv() || signal::signal_next_event(conn));
    if (next.index() == 0) break;  // fired, or its handle dropped
    auto& ev = std::get<1>(next);
    if (!ev) break;  // the read loop has ended
    if (router.handle(std::move(*ev)) == RouteStep::kEnd) break;
  }
  router.finish();
  // `conn` goes with the frame: the room's connection closes here.
}

}  // namespace

Task<void> nat_signal_dispatch(signal::SignalConn conn, RouterOutputs out, StopSignal stop) {
  return route(std::move(conn), std::move(out), std::move(stop), RouterMode::kIce);
}

Task<void> relay_signal_pump(signal::SignalConn conn, RouterOutputs out, StopSignal stop) {
  return route(std::move(conn), std::move(out), std::move(stop), RouterMode::kRelayOnly);
}

// ---- candidates ----

void count_candidate(CandidateCounts& c, CandidateType t) {
  switch (t) {
    case CandidateType::kHost: c.host.fetch_add(1); break;
    case CandidateType::kSrflx: c.srflx.fetch_add(1); break;
    case CandidateType::kRelay: c.relay.fetch_add(1); break;
    // The parser gives kOther to any type word it does not list, so this figure can hold more than
    // peer-reflexive candidates.
    case CandidateType::kOther: c.prflx.fetch_add(1); break;
  }
}

std::string candidate_summary(const CandidateCounts& c) {
  auto s = fmt::format("host={} srflx={} relay={} prflx={}", c.host.load(), c.srflx.load(), c.relay.load(),
                       c.prflx.load());
  // Shown only when something was filtered, as in "host=2 srflx=1 relay=0 prflx=0 filtered=3".
  if (auto f = c.filtered.load(); f > 0) s += fmt::format(" filtered={}", f);
  return s;
}

std::optional<ParsedCandidate> parse_candidate_text(std::string_view text) {
  std::vector<std::string_view> f;
  while (!text.empty()) {
    auto sp = text.find(' ');
    auto tok = text.substr(0, sp);
    // Runs of spaces yield empty tokens; skipping them keeps the field positions used below right.
    if (!tok.empty()) f.push_back(tok);
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  // Eight fields are the least needed, as f[7] is read below. Later fields are ignored, and f[0]
  // to f[3] are not checked.
  if (f.size() < 8 || f[6] != "typ") return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(f[4]), ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  auto [p, pec] = std::from_chars(f[5].data(), f[5].data() + f[5].size(), port);
  // The whole field must be a number: "80x" stops at the x and is refused. 65535 passes and 65536
  // does not, so the cast to 16 bits below loses nothing.
  if (pec != std::errc{} || p != f[5].data() + f[5].size() || port > 65535) return std::nullopt;
  ParsedCandidate c;
  c.addr = SocketAddr(addr, static_cast<std::uint16_t>(port));
  if (f[7] == "host") c.type = CandidateType::kHost;
  else if (f[7] == "srflx") c.type = CandidateType::kSrflx;
  else if (f[7] == "relay") c.type = CandidateType::kRelay;
  else c.type = CandidateType::kOther;
  return c;
}

RemoteCandidateGate::RemoteCandidateGate(CandidateCountsPtr peer_counts, Parser parse)
    : counts_(std::move(peer_counts)), parse_(std::move(parse)) {}

std::optional<ParsedCandidate> RemoteCandidateGate::admit(std::string_view text) {
  if (handed_ >= kMaxRemoteCandidates) return std::nullopt;  // checked before parsing
  auto c = parse_(text);
  if (!c) return std::nullopt;
  // Only a candidate that parsed can count as filtered; text that fails to parse leaves no trace
  // in the counts.
  if (!is_usable_address(c->addr.address())) {
    counts_->filtered.fetch_add(1);
    return std::nullopt;
  }
  return c;
}

// To be called once for each admitted candidate that was really handed on. The cap in admit rests
// on this count alone, so refused candidates use up none of it.
void RemoteCandidateGate::added(const ParsedCandidate& c) {
  count_candidate(*counts_, c.type);
  ++handed_;
}

}  // namespace kavri::nat
