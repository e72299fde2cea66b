/*
 * Checks how a page name given as text is turned into a page or an overlay to open, and that
 * opening one overlay exclusively clears the rest.
 */
#include "shell/page.hpp"

#include <gtest/gtest.h>

using namespace kavri::gui;

TEST(GuiPage, Table) {
  // A filled choice holds either a page or an overlay; its last flag is true only for
  // "speedtest-hardware". Case and outer blanks are ignored, so "  Storages \t" matches, but
  // "requests" does not.
  struct Case {
    const char* value;
    std::optional<GuiPageChoice> want;
  } cases[] = {
      {"send", GuiPageChoice{Page::Send, {}, false}},
      {"receive", GuiPageChoice{Page::Receive, {}, false}},
      {"cloud", GuiPageChoice{Page::Cloud, {}, false}},
      {"s3", GuiPageChoice{Page::Storages, {}, false}},
      {"S3", GuiPageChoice{Page::Storages, {}, false}},
      {"  Storages \t", GuiPageChoice{Page::Storages, {}, false}},
      {"request", GuiPageChoice{Page::Requests, {}, false}},
      {"activity", GuiPageChoice{{}, Overlay::Activity, false}},
      {"contacts", GuiPageChoice{{}, Overlay::Contacts, false}},
      {"settings", GuiPageChoice{{}, Overlay::Settings, false}},
      {"speedtest", GuiPageChoice{{}, Overlay::SpeedTest, false}},
      {"speedtest-hardware", GuiPageChoice{{}, Overlay::SpeedTest, true}},
      {"Speed Test", std::nullopt},
      {"requests", std::nullopt},
      {"", std::nullopt},
      {"start", std::nullopt},
      {"send\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gui_page(c.value), c.want) << c.value;
}

TEST(GuiPage, OpenOnlyClosesTheOthers) {
  Overlays o;
  // Two flags start set, so the whole-struct comparison below fails if either survives.
  o.start = o.settings = true;
  o.open_only(Overlay::Contacts);
  EXPECT_EQ(o, (Overlays{.contacts = true}));
  o.close_all();
  EXPECT_FALSE(o.any());
}
