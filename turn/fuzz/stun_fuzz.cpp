// Fuzzes the STUN decoder and the attribute readers with datagrams as a server could send.
#include <cstddef>
#include <cstdint>

#include "kavri/turn/client.hpp"
#include "kavri/stun/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::turn;
  stun::ByteView in(data, size);
  (void)classify_datagram(in);
  auto m = stun::Message::decode(in);
  if (!m) return 0;
  static const auto key = stun::long_term_key("user", "realm", "pass");
  (void)m->fingerprint_ok();
  (void)m->check_integrity(key);
  (void)m->text();
  (void)m->get_error_code();
  (void)m->get_xor_address(stun::attr::kXorPeerAddress);
  (void)m->get_xor_address(stun::attr::kXorRelayedAddress);
  (void)read_lifetime(*m);
  (void)m->get_text(stun::attr::kNonce);
  return 0;
}
