// The activity overlay: what the running or last transfer shows (its peer, stop, progress
// line and status), or an empty card with the way to the Send page.
#pragma once

#include "kavri/window/window.hpp"

namespace kavri::gui {

class App;

void activity_overlay(App& app, window::Frame& frame);

}  // namespace kavri::gui
