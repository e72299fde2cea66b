// The process's log lines kept in memory for a test to read: while a LogCapture lives, every
// line goes to its list instead of standard error. One capture at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::test {

class LogCapture {
 public:
  // Installs the capture with an empty list.
  LogCapture();
  // Lines go to standard error again.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

// The lines captured so far, in the order they were logged.
std::vector<std::string> logged();
// The captured lines that contain `needle`.
std::vector<std::string> logged_with(std::string_view needle);
void clear_log();
// The lines captured so far, leaving the list empty.
std::vector<std::string> take_log();
// Waits (bounded, polling) until `line` is among the captured lines.
bool wait_for_log(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace kavri::test
