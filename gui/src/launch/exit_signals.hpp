// SIGTERM and SIGINT end the program within seconds, whatever it is doing. The first signal
// asks the window loop to quit, which ends the program the normal way (settings saved, the
// runtime stopped within its bound); if the process is still there after a grace time, or a
// second signal comes, it leaves at once.
#pragma once

#include <chrono>
#include <functional>

namespace kavri::gui {

inline constexpr std::chrono::milliseconds kExitGrace{12000};

// Installs the handlers and starts their watcher thread; call once, before the window opens
// (the window library then leaves these two signals to us). `ask_quit` runs on the watcher
// thread; false means there is no loop to ask yet, and the program leaves at once.
void install_exit_signals(std::function<bool()> ask_quit, std::chrono::milliseconds grace = kExitGrace);

}  // namespace kavri::gui
