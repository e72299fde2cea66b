// What the transfer pages' files share, inside the transfer tab only: the pages' colours, the
// App's records the pages read (each copied or read under its lock), the file dialogs, the code
// field and the pieces of the Send and Receive pages that the page body lays out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kavri/agent/catalog.hpp>
#include <kavri/agent/session_shared.hpp>

#include "kit/widget_rules.hpp"
#include "offthread/off_thread.hpp"
#include "transfer_tab/pages_state.hpp"
#include "transfer_tab/transfer_rules.hpp"

namespace kavri::gui {
class App;
}

namespace kavri::gui::transfer_parts {

inline constexpr Rgb kWarnText{220, 160, 40};
inline constexpr Rgb kErrorText{220, 80, 80};
inline constexpr Rgb kStopFill{185, 45, 55};

TransferPagesState& pages(App& app);
std::uint8_t page_byte(const App& app);
std::optional<std::uint8_t> session_kind(const App& app);
std::uint8_t side_of(const App& app);
agent::SessionStatus status_of(const App& app);
std::vector<ReceiveListRow> receive_rows(const App& app);
std::optional<std::string> peer_tag(const App& app);
std::string current_file(const App& app);
std::vector<agent::CatalogDisplay> send_rows(const App& app);
// The number of listed files, counted under the list's lock (no copy).
std::size_t send_entry_count(const App& app);
// Whether a receive row is being downloaded, read from the rows' states alone.
bool any_row_downloading(const App& app);
// A notice of the Send (0) or Receive (1) page's own, shown on that page only.
void notice(App& app, std::uint8_t page, std::string text);
// The window's notices and the page's own in one box; its Dismiss clears both.
void page_notices_panel(App& app, std::uint8_t page);
void open_activity(App& app);
void request_stop(App& app);

// The file dialogs (file_dialogs.cpp): one at a time, its answer taken by the page step.
void open_dialog(App& app, DialogKind kind);
// The portal's file chooser on a thread of its own; the GUI keeps drawing while it is open.
void portal_dialog(OffThread& work, DialogKind kind, std::shared_ptr<DialogSlot> slot, std::function<void()> done);
bool dialog_open(App& app);

// The code cell of the form (code_field.cpp).
void code_entry(App& app, bool is_send, bool busy, float form_width);
// The clipboard's text, ends trimmed, as the code; false (the code unchanged) when the
// clipboard holds no text.
bool paste_code(App& app);

// The Send page's file list with its buttons, acted on after drawing (send_page.cpp).
void send_file_list(App& app, float form_width, float list_height, bool busy);
// The Receive page's Save to field, and its file list acted on after drawing (receive_page.cpp).
void destination_picker(App& app);
void receive_file_list(App& app, const std::vector<ReceiveListRow>& rows);

}  // namespace kavri::gui::transfer_parts
