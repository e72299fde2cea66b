// What both window tours check on each stop, and the catalog they find controls by: the texts
// a person reads, from the source tree.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/test_gui/real_window.hpp"
#include "kavri/test_gui/two_accounts.hpp"

namespace kavri::tour {

// One language's catalog (English where the language lacks a key).
class Catalog {
 public:
  explicit Catalog(const std::string& lang) {
    std::ifstream in(std::filesystem::path(KAVRI_I18N_DIR) / (lang + ".json"));
    texts_ = nlohmann::json::parse(in);
    std::ifstream en_in(std::filesystem::path(KAVRI_I18N_DIR) / "en.json");
    english_ = nlohmann::json::parse(en_in);
  }
  // The text of a key, as the window shows it.
  std::string operator()(const std::string& key) const {
    if (auto it = texts_.find(key); it != texts_.end() && it->is_string()) return it->get<std::string>();
    if (auto it = english_.find(key); it != english_.end() && it->is_string()) return it->get<std::string>();
    return key;
  }

 private:
  nlohmann::json texts_, english_;
};

// How far the middle of what a window (by its title) draws lies from the middle of the screen,
// in pixels along each axis; none when the window draws nothing.
inline std::optional<std::pair<float, float>> off_centre(const test_gui::WindowItems& items, const std::string& title,
                                                         int width, int height) {
  bool any = false;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (const auto& it : items.items) {
    if (it.window.rfind(title, 0) != 0) continue;
    x0 = any ? std::min(x0, it.x0) : it.x0;
    y0 = any ? std::min(y0, it.y0) : it.y0;
    x1 = any ? std::max(x1, it.x1) : it.x1;
    y1 = any ? std::max(y1, it.y1) : it.y1;
    any = true;
  }
  if (!any) return std::nullopt;
  return std::make_pair(std::abs((x0 + x1) / 2 - width / 2.0f), std::abs((y0 + y1) / 2 - height / 2.0f));
}

// A catalog text with one "{name}" filled in.
inline std::string fill(std::string text, const std::string& name, const std::string& value) {
  const std::string mark = "{" + name + "}";
  if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

// A language's own name, as the settings' language box lists it.
inline std::string native_name(const std::string& lang) {
  static const std::pair<const char*, const char*> names[] = {
      {"en", "English"}, {"de", "Deutsch"},  {"es", "Español"},    {"fr", "Français"}, {"it", "Italiano"},
      {"pl", "Polski"},  {"sv", "Svenska"},  {"uk", "Українська"}, {"ru", "Русский"}};
  for (const auto& [code, name] : names)
    if (lang == code) return name;
  return lang;
}

// How many colours a screenshot holds (an empty or failed capture holds one or two).
inline long colours_in(const std::filesystem::path& png) {
  auto r = test_gui::run_command("identify -format %k '" + png.string() + "'");
  if (r.status != 0) return 0;
  return std::strtol(r.output.c_str(), nullptr, 10);
}

// Items whose right edge is past the window's (a pixel of rounding allowed).
inline std::vector<std::string> past_right_edge(const test_gui::WindowItems& items, int width) {
  std::vector<std::string> out;
  for (const auto& it : items.items)
    if (it.x1 > static_cast<float>(width) + 1.0f && !it.label.empty())
      out.push_back(fmt::format("\"{}\" in {} ends at {}", it.label, it.window, it.x1));
  return out;
}

// What a machine can see wrong on a stop, from the draw record: a text cut by the edge of the
// window, child window or table cell it is drawn in, a label wider than its button or row, a
// code point the font draws as the fallback box, and two controls (buttons, check boxes, text
// fields) of one window on top of each other. Each fault names its kind, the control's text,
// its window and its rectangle (and the clip rectangle or the other control).
enum ItemKind { kButton = 0, kText = 1, kHeading = 2, kCheckbox = 3, kTextField = 4, kSelectable = 5, kOther = 6 };

struct Fault {
  std::string kind;  // "clipped", "wider than its box", "box glyph", "overlap"
  std::string text;
};

inline std::string rect_text(float x0, float y0, float x1, float y1) {
  return fmt::format("[{:.0f},{:.0f} - {:.0f},{:.0f}]", x0, y0, x1, y1);
}
inline std::string rect_of(const test_gui::WindowItem& it) { return rect_text(it.x0, it.y0, it.x1, it.y1); }

// Whether any of the item is inside the rectangle drawing was clipped to (an item scrolled out
// of its list is not drawn; one the window was not recorded with has no clip rectangle).
inline bool visible(const test_gui::WindowItem& it) {
  if (it.clip_x1 <= it.clip_x0 || it.clip_y1 <= it.clip_y0) return false;
  return it.x1 > it.clip_x0 && it.x0 < it.clip_x1 && it.y1 > it.clip_y0 && it.y0 < it.clip_y1;
}

// The first code point of a label (UTF-8).
inline char32_t first_code_point(const std::string& label) {
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(label[i])); };
  if (label.empty()) return 0;
  if (b(0) < 0x80) return b(0);
  if ((b(0) & 0xE0) == 0xC0 && label.size() >= 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if ((b(0) & 0xF0) == 0xE0 && label.size() >= 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  if ((b(0) & 0xF8) == 0xF0 && label.size() >= 4)
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  return 0;
}

// Symbols the fonts lack that the pages paint as shapes, noting the item with the symbol at
// the start of its label: the Skyvel rows' folder and file icons, the update banner's no-entry
// sign. They are not drawn as text.
inline bool painted_symbol(char32_t c) { return c == 0x1F4C1 || c == 0x1F4C4 || c == 0x26D4; }

inline std::vector<Fault> layout_faults(const test_gui::WindowItems& items) {
  std::vector<Fault> out;
  auto is_control = [](int k) { return k == kButton || k == kCheckbox || k == kTextField; };
  for (const auto& it : items.items) {
    if (it.label.empty() || !visible(it)) continue;
    const std::string where = fmt::format("\"{}\" in {} at {}", it.label, it.window, rect_of(it));
    // Cut by the clip rectangle: across (always), or up and down where the window does not
    // scroll (a row half scrolled out of a list is drawn as it should be). A pixel of rounding;
    // a row (selectable) reaches half the item spacing past its text on each side, into the
    // window's padding, so its own text is what must fit: from its left edge, its width.
    if (it.kind != kTextField) {
      const float slack = it.kind == kSelectable ? 6.0f : 1.0f;
      const float right = it.kind == kSelectable ? std::min(it.x1, it.x0 + slack + it.text_width) : it.x1;
      const bool across = it.x0 < it.clip_x0 - slack || right > it.clip_x1 + 1;
      const bool down = !it.scrolls && (it.y0 < it.clip_y0 - slack || it.y1 > it.clip_y1 + slack);
      if (across || down)
        out.push_back({"clipped", fmt::format("{} cut by {}", where, rect_text(it.clip_x0, it.clip_y0, it.clip_x1, it.clip_y1))});
    }
    // A button's or row's label is drawn inside its rectangle, clipped to it. (A control noted
    // by its id or its name, an icon's small square button, draws no label.)
    const bool id_only = std::all_of(it.label.begin(), it.label.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                         }) && it.label.find('_') != std::string::npos;
    const float bw = it.x1 - it.x0, bh = it.y1 - it.y0;
    const bool icon = bw <= 36 && bh <= 36 && std::abs(bw - bh) <= 6;
    if ((it.kind == kButton || it.kind == kSelectable) && !id_only && !icon && it.text_width > bw + 1)
      out.push_back({"wider than its box", fmt::format("{}: the text is {:.0f} px wide, its box {:.0f} px", where,
                                                       it.text_width, it.x1 - it.x0)});
    const char32_t first = first_code_point(it.label);
    for (char32_t c : it.missing)
      if (!(c == first && painted_symbol(c)))
        out.push_back({"box glyph", fmt::format("U+{:04X} of {}", static_cast<std::uint32_t>(c), where)});
  }
  for (std::size_t i = 0; i < items.items.size(); ++i) {
    const auto& a = items.items[i];
    if (!is_control(a.kind) || !visible(a)) continue;
    for (std::size_t j = i + 1; j < items.items.size(); ++j) {
      const auto& b = items.items[j];
      if (!is_control(b.kind) || !visible(b) || a.window != b.window) continue;
      if (a.label == b.label && a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1) continue;  // one control noted twice
      const float w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0), h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
      if (w > 1 && h > 1)
        out.push_back({"overlap", fmt::format("\"{}\" at {} and \"{}\" at {} in {}", a.label, rect_of(a), b.label,
                                              rect_of(b), a.window)});
    }
  }
  return out;
}

// Faults the tour knows of and reports without failing: a stop (its name's start, "" for any),
// the kind of fault and a part of its text.
struct KnownFault {
  const char* stop;
  const char* kind;
  const char* part;
  const char* why;
};
inline const std::vector<KnownFault>& known_faults() {
  static const std::vector<KnownFault> known = {
  };
  return known;
}
inline const KnownFault* known_fault(const std::string& stop, const Fault& f) {
  for (const auto& k : known_faults())
    if (stop.starts_with(k.stop) && f.kind == k.kind && f.text.find(k.part) != std::string::npos) return &k;
  return nullptr;
}

// A tour stop kept and checked: the screen once it has settled after the frame `seen`, as
// <dir>/<name>_<theme>.png, holds more than a few colours, nothing the window draws runs past
// its right edge, and the frame drawn then shows no layout fault (layout_faults) but the known
// ones, which are printed. The failures name the language by the folder `dir`.
inline void check_stop(test_gui::KavriWindow& w, const std::filesystem::path& dir, const std::string& name,
                       const std::string& theme, const test_gui::WindowItems& seen) {
  const std::filesystem::path png = dir / fmt::format("{}_{}.png", name, theme);
  // The first stop comes with the window's first frames: the screen holds a picture once the
  // window has rendered one (a capture before that is of a black screen).
  auto presented = w.wait_until([](const test_gui::WindowItems& i) { return i.rendered > 0; }, "a frame rendered",
                                test_gui::seconds(60));
  ASSERT_TRUE(presented) << presented.error().message;
  ASSERT_TRUE(w.settled_screenshot(png, seen.frame)) << name;
  EXPECT_GT(colours_in(png), 50) << png;
  auto size = w.size();
  ASSERT_TRUE(size) << size.error().message;
  const test_gui::WindowItems shown = w.items();
  const std::string lang = dir.filename().string();
  for (const auto& p : past_right_edge(shown, size->first))
    ADD_FAILURE() << name << " (" << lang << ", " << theme << "): " << p;
  for (const auto& f : layout_faults(shown)) {
    if (const KnownFault* k = known_fault(name, f)) {
      std::printf("known finding at %s (%s, %s): %s: %s (%s)\n", name.c_str(), lang.c_str(), theme.c_str(),
                  f.kind.c_str(), f.text.c_str(), k->why);
      continue;
    }
    ADD_FAILURE() << f.kind << " at " << name << " (" << lang << ", " << theme << ", " << png.filename().string()
                  << "): " << f.text;
  }
}

// Presses every visible enabled button of a stop's central panel, each on a fresh visit of the
// stop, and notes those that do nothing: something must come of a press, the frames after it
// drawing something else (a window, a menu, a notice, another page, a changed control; tooltips
// aside, which come with the pointer), the program handing an address to the desktop's opener
// (the stand-in on the window's PATH), or the window ending. A press whose frames draw nothing
// new by the fourth frame after it (or in which the window draws no more frames) is given a
// while more before the button is named dead. `window` gives the window in use; `restart`
// makes a new one when a press ended it or a visit failed (none for a window that cannot be
// made again); with `fresh`, each press has a new window.
struct ButtonPress {
  std::function<test_gui::KavriWindow&()> window;
  std::function<Result<void>()> restart;
  const test_gui::StandInOpener& opener;
  std::map<std::string, std::string> not_pressed;  // label: why
  bool fresh = false;  // a new window (restart) before each press
  std::filesystem::path shots;  // where the screen at a dead press is kept (dead_<stop>_<n>.png)
  // How many requests the test's servers have had (none: not counted): a press that makes the
  // program ask a server (a list reloaded as it was) acts too.
  std::function<std::size_t()> activity = {};
  int pressed = 0;
  std::vector<std::string> dead;

  static std::string drawn(const test_gui::WindowItems& i) {
    std::string out;
    for (const auto& it : i.items)
      if (!it.window.starts_with("##Tooltip"))
        out += fmt::format("{}|{}|{}|{}|{}\n", it.kind, it.enabled, it.window, it.label, rect_of(it));
    return out;
  }
  static bool pressable(const test_gui::WindowItem& it) {
    return it.kind == kButton && it.enabled && visible(it) && it.window.starts_with("##central") && !it.label.empty();
  }

  Result<test_gui::WindowItems> settled_visit(const std::function<Result<test_gui::WindowItems>()>& visit) {
    auto seen = visit();
    if (!seen && restart && restart()) seen = visit();
    if (!seen) return seen;
    return window().items();  // an idle window draws no more frames: its last is the stop
  }

  void every_button(const std::string& stop, const std::function<Result<test_gui::WindowItems>()>& visit) {
    auto first = settled_visit(visit);
    ASSERT_TRUE(first) << first.error().message << window().log();
    std::vector<std::pair<std::string, int>> targets;  // label, which of those of that label
    std::map<std::string, int> count;
    for (const auto& it : first->items)
      if (pressable(it)) targets.emplace_back(it.label, count[it.label]++);
    for (const auto& [label, nth] : targets) {
      if (auto skip = not_pressed.find(label); skip != not_pressed.end()) {
        std::printf("not pressed at %s: \"%s\" (%s)\n", stop.c_str(), label.c_str(), skip->second.c_str());
        continue;
      }
      // A fresh window for each press where one can be made: what an earlier press left (a
      // notice, a started sign-in) does not hide what this one does.
      if (fresh) {
        ASSERT_TRUE(restart && restart()) << "no new window for the press of \"" << label << "\"";
      }
      auto before = settled_visit(visit);
      ASSERT_TRUE(before) << before.error().message << window().log();
      std::optional<test_gui::WindowItem> button;
      int n = 0;
      for (const auto& it : before->items)
        if (pressable(it) && it.label == label && n++ == nth) button = it;
      if (!button) continue;  // gone with an earlier button's change
      const std::string was = drawn(*before);
      const std::size_t asked = activity ? activity() : 0;
      opener.forget();
      ++pressed;
      test_gui::KavriWindow& w = window();
      ASSERT_TRUE(w.click_at(button->cx(), button->cy()));
      const auto at = w.items().frame;
      auto acted = [&](const test_gui::WindowItems& i) {
        return drawn(i) != was || opener.opened() || (activity && activity() != asked);
      };
      auto after = w.wait_until([&](const test_gui::WindowItems& i) { return acted(i) || i.frame > at + 3; },
                                "frames after the press", test_gui::seconds(10));
      if (after && acted(*after)) continue;
      if (!w.running()) {
        ASSERT_TRUE(restart && restart()) << "the window ended at the press of \"" << label << "\" at " << stop;
        continue;
      }
      if (!w.wait_until(acted, "what the press does", test_gui::seconds(5))) {
        std::string windows;  // the windows drawn then, for a failure to show what was open
        for (const auto& it : w.items().items)
          if (windows.find("[" + it.window + "]") == std::string::npos) windows += "[" + it.window + "]";
        const std::string png = fmt::format("dead_{}_{}.png", stop, dead.size());
        if (!shots.empty()) (void)w.screenshot(shots / png);
        dead.push_back(fmt::format("\"{}\" at {} {} in {} (windows drawn: {}; {})", label, stop, rect_of(*button),
                                   button->window, windows, png));
      }
    }
  }

  // The count printed, and each dead button a failure (`how`: the language and theme) unless
  // it is a known one, which is printed.
  void report(const std::string& how) const {
    std::printf("%d buttons pressed, %zu dead\n", pressed, dead.size());
    for (const auto& d : dead) {
      if (const KnownFault* k = known_dead(d)) {
        std::printf("known finding: dead button (%s): %s (%s)\n", how.c_str(), d.c_str(), k->why);
        continue;
      }
      ADD_FAILURE() << "dead button (" << how << "): " << d;
    }
  }
  static const KnownFault* known_dead(const std::string& d) {
    for (const auto& k : known_faults())
      if (std::string_view(k.kind) == "dead button" && d.find(k.part) != std::string::npos &&
          d.find(fmt::format(" at {} ", k.stop)) != std::string::npos)
        return &k;
    return nullptr;
  }
};

// One window's stops in one theme, its windows found by the catalog's texts.
class Stops {
 public:
  Stops(test_gui::KavriWindow& win, const Catalog& t, std::filesystem::path dir, std::string theme)
      : win_(win), t_(t), dir_(std::move(dir)), theme_(std::move(theme)) {}

  void check(const std::string& name, const test_gui::WindowItems& seen) const {
    check_stop(win_, dir_, name, theme_, seen);
  }
  // Whether the text of `key` is drawn inside the window titled with the text of `title_key`.
  bool in_window(const test_gui::WindowItems& i, const std::string& title_key, const std::string& key) const {
    return i.find(t_(key), t_(title_key)) != nullptr;
  }
  // Waits until that window shows the text, or until it no longer does (`how`: what closed it).
  Result<test_gui::WindowItems> shown(const std::string& title_key, const std::string& key, std::string_view what,
                                      test_gui::seconds limit = test_gui::seconds(60)) const {
    return win_.wait_until([&](const test_gui::WindowItems& i) { return in_window(i, title_key, key); }, what, limit);
  }
  Result<test_gui::WindowItems> closed(const std::string& title_key, const std::string& key,
                                       const std::string& how) const {
    return win_.wait_until([&](const test_gui::WindowItems& i) { return !in_window(i, title_key, key); },
                           fmt::format("\"{}\" closed by {}", t_(title_key), how), test_gui::seconds(60));
  }
  // Presses Escape and waits until the window no longer shows the text.
  Result<test_gui::WindowItems> escape(const std::string& title_key, const std::string& key) const {
    if (auto r = win_.key("Escape"); !r) return std::unexpected(r.error());
    return closed(title_key, key, "Escape");
  }
  // Clicks the window's button with the text of `button_key` and waits until it closes.
  Result<test_gui::WindowItems> answer(const std::string& title_key, const std::string& key,
                                       const std::string& button_key, const std::string& how) const {
    if (auto r = win_.click(t_(button_key), t_(title_key), test_gui::seconds(60)); !r)
      return std::unexpected(Error(r.error().message + "\n" + win_.log()));
    return closed(title_key, key, how);
  }

 private:
  test_gui::KavriWindow& win_;
  const Catalog& t_;
  std::filesystem::path dir_;
  std::string theme_;
};

// A folder of the test's own holding files/notes.txt to send; removed at the end of a test that
// passed, kept to look at after one that failed.
class TourFolder {
 public:
  explicit TourFolder(const std::string& tag) {
    std::string t = (std::filesystem::temp_directory_path() / ("kavri_tour_" + tag + "_XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("cannot make the folder " + t);
    root = t;
    std::filesystem::create_directories(root / "files");
    std::ofstream(notes()) << "tour\n";
  }
  ~TourFolder() {
    std::error_code ec;
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(root, ec);
  }
  TourFolder(const TourFolder&) = delete;
  TourFolder& operator=(const TourFolder&) = delete;
  std::filesystem::path notes() const { return root / "files" / "notes.txt"; }

  std::filesystem::path root;
};

// A tour window's options: its name, language and theme; `loopback_signal` (when given) is the
// test signalling server it connects to, over loopback only, with no usage shared.
inline test_gui::KavriOptions tour_options(const std::string& name, const std::string& lang, const std::string& theme,
                                           const std::string& loopback_signal = {}) {
  test_gui::KavriOptions o;
  o.exe = KAVRI_EXE;
  o.name = name;
  o.language = lang;
  o.settings = {fmt::format("\"theme\": \"{}\"", theme)};
  if (!loopback_signal.empty()) {
    o.settings.push_back("\"share_usage\": false");
    o.signal_url = loopback_signal;
    o.env = {{"KAVRI_ADVERTISE_IP", "127.0.0.1"}, {"KAVRI_STUN_URL", "stun:127.0.0.1:3478"}};
  }
  return o;
}

}  // namespace kavri::tour
