// The relayed connection of one TURN allocation, used by the ICE agent (and QUIC above it)
// as a datagram socket whose local address is the relayed transport address. Outgoing
// datagrams go to the TURN server as Send indications, or as ChannelData once a channel is
// bound for the peer; the first datagram to a new peer IP waits for its CreatePermission.
// Two timers keep the allocation (half the latest granted lifetime) and the permissions
// (every 120 s) alive. close sends a Refresh with LIFETIME 0 and does not wait for it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavri/turn/client.hpp"
#include "kavri/turn/periodic_timer.hpp"

namespace kavri::turn {

inline constexpr std::chrono::seconds kPermissionRefreshInterval{120};
// Refreshes never come closer together than this, whatever lifetime the server grants.
inline constexpr std::chrono::seconds kMinAllocationRefresh{1};
inline constexpr const char* kNotApplicable = "Not applicable";

enum class PermissionState : std::uint8_t { Idle = 0, Permitted = 1 };

struct Permission {
  std::atomic<PermissionState> state{PermissionState::Idle};
};

// Permissions by peer IP text (no port, no brackets).
using PermissionTable = std::unordered_map<std::string, std::shared_ptr<Permission>>;

class RelayConnState;

class RelayConn {
 public:
  // Builds the connection from a successful allocation and starts both timers.
  static std::shared_ptr<RelayConn> create(TurnClient client, RelayAllocation allocation);
  ~RelayConn();

  Task<Result<void>> connect(Endpoint peer);                      // "Not applicable"
  Task<Result<std::size_t>> recv(std::span<std::uint8_t> buf);    // "Not applicable"
  Task<Result<std::size_t>> send(std::span<const std::uint8_t>);  // "Not applicable"
  // The next relayed datagram: "already closed" once the client closed and the queue is
  // drained; "too short buffer" (the datagram is lost) when `buf` cannot hold it.
  Task<Result<Received>> recv_from(std::span<std::uint8_t> buf);
  // The next relayed datagram whole; "already closed" as for recv_from.
  Task<Result<RelayedDatagram>> recv_datagram();
  // Returns the bytes written to the TURN server (whole indication or ChannelData frame).
  Task<Result<std::size_t>> send_to(std::span<const std::uint8_t> data, Endpoint peer);
  Endpoint local_addr() const { return relayed_; }
  std::optional<Endpoint> remote_addr() const { return std::nullopt; }
  // Stops both timers and sends one Refresh with LIFETIME 0; always succeeds.
  Task<Result<void>> close();
  RelayConn* as_concrete() { return this; }

  std::shared_ptr<RelayConnState> state() const { return state_; }
  const PeriodicTimer& allocation_timer() const { return allocation_timer_; }
  const PeriodicTimer& permission_timer() const { return permission_timer_; }

 private:
  RelayConn(std::shared_ptr<RelayConnState> st, Endpoint relayed, std::shared_ptr<runtime::Receiver<RelayedDatagram>> q,
            Duration first_interval);
  std::shared_ptr<RelayConnState> state_;
  Endpoint relayed_;
  std::shared_ptr<runtime::Receiver<RelayedDatagram>> queue_;
  AsyncMutex read_mutex_;
  PeriodicTimer allocation_timer_;
  PeriodicTimer permission_timer_;
};

// The shared state of a relay connection, also held by its two timer tasks.
class RelayConnState : public TimerHandler, public std::enable_shared_from_this<RelayConnState> {
 public:
  RelayConnState(TurnClient client, const RelayAllocation& a);

  // One CreatePermission for all `peers`. 438: the new nonce is stored, "try again".
  Task<TurnResult<void>> create_permissions(std::vector<Endpoint> peers);
  // One Refresh asking for `lifetime`; with `no_wait` done once sent. 438: "try again";
  // other error answers leave everything as it was.
  Task<TurnResult<void>> refresh_allocation(std::chrono::seconds lifetime, bool no_wait);
  // The failure of an error answer that every request reads alike: one without a code fails
  // with the answer's type as its text; a stale nonce (438) keeps the answer's new nonce and
  // gives "try again". nullopt for any other code, which each request treats in its own way.
  std::optional<TurnError> error_answer_failure(const stun::Message& answer);

  Task<void> on_timeout(RefreshTimerId id) override;
  Duration next_interval(RefreshTimerId id, Duration configured) override;

  // Unlocked readers, for tests and diagnostics.
  std::string nonce() const;
  std::chrono::seconds lifetime() const;
  std::size_t permission_count() const;

  AsyncMutex mutex;  // held for a whole send_to, a whole tick and close's Refresh

 private:
  friend class RelayConn;
  Task<TurnResult<std::size_t>> send_to_locked(std::span<const std::uint8_t> data, Endpoint peer);
  stun::Message signed_request(std::uint16_t method_id, const std::vector<Endpoint>& peers,
                               std::optional<std::uint32_t> lifetime);

  TurnClient client_;
  Endpoint relayed_;
  std::shared_ptr<ChannelBindingTable> bindings_;
  stun::Bytes integrity_;
  mutable std::mutex m_;  // guards the fields below for the unlocked readers
  PermissionTable permissions_;
  std::string nonce_;
  std::chrono::seconds lifetime_;
};

// One ChannelBind of `number` to `peer`; any answer but a ChannelBind success is
// "unexpected response type".
Task<TurnResult<void>> bind_channel(TurnClient client, Endpoint peer, std::uint16_t number, std::string nonce,
                                    stun::Bytes integrity);

}  // namespace kavri::turn
