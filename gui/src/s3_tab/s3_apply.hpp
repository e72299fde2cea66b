// Applying the tasks' results to the page, and which confirmation is pending.
#pragma once

#include <optional>

#include <kavri/runtime/runtime.hpp>

#include "s3_tab/s3_actions.hpp"
#include "s3_tab/s3_state.hpp"

namespace kavri::gui {

// Applies one result. Connection-bound results apply only while their epoch and integration
// are current, the editor's only while the same editor is open; a dropped result changes
// nothing (a connection it carries is closed with it). Transfers and bucket creation always apply.
void apply_event(S3TabState& st, S3Event ev, const runtime::Executor& ex);

// Takes every waiting result without blocking and applies it; the number applied.
std::size_t drain_events(S3TabState& st, const runtime::Executor& ex);

// The confirmations, in the order in which the first pending one is shown.
enum class S3Dialog { RemoveIntegration, Delete, UnsavedChanges, RemoteConflict, LocalConflict };
std::optional<S3Dialog> pending_dialog(const S3TabState& st);
// What Escape writes while that dialog is shown.
S3Action escape_action(S3Dialog d);

}  // namespace kavri::gui
