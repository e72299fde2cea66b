// Beacons arrive from anyone on the local network: the parser must hold on every input.
// A fixed key makes a valid tag reachable only by a match, so the corpus also exercises the
// round trip of built beacons with fuzzed fields.
#include <kavri/core/beacon.hpp>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::core;
  static const LanBeaconKey key = [] {
    LanBeaconKey k{};
    k.fill(0x42);
    return k;
  }();
  const std::span<const std::uint8_t> in(data, size);
  (void)parse_lan_beacon(key, in, 1000);

  if (size >= 12) {
    LanBeacon b;
    b.kind = data[0];
    b.window = 999 + data[1] % 3;
    b.required_revision = data[2];
    b.revision = data[3];
    const std::size_t split = 4 + data[4] % (size - 4);
    b.fingerprint.assign(reinterpret_cast<const char*>(data) + 4, split - 4);
    b.addresses.assign(reinterpret_cast<const char*>(data) + split, size - split);
    if (auto d = build_lan_beacon(key, b)) {
      auto p = parse_lan_beacon(key, *d, 1000);
      if (p && (p->kind != b.kind || p->window != b.window || p->fingerprint != b.fingerprint)) std::abort();
    }
  }
  return 0;
}
