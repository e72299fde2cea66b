// The process-wide speed and storage units as the settings read and set them.
#pragma once

#include "settings/settings_state.hpp"

namespace kavri::gui {

SpeedUnits process_speed_units();
StorageUnits process_storage_units();
void set_process_units(SpeedUnits speed, StorageUnits storage);

}  // namespace kavri::gui
