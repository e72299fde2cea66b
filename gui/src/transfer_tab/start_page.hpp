// The start page: the four cards that open a page, the busy and VPN banners, and the help
// sections with their links to the product site; and its footer (the "show at start" choice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

namespace kavri::gui {

class App;

// What the start page shows, read from the App once per frame.
struct StartView {
  bool busy = false;              // a transfer session connects or is connected
  bool dark_mode = true;
  std::uint8_t session_side = 0;  // the running session's page (0 Send, 1 Receive), else the page's
  std::vector<std::string> interface_names;
  bool vpn_banner_dismissed = false;
  std::optional<ImTextureID> icon;  // the application icon's texture (none in headless frames)
};

// What the user asked for on the start page this frame, applied after it was drawn.
struct StartIntent {
  bool open_activity = false;
  bool stop = false;  // Stop or Disconnect of the running session: the stop window
  bool dismiss_vpn = false;
  std::optional<std::uint8_t> card;  // the page of the card clicked (0 Send, 1 Receive, 4 Request files)
};

// Draws the start page from its view alone; nothing is changed while it draws.
StartIntent start_page_body(const StartView& view, float page_height);

// The start page in the frame: its view of the App, the page, then what was asked for.
void start_page(App& app, bool busy, float page_height);
void start_page_footer(App& app);

}  // namespace kavri::gui
