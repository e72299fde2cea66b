// The Send and Receive pages' body: the page's notices, the conflict card or strip, the tag
// target and offers, the form with the code and the page's own row, and below it the receive
// list or the progress line. It draws from a view built by the pages' host (transfer_host.cpp)
// from the session's records and the page state, and returns what was asked for, which the
// host carries out after drawing. The header row is header_row.hpp, the Send page's parts
// send_page, the Receive page's receive_page, the rules transfer_rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transfer_tab/page_parts.hpp"
#include "transfer_tab/progress_line.hpp"
#include "transfer_tab/transfer_rules.hpp"

namespace kavri::gui {

struct TransferPageView {
  // Edited in place by the form: the code, the next code's style and the download folder.
  std::string& code;
  bool& gen_words;
  std::string& out_dir;
  TransferPagesState& state;  // the pages' own notices, the code field's flags

  PageInputs inputs;  // what the plan is made from (its code is `code`, read when drawn)
  std::uint8_t side = 0;                   // the page of the session's side (0 Send, 1 Receive)
  std::optional<std::string> peer_tag;     // the running session's peer, when it has a tag
  std::vector<std::string>& notices;  // the window's notices, shown beside the page's own
  WaitNoticeInputs wait = {};                   // the session's word for its own page
  std::string wait_detail = {};               // its technical detail, on hover
  agent::ShareClock::time_point now{};
  std::uint64_t done_bytes = 0, total_bytes = 0;  // of the file in flight (the conflict strip)
  double rate = 0;                                // smoothed, bytes per second
  ProgressLineView progress = {};
  transfer_parts::SendListView send_list = {};      // the Send page
  transfer_parts::ReceiveListView receive_list = {};  // the Receive page (its rows while connected)
  bool dialog_open = false;      // a file dialog is open
  // An accepted incoming @tag offer held for the next start: its sender's tag.
  std::optional<std::string> accepted_from = {};
  // The tag parts that still read the tag pages' state, drawn by their host: the Send page's
  // "@tag" cell (the recipient picker or the offer waiting box) and the Receive page's pending
  // offers.
  std::function<void(float form_width)> tag_target_cell = {};
  std::function<void()> pending_offers = {};
};

struct TransferPageIntent {
  std::optional<std::uint8_t> keep_session;  // the conflict card's Keep: that session's kind
  bool disconnect = false;                // the conflict card's Disconnect
  bool open_activity = false;
  bool paste_code = false;                // the code cell's Paste
  std::optional<DialogKind> dialog;       // a chooser asked for
  std::optional<bool> target_is_tag;      // the Send page's target choice: "To a @tag" or "With a code"
  transfer_parts::SendListIntent send_list;
  transfer_parts::ReceiveListIntent receive_list;
  std::optional<agent::ShareClock::duration> repaint_after;  // the wait notice's recheck
};

// The body inside the page's scroll area; nothing is changed but the fields it edits.
TransferPageIntent transfer_page_body(const TransferPageView& view);

}  // namespace kavri::gui
