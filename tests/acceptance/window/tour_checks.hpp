// What both window tours check on each stop, and the catalog they find controls by: the texts
// a person reads, from the source tree.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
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

}  // namespace kavri::tour
