// The progress line of a transfer session: its reconnecting, paused and relay-limited lines,
// the bar with its counts, rate, ETA and elapsed time, the likely bottleneck, the per-link
// rates, the receivers of a fan-out and the failure in words. Drawn from its view alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kavri/agent/session_shared.hpp>

#include "session/session_types.hpp"
#include "transfer_tab/transfer_rules.hpp"

namespace kavri::gui {

// What the line shows, copied from the session's records under their locks.
struct ProgressLineView {
  agent::SessionStatus status = agent::SessionStatus::Idle;
  std::string text;  // the session's status line
  ErrorKind error_kind = ErrorKind::kOther;
  std::vector<agent::LinkRow> links;
  std::vector<agent::ReceiverRow> receivers;
  bool relay_limited = false;
  bool reconnecting = false;  // the session's path is being rebuilt
  bool paused = false;
  ProgressBlock block;     // the file in flight (a paused file keeps the one it last showed)
  double rate = 0;         // smoothed, bytes per second
  double elapsed = 0;      // seconds since the rate meter started
  std::optional<Bottleneck> bottleneck;  // the hint, once it is due
  bool sending = false;    // the session's side is the Send page's
  bool fanout = false;     // the settings allow more than one receiver
};

void draw_progress_line(const ProgressLineView& v);

}  // namespace kavri::gui
