// The window shell: one SDL2 window with an OpenGL 3 context and Dear ImGui on it, driven
// by an application object through seven hooks. The loop sleeps until input arrives or a
// repaint deadline passes; it keeps the window geometry and ImGui's UI memory in the
// user's data folder under the application id. It knows nothing of the product.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/runtime/result.hpp"
#include "kavri/window/repaint.hpp"

struct ImGuiStyle;
struct ImGuiContext;

namespace kavri::window {

struct Vec2 {
  float x = 0;
  float y = 0;
  bool operator==(const Vec2&) const = default;
};

struct Rect {
  Vec2 min;
  Vec2 max;
  Vec2 size() const { return {max.x - min.x, max.y - min.y}; }
  bool contains(Vec2 p) const { return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y; }
  Vec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
  bool operator==(const Rect&) const = default;
};

// An RGBA image, 4 bytes per pixel (not premultiplied), rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the application asks of its main window.
struct WindowOptions {
  std::optional<std::string> title;  // none: the application name
  std::string app_id;                // window class on X11, app id on Wayland
  Vec2 inner_size{800, 600};         // logical points
  std::optional<Vec2> min_inner_size;
  std::optional<RgbaImage> icon;
};

// The window as the shell sees it at the start of a frame, in points. A value the window
// system did not report is absent.
struct ViewportInfo {
  std::optional<Vec2> monitor_size;
  std::optional<Rect> inner_rect;
  std::optional<Rect> outer_rect;
  bool focused = false;
};

// The input of one frame and the commands the application sends back through it.
class Frame {
 public:
  explicit Frame(RepaintHandle repaint = {}) : repaint_(std::move(repaint)) {}

  ViewportInfo viewport;
  float pixels_per_point = 1.0f;
  std::vector<std::string> dropped_files;  // dropped onto the window since the last frame
  std::vector<std::string> hovered_files;  // over the window now (empty where unreported)
  Clock::time_point now = Clock::now();

  void request_repaint() const { repaint_.request_repaint(); }
  void request_repaint_after(Clock::duration d) const { repaint_.request_repaint_after(d); }
  const RepaintHandle& repaint() const { return repaint_; }

  void set_inner_size(Vec2 size) { inner_size_cmd = size; }
  void set_outer_position(Vec2 pos) { outer_position_cmd = pos; }
  void close() { close_cmd = true; }
  // Writes this frame, as drawn, to a PNG file once it has been rendered.
  void capture_to_png(std::string path) { capture_cmd = std::move(path); }
  // Asks for the user's attention without stealing focus (a brief flash of the task bar).
  void request_attention() { attention_cmd = true; }

  // Commands, read by the shell after the update hook.
  std::optional<Vec2> inner_size_cmd;
  std::optional<Vec2> outer_position_cmd;
  bool close_cmd = false;
  bool attention_cmd = false;
  std::optional<std::string> capture_cmd;

 private:
  RepaintHandle repaint_;
};

// Key-value storage the shell persists beside its window geometry.
using KeyValueStorage = std::map<std::string, std::string>;

// Window events of a frame before the toolkit sees them.
struct RawInput {
  std::size_t event_count = 0;
  std::vector<std::string> dropped_files;
};

// The application object, driven by the shell on the GUI thread.
class Application {
 public:
  virtual ~Application() = default;
  // 1. Draws one frame.
  virtual void update(Frame& frame) = 0;
  // 2. Called every auto_save_interval and on exit.
  virtual void save(KeyValueStorage& storage) { (void)storage; }
  // 3. Called once when the window closes, before save.
  virtual void on_exit() {}
  // 4.
  virtual std::chrono::milliseconds auto_save_interval() const { return std::chrono::seconds(30); }
  // 5. The colour behind every panel, as linear-light RGBA.
  virtual std::array<float, 4> clear_color(const ImGuiStyle& visuals) const;
  // 6. Whether the shell keeps ImGui's UI memory (window positions, open sections).
  virtual bool persist_ui_memory() const { return true; }
  // 7.
  virtual void raw_input_hook(RawInput& input) { (void)input; }
};

// What the creator gets: the ImGui context (current on the GUI thread), the repaint handle
// to clone into background work, and the display scale.
struct CreationContext {
  ImGuiContext* imgui = nullptr;
  RepaintHandle repaint;
  float pixels_per_point = 1.0f;
};

using AppCreator = std::function<std::unique_ptr<Application>(CreationContext&)>;

// Opens the window and runs its loop until it closes. Errors: no display or no OpenGL 3
// context ("open window: ..."), and failures of the loop itself.
Result<void> run_window(std::string_view app_name, WindowOptions options, AppCreator creator);

// Linear-light value of an 8-bit sRGB channel, and back (for a framebuffer without sRGB).
float srgb_to_linear(std::uint8_t c);
float linear_to_srgb(float linear);

// Keys the application can test with ImGui::IsKeyPressed(key_index(k)).
enum class Key { Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9, Num0, Comma, Escape, Enter, Tab, Backspace, A, C, V, X, Delete, F2,
  Left, Right, Up, Down, Space, KeypadEnter, F, F5 };
int key_index(Key k);

// Clipboard of the desktop (UTF-8).
std::string clipboard_text();
void set_clipboard_text(std::string_view text);

// The folder where the shell keeps state for `app_id`: $XDG_DATA_HOME/<id>, else
// ~/.local/share/<id>; none without a home.
std::optional<std::string> data_dir(std::string_view app_id);

}  // namespace kavri::window
