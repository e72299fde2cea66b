#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <deque>
#include <set>
#include <sstream>

#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/log.hpp"
#include "kavri/window/capture.hpp"
#include "kavri/window/record.hpp"
#include "kavri/window/window.hpp"

namespace kavri::window {

namespace fs = std::filesystem;

float srgb_to_linear(std::uint8_t c) {
  float v = static_cast<float>(c) / 255.0f;
  if (c <= 10) return v / 12.92f;
  return std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float l) {
  if (!(l > 0.0f)) return 0.0f;
  if (l >= 1.0f) return 1.0f;
  if (l <= 0.0031308f) return l * 12.92f;
  return 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f;
}

std::array<float, 4> Application::clear_color(const ImGuiStyle& visuals) const {
  const ImVec4& c = visuals.Colors[ImGuiCol_WindowBg];
  auto to8 = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  return {srgb_to_linear(to8(c.x)), srgb_to_linear(to8(c.y)), srgb_to_linear(to8(c.z)), c.w};
}

int key_index(Key k) {
  switch (k) {
    case Key::Num1: return SDL_SCANCODE_1;
    case Key::Num2: return SDL_SCANCODE_2;
    case Key::Num3: return SDL_SCANCODE_3;
    case Key::Num4: return SDL_SCANCODE_4;
    case Key::Num5: return SDL_SCANCODE_5;
    case Key::Num6: return SDL_SCANCODE_6;
    case Key::Num7: return SDL_SCANCODE_7;
    case Key::Num8: return SDL_SCANCODE_8;
    case Key::Num9: return SDL_SCANCODE_9;
    case Key::Num0: return SDL_SCANCODE_0;
    case Key::Comma: return SDL_SCANCODE_COMMA;
    case Key::Escape: return SDL_SCANCODE_ESCAPE;
    case Key::Enter: return SDL_SCANCODE_RETURN;
    case Key::Tab: return SDL_SCANCODE_TAB;
    case Key::Backspace: return SDL_SCANCODE_BACKSPACE;
    case Key::A: return SDL_SCANCODE_A;
    case Key::C: return SDL_SCANCODE_C;
    case Key::V: return SDL_SCANCODE_V;
    case Key::X: return SDL_SCANCODE_X;
    case Key::Delete: return SDL_SCANCODE_DELETE;
    case Key::F2: return SDL_SCANCODE_F2;
    case Key::Left: return SDL_SCANCODE_LEFT;
    case Key::Right: return SDL_SCANCODE_RIGHT;
    case Key::Up: return SDL_SCANCODE_UP;
    case Key::Down: return SDL_SCANCODE_DOWN;
    case Key::Space: return SDL_SCANCODE_SPACE;
    case Key::KeypadEnter: return SDL_SCANCODE_KP_ENTER;
    case Key::F: return SDL_SCANCODE_F;
    case Key::F5: return SDL_SCANCODE_F5;
  }
  return 0;
}

std::string clipboard_text() {
  char* t = SDL_GetClipboardText();
  std::string out = t ? t : "";
  SDL_free(t);
  return out;
}

void set_clipboard_text(std::string_view text) { SDL_SetClipboardText(std::string(text).c_str()); }

std::optional<std::string> data_dir(std::string_view app_id) {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return (fs::path(x) / app_id).string();
  if (const char* h = std::getenv("HOME"); h && *h) return (fs::path(h) / ".local/share" / app_id).string();
  return std::nullopt;
}

namespace {

// The shell's own key-value file: one "key=value" line per entry (values without newlines).
KeyValueStorage load_storage(const fs::path& file) {
  KeyValueStorage kv;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

void store_storage(const fs::path& file, const KeyValueStorage& kv) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [k, v] : kv) {
      if (k.find_first_of("=\n") != std::string::npos || v.find('\n') != std::string::npos) continue;
      out << k << '=' << v << '\n';
    }
    if (!out) return;
  }
  fs::rename(tmp, file, ec);
}

std::optional<int> stored_int(const KeyValueStorage& kv, const std::string& key) {
  auto it = kv.find(key);
  if (it == kv.end()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(it->second.c_str(), &end, 10);
  if (errno || end == it->second.c_str() || *end || v < -100000 || v > 100000) return std::nullopt;
  return static_cast<int>(v);
}

// What a frame drew, as bytes: the vertices, indices and commands of every draw list with
// their clip rectangles and textures. Two frames with the same bytes show the same picture.
void draw_signature(const ImDrawData* d, std::vector<unsigned char>& out) {
  out.clear();
  if (!d) return;
  auto put = [&out](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    out.insert(out.end(), b, b + n);
  };
  put(&d->DisplayPos, sizeof d->DisplayPos);
  put(&d->DisplaySize, sizeof d->DisplaySize);
  put(&d->FramebufferScale, sizeof d->FramebufferScale);
  for (int i = 0; i < d->CmdListsCount; ++i) {
    const ImDrawList* l = d->CmdLists[i];
    const int cmds = l->CmdBuffer.Size;
    put(&cmds, sizeof cmds);
    for (const ImDrawCmd& c : l->CmdBuffer) {
      put(&c.ClipRect, sizeof c.ClipRect);
      put(&c.TextureId, sizeof c.TextureId);
      put(&c.VtxOffset, sizeof c.VtxOffset);
      put(&c.IdxOffset, sizeof c.IdxOffset);
      put(&c.ElemCount, sizeof c.ElemCount);
      const bool callback = c.UserCallback != nullptr;
      put(&callback, sizeof callback);
    }
    const int vtx = l->VtxBuffer.Size, idx = l->IdxBuffer.Size;
    put(&vtx, sizeof vtx);
    put(&idx, sizeof idx);
    put(l->VtxBuffer.Data, static_cast<std::size_t>(vtx) * sizeof(ImDrawVert));
    put(l->IdxBuffer.Data, static_cast<std::size_t>(idx) * sizeof(ImDrawIdx));
  }
}

bool is_input_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING:
    case SDL_WINDOWEVENT:
    case SDL_DROPFILE:
    case SDL_DROPCOMPLETE:
      return true;
    default:
      return false;
  }
}

struct SdlSession {
  bool video = false;
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  ImGuiContext* imgui = nullptr;
  bool sdl_backend = false;
  bool gl_backend = false;
  ~SdlSession() {
    if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
    if (sdl_backend) ImGui_ImplSDL2_Shutdown();
    if (imgui) ImGui::DestroyContext(imgui);
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    if (video) SDL_Quit();
  }
};

void fill_viewport(SDL_Window* w, Frame& f) {
  int x = 0, y = 0, ww = 0, wh = 0, dw = 0, dh = 0;
  SDL_GetWindowPosition(w, &x, &y);
  SDL_GetWindowSize(w, &ww, &wh);
  SDL_GL_GetDrawableSize(w, &dw, &dh);
  f.pixels_per_point = ww > 0 ? static_cast<float>(dw) / static_cast<float>(ww) : 1.0f;
  Rect inner{{float(x), float(y)}, {float(x + ww), float(y + wh)}};
  f.viewport.inner_rect = inner;
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(w, &top, &left, &bottom, &right) == 0)
    f.viewport.outer_rect = Rect{{inner.min.x - left, inner.min.y - top}, {inner.max.x + right, inner.max.y + bottom}};
  SDL_DisplayMode mode;
  int display = SDL_GetWindowDisplayIndex(w);
  // The monitor in physical pixels: the fit divides by the display scale itself.
  if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0)
    f.viewport.monitor_size = Vec2{float(mode.w), float(mode.h)};
  f.viewport.focused = (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

}  // namespace

Result<void> run_window(std::string_view app_name, WindowOptions options, AppCreator creator) {
  std::string app_id = options.app_id.empty() ? std::string(app_name) : options.app_id;
  // The window class on X11 and the app id on Wayland; the caller's environment wins.
  setenv("SDL_VIDEO_X11_WMCLASS", app_id.c_str(), 0);
  setenv("SDL_VIDEO_WAYLAND_WMCLASS", app_id.c_str(), 0);
  SDL_SetHint(SDL_HINT_APP_NAME, std::string(app_name).c_str());
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");

  // Only a desktop display: SDL's off-screen driver would otherwise run an invisible window.
  // An explicit SDL_VIDEODRIVER still wins.
  const char* driver_env = std::getenv("SDL_VIDEODRIVER");
  bool own_driver_choice = !(driver_env && *driver_env);
  if (own_driver_choice) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");

  SdlSession s;
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    if (own_driver_choice) return fail("open window: no X11 or Wayland display to open it on ({})", SDL_GetError());
    return fail("open window: {}", SDL_GetError());
  }
  s.video = true;
  Uint32 repaint_event = SDL_RegisterEvents(1);
  if (repaint_event == static_cast<Uint32>(-1)) return fail("open window: no user event left");

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);

  auto dir = data_dir(app_id);
  fs::path storage_file = dir ? fs::path(*dir) / "window.ini" : fs::path();
  KeyValueStorage storage = dir ? load_storage(storage_file) : KeyValueStorage{};

  int w = static_cast<int>(std::lround(options.inner_size.x));
  int h = static_cast<int>(std::lround(options.inner_size.y));
  int x = SDL_WINDOWPOS_CENTERED, y = SDL_WINDOWPOS_CENTERED;
  if (auto sw = stored_int(storage, "window.width"), sh = stored_int(storage, "window.height");
      sw && sh && *sw >= 100 && *sh >= 100) {
    w = *sw;
    h = *sh;
  }
  if (auto sx = stored_int(storage, "window.x"), sy = stored_int(storage, "window.y"); sx && sy) {
    x = *sx;
    y = *sy;
  }
  std::string title = options.title.value_or(std::string(app_name));
  s.window = SDL_CreateWindow(title.c_str(), x, y, w, h,
                              SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
  if (!s.window) return fail("open window: {}", SDL_GetError());
  if (options.min_inner_size)
    SDL_SetWindowMinimumSize(s.window, static_cast<int>(options.min_inner_size->x),
                             static_cast<int>(options.min_inner_size->y));
  if (options.icon && options.icon->width > 0 &&
      options.icon->rgba.size() == static_cast<std::size_t>(options.icon->width) * options.icon->height * 4) {
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(options.icon->rgba.data(), options.icon->width,
                                                           options.icon->height, 32, options.icon->width * 4,
                                                           SDL_PIXELFORMAT_ABGR8888);
    if (icon) {
      SDL_SetWindowIcon(s.window, icon);
      SDL_FreeSurface(icon);
    }
  }
  s.gl = SDL_GL_CreateContext(s.window);
  if (!s.gl) return fail("open window: OpenGL 3.2 context: {}", SDL_GetError());
  SDL_GL_MakeCurrent(s.window, s.gl);
  SDL_GL_SetSwapInterval(1);

  IMGUI_CHECKVERSION();
  s.imgui = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  std::string ini_path;
  io.IniFilename = nullptr;
  if (!ImGui_ImplSDL2_InitForOpenGL(s.window, s.gl)) return fail("open window: ImGui SDL backend");
  s.sdl_backend = true;
  if (!ImGui_ImplOpenGL3_Init("#version 150")) return fail("open window: ImGui OpenGL backend");
  s.gl_backend = true;

  RepaintQueue queue([repaint_event] {
    SDL_Event e{};
    e.type = repaint_event;
    SDL_PushEvent(&e);
  });

  std::unique_ptr<Application> app;
  try {
    Frame probe(queue.handle());
    fill_viewport(s.window, probe);
    CreationContext ctx{s.imgui, queue.handle(), probe.pixels_per_point};
    app = creator(ctx);
  } catch (const std::exception& e) {
    return fail("create application: {}", e.what());
  }
  if (!app) return fail("create application: no application");
  if (app->persist_ui_memory() && dir) {
    ini_path = (fs::path(*dir) / "imgui.ini").string();
    std::error_code ec;
    fs::create_directories(*dir, ec);
    ImGui::LoadIniSettingsFromDisk(ini_path.c_str());
    io.IniFilename = ini_path.c_str();
  }

  SDL_ShowWindow(s.window);

  auto save_all = [&] {
    app->save(storage);
    int sx = 0, sy = 0, sw = 0, sh = 0;
    SDL_GetWindowPosition(s.window, &sx, &sy);
    SDL_GetWindowSize(s.window, &sw, &sh);
    storage["window.x"] = std::to_string(sx);
    storage["window.y"] = std::to_string(sy);
    storage["window.width"] = std::to_string(sw);
    storage["window.height"] = std::to_string(sh);
    if (dir) store_storage(storage_file, storage);
    if (!ini_path.empty()) ImGui::SaveIniSettingsToDisk(ini_path.c_str());
  };

  auto interval = app->auto_save_interval();
  auto next_save = Clock::now() + interval;
  int settle_frames = 2;  // ImGui measures windows in the first frame and lays them out in the next
  std::vector<std::string> dropped;
  // Events held back for the next frame: ImGui 1.86 reads key state once per frame, so a key
  // that goes down and up between two frames (xdotool, a fast typist on a slow frame) would
  // never be seen pressed. Its release waits for the frame after the press, and a press of a
  // key released in this frame waits for the next one (else the key, up and down again before
  // the frame reads it, would seem held rather than pressed again: a doubled letter or a
  // repeated Backspace would be lost).
  std::deque<SDL_Event> deferred;
  bool running = true;
  // The test seam of record.hpp: the frame's items written to a file for a test to read.
  std::optional<std::string> items_file;
  items_file = runtime::knob(runtime::Knob::test_items_file);
  DrawRecord items;
  std::uint64_t items_frame = 0;
  // The picture on screen, as drawn by the last rendered frame.
  std::vector<unsigned char> signature, shown_signature;
  std::array<float, 4> shown_clear{};
  int shown_w = -1, shown_h = -1;
  std::uint64_t rendered_frames = 0;
  try {
    while (running) {
      RawInput raw;
      bool input = false;
      bool woken = false;
      bool window_event = false;
      std::set<SDL_Scancode> pressed, released;
      bool holding = false;  // a key event was deferred: the rest of the queue waits too
      auto handle = [&](const SDL_Event& e) {
        if (holding || (e.type == SDL_KEYUP && pressed.contains(e.key.keysym.scancode)) ||
            (e.type == SDL_KEYDOWN && released.contains(e.key.keysym.scancode))) {
          holding = true;
          deferred.push_back(e);
          return;
        }
        if (e.type == SDL_KEYDOWN) pressed.insert(e.key.keysym.scancode);
        if (e.type == SDL_KEYUP) released.insert(e.key.keysym.scancode);
        ++raw.event_count;
        if (e.type == repaint_event) {
          woken = true;
          return;
        }
        if (e.type == SDL_QUIT ||
            (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE &&
             e.window.windowID == SDL_GetWindowID(s.window))) {
          running = false;
          return;
        }
        if (e.type == SDL_DROPFILE && e.drop.file) {
          dropped.emplace_back(e.drop.file);
          SDL_free(e.drop.file);
        }
        if (is_input_event(e)) input = true;
        if (e.type == SDL_WINDOWEVENT) window_event = true;
        ImGui_ImplSDL2_ProcessEvent(&e);
        if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) {
          // The modifiers as they were at this key, not as they are when the queue is read.
          io.KeyCtrl = (e.key.keysym.mod & KMOD_CTRL) != 0;
          io.KeyShift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
          io.KeyAlt = (e.key.keysym.mod & KMOD_ALT) != 0;
          io.KeySuper = (e.key.keysym.mod & KMOD_GUI) != 0;
        }
      };
      std::deque<SDL_Event> replay;
      replay.swap(deferred);
      for (const auto& e : replay) handle(e);

      // Sleep until an event, the nearest repaint deadline or the next auto-save.
      if (settle_frames == 0 && replay.empty()) {
        auto now = Clock::now();
        auto sleep = queue.sleep_for(now);
        auto until_save = next_save - now;
        auto wait = sleep ? std::min(*sleep, until_save) : until_save;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Clock::duration::zero())).count();
        SDL_Event e;
        if (ms > 0 ? SDL_WaitEventTimeout(&e, static_cast<int>(std::min<long long>(ms, 1 << 30))) : SDL_PollEvent(&e))
          handle(e);
      }
      SDL_Event e;
      while (!holding && SDL_PollEvent(&e)) handle(e);
      if (!running) break;
      if (!replay.empty()) input = true;

      auto now = Clock::now();
      if (now >= next_save) {
        save_all();
        next_save = now + interval;
      }
      bool due = queue.take_due(now);
      if (!(due || input || settle_frames > 0)) continue;
      (void)woken;

      raw.dropped_files = dropped;
      app->raw_input_hook(raw);

      Frame frame(queue.handle());
      fill_viewport(s.window, frame);
      frame.dropped_files = std::move(dropped);
      dropped.clear();
      frame.now = now;

      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplSDL2_NewFrame();
      // While the window has the keyboard the backend takes the pointer's position from the
      // desktop, also once the pointer has left the window. Where the desktop keeps no pointer
      // position outside the window (Wayland, XWayland) that is its last one inside, and the
      // item under it kept its hover and its tooltip until the next click. A window that has
      // not got the pointer, with no button held (a drag goes on outside), has none.
      if (SDL_GetMouseFocus() != s.window && SDL_GetMouseState(nullptr, nullptr) == 0)
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
      ImGui::NewFrame();
      if (items_file) {
        items.clear();
        set_draw_record(&items);
      }
      app->update(frame);
      if (items_file) {
        set_draw_record(nullptr);
        write_draw_record_file(*items_file, items, ++items_frame, rendered_frames);
      }
      ImGui::Render();

      int dw = 0, dh = 0;
      SDL_GL_GetDrawableSize(s.window, &dw, &dh);
      // A frame that draws the picture the window already shows is not rendered again: the
      // renderer's work (all of it on the CPU with a software renderer) is most of a frame's
      // cost. A window event (exposed, resized) or a capture renders anyway.
      draw_signature(ImGui::GetDrawData(), signature);
      auto c = app->clear_color(ImGui::GetStyle());
      const bool same = signature == shown_signature && c == shown_clear && dw == shown_w && dh == shown_h;
      if (!same || window_event || frame.capture_cmd || settle_frames > 0) {
        glViewport(0, 0, dw, dh);
        // The framebuffer holds sRGB-encoded values: encode the linear clear colour for it.
        glClearColor(linear_to_srgb(c[0]), linear_to_srgb(c[1]), linear_to_srgb(c[2]), c[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (frame.capture_cmd) {
          auto r = write_png(*frame.capture_cmd, read_framebuffer(dw, dh));
          if (!r) runtime::log("window", "capture: {}", r.error().message);
        }
        SDL_GL_SwapWindow(s.window);
        ++rendered_frames;
        shown_signature.swap(signature);
        shown_clear = c;
        shown_w = dw;
        shown_h = dh;
      }

      if (settle_frames > 0) --settle_frames;
      // ImGui settles hover and active states one frame after the input that changed them, and
      // a button fires on the release it sees in that frame: what the click changed is drawn
      // in the frame after, so an input is followed by two more frames.
      if (input) settle_frames = std::max(settle_frames, 2);
      // The text cursor blinks while a text field has the keyboard.
      if (io.WantTextInput) queue.handle().request_repaint_after(std::chrono::milliseconds(200));

      if (frame.inner_size_cmd)
        SDL_SetWindowSize(s.window, static_cast<int>(std::lround(frame.inner_size_cmd->x)),
                          static_cast<int>(std::lround(frame.inner_size_cmd->y)));
      if (frame.outer_position_cmd) {
        int top = 0, left = 0, bottom = 0, right = 0;
        SDL_GetWindowBordersSize(s.window, &top, &left, &bottom, &right);
        SDL_SetWindowPosition(s.window, static_cast<int>(std::lround(frame.outer_position_cmd->x)) + left,
                              static_cast<int>(std::lround(frame.outer_position_cmd->y)) + top);
      }
      if (frame.attention_cmd) SDL_FlashWindow(s.window, SDL_FLASH_BRIEFLY);
      if (frame.close_cmd) running = false;
    }
    app->on_exit();
    save_all();
  } catch (const std::exception& e) {
    queue.close();
    app.reset();
    return fail("window loop: {}", e.what());
  }
  queue.close();
  // The application's textures belong to this context: drop it while the context lives.
  app.reset();
  io.IniFilename = nullptr;
  return {};
}

}  // namespace kavri::window
