// What the transfer pages keep between frames beyond the App's shared records: the conflict
// card's keep choice, the start page's VPN banner, how many hashing failures the list's last
// Clear put away, and the file dialog that runs on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavri::gui {

// A system file dialog: which one, and what it answered.
enum class DialogKind : std::uint8_t { Files, Folder, OutDir };
struct DialogAnswer {
  DialogKind kind = DialogKind::Files;
  std::vector<std::string> paths;  // empty when cancelled
  std::optional<std::string> error;
};
// Shared with the dialog's thread: set open while it runs, the answer when it closed.
struct DialogSlot {
  std::mutex m;
  bool open = false;
  std::optional<DialogAnswer> answer;
};

struct TransferPagesState {
  std::optional<std::uint8_t> kept_session_kind;  // reset in every frame without a busy session
  bool vpn_banner_dismissed = false;              // for the rest of the run
  std::size_t failures_cleared = 0;               // hashing failures before the last Clear
  std::shared_ptr<DialogSlot> dialog = std::make_shared<DialogSlot>();
  // What the Send (0) and Receive (1) pages said about their own controls (a dialog that could
  // not open, an empty clipboard, files that could not be added): shown on that page only,
  // beside the window's notices.
  std::vector<std::string> own_notices[2];
  // The code field left out a character the font cannot draw (no code holds one): the page
  // says so until the code is edited again without one.
  bool code_input_refused = false;
  // The shown code of a running session (it cannot change): clicked into, and all of it
  // selected by Ctrl+A, so Ctrl+C copies it as in any field.
  bool code_shown_focused = false;
  bool code_shown_selected = false;
  // Opens a dialog on a thread of its own and fills the slot; the portal's file chooser unless
  // a test replaces it. `done` asks the window for a frame.
  std::function<void(DialogKind, std::shared_ptr<DialogSlot>, std::function<void()> done)> open_dialog;
};

}  // namespace kavri::gui
