// The navigation sidebar: the title row, the list of pages and overlays with their badges
// and activity dots, and the account block with the Settings item at its foot. The list's
// rules (which items show, which is selected, their badges, what a click does) are plain
// functions over the App's navigation state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <imgui.h>

#include "kit/common_widgets.hpp"
#include "shell/page.hpp"

namespace kavri::gui {

class App;
struct Navigation;
struct SignInState;

struct NavEntry {
  NavTarget target;
  const char* label_key;
  const char* icon;
  bool space_before = false;  // 8 px above the item
  bool selected = false;
  std::uint64_t badge = 0;  // drawn when above 0
  bool dot = false;         // green activity dot
  bool operator==(const NavEntry&) const = default;
};

struct NavInputs {
  bool show_start_page = true;
  Page page = Page::Send;
  Overlays overlays;
  bool session_busy = false;
  std::optional<Page> session_page;
  std::uint64_t contacts_unread = 0;
  std::uint64_t unseen_offers = 0;
  std::uint64_t unseen_packages = 0;
};

// The items of the list from top to bottom (the Settings item at the foot is separate).
std::vector<NavEntry> nav_entries(const NavInputs& in);
NavEntry settings_entry(const Overlays& overlays);

// One chat's unread count and its muted preference (none: no preference record).
struct ChatUnread {
  std::uint64_t unread = 0;
  std::optional<bool> muted;
};
// The Contacts badge: the unread counts of all chats that are not muted.
std::uint64_t contacts_unread(std::span<const ChatUnread> chats);

// What a click on an item does.
void nav_activate(App& app, NavTarget target);
// The page or overlay the central panel shows.
NavTarget shown_target(const Navigation& nav);

// What a widget outside the Skyvel page asks of it (an Activity row, a router banner): sign in,
// or show a cloud folder.
struct CloudNavSignIn {};
struct CloudNavOpenFolder {
  std::string path;
};
using CloudNavAction = std::variant<CloudNavSignIn, CloudNavOpenFolder>;
// Carries the actions out in order: a sign-in starts, a folder becomes the Skyvel page's (the
// page shown, its listing emptied, listed now when connected, else once it is).
void open_cloud_actions(App& app, std::vector<CloudNavAction> actions);

// The icon drawn for an item: its own character where the font has it, else a drawable
// stand-in (the atlas holds no characters above U+FFFF).
const char* nav_icon_glyph(const char* icon);

// The avatar and row text of the account block.
struct AvatarView {
  std::string text;  // initials, "…" or "?"
  Rgb colour;
  std::string row_text;
  bool operator==(const AvatarView&) const = default;
};
AvatarView avatar_for(std::optional<std::string_view> account_line, bool busy, std::optional<std::string_view> my_tag);

// Splits an account line "name <mail>" at its first " <"; the mail loses trailing ">".
struct IdentitySplit {
  std::string name;
  std::string email;
};
std::optional<IdentitySplit> split_account_line(std::string_view line);

// Draws one item (full width × 34 px); its response.
Response nav_item(bool collapsed, bool selected, const char* icon, std::string_view label, std::string_view id);
bool sidebar_toggle_button(bool& flag);
// The whole sidebar content.
void sidebar_content(App& app, float sidebar_height);

}  // namespace kavri::gui
