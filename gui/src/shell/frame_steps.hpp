// Pieces of the frame that tests call directly: the modal test, the panel geometry, the
// shortcut step and the busy test of the end-of-frame repaint.
#pragma once

#include <functional>

#include "kavri/window/window.hpp"
#include "shell/app.hpp"
#include "shell/shortcuts.hpp"

namespace kavri::gui {

inline constexpr float kSidebarWidth = 210;
inline constexpr float kSidebarCollapsedWidth = 58;
inline constexpr float kStatusBarMinHeight = 20;

// Windows of features that report whether they are showing (each false until its feature
// computes it in the frame).
struct ModalTest {
  bool speed_test_window = false;
  bool security_chooser = false;
  bool tag_claim_due = false;
  bool page_dialog = false;
  bool incoming_offer = false;
  bool sas_prompt = false;
};

// True unless every modal window of the frame is closed.
bool modal_open(const App& app, const ModalTest& extra);

struct PanelRects {
  window::Rect status_bar;
  window::Rect sidebar;
  window::Rect central;
};
PanelRects panel_rects(window::Vec2 display, bool sidebar_collapsed, float status_height);

void apply_shortcuts(App& app, bool modal, const KeyState& mods, const std::function<bool(window::Key)>& pressed);

// A session is busy, a send-list entry is still being prepared (or, later, the firewall
// state is changing): the frame asks to be drawn again after 150 ms.
bool work_running(const App& app);

void draw_panels(App& app);
void draw_central(App& app, window::Frame& frame);

}  // namespace kavri::gui
