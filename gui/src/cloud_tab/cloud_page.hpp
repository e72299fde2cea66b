// The Skyvel page's frame: the results applied, the connection kept, then the page drawn from
// its state (sub-tabs, sign-in, connecting or connected, banners, toolbar, path bar, the folder
// table, the editors and dialogs, the drag label) and the one action of the frame carried out.
// Drawing only writes actions; the rules are in cloud_state.hpp and cloud_actions.hpp.
#pragma once

#include <optional>
#include <string_view>

#include <imgui.h>

#include <kavri/runtime/runtime.hpp>

#include "cloud_tab/cloud_actions.hpp"
#include "kavri/window/window.hpp"

namespace kavri::gui {

// One frame of the page; true when the user asked to sign in.
bool cloud_tab_ui(CloudTab& tab, window::Frame& frame, const runtime::Executor& ex, std::string_view url,
                  bool signed_in);

// The draw half of the frame: the page, its dialogs and the drag label drawn from the state,
// actions into the slot (the drag label asks `frame` for the next frame). The frame above
// calls it after the drain and the connection rule.
void draw_cloud_page(CloudTab& tab, bool signed_in, CloudActionSlot& slot, window::Frame* frame = nullptr);

// The keyboard shortcuts of the Files view (read only while the page takes keys).
void read_cloud_shortcuts(const CloudTab& tab, CloudActionSlot& slot);

// The texts of the delete question: its title, its body and the name lines (several items:
// the first 8, then "…").
struct DeleteTexts {
  std::string title;
  std::string body;
  std::vector<std::string> lines;
};
DeleteTexts delete_texts(const std::vector<Entry>& entries);

// A cloud item's painted folder or file icon and its name on one line (the font has no
// pictographs); noted in the record as icon, space and name.
void cloud_icon_text(bool is_dir, std::string_view name, std::optional<ImU32> colour = std::nullopt);

// The lines of the Paste hover text: the heading, then at most 12 names and "…".
std::vector<std::string> paste_tip_lines(const std::vector<CloudItem>& clipboard, bool cut);

}  // namespace kavri::gui
