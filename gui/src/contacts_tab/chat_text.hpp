// The text rules of the chat pages: quote lines, short forms, message times, the summary of
// an offer's files and sizes. Lengths count characters (Unicode scalar values), not bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contacts_tab/chat_state.hpp"

namespace kavri::gui {

// The number of characters of a UTF-8 text (a byte that starts no valid sequence counts as one).
std::size_t char_count(std::string_view text);
// The first `n` characters.
std::string_view first_chars(std::string_view text, std::size_t n);

struct QuoteSplit {
  std::optional<std::string> quote;
  std::string rest;
  bool operator==(const QuoteSplit&) const = default;
};
// Leading "> " lines of a body apart from the rest.
QuoteSplit split_quote(std::string_view body);

// The first non-blank line, at most `max_chars` characters, "…" when something was left out.
std::string snippet(std::string_view text, std::size_t max_chars);

// "%H:%M" today, "%d.%m %H:%M" this year, else "%d.%m.%y %H:%M", in local time; empty for
// ts <= 0 or a time the calendar cannot show.
std::string message_time_text(std::int64_t ts, std::int64_t now_unix);

// "{} B" under 1000 bytes, else "{:.1} {}" in KB, MB, GB or TB.
std::string offer_size_text(std::uint64_t bytes);
// Up to three file names (each on one line), ", …" for more, then two blanks and the size in
// parentheses.
std::string offer_files_summary(const OfferCard& offer);

// A notification body: the text when it has at most `max_chars` characters, else its first
// `max_chars` characters and "…".
std::string notification_body(std::string_view text, std::size_t max_chars = 80);

}  // namespace kavri::gui
