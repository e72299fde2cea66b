// What both window tours check on each stop, and the catalog they find controls by: the texts
// a person reads, from the source tree.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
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

// A tour stop kept and checked: the screen once it has settled after the frame `seen`, as
// <dir>/<name>_<theme>.png, holds more than a few colours, and nothing the window draws runs past
// its right edge.
inline void check_stop(test_gui::KavriWindow& w, const std::filesystem::path& dir, const std::string& name,
                       const std::string& theme, const test_gui::WindowItems& seen) {
  const std::filesystem::path png = dir / fmt::format("{}_{}.png", name, theme);
  ASSERT_TRUE(w.settled_screenshot(png, seen.frame)) << name;
  EXPECT_GT(colours_in(png), 50) << png;
  auto size = w.size();
  ASSERT_TRUE(size) << size.error().message;
  for (const auto& p : past_right_edge(w.items(), size->first)) ADD_FAILURE() << name << ": " << p;
}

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
