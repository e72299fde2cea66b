// A record of what a frame drew: the widget functions note each item they submit (its
// kind, visible label and rectangle, the window it is in), so tests can find a button by
// its label and click it, and read the texts on screen. Recording is off unless a record
// is installed; then each note costs one pointer test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/window/window.hpp"

namespace kavri::window {

enum class ItemKind : std::uint8_t { Button, Text, Heading, Checkbox, TextField, Selectable, Other };

struct DrawnItem {
  ItemKind kind = ItemKind::Other;
  std::string label;   // visible text (an ImGui "##id" suffix is cut off)
  std::string window;  // name of the ImGui window the item is in
  Rect rect;
  bool enabled = true;
};

struct DrawRecord {
  std::vector<DrawnItem> items;
  void clear() { items.clear(); }
};

// Installs the record that notes go to on this thread (nullptr: recording off).
void set_draw_record(DrawRecord* record);
DrawRecord* draw_record();

// Notes ImGui's last submitted item.
void note_last_item(ItemKind kind, std::string_view label, bool enabled = true);

// Test seam of the window loop: when KAVRI_TEST_ITEMS_FILE names a file, the loop records
// every frame and replaces that file (through a temporary name) with the frame's items, so a
// test driving the real window through the X server can find a button by its label. One
// line "frame N", then one line per item: kind, enabled (0/1), the rectangle's four
// coordinates in window pixels, the window's name and the label, separated by tabs.
// The first line names the frame and how many frames the window has rendered before it (a
// frame that draws the picture already shown is not rendered).
std::string format_draw_record(const DrawRecord& record, std::uint64_t frame, std::uint64_t rendered = 0);
void write_draw_record_file(const std::string& path, const DrawRecord& record, std::uint64_t frame,
                            std::uint64_t rendered = 0);

// `label` without an ImGui "##..." or "###..." suffix.
std::string_view visible_label(std::string_view label);

}  // namespace kavri::window
