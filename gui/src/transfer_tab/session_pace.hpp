// Two rules of a running session's view: how soon the window draws again for it, and the
// words for a failure by its kind.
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

// The key of the words for a failure of this kind (a refusal, a full disk, a read-only disk, a
// missing file or folder); none for another kind, whose text is shown as it is.
std::optional<std::string_view> error_words_key(ErrorKind kind);
// "error.relay_refused" for the session's refusal of every relay (a Paranoid side), which ends a
// session without a system failure's kind.
std::optional<std::string_view> relay_refusal_words_key(std::string_view raw);
// The words of the session's status line: those of its kind while the session has ended with
// an error, none otherwise (the line then says what goes on).
std::optional<std::string_view> session_error_words_key(agent::SessionStatus status, ErrorKind kind);

}  // namespace kavri::gui
