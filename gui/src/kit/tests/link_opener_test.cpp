// Links open through the opener the window installed, and through no other: one installed
// later stays when an earlier one is removed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/common_widgets.hpp"

using namespace kavri::gui;

TEST(LinkOpener, LinksGoToTheInstalledOpenerOnly) {
  std::vector<std::string> first, second;
  const auto a = install_link_opener([&](std::string url) { first.push_back(std::move(url)); });
  open_in_browser("https://kavri.app/a");
  const auto b = install_link_opener([&](std::string url) { second.push_back(std::move(url)); });
  remove_link_opener(a);  // the earlier App goes: the later one's opener stays
  open_in_browser("https://kavri.app/b");
  remove_link_opener(b);
  open_in_browser("https://kavri.app/c");  // none installed: nothing opens
  EXPECT_EQ(first, std::vector<std::string>{"https://kavri.app/a"});
  EXPECT_EQ(second, std::vector<std::string>{"https://kavri.app/b"});
}
