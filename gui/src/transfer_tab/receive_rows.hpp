// The receiver's rows of the host's catalog. The file list (names, sizes, hashing state)
// sits in the session record; the per-row request state sits in the finished-file page that
// the receive session marks when a file is saved (matched by relative path). The catalog
// callback writes both in the same order; the page reads both and joins them by index and key.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <kavri/agent/receive_session.hpp>
#include <kavri/agent/session_shared.hpp>

#include "transfer_tab/transfer_rules.hpp"

namespace kavri::gui {

// The rows for a new catalog: each file keeps the state (and saved rate) of the old row with
// the same key; when several old rows share a key, the last one counts; others start at 0.
std::vector<agent::FileRow> merge_catalog_rows(const std::vector<agent::FileRow>& old,
                                               const std::vector<core::FileManifest>& files);

// The catalog callback of a receive session: under its own lock, rebuilds the rows (keeping
// states by key), then stores the file list in the session record, then asks for a repaint.
agent::CatalogFilesHandler on_catalog_files_hook(agent::SharedSession shared,
                                                 std::shared_ptr<agent::FinishedFilePage> page,
                                                 std::function<void()> repaint);

// The session-state callback of a transfer: the record's effects of each connecting, connected
// and reconnecting event (status, texts, route, handle), the session's LAN mode on connected, the
// public-address lookup after a connection, then a repaint.
std::function<void(const agent::ReconnectEvent&)> session_event_hook(agent::SharedSession shared, agent::GuiHooks hooks,
                                                                     agent::SharedProgress progress, bool lan);

// The joined rows, copied under each lock in turn (never both at once). A row whose state
// entry has another key (a catalog arriving between the two copies) shows state 0.
std::vector<ReceiveListRow> receive_rows_copy(const agent::SessionShared& shared, agent::FinishedFilePage* page);

// Sets row `index` to `state` under the rows' lock; false when the index is outside the list.
bool set_row_state(agent::FinishedFilePage& page, std::size_t index, ReceiveState state);

}  // namespace kavri::gui
