// Logging: plain lines on standard error, each starting with a bracketed component tag
// ("[signal] joined room"), at one of four levels. The knob KAVRI_LOG picks the most
// detailed level written: "error", "warn", "info" (when unset or not one of these) or
// "debug". No log file. Components log their detail at debug instead of keeping switches.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kavri::runtime {

enum class LogLevel : int { error = 0, warn = 1, info = 2, debug = 3 };

// The level from KAVRI_LOG, read on first use; set_log_level replaces it for the process.
LogLevel log_level();
void set_log_level(LogLevel level);
// "error", "warn", "info", "debug" (any case, trimmed); nullopt for anything else.
std::optional<LogLevel> parse_log_level(std::string_view text);
inline bool log_enabled(LogLevel level) { return static_cast<int>(level) <= static_cast<int>(log_level()); }

// Writes "[tag] message\n" to stderr as one write, so lines from threads never interleave.
void log_line(LogLevel level, std::string_view tag, std::string_view message);
inline void log_line(std::string_view tag, std::string_view message) { log_line(LogLevel::info, tag, message); }
// Writes `text` and a newline exactly as given, with no tag: for lines whose text is fixed
// ("kavri: ..." notices, "[mc-debug] ..." lines, instructions shown to whoever runs the
// program). `text` may hold several lines.
void log_raw(LogLevel level, std::string_view text);

template <class... Args>
void log(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(LogLevel::info)) log_line(LogLevel::info, tag, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_at(LogLevel level, std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(level)) log_line(level, tag, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::error, tag, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::warn, tag, f, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  log_at(LogLevel::debug, tag, f, std::forward<Args>(args)...);
}

// Tests capture log lines through this hook; nullptr restores stderr. The sink gets each
// line the level lets through, without its newline.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);

}  // namespace kavri::runtime
