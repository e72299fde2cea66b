// The activity overlay: what the running or last transfer shows (its peer, stop, progress
// line and status), or an empty card with the way to the Send page; below it the Request
// page's complete packages, the Skyvel page's running transfers and the storages' section.
// Drawn from its view alone; what was clicked comes back as the page's intent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kavri/agent/catalog.hpp>
#include <kavri/agent/session_shared.hpp>

#include "cloud_tab/cloud_state.hpp"
#include "request_tab/request_page.hpp"
#include "transfer_tab/progress_line.hpp"
#include "transfer_tab/transfer_rules.hpp"

namespace kavri::gui {

// What the overlay shows, copied from the session's records under their locks.
struct ActivityView {
  agent::SessionStatus status = agent::SessionStatus::Idle;
  std::string status_line;
  ErrorKind error_kind = ErrorKind::kOther;
  std::optional<agent::ShareClock::time_point> connected_since;
  agent::ShareClock::time_point now{};     // the session clock's now
  CloudClock::time_point frame_now{};      // the frame's time, for the Skyvel rows
  std::optional<std::uint8_t> session_kind;  // the running session's page (0 Send, 1 Receive)
  std::uint8_t page = 0;                     // the page shown
  bool session_running = false;              // the session is busy: Stop or Disconnect shows
  std::optional<std::string> waiting_offer_to;  // the user's own offer, not answered yet: its recipient
  std::optional<std::string> peer_tag;
  std::string code;
  bool lan_session = false;
  std::string current_file;
  std::uint64_t done_bytes = 0, total_bytes = 0;
  bool reconnecting = false;
  std::vector<ReceiveListRow> receive_rows;      // a receiving session's rows
  std::vector<agent::CatalogDisplay> send_rows;  // a sending session's list
  ProgressLineView progress;
  const std::vector<Package>* request_packages = nullptr;  // the Request page's packages
  const std::vector<CloudTransfer>* cloud_transfers = nullptr;
  bool storage_running = false;             // a storage transfer runs
  std::function<void()> storage_section;    // the storages' section, drawn by their page's host
};

// What the user asked for on the overlay this frame, applied after it was drawn.
struct ActivityIntent {
  bool cancel_offer = false;  // the waiting offer's Cancel: withdrawn at once
  bool open_send = false;     // the empty card's way to the Send page
  bool stop = false;          // Stop or Disconnect: the stop window
  bool dismiss = false;       // the ended session's card put away
  std::optional<std::uint64_t> cancel_cloud;  // a Skyvel row's Cancel
  bool open_requests = false;                 // the packages section's button
  RequestNav package_folders;                 // package folders to show on the Skyvel page
  std::optional<std::chrono::milliseconds> repaint_after;  // the soonest frame the overlay needs
};

ActivityIntent activity_page(const ActivityView& view);

}  // namespace kavri::gui
