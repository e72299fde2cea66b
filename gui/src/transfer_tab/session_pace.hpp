// Two rules of a running session's view: how soon the window draws again for it, and the
// words for a failure the system reported by its number.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <kavri/agent/session_shared.hpp>

namespace kavri::gui {

// How soon the window draws again for the session when nothing asks sooner: every 150 ms
// while a connected session moves bytes (progress, rate, elapsed), once a second while it
// runs otherwise (the shown clocks tick by the second; a frame that draws the same picture is
// not rendered), none without a running session. What the session itself changes (status,
// notices, the security code) asks for its own frame.
std::optional<std::chrono::milliseconds> session_repaint_after(agent::SessionStatus status, std::uint64_t total_bytes,
                                                               std::uint64_t done_bytes);

// The key of the words for a failure the system reported with its error number (a text that
// holds "(os error N)": permission, a full disk, a read-only disk, a missing file); none for
// another text, which is shown as it is.
std::optional<std::string_view> error_words_key(std::string_view raw);

}  // namespace kavri::gui
