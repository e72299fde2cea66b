#include "kavri/runtime/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>

#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::runtime {
namespace {
std::atomic<LogSink> g_sink{nullptr};
constexpr int kUnread = -1;
std::atomic<int> g_level{kUnread};

void write_all(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void emit(LogLevel level, std::string line) {
  if (!log_enabled(level)) return;
  if (auto sink = g_sink.load()) {
    sink(line);
    return;
  }
  line += '\n';
  write_all(line);
}
}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  std::string l;
  for (char c : trim(text)) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "error") return LogLevel::error;
  if (l == "warn") return LogLevel::warn;
  if (l == "info") return LogLevel::info;
  if (l == "debug") return LogLevel::debug;
  return std::nullopt;
}

LogLevel log_level() {
  int v = g_level.load(std::memory_order_relaxed);
  if (v == kUnread) {
    auto text = knob(Knob::log);
    v = static_cast<int>(text ? parse_log_level(*text).value_or(LogLevel::info) : LogLevel::info);
    int expected = kUnread;
    if (!g_level.compare_exchange_strong(expected, v)) v = expected;
  }
  return static_cast<LogLevel>(v);
}

void set_log_level(LogLevel level) { g_level.store(static_cast<int>(level)); }

void set_log_sink(LogSink sink) { g_sink.store(sink); }

void log_line(LogLevel level, std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  emit(level, std::move(line));
}

void log_raw(LogLevel level, std::string_view text) { emit(level, std::string(text)); }

}  // namespace kavri::runtime
