// Units switches: single bytes, written by the GUI thread, read by any thread.
#include "main/settings/settings_units.hpp"

#include <atomic>

namespace kavri::gui {

namespace {
std::atomic<std::uint8_t> g_speed{0};
std::atomic<std::uint8_t> g_storage{0};
}  // namespace

SpeedUnits process_speed_units() { return static_cast<SpeedUnits>(g_speed.load(std::memory_order_relaxed)); }
StorageUnits process_storage_units() { return static_cast<StorageUnits>(g_storage.load(std::memory_order_relaxed)); }

void set_process_units(SpeedUnits speed, StorageUnits storage) {
  g_speed.store(static_cast<std::uint8_t>(speed), std::memory_order_relaxed);
  g_storage.store(static_cast<std::uint8_t>(storage), std::memory_order_relaxed);
}

}  // namespace kavri::gui
