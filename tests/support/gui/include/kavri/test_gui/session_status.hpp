// The status of an App's transfer session, set by a window test as a running transfer would
// (under the session's lock; a session is made first when the App holds none).
#pragma once

#include <memory>
#include <mutex>

#include <kavri/agent/session_shared.hpp>

#include "shell/app.hpp"

namespace kavri::test_gui {

inline void set_session_status(gui::App& app, agent::SessionStatus status) {
  if (!app.transfer.session) app.transfer.session = std::make_shared<agent::SessionShared>();
  std::lock_guard lk(app.transfer.session->m);
  app.transfer.session->status = status;
}

}  // namespace kavri::test_gui
