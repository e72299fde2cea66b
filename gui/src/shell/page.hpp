// The main page and the overlays that may cover it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavri::gui {

// Values are fixed: the page-title lookup and KAVRI_GUI_PAGE use them.
enum class Page : std::uint8_t { Send = 0, Receive = 1, Cloud = 2, Storages = 3, Requests = 4 };

enum class Overlay : std::uint8_t { Start, Settings, Activity, SpeedTest, Contacts };

// A sidebar item: the page or overlay it opens.
enum class NavTarget : std::uint8_t { Start, Contacts, Send, Receive, Requests, Cloud, Storages, Activity, SpeedTest, Settings };

struct Overlays {
  bool start = false;
  bool settings = false;
  bool activity = false;
  bool speed_test = false;
  bool contacts = false;

  bool any() const { return start || settings || activity || speed_test || contacts; }
  void close_all() { *this = Overlays{}; }
  // Opens one overlay and closes the other four.
  void open_only(Overlay o);
  bool operator==(const Overlays&) const = default;
};

// What KAVRI_GUI_PAGE asks for: a page (through set_page) or an overlay.
struct GuiPageChoice {
  std::optional<Page> page;
  std::optional<Overlay> overlay;
  bool hardware_tab = false;
  bool operator==(const GuiPageChoice&) const = default;
};

// The value trimmed of white space and lower-cased (ASCII), matched exactly; anything else
// (or text that is not valid UTF-8) is nothing.
std::optional<GuiPageChoice> parse_gui_page(std::string_view value);

}  // namespace kavri::gui
