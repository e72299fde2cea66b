// Routing of a room's signalling events while the NAT traversal handshake runs: the peer's
// first offer or answer and first security-code commitment go to one-time slots, ICE
// candidates and relayed datagrams to queues, a rate-limit error raises a shared flag, and
// the peer's goodbye (after relay data) or any other server error ends the routing, which
// closes the room's signalling connection. Also the peer candidates' gate (count cap,
// address test) and the per-side candidate counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/runtime/channel.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/signal/session.hpp>

#include "kavri/nat/addr.hpp"

namespace kavri::nat {

using runtime::Task;
using Bytes = std::vector<std::uint8_t>;
using PeerCommit = signal::SignalEvent::SasCommit;

// The relay throttle notice, written at most once per router of the ICE path.
extern const char* const kRelayThrottleNotice;

// The filling ends a router owns; nat_connect keeps the receiving ends. A dropped filling
// end reads as closed.
// One-time slots are queues that take one value: their waiting side can be raced against a
// timer without losing the value.
template <class T>
using SlotSender = signal::detail::QueueSender<T>;
template <class T>
using SlotReceiver = signal::detail::QueueReceiver<T>;

struct RouterOutputs {
  std::optional<SlotSender<signal::Offer>> offer;
  std::optional<SlotSender<PeerCommit>> commit;
  std::optional<runtime::Sender<std::string>> candidates;  // none on the relay-only path
  std::optional<runtime::Sender<Bytes>> relay;
  std::shared_ptr<std::atomic<bool>> relay_limited = std::make_shared<std::atomic<bool>>(false);
};

struct RouterInputs {
  SlotReceiver<signal::Offer> offer;
  SlotReceiver<PeerCommit> commit;
  std::optional<runtime::Receiver<std::string>> candidates;
  runtime::Receiver<Bytes> relay;
  std::shared_ptr<std::atomic<bool>> relay_limited;
};

// Slots and queues of one attempt; `with_candidates` for the ICE path.
std::pair<RouterOutputs, RouterInputs> router_channels(bool with_candidates);

enum class RouterMode {
  kIce,        // nat_signal_dispatch: candidates queued, throttle notice written
  kRelayOnly,  // relay_signal_pump: candidates dropped, no notice
};

enum class RouteStep { kContinue, kEnd };

// The routing rules without I/O: one event in, what to do next out.
class SignalRouter {
 public:
  using NoticeSink = std::function<void(std::string_view)>;
  SignalRouter(RouterMode mode, RouterOutputs out, NoticeSink notice = {});

  RouteStep handle(signal::SignalEvent ev);
  bool relay_seen() const { return relay_seen_; }
  bool notice_printed() const { return notice_printed_; }
  // Drops every filling end: waiting slots read as closed, queues end.
  void finish();

 private:
  RouterMode mode_;
  RouterOutputs out_;
  NoticeSink notice_;
  bool relay_seen_ = false;
  bool notice_printed_ = false;
};

// The stop handle of a router: fired or dropped, the router ends.
using StopHandle = runtime::OneShotSender<bool>;
using StopSignal = runtime::OneShotReceiver<bool>;

// The two routers. Each owns the room's connection and ends (dropping it) on the stop
// signal, the end of the event stream, or a routing end of `SignalRouter`.
Task<void> nat_signal_dispatch(signal::SignalConn conn, RouterOutputs out, StopSignal stop);
Task<void> relay_signal_pump(signal::SignalConn conn, RouterOutputs out, StopSignal stop);

// ---- candidates ----

inline constexpr std::uint64_t kMaxRemoteCandidates = 64;

struct CandidateCounts {
  std::atomic<std::uint32_t> host{0};
  std::atomic<std::uint32_t> srflx{0};
  std::atomic<std::uint32_t> relay{0};
  std::atomic<std::uint32_t> prflx{0};
  std::atomic<std::uint32_t> filtered{0};  // remote candidates refused by the address test
};
using CandidateCountsPtr = std::shared_ptr<CandidateCounts>;

enum class CandidateType { kHost, kSrflx, kRelay, kOther };
void count_candidate(CandidateCounts& c, CandidateType t);
// "host=H srflx=S relay=R prflx=P", then " filtered=F" when F is above 0.
std::string candidate_summary(const CandidateCounts& c);

struct ParsedCandidate {
  CandidateType type = CandidateType::kOther;
  SocketAddr addr;
};
// Reads the value of an SDP candidate attribute: foundation, component, transport,
// priority, address, port, "typ", type, then optional extensions.
std::optional<ParsedCandidate> parse_candidate_text(std::string_view text);

// The gate before the ICE agent: past the cap a text is neither parsed nor counted; an
// unparsable text is dropped; an unusable address counts as filtered.
class RemoteCandidateGate {
 public:
  using Parser = std::function<std::optional<ParsedCandidate>(std::string_view)>;
  explicit RemoteCandidateGate(CandidateCountsPtr peer_counts, Parser parse = parse_candidate_text);
  // The candidate to hand to the agent, or none.
  std::optional<ParsedCandidate> admit(std::string_view text);
  // After the agent took it: count its type and the number handed over.
  void added(const ParsedCandidate& c);
  std::uint64_t handed() const { return handed_; }

 private:
  CandidateCountsPtr counts_;
  Parser parse_;
  std::uint64_t handed_ = 0;
};

}  // namespace kavri::nat
