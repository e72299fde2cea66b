// Fuzzes the envelope reader and every payload reader behind it with untrusted text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavri/signal/messages.hpp"

using namespace kavri::signal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto e = parse_envelope(text);
  if (!e) return 0;
  // What the reader accepted must write and read back to the same envelope.
  auto again = parse_envelope(envelope_to_json(*e));
  if (!again || again->type != e->type || again->code != e->code || again->role != e->role) __builtin_trap();
  if (e->payload) {
    const Json& p = *e->payload;
    (void)read_offer(p);
    (void)read_candidate(p);
    (void)read_fingerprint(p);
    (void)read_relay_data(p);
    (void)read_assign(p);
    (void)read_turn_config(p);
    (void)read_limits(p);
    (void)read_signal_error(p);
    (void)read_sas_commit(p);
    (void)read_tag_event(p);
    if (auto o = read_offer(p)) {
      auto back = read_offer(offer_to_json(*o));
      if (!back || !(*back == *o)) __builtin_trap();
    }
  }
  return 0;
}
