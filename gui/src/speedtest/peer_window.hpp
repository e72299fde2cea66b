// The peer speed-test window: while a test between the two ends of a transfer session runs it
// shows the live rate on a gauge, then the test's figure, with both ends' addresses and
// places and the session's round-trip time. Closing it during the test stops the test.
#pragma once

#include <optional>
#include <string>

#include "session/session_types.hpp"

namespace kavri::gui {

class App;

// What one frame shows, decided from the window's record and the session's values.
struct PeerWindowValues {
  double value = 0;
  bool finished = false;
  bool too_old = false;  // no data after more than 6 s: the other side cannot take a host-started test
};
// Updates `rec` (seen running, the frozen result) and answers the frame's values. The test
// has finished once it was seen running and runs no more; its figure is the final rate.
PeerWindowValues peer_window_values(PeerSpeedTest& rec, bool running, double final_rate, double live_rate,
                                    SessionClock::time_point now);

// The frame's step: draws the window while its record is set; Escape or the close controls
// close it, stopping a test that still runs.
void peer_speedtest_window_step(App& app, bool escape);

}  // namespace kavri::gui
