// The Send and Receive pages' header row: Start (or Stop while busy), the shortcut button beside
// it (Send and copy code, Paste code and receive), the route tabs with their switch, and while
// busy the peer speed-test button. It draws from a view of its own and returns what was asked
// for this frame; the page's entry applies that after drawing (transfer_page.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace kavri::gui {

struct HeaderView {
  bool busy = false;
  bool on_send_page = true;       // the Send page, else the Receive page
  bool sending = true;            // the running session's side (busy only)
  bool can_start = false;         // the start check passed
  bool tag_mode = false;          // Send to a @tag: no shortcut button
  bool no_files = false;          // the Send page with nothing to send: its buttons say why
  bool lan_mode = false;          // the route chosen for the next transfer
  bool speed_test_enabled = false;
  bool peer_too_old = false;      // the peer cannot run the speed test
};

struct HeaderIntent {
  bool stop = false;               // Stop or Disconnect: the stop window
  bool start = false;              // Send or Receive
  bool send_and_copy = false;      // start, then the code to the clipboard
  bool paste_and_receive = false;  // the clipboard's code, then start when it is usable
  std::optional<bool> lan_mode;    // a route tab or the switch chose a route
  bool speed_test = false;         // the peer speed test
  bool any() const { return stop || start || send_and_copy || paste_and_receive || lan_mode || speed_test; }
};

HeaderIntent header_row(const HeaderView& view);

}  // namespace kavri::gui
