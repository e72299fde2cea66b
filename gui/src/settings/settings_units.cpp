// Units switches: the formatters' process-wide unit bytes, written by the GUI thread, read by
// any thread. The settings name the same values as the formatters.
#include "settings/settings_units.hpp"

#include "format/format.hpp"

namespace kavri::gui {

static_assert(static_cast<int>(SpeedUnits::Mbps) == static_cast<int>(SpeedUnit::BitsPerSecond));
static_assert(static_cast<int>(SpeedUnits::MBs) == static_cast<int>(SpeedUnit::BytesPerSecond));
static_assert(static_cast<int>(StorageUnits::MB) == static_cast<int>(StorageUnit::Decimal));
static_assert(static_cast<int>(StorageUnits::GB) == static_cast<int>(StorageUnit::DecimalGigabytes));
static_assert(static_cast<int>(StorageUnits::MiB) == static_cast<int>(StorageUnit::Binary));

SpeedUnits process_speed_units() { return static_cast<SpeedUnits>(speed_unit()); }
StorageUnits process_storage_units() { return static_cast<StorageUnits>(storage_unit()); }

void set_process_units(SpeedUnits speed, StorageUnits storage) {
  set_speed_unit(static_cast<SpeedUnit>(speed));
  set_storage_unit(static_cast<StorageUnit>(storage));
}

}  // namespace kavri::gui
