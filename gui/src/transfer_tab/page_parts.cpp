/*
 * Bridges the App record and the transfer pages. The read helpers return plain copies and give an
 * empty or idle result when the session, progress or catalog is absent, so drawing code needs no
 * null checks of its own. Notices go to the window's shared list or to a list kept by the Send or
 * Receive page, and the panel joins the two for display. The last helpers only set flags that open
 * an overlay or the stop confirmation.
 */
#include "transfer_tab/page_parts.hpp"

#include <algorithm>
#include <mutex>

#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "transfer_tab/receive_rows.hpp"

namespace kavri::gui::transfer_parts {

using agent::SessionStatus;

TransferPagesState& pages(App& app) { return app.transfer.pages; }

std::uint8_t page_byte(const App& app) { return static_cast<std::uint8_t>(app.nav.page); }
std::optional<std::uint8_t> session_kind(const App& app) {
  if (!app.nav.session_page) return std::nullopt;
  return static_cast<std::uint8_t>(*app.nav.session_page);
}
std::uint8_t side_of(const App& app) { return session_side(session_kind(app), page_byte(app)); }

SessionStatus status_of(const App& app) {
  if (!app.transfer.session) return SessionStatus::Idle;
  std::lock_guard lk(app.transfer.session->m);
  return app.transfer.session->status;
}

std::vector<ReceiveListRow> receive_rows(const App& app) {
  if (!app.transfer.session) return {};
  // The finished page may be null here; the rows then still carry the file list, with no request
  // state joined to them.
  return receive_rows_copy(*app.transfer.session, app.transfer.control.finished_page.get());
}

std::optional<std::string> peer_tag(const App& app) {
  const auto& slot = app.transfer.control.peer_identity;
  if (!slot) return std::nullopt;
  std::lock_guard lk(slot->m);
  if (!slot->value) return std::nullopt;
  return slot->value->peer_tag;
}

std::string current_file(const App& app) {
  if (!app.transfer.progress) return {};
  std::lock_guard lk(app.transfer.progress->current_file_m);
  return app.transfer.progress->current_file;
}

std::vector<agent::CatalogDisplay> send_rows(const App& app) {
  if (!app.transfer.live_catalog) return {};
  return agent::live_catalog_snapshot(*app.transfer.live_catalog);
}

// The number of listed files, counted under the list's lock (no copy).
std::size_t send_entry_count(const App& app) {
  if (!app.transfer.live_catalog) return 0;
  std::lock_guard lk(app.transfer.live_catalog->entries_m);
  return app.transfer.live_catalog->entries.size();
}

// Whether a receive row is being downloaded, read from the rows' states alone.
bool any_row_downloading(const App& app) {
  const auto& page = app.transfer.control.finished_page;
  // The page can exist before it has rows, so both pointers are checked before the lock is taken.
  if (!page || !page->rows) return false;
  std::lock_guard lk(page->rows->mu);
  return std::any_of(page->rows->rows.begin(), page->rows->rows.end(),
                     [](const agent::FileRow& r) { return r.state == static_cast<std::uint8_t>(ReceiveState::Requested); });
}

void notice(App& app, std::uint8_t page, std::string text) {
  if (page > 1) {
    append_notices_capped(app.messages.notices, {std::move(text)});
    return;
  }
  // The array has two entries, and the test above has already sent every page beyond 1 to the
  // shared list.
  auto& own = pages(app).own_notices[page];
  // Only the newest entry is compared: A, A is stored once, but A, B, A is stored as three.
  if (own.empty() || own.back() != text) append_notices_capped(own, {std::move(text)});
}

void page_notices_panel(App& app, std::uint8_t page) {
  if (page > 1) {
    notices_panel(app.messages.notices);
    return;
  }
  auto& own = pages(app).own_notices[page];
  if (own.empty()) {
    notices_panel(app.messages.notices);
    return;
  }
  // The panel works on a joined copy, so a dismissal empties only that copy and has to be carried
  // back to both lists below.
  std::vector<std::string> shown = app.messages.notices;
  shown.insert(shown.end(), own.begin(), own.end());
  notices_panel(shown);
  if (shown.empty()) {  // dismissed
    app.messages.notices.clear();
    own.clear();
  }
}

void open_activity(App& app) {
  app.nav.overlays.activity = true;
  app.nav.overlays.speed_test = false;
  app.nav.overlays.contacts = false;
}

void request_stop(App& app) { app.nav.modals.stop_confirm = true; }

}  // namespace kavri::gui::transfer_parts
