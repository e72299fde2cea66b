// Waits for a condition another thread brings about: polls `pred` every 5 ms until it holds
// or `limit` has passed, and says whether it held.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kavri::test {

inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace kavri::test
