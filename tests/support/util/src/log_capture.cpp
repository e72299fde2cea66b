#include "kavri/test/log_capture.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>

#include <kavri/runtime/log.hpp>

namespace kavri::test {
namespace {

std::mutex g_m;
std::vector<std::string> g_lines;

void capture(std::string_view line) {
  std::lock_guard lk(g_m);
  g_lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
  clear_log();
  runtime::set_log_sink(&capture);
}

LogCapture::~LogCapture() { runtime::set_log_sink(nullptr); }

std::vector<std::string> logged() {
  std::lock_guard lk(g_m);
  return g_lines;
}

void clear_log() {
  std::lock_guard lk(g_m);
  g_lines.clear();
}

bool wait_for_log(const std::string& line, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto lines = logged();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kavri::test
