// The start page: the four cards that open a page, the busy and VPN banners, and the help
// sections with their links to the product site; and its footer (the "show at start" choice).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "shell/firewall.hpp"

namespace kavri::gui {

// What the start page shows, read from the session and the page state once per frame.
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

// The footer row under the page's scroll area: the "show at start" choice, and the
// firewall's state at the right edge (nothing while the firewall is off).
struct StartFooterView {
  bool show_at_start = true;
  SharedFirewall firewall;  // read under its lock while drawn
};
struct StartFooterIntent {
  std::optional<bool> show_at_start;  // the choice changed
  bool open_firewall = false;          // the firewall's line was clicked: its window opens
};
StartFooterIntent start_page_footer(const StartFooterView& view);

}  // namespace kavri::gui
