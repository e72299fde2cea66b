// Drives the window shell under a real X server for the shell's own tests: fills the window
// with one colour, captures its third frame, then stays idle until a background thread asks
// for a repaint, and writes how many frames it drew to the stats file.
//   kavri_window_probe OUT.png STATS.txt
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "kavri/window/fonts.hpp"
#include "kavri/window/window.hpp"

using namespace kavri::window;

namespace {

class Probe final : public Application {
 public:
  Probe(std::string png, std::string stats, RepaintHandle repaint)
      : png_(std::move(png)), stats_(std::move(stats)), repaint_(std::move(repaint)) {}
  ~Probe() override {
    if (waker_.joinable()) waker_.join();
  }

  void update(Frame& frame) override {
    ++frames_;
    ImGuiStyle& st = ImGui::GetStyle();
    st.Colors[ImGuiCol_WindowBg] = ImVec4(200 / 255.f, 30 / 255.f, 40 / 255.f, 1);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("probe", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    ImGui::TextUnformatted("Zażółć gęślą jaźń — Съешь же ещё");
    ImGui::End();
    if (frames_ < 3) frame.request_repaint();  // a frame asking for the next one
    if (frames_ == 3) {
      frame.capture_to_png(png_);
      captured_at_ = frames_;
      // Nothing asks for frames from here on: the window must stay idle until this thread
      // asks for one, however long the machine takes to run it.
      waker_ = std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        woken_at_ = frames_.load();
        repaint_.request_repaint();
      });
    }
    if (woken_at_ >= 0 && frames_ > woken_at_) {
      if (!timed_) {
        timed_ = true;
        frame.request_repaint_after(std::chrono::milliseconds(100));  // a timed request ends the run
        return;
      }
      std::ofstream(stats_) << "captured_at " << captured_at_ << "\nidle_until " << woken_at_.load() << "\nframes "
                            << frames_.load() << "\nmonitor " << frame.viewport.monitor_size.value_or(Vec2{}).x
                            << "x" << frame.viewport.monitor_size.value_or(Vec2{}).y << "\n";
      frame.close();
    }
  }

 private:
  std::string png_, stats_;
  RepaintHandle repaint_;
  std::atomic<int> frames_{0};
  int captured_at_ = -1;
  std::atomic<int> woken_at_{-1};
  bool timed_ = false;
  std::thread waker_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  WindowOptions opt;
  opt.app_id = "kavri-probe";
  opt.inner_size = {640, 480};
  opt.min_inner_size = Vec2{320, 240};
  RgbaImage icon{2, 2, std::vector<std::uint8_t>(16, 255)};
  opt.icon = icon;
  auto r = run_window("kavri-probe", opt, [&](CreationContext& ctx) -> std::unique_ptr<Application> {
    add_font(*ImGui::GetIO().Fonts, "sans-serif", 15);
    return std::make_unique<Probe>(argv[1], argv[2], ctx.repaint);
  });
  if (!r) {
    std::fprintf(stderr, "Error: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}
