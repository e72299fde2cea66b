// The storage page's drawing: the page frame with its confirmations, the integrations list and
// connection panel, the editor, the object browser, the transfers and tuning rows. Widgets only
// read the state (view state such as the search text aside) and write at most one S3Action into
// the frame's slot; the page carries it out after drawing. GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kavri/runtime/runtime.hpp>

#include "kavri/window/window.hpp"
#include "s3_tab/s3_actions.hpp"
#include "s3_tab/s3_state.hpp"

namespace kavri::gui {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the drawing of one frame is given: the instant progress is shown at, whether the page
// takes input (not behind a confirmation), and the native file picker (the save-to row's).
struct S3DrawEnv {
  SteadyTime now;
  bool enabled = true;
  const PickLocalPath* pick = nullptr;
};

// One frame of the storage page: the waiting results applied, the integrations read when no
// read of a list still to be read is under way, the page drawn (disabled behind a pending
// confirmation), the confirmation, then the one action chosen in this frame. Asks for the next
// frame within 120 ms while background work runs or transfers move. Tasks go to `ex`, the
// integrations file's steps to `work`.
void s3_page(S3TabState& st, window::Frame& frame, const runtime::Executor& ex, OffThread& work,
             const PickLocalPath& pick);

// Pieces of the page, drawn in the order s3_page gives them.
void new_integration_button(const S3TabState& st, S3ActionSlot& slot);
void draw_page_header(const S3TabState& st, S3ActionSlot& slot);
void draw_page_body(S3TabState& st, S3ActionSlot& slot, const S3DrawEnv& env);
void draw_integrations_column(S3TabState& st, S3ActionSlot& slot);
void draw_detail_column(S3TabState& st, S3ActionSlot& slot, const S3DrawEnv& env);
void draw_error_line(const std::string& text, S3ActionSlot& slot);
// The confirmation that is pending, if any; Escape writes its cancel action.
void draw_s3_dialog(const S3TabState& st, S3ActionSlot& slot);

// The integration editor (the right column while a form is open).
void draw_integration_editor(S3TabState& st, S3ActionSlot& slot, bool enabled);

// The right column without an editor: the connection header and then the browser, the
// connecting or not-connected card, or the no-selection placeholder (the transfers have a
// panel of their own under it: draw_detail_column).
void draw_storage_browser(S3TabState& st, S3ActionSlot& slot, const S3DrawEnv& env);
// Its top: the connection header and the not-connected or connecting card, or the no-selection
// placeholder; true when the selected integration is connected (the browser proper follows).
bool draw_storage_browser_top(S3TabState& st, S3ActionSlot& slot);
void draw_missing_bucket(const std::string& bucket, bool bucket_busy, S3ActionSlot& slot);

// One block per running transfer; the job whose Cancel was clicked in this frame.
std::optional<std::uint64_t> draw_transfer_progress(const std::vector<S3Transfer>& transfers, SteadyTime now);
void draw_transfers_section(const S3TabState& st, S3ActionSlot& slot, SteadyTime now);
void draw_connection_settings(S3TabState& st, S3ActionSlot& slot);

// The Activity overlay's storage card body: the heading and the running storage transfers; a
// clicked Cancel removes that transfer, stops its task and says so in the status line.
void draw_activity_storage_card(S3TabState& st, SteadyTime now);

}  // namespace kavri::gui
