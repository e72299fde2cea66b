// The progress line under the Send and Receive form and in the activity overlay: the bar, the
// bytes and chunks, rate, ETA and elapsed time, the likely bottleneck, the links' rates, the
// fan-out receivers and the session's error.
#pragma once

namespace kavri::gui {

class App;

void draw_progress_line(App& app);

}  // namespace kavri::gui
