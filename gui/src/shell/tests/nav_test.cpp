// The navigation list's rules: which items show, which is selected, their badges and dots;
// the Contacts unread count; the account block's avatar and row text.
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "shell/nav.hpp"
#include "shell/shortcuts.hpp"

using namespace kavri::gui;

namespace {
// The sidebar's content is checked here as plain data, without drawing a frame. A test fills a
// `NavInputs`, passes it to `nav_entries` and looks at the entries' order, selection, badges and
// dots. The Settings item is not among those entries and comes from `settings_entry`, so tests
// that concern it ask there. The account block is checked in the same way, through the values that
// `avatar_for` and `split_account_line` return.
std::vector<NavTarget> targets(const std::vector<NavEntry>& v) {
  std::vector<NavTarget> t;
  for (const auto& e : v) t.push_back(e.target);
  return t;
}
// Returns a reference into `v`, so the vector must live as long as the result is used. A missing
// target throws, which fails the test at once.
const NavEntry& entry(const std::vector<NavEntry>& v, NavTarget t) {
  for (const auto& e : v)
    if (e.target == t) return e;
  throw std::runtime_error("no entry");
}
}  // namespace

TEST(NavRules, ItemsAndStartPageSetting) {
  NavInputs in;
  // Default inputs include the start page, which gives nine entries; turning it off below leaves
  // eight, with Contacts first.
  auto v = nav_entries(in);
  using T = NavTarget;
  EXPECT_EQ(targets(v), (std::vector<T>{T::Start, T::Contacts, T::Send, T::Receive, T::Requests, T::Cloud, T::Storages,
                                        T::Activity, T::SpeedTest}));
  in.show_start_page = false;
  v = nav_entries(in);
  EXPECT_EQ(v.front().target, T::Contacts);
  EXPECT_EQ(v.size(), 8u);
  // Space above Send, Cloud and Activity.
  for (const auto& e : v)
    EXPECT_EQ(e.space_before, e.target == T::Send || e.target == T::Cloud || e.target == T::Activity);
}

TEST(NavRules, SelectedItem) {
  using T = NavTarget;
  // The rows with an overlay show that it wins over the page: Receive with contacts open selects
  // Contacts, not Receive.
  struct Case {
    Page page;
    Overlays overlays;
    T selected;
  } cases[] = {
      {Page::Send, {}, T::Send},
      {Page::Receive, {}, T::Receive},
      {Page::Cloud, {}, T::Cloud},
      {Page::Storages, {}, T::Storages},
      {Page::Requests, {}, T::Requests},
      {Page::Send, {.start = true}, T::Start},
      {Page::Receive, {.contacts = true}, T::Contacts},
      {Page::Receive, {.activity = true}, T::Activity},
      {Page::Cloud, {.speed_test = true}, T::SpeedTest},
  };
  for (const auto& c : cases) {
    NavInputs in;
    in.page = c.page;
    in.overlays = c.overlays;
    // The inner check runs only for selected entries, so without this count a list with nothing
    // selected would pass.
    int n = 0;
    for (const auto& e : nav_entries(in))
      if (e.selected) {
        ++n;
        EXPECT_EQ(e.target, c.selected);
      }
    EXPECT_EQ(n, 1);
  }
  // The settings overlay selects only the Settings item at the foot.
  NavInputs in;
  in.overlays.settings = true;
  for (const auto& e : nav_entries(in)) EXPECT_FALSE(e.selected);
  EXPECT_TRUE(settings_entry(in.overlays).selected);
}

TEST(NavRules, BadgesAndDots) {
  NavInputs in;
  in.contacts_unread = 3;
  in.unseen_offers = 12;
  in.unseen_packages = 1;
  in.session_busy = true;
  // The dot goes to the item of the session's page, so Receive has it and Send does not.
  in.session_page = Page::Receive;
  auto v = nav_entries(in);
  EXPECT_EQ(entry(v, NavTarget::Contacts).badge, 3u);
  EXPECT_EQ(entry(v, NavTarget::Receive).badge, 12u);
  // The entry keeps the full count of 12; only its text is shortened to "9+".
  EXPECT_EQ(nav_badge_text(entry(v, NavTarget::Receive).badge), "9+");
  EXPECT_EQ(entry(v, NavTarget::Requests).badge, 1u);
  EXPECT_TRUE(entry(v, NavTarget::Receive).dot);
  EXPECT_FALSE(entry(v, NavTarget::Send).dot);
  // `session_page` is still Receive, so the dot depends on the session being busy as well.
  in.session_busy = false;
  EXPECT_FALSE(entry(nav_entries(in), NavTarget::Receive).dot);
}

TEST(NavRules, ContactsUnreadLeavesOutMutedChats) {
  // The second value is the muted flag. The 5 is left out as muted, while false and an unset flag
  // both count: 4 + 6 + 0 = 10.
  ChatUnread chats[] = {{4, std::nullopt}, {5, true}, {6, false}, {0, std::nullopt}};
  EXPECT_EQ(contacts_unread(chats), 10u);
  EXPECT_EQ(contacts_unread({}), 0u);
}

TEST(NavRules, EveryShortcutHasItsNavigationItem) {
  // The keyboard and the sidebar reach the same places.
  for (const auto& s : shortcut_table()) {
    NavInputs in;
    bool found = false;
    // A shortcut's action holds either a page or an overlay. The other branch uses `std::get`,
    // which throws if it is neither.
    if (auto* p = std::get_if<Page>(&s.action)) {
      in.page = *p;
      for (const auto& e : nav_entries(in)) found |= e.selected;
    } else {
      auto o = std::get<Overlay>(s.action);
      // Opens just this overlay, so a selected entry can't be due to another one.
      in.overlays.open_only(o);
      for (const auto& e : nav_entries(in)) found |= e.selected;
      // Assigned, not or-ed: for Settings only the item at the foot decides the result.
      if (o == Overlay::Settings) found = settings_entry(in.overlays).selected;
    }
    EXPECT_TRUE(found) << static_cast<int>(s.key);
  }
}

TEST(NavRules, IconsHaveDrawableStandIns) {
  // The atlas keeps 16-bit characters: the three pictographs above U+FFFF get stand-ins.
  NavInputs in;
  for (const auto& e : nav_entries(in)) {
    // Characters above U+FFFF take four bytes in UTF-8, so the length alone shows that one was
    // replaced.
    std::string_view g = nav_icon_glyph(e.icon);
    EXPECT_LE(g.size(), 3u) << e.label_key;  // one character of the basic plane in UTF-8
  }
}

TEST(AccountBlock, AvatarAndRowText) {
  // Without an account line the avatar is grey; the busy flag changes only its character and the
  // row text.
  auto out = avatar_for(std::nullopt, false, std::nullopt);
  EXPECT_EQ(out, (AvatarView{"?", {120, 120, 120}, tr("settings.not_signed_in")}));
  out = avatar_for(std::nullopt, true, std::nullopt);
  EXPECT_EQ(out, (AvatarView{"\u2026", {120, 120, 120}, tr("settings.signing_in")}));
  std::string line = "Alice Smith <alice@example.org>";
  out = avatar_for(line, false, std::nullopt);
  EXPECT_EQ(out.text, "AS");
  // The colour is worked out from the whole line, address included, not from the initials.
  EXPECT_EQ(out.colour, avatar_colour(line));
  EXPECT_EQ(out.row_text, line);
  // With a tag the row shows it; initials and colour still come from the account line.
  auto tagged = avatar_for(line, false, "alice");
  EXPECT_EQ(tagged.row_text, "@alice");
  EXPECT_EQ(tagged.text, "AS");
  EXPECT_EQ(tagged.colour, out.colour);
  EXPECT_EQ(avatar_for("", false, std::nullopt).colour, (Rgb{219, 68, 55}));
}

TEST(AccountBlock, SplitAccountLine) {
  // The doubled closing bracket is on purpose: both are dropped from the address.
  auto s = split_account_line("Bob <bob@example.org>>");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "Bob");
  EXPECT_EQ(s->email, "bob@example.org");
  // Without angle brackets there is nothing to split, and no result comes back.
  EXPECT_FALSE(split_account_line("bob@example.org"));
  // Empty brackets still count as a split, so there is a result whose address is empty.
  auto e = split_account_line("Bob <>");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->email, "");
}
