// The code points the window's white-space rules are tried on, each with its UTF-8 text:
// every code point up to U+3100 (each White_Space code point lies below U+3001) and a few
// above it for the rest of the range.
#pragma once

#include <string>
#include <vector>

#include <kavri/runtime/text.hpp>

namespace kavri::test_gui {

struct CodePointText {
  char32_t cp;
  std::string text;
};

inline std::vector<CodePointText> white_space_probe_points() {
  std::vector<char32_t> points;
  for (char32_t cp = 0; cp <= 0x3100; ++cp) points.push_back(cp);
  points.insert(points.end(), {0xFEFF, 0xFFFD, 0x1F600, 0x10FFFF});
  std::vector<CodePointText> out;
  for (char32_t cp : points) {
    out.push_back({cp, {}});
    runtime::append_utf8(out.back().text, cp);
  }
  return out;
}

}  // namespace kavri::test_gui
