// The stop window's texts: for a running transfer, its own; once nothing is left half-way,
// that the session ends, with the word of the button that opened the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavri::gui {

// Whether stopping leaves nothing half-way: the sender has delivered (a delivery done and no
// bytes outstanding), or the receiver has saved at least one file and asks for none (no row
// requested or paused; `row_states` as the receive rows hold them).
bool stop_leaves_nothing_partial(bool sending, std::uint64_t deliveries, std::uint64_t total_bytes,
                                 std::uint64_t done_bytes, const std::vector<std::uint8_t>& row_states);
struct StopWindowTexts {
  std::string title_key, body, confirm;
};
// `never_connected`: the running session has not reached the other side yet, so nothing was
// sent or received and nothing can be left half-way: the window asks whether to stop waiting.
StopWindowTexts stop_window_texts(std::size_t queued, bool sending, bool nothing_partial, bool never_connected = false);

}  // namespace kavri::gui
