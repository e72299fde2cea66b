// What work started from the GUI thread runs with: the runtime's executor for tasks, the one
// way off the GUI thread for blocking work, and the window's repaint handle, which background
// work clones to ask for the frame that shows its result. The hosts of the page families hold
// one; the App's runtime and off-thread work outlive them.
#pragma once

#include <kavri/runtime/runtime.hpp>
#include <kavri/window/repaint.hpp>

#include "offthread/off_thread.hpp"

namespace kavri::gui {

struct WindowWork {
  runtime::Executor runtime;
  OffThread& work;
  window::RepaintHandle repaint;
};

}  // namespace kavri::gui
