#include "kavri/test/log_capture.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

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

std::vector<std::string> logged_with(std::string_view needle) {
  std::lock_guard lk(g_m);
  std::vector<std::string> out;
  for (const auto& l : g_lines)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

std::vector<std::string> take_log() {
  std::lock_guard lk(g_m);
  return std::exchange(g_lines, {});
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
