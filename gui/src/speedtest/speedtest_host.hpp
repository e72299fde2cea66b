// The App's side of the speed-test page and the peer speed-test window: the page's slot in
// the central panel, which builds the page's view from the App and carries out what the page
// asked for after drawing, and the frame's step of the peer window (the values it shows are
// gathered here, under their own locks; a close is carried out after drawing).
#pragma once

#include "shell/page_registry.hpp"
#include "speedtest/speedtest_page.hpp"

namespace kavri::gui {

class App;

// What starting a run or an export uses, taken from the App.
SpeedtestContext speedtest_context(App& app);
// The page's slot: the Hardware tab when the shell asked for it, the page, then its intent
// and its Hardware tab's.
PageSlot speedtest_page_slot(App& app);
// The frame's step: draws the peer window while its record is set; Escape or the close
// controls close it, stopping a test that still runs.
void peer_speedtest_window_step(App& app, bool escape);

}  // namespace kavri::gui
