// Headless frames: an ImGui context of its own with no window and no renderer, driven
// frame by frame with scripted input (mouse moves and clicks, typed text, keys with
// modifiers). After each frame the test reads what was drawn: the items the widget
// functions noted (buttons, texts with their rectangles) and the windows that were open.
// Tests click a button by its visible label, as a person would.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/window/record.hpp"
#include "kavri/window/window.hpp"

struct ImGuiContext;

namespace kavri::test_gui {

// An ImGui window as the last frame left it: its rectangle, whether it shows a vertical
// scroll bar and how far its content can scroll.
struct WindowState {
  std::string name;
  window::Rect rect;
  bool scrollbar_y = false;
  float scroll_max_y = 0;
};

struct Mods {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
};

class HeadlessGui {
 public:
  using Draw = std::function<void()>;

  explicit HeadlessGui(window::Vec2 display = {1280, 940});
  ~HeadlessGui();
  HeadlessGui(const HeadlessGui&) = delete;
  HeadlessGui& operator=(const HeadlessGui&) = delete;

  ImGuiContext* context() const { return ctx_; }
  window::Vec2 display() const { return display_; }
  // The window's size from the next frame on, as when a person resizes it.
  void set_display(window::Vec2 display);
  // How far the clock moves per frame (ImGui's delta time); default 1/60 s.
  void set_frame_time(float seconds) { dt_ = seconds; }

  // One frame with the input queued since the last one.
  void frame(const Draw& draw);
  // Frames until the layout is stable (ImGui sizes windows in their first frame).
  void settle(const Draw& draw, int frames = 2);

  // Input for the next frame.
  void move_to(window::Vec2 p);
  void mouse_button(bool down);
  void key(window::Key k, bool down, Mods mods = {});
  void type(std::string_view utf8);

  // Whole gestures, each taking the frames it needs.
  void click_at(window::Vec2 p, const Draw& draw);
  // Clicks the enabled button with this visible label drawn in the last frame; false
  // (and no click) when there is none.
  bool click_button(std::string_view label, const Draw& draw);
  // The same for the first enabled one of the ImGui window whose name starts with `window`
  // ("##central": the central panel and its child windows).
  bool click_button_in(std::string_view label, std::string_view window, const Draw& draw);
  void press_key(window::Key k, Mods mods, const Draw& draw);

  // What the last frame drew.
  const window::DrawRecord& record() const { return record_; }
  const window::DrawnItem* find(window::ItemKind kind, std::string_view label) const;
  bool has_text(std::string_view text) const;  // any noted item with this label
  std::vector<std::string> texts() const;
  // Names of the ImGui windows drawn in the last frame, in drawing order.
  std::vector<std::string> open_windows() const;
  // The first window drawn in the last frame whose name contains `part` (a child window's
  // name is its parent's, "/", its own id and a hash).
  std::optional<WindowState> window_state(std::string_view part) const;
  std::size_t frames() const { return frames_; }

 private:
  ImGuiContext* ctx_ = nullptr;
  ImGuiContext* prev_ = nullptr;
  window::Vec2 display_;
  float dt_ = 1.0f / 60.0f;
  window::DrawRecord record_;
  std::vector<WindowState> windows_;
  std::size_t frames_ = 0;
};

}  // namespace kavri::test_gui
