// A signalling session: one joined room. `signal_join` dials, starts the read and write
// loops and queues the join; the owner reads `SignalEvent`s and sends through the handle or
// its clonable `SignalSender`. There is no reconnect: when the connection ends the event
// stream ends, and a new session needs a new join.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kavri/runtime/runtime.hpp"
#include "kavri/signal/dial.hpp"
#include "kavri/signal/messages.hpp"
#include "kavri/signal/queue.hpp"

namespace kavri::signal {

// One ready WebSocket message for the write loop.
struct OutgoingMessage {
  bool binary = false;
  std::string data;
};

struct SignalEvent {
  struct PeerJoined {
    bool operator==(const PeerJoined&) const = default;
  };
  struct Offer {
    ::kavri::signal::Offer offer;  // from "offer" and "answer" alike
    bool operator==(const Offer&) const = default;
  };
  // Events that carry their payload record as it was read.
  using Candidate = ::kavri::signal::Candidate;
  using Fingerprint = ::kavri::signal::Fingerprint;
  using RelayData = ::kavri::signal::RelayData;
  using Assign = ::kavri::signal::Assign;
  struct SasCommit {
    Key32 commit{};
    std::optional<std::pair<std::string, std::uint32_t>> phase;
    bool operator==(const SasCommit&) const = default;
  };
  struct Bye {
    bool operator==(const Bye&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct TagEvent {
    ::kavri::signal::TagEvent event;
    bool operator==(const TagEvent&) const = default;
  };
  using Variant = std::variant<PeerJoined, Offer, Candidate, Fingerprint, SasCommit, RelayData, Bye, Error, Assign,
                               TagEvent>;
  Variant value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const SignalEvent&) const = default;
};

template <class T>
struct Slot {
  mutable std::mutex m;
  std::optional<T> value;
  std::optional<T> get() const {
    std::lock_guard lk(m);
    return value;
  }
  void set(T v) {
    std::lock_guard lk(m);
    value = std::move(v);
  }
};

inline constexpr const char* kConnectionClosed = "signal: connection closed";

// The send half of a session: room code, role and a sending end of the command channel.
class SignalSender {
 public:
  SignalSender() = default;
  SignalSender(std::string code, std::optional<SignalRole> role, detail::QueueSender<OutgoingMessage> tx)
      : code_(std::move(code)), role_(role), tx_(std::move(tx)) {}
  const std::string& code() const { return code_; }
  std::optional<SignalRole> role() const { return role_; }
  // Queues one WebSocket message; "signal: connection closed" once the writer has ended.
  Result<void> send_text(std::string text) const;
  Result<void> send_binary(std::span<const std::uint8_t> bytes) const;
  // Wraps the payload in an envelope with this handle's code and role and queues it.
  Result<void> send_envelope(SignalType type, std::optional<Json> payload) const;

 private:
  std::string code_;
  std::optional<SignalRole> role_;
  detail::QueueSender<OutgoingMessage> tx_;
};

// The handle of one joined room. Move-only; dropping it ends the reader at once and makes later
// sends fail, lets the writer send what was queued before (for at most two seconds), then
// closes the socket (no close frame, no bye). Being move-only it cannot be the result of a spawned
// task (task results are copied out): await `signal_join` inside the task that owns it.
class SignalConn {
 public:
  struct Parts;
  explicit SignalConn(std::unique_ptr<Parts> p);
  SignalConn(SignalConn&&) noexcept;
  SignalConn& operator=(SignalConn&&) noexcept;
  ~SignalConn();

  const std::string& code() const;
  std::optional<SignalRole> role() const;
  SignalSender sender() const;
  std::optional<TurnConfig> turn_config() const;
  // The last `limits` message of this connection.
  std::optional<Limits> limits() const;
  // Hands an event back; requeued events come out first, in the order requeued.
  void requeue_event(SignalEvent e);

  Parts& parts() { return *p_; }
  const Parts& parts() const { return *p_; }

 private:
  std::unique_ptr<Parts> p_;
};

struct SignalConn::Parts {
  std::string code;
  std::optional<SignalRole> role;
  detail::QueueSender<OutgoingMessage> commands;
  detail::QueueReceiver<SignalEvent> events;
  std::deque<SignalEvent> requeued;
  std::shared_ptr<Slot<TurnConfig>> turn;
  std::shared_ptr<Slot<Limits>> limits;
  runtime::JoinHandle<void> reader;
  runtime::JoinHandle<void> writer;
  SignalSocket socket;
};

// Dials, starts the loops and queues the join. Returns as soon as the join is queued.
runtime::Task<Result<SignalConn>> signal_join(std::string url, std::string code, SignalRole role, bool allow_fanout);
// The next event, or none once the stream has ended. Safe to race against a timer.
runtime::Task<std::optional<SignalEvent>> signal_next_event(SignalConn& conn);
void requeue_event(SignalConn& conn, SignalEvent e);

// The two loops of one connection (also used by the tag inbox for its writer).
runtime::Task<void> signal_read_loop(SignalSocket ws, detail::QueueSender<SignalEvent> events,
                                     std::shared_ptr<Slot<TurnConfig>> turn, std::shared_ptr<Slot<Limits>> limits);
runtime::Task<void> signal_write_loop(SignalSocket ws, detail::QueueReceiver<OutgoingMessage> commands);

// ---- send operations ----

// The capability words of this build, in announcement order.
inline constexpr const char* kCapabilityWords[] = {"redial", "fec", "cv", "cvlayer", "st-invite"};

std::vector<std::string> disabled_caps();
// Completes a record whose wire_rev is 0 with this build's revisions and capabilities.
Offer offer_with_caps(const Offer& o);
Result<void> send_signal_message(const SignalSender& s, SignalType type, const Offer& o);
Result<void> send_offer(const SignalSender& s, const Offer& o);
Result<void> send_answer(const SignalSender& s, const Offer& o);
Result<void> send_sas_commit(const SignalSender& s, const Key32& commit,
                             std::optional<std::pair<std::string, std::uint32_t>> announce);
Result<void> send_stats(const SignalConn& conn, const StatsPayload& stats);

}  // namespace kavri::signal
