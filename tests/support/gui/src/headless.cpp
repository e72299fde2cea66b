/*
 * Runs Dear ImGui frames without a window or a renderer, so that a test can feed input to drawing
 * code and look at what it drew. Each frame makes this object's own context current, fills a draw
 * record while the draw callback runs, and then copies the state of the visible windows. The input
 * calls only change ImGui's IO state; widgets react to it in the next frame. The lookups read what
 * the latest frame left behind, so a frame has to run before they can find anything.
 */
#include "kavri/test_gui/headless.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace kavri::test_gui {

// The context that was current before is remembered for the destructor; the new one stays current
// after construction.
HeadlessGui::HeadlessGui(window::Vec2 display) : display_(display) {
  prev_ = ImGui::GetCurrentContext();
  ctx_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  // Without file names ImGui neither loads nor saves window places, so one run cannot influence
  // the next through the working folder.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(display.x, display.y);
  io.DisplayFramebufferScale = ImVec2(1, 1);
  // The window's OpenGL 3 renderer draws large meshes in pieces (a vertex offset per command):
  // the same limits as there, each piece within 16-bit indices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  // The keys ImGui itself needs, at the same indices the window shell uses.
  io.KeyMap[ImGuiKey_Tab] = window::key_index(window::Key::Tab);
  io.KeyMap[ImGuiKey_Escape] = window::key_index(window::Key::Escape);
  io.KeyMap[ImGuiKey_Enter] = window::key_index(window::Key::Enter);
  io.KeyMap[ImGuiKey_Backspace] = window::key_index(window::Key::Backspace);
  io.KeyMap[ImGuiKey_A] = window::key_index(window::Key::A);
  io.KeyMap[ImGuiKey_C] = window::key_index(window::Key::C);
  io.KeyMap[ImGuiKey_V] = window::key_index(window::Key::V);
  io.KeyMap[ImGuiKey_X] = window::key_index(window::Key::X);
  io.KeyMap[ImGuiKey_LeftArrow] = window::key_index(window::Key::Left);
  io.KeyMap[ImGuiKey_RightArrow] = window::key_index(window::Key::Right);
  io.KeyMap[ImGuiKey_UpArrow] = window::key_index(window::Key::Up);
  io.KeyMap[ImGuiKey_DownArrow] = window::key_index(window::Key::Down);
  io.KeyMap[ImGuiKey_Space] = window::key_index(window::Key::Space);
  io.KeyMap[ImGuiKey_KeyPadEnter] = window::key_index(window::Key::KeypadEnter);
  // This is ImGui's value for "no mouse": nothing is hovered until move_to gives a real position.
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

HeadlessGui::~HeadlessGui() {
  // The record is a member, so the pointer handed out to it is withdrawn before it goes away.
  window::set_draw_record(nullptr);
  ImGui::DestroyContext(ctx_);
  ImGui::SetCurrentContext(prev_ == ctx_ ? nullptr : prev_);
}

void HeadlessGui::set_display(window::Vec2 display) {
  display_ = display;
  // The switch lasts only for the write, so a caller working in another context keeps that one
  // current.
  ImGuiContext* before = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().DisplaySize = ImVec2(display.x, display.y);
  ImGui::SetCurrentContext(before);
}

void HeadlessGui::frame(const Draw& draw) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  // No renderer uploads the font atlas here, so it is built in memory and given a placeholder
  // texture id. The id only has to be non-zero: later frames then skip this block.
  if (!io.Fonts->IsBuilt() || !io.Fonts->TexID) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  }
  io.DeltaTime = dt_;
  // Clearing the record invalidates pointers that find() returned for the frame before.
  record_.clear();
  window::set_draw_record(&record_);
  ImGui::NewFrame();
  draw();
  ImGui::Render();
  window::set_draw_record(nullptr);
  windows_.clear();
  ImGuiContext& g = *ctx_;
  // NewFrame sets WasActive from the frame before, so a new window is listed from the second frame
  // that draws it, and one no longer drawn stays listed for one frame more.
  for (ImGuiWindow* w : g.Windows)
    if (w->WasActive && !w->Hidden)
      windows_.push_back(WindowState{w->Name, window::Rect{{w->Pos.x, w->Pos.y}, {w->Pos.x + w->Size.x, w->Pos.y + w->Size.y}},
                                     w->ScrollbarY, w->ScrollMax.y});
  // Characters are consumed by the frame; keys stay down until released.
  io.InputQueueCharacters.resize(0);
  ++frames_;
}

void HeadlessGui::settle(const Draw& draw, int frames) {
  for (int i = 0; i < frames; ++i) frame(draw);
}

void HeadlessGui::move_to(window::Vec2 p) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().MousePos = ImVec2(p.x, p.y);
}

void HeadlessGui::mouse_button(bool down) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().MouseDown[0] = down;
}

// Modifiers last only as long as the key: a release clears all three, whatever `mods` says.
void HeadlessGui::key(window::Key k, bool down, Mods mods) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[window::key_index(k)] = down;
  io.KeyCtrl = down && mods.ctrl;
  io.KeyShift = down && mods.shift;
  io.KeyAlt = down && mods.alt;
}

void HeadlessGui::type(std::string_view utf8) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().AddInputCharactersUTF8(std::string(utf8).c_str());
}

// Needs three frames: the first lets the item become hovered, the second sees the press and the
// third the release, which is when an ordinary ImGui button reports its click.
void HeadlessGui::click_at(window::Vec2 p, const Draw& draw) {
  move_to(p);
  frame(draw);
  mouse_button(true);
  frame(draw);
  mouse_button(false);
  frame(draw);
}

// Works on the button's place in the latest frame. Only the first button with this label counts:
// when it is disabled the answer is false and no frame is run.
bool HeadlessGui::click_button(std::string_view label, const Draw& draw) {
  const auto* b = find(window::ItemKind::Button, label);
  if (!b || !b->enabled) return false;
  click_at(b->rect.center(), draw);
  return true;
}

bool HeadlessGui::click_button_in(std::string_view label, std::string_view in, const Draw& draw) {
  for (const auto& it : record_.items)
    if (it.kind == window::ItemKind::Button && it.label == label && it.enabled && it.window.starts_with(in)) {
      // The click runs frames, which refill the list this loop walks, so the function must return
      // right after it.
      click_at(it.rect.center(), draw);
      return true;
    }
  return false;
}

void HeadlessGui::press_key(window::Key k, Mods mods, const Draw& draw) {
  key(k, true, mods);
  frame(draw);
  key(k, false, mods);
  frame(draw);
}

// The pointer leads into the record and is good only until the next frame. Of several equal labels
// the first recorded one wins.
const window::DrawnItem* HeadlessGui::find(window::ItemKind kind, std::string_view label) const {
  for (const auto& it : record_.items)
    if (it.kind == kind && it.label == label) return &it;
  return nullptr;
}

bool HeadlessGui::has_text(std::string_view text) const {
  for (const auto& it : record_.items)
    if (it.label == text) return true;
  return false;
}

std::vector<std::string> HeadlessGui::texts() const {
  std::vector<std::string> out;
  for (const auto& it : record_.items) out.push_back(it.label);
  return out;
}

std::vector<std::string> HeadlessGui::open_windows() const {
  std::vector<std::string> out;
  for (const auto& w : windows_) out.push_back(w.name);
  return out;
}

// Matches any part of the name and returns a copy, which stays valid over later frames.
std::optional<WindowState> HeadlessGui::window_state(std::string_view part) const {
  for (const auto& w : windows_)
    if (w.name.find(part) != std::string::npos) return w;
  return std::nullopt;
}

}  // namespace kavri::test_gui
