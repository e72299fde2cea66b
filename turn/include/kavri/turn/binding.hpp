// TURN channel bindings of one client: each peer transport address the relay connection
// sends to gets a channel number 0x4000..0x7FFF, so its datagrams can travel as 4-byte-header
// ChannelData instead of Send and Data indications. Keyed by the address text, so an IPv4
// address and its IPv4-mapped IPv6 form are different peers. A number is never given to a
// second address while it is still bound. No I/O here.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kavri/turn/io.hpp"
#include "kavri/stun/stun.hpp"

namespace kavri::turn {

inline constexpr std::uint16_t kMinChannel = 0x4000;
inline constexpr std::uint16_t kMaxChannel = 0x7FFF;
// A Ready binding older than this is bound again by the next send to its peer.
inline constexpr std::chrono::seconds kChannelRebindAfter{300};

enum class BindingState : std::uint8_t { Idle = 0, Requested = 1, Ready = 2, Refreshing = 3, Failed = 4 };

struct ChannelBinding {
  std::uint16_t number = 0;
  BindingState state = BindingState::Idle;
  Endpoint peer;
  // Set when the binding is made and when a re-bind succeeds; the first bind leaves it.
  TimePoint refreshed_at{};
};

// Not locked itself: the client keeps it behind its own mutex (`ChannelBindingTable::Locked`).
class ChannelBindingTable {
 public:
  // Takes the next free number; nullopt when all 16,384 numbers are bound.
  std::optional<ChannelBinding> make(const Endpoint& peer, TimePoint now);
  ChannelBinding* find_by_address(const Endpoint& peer);
  const ChannelBinding* find_by_number(std::uint16_t number) const;
  void remove_by_address(const Endpoint& peer);
  std::size_t size() const { return by_address_.size(); }
  std::uint16_t next_number() const { return next_; }

  std::mutex mutex;  // guards the table for the client's tasks

 private:
  std::unordered_map<std::string, ChannelBinding> by_address_;
  std::unordered_map<std::uint16_t, std::string> by_number_;
  std::uint16_t next_ = kMinChannel;
};

// The DATA attribute (0x0013) holding the payload unchanged.
void add_data_attribute(stun::Message& m, stun::ByteView payload);

// ChannelData frame: number and payload length (16-bit big-endian each), payload, zero
// padding to a multiple of 4 (the length field counts the payload only).
stun::Bytes encode_channel_data(std::uint16_t number, stun::ByteView payload);

}  // namespace kavri::turn
