// TURN channel bindings: see kavri/turn/binding.hpp.
#include "kavri/turn/binding.hpp"

namespace kavri::turn {

std::optional<ChannelBinding> ChannelBindingTable::make(const Endpoint& peer, TimePoint now) {
  // Numbers rotate through the range; one still bound to another address is skipped.
  constexpr unsigned kRange = kMaxChannel - kMinChannel + 1;
  for (unsigned tried = 0; tried < kRange; ++tried) {
    std::uint16_t n = next_;
    next_ = n == kMaxChannel ? kMinChannel : static_cast<std::uint16_t>(n + 1);
    if (by_number_.contains(n)) continue;
    std::string key = stun::endpoint_text(peer);
    // An address with an old binding gives up its number before taking the new one.
    if (auto old = by_address_.find(key); old != by_address_.end()) {
      by_number_.erase(old->second.number);
      by_address_.erase(old);
    }
    ChannelBinding b{n, BindingState::Idle, peer, now};
    by_number_.emplace(n, key);
    by_address_.emplace(key, b);
    return b;
  }
  return std::nullopt;
}

ChannelBinding* ChannelBindingTable::find_by_address(const Endpoint& peer) {
  auto it = by_address_.find(stun::endpoint_text(peer));
  return it == by_address_.end() ? nullptr : &it->second;
}

const ChannelBinding* ChannelBindingTable::find_by_number(std::uint16_t number) const {
  auto it = by_number_.find(number);
  if (it == by_number_.end()) return nullptr;
  auto b = by_address_.find(it->second);
  return b == by_address_.end() ? nullptr : &b->second;
}

void ChannelBindingTable::remove_by_address(const Endpoint& peer) {
  auto it = by_address_.find(stun::endpoint_text(peer));
  if (it == by_address_.end()) return;
  by_number_.erase(it->second.number);
  by_address_.erase(it);
}

void add_data_attribute(stun::Message& m, stun::ByteView payload) { m.add(stun::attr::kData, payload); }

stun::Bytes encode_channel_data(std::uint16_t number, stun::ByteView payload) {
  stun::Bytes out;
  out.reserve(4 + payload.size() + 3);
  out.push_back(static_cast<std::uint8_t>(number >> 8));
  out.push_back(static_cast<std::uint8_t>(number));
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

}  // namespace kavri::turn
