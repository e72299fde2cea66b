// Logging: plain lines on standard error, each starting with a bracketed component tag
// ("[signal] joined room"). No levels, no log file; chatty components check their own
// switch (e.g. KAVRI_DEBUG_MC) before logging.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace kavri::runtime {

// Writes "[tag] message\n" to stderr as one write, so lines from threads never interleave.
void log_line(std::string_view tag, std::string_view message);

template <class... Args>
void log(std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
  log_line(tag, fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture log lines through this hook; nullptr restores stderr.
using LogSink = void (*)(std::string_view line);
void set_log_sink(LogSink sink);

}  // namespace kavri::runtime
