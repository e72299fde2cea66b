/*
 * Turns the text of a start-page choice into a page or an overlay, and keeps the overlay flags
 * exclusive. Parsing changes no navigation state: it returns a choice for the caller to apply, or
 * nothing when the text names no page.
 */
#include "main/shell/page.hpp"

#include <string>
#include "kavri/runtime/text.hpp"

namespace kavri::gui {

// Clearing every flag first means one overlay at most is open afterwards, whichever was open
// before.
void Overlays::open_only(Overlay o) {
  close_all();
  switch (o) {
    case Overlay::Start: start = true; break;
    case Overlay::Settings: settings = true; break;
    case Overlay::Activity: activity = true; break;
    case Overlay::SpeedTest: speed_test = true; break;
    case Overlay::Contacts: contacts = true; break;
  }
}

namespace {

using runtime::valid_utf8;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<GuiPageChoice> parse_gui_page(std::string_view value) {
  // The whole value is checked before trimming, so bad bytes anywhere refuse it. A blank value
  // passes, trims to nothing and falls through to the last branch, also nullopt.
  if (!valid_utf8(value)) return std::nullopt;
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  // The view cannot be changed in place, so a copy is lowered, A to Z only: " Storages " ends as
  // "storages".
  std::string v(value);
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  GuiPageChoice out;
  if (v == "send") out.page = Page::Send;
  else if (v == "receive") out.page = Page::Receive;
  else if (v == "cloud") out.page = Page::Cloud;
  else if (v == "s3" || v == "storages") out.page = Page::Storages;
  else if (v == "request") out.page = Page::Requests;
  else if (v == "activity") out.overlay = Overlay::Activity;
  else if (v == "contacts") out.overlay = Overlay::Contacts;
  else if (v == "settings") out.overlay = Overlay::Settings;
  else if (v == "speedtest") out.overlay = Overlay::SpeedTest;
  else if (v == "speedtest-hardware") out.overlay = Overlay::SpeedTest, out.hardware_tab = true;
  else return std::nullopt;
  return out;
}

}  // namespace kavri::gui
