// What the transfer pages' files share, inside the transfer tab only: the pages' colours, the
// file dialogs, the code field and the pieces of the Send and Receive pages that the page body
// lays out. Each piece draws from the page's view and says what was clicked; the pages' host
// (transfer_host.cpp) carries that out after drawing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kavri/agent/catalog.hpp>

#include "kit/widget_rules.hpp"
#include "offthread/off_thread.hpp"
#include "transfer_tab/pages_state.hpp"
#include "transfer_tab/transfer_rules.hpp"

namespace kavri::gui::transfer_parts {

inline constexpr Rgb kWarnText{220, 160, 40};
inline constexpr Rgb kErrorText{220, 80, 80};
inline constexpr Rgb kStopFill{185, 45, 55};

// The portal's file chooser on a thread of its own; the GUI keeps drawing while it is open.
void portal_dialog(OffThread& work, DialogKind kind, std::shared_ptr<DialogSlot> slot, std::function<void()> done);

// The code cell of the form (code_field.cpp): the code and the code style are edited in place;
// the page state holds the field's refusal and the shown code's selection.
struct CodeCell {
  std::string& code;
  bool& gen_words;  // the code style of the next code
  TransferPagesState& state;
  bool is_send = false;
  bool busy = false;
};
// True when Paste was clicked (the clipboard's code is taken after drawing).
bool code_entry(const CodeCell& cell, float form_width);
// `text` (the clipboard's, ends trimmed) as a code: the characters the code field's font cannot
// draw are left out, and `dropped` tells whether any went.
std::string pasted_code(std::string_view text, bool& dropped);

// The Send page's file list with its buttons (send_page.cpp).
struct SendListView {
  std::vector<agent::CatalogDisplay> rows;
  std::vector<std::string> failures;    // files the hashing job could not read, since the last Clear
  std::optional<std::string> limit;     // the plan's file size limit, in words
  bool dialog_open = false;             // a file dialog is open: its buttons are off
  bool busy = false;
  std::function<void(bool busy)> compress_toggle;  // the compression switch beside the buttons
};
struct SendListIntent {
  bool add_files = false;
  bool add_folder = false;
  bool clear = false;
  std::optional<std::uint64_t> remove_id;
};
SendListIntent send_file_list(const SendListView& view, float form_width, float list_height);

// The Receive page's Save to field, edited in place; true when its chooser was clicked
// (receive_page.cpp).
bool destination_picker(std::string& out_dir, bool dialog_open);

// The Receive page's file list (receive_page.cpp).
struct ReceiveListView {
  std::vector<ReceiveListRow> rows;
  std::uint64_t done_bytes = 0, total_bytes = 0;  // of the file in flight
  std::string current_file;
  bool reconnecting = false;
};
struct ReceiveListIntent {
  bool pause = false;
  std::optional<std::size_t> request;  // a row's Download or Resume
  bool download_all = false;
  std::optional<std::size_t> in_flight;  // the row of the file in flight when it was drawn
};
ReceiveListIntent receive_file_list(const ReceiveListView& view);

}  // namespace kavri::gui::transfer_parts
