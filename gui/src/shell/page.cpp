/*
 * Turns a word such as "cloud" or "settings" into the page or overlay it selects, and switches the
 * overlay flags so that one is set at a time.
 */
#include "shell/page.hpp"

#include <string>
#include "kavri/runtime/text.hpp"

namespace kavri::gui {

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

std::optional<GuiPageChoice> parse_gui_page(std::string_view value) {
  if (!runtime::valid_utf8(value)) return std::nullopt;
  // " S3 " becomes "s3" here and selects Storages; an empty value matches no word and gives
  // nullopt.
  const std::string v = runtime::ascii_lower(runtime::trim(value));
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
  // Exactly one of page and overlay is set by now; hardware_tab goes only with the SpeedTest
  // overlay.
  return out;
}

}  // namespace kavri::gui
