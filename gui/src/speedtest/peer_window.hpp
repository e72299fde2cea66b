// The peer speed-test window: while a test between the two ends of a transfer session runs it
// shows the live rate on a gauge, then the test's figure, with both ends' addresses and
// places and the session's round-trip time. Closing it during the test stops the test. The
// window draws from its view; the shell's host (speedtest_host.hpp) gathers the view and
// carries out what the window asked for.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "session/session_types.hpp"

namespace kavri::gui {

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

// What the window shows this frame: the values decided above, both ends' addresses and
// places, the session's round-trip time, which end this is, and this frame's Escape.
struct PeerWindowView {
  PeerWindowValues values;
  std::optional<std::string> own_ip, own_place, peer_ip, peer_place;
  std::optional<float> rtt_ms;
  bool host = false;  // this end is the sending side (it started the session's test)
  bool escape = false;
};
// What the user asked for in the window this frame, carried out after drawing.
struct PeerWindowIntent {
  bool close = false;       // Escape, the title bar's close, or the OK or Cancel button
  bool stop_test = false;   // closed while the test still runs: the session is asked to stop it
  bool repaint_soon = false;  // still open: the gauge moves without input
  bool operator==(const PeerWindowIntent&) const = default;
};
inline constexpr std::chrono::milliseconds kPeerWindowRepaint{100};
// What closing (or not) asks for: a close stops a test that runs and has not finished; an
// open window asks for its next frame.
PeerWindowIntent peer_window_intent(bool closed, const PeerWindowValues& values, bool running);
// Draws the window; true when the user closed it this frame.
bool peer_speedtest_window(const PeerWindowView& view);

}  // namespace kavri::gui
