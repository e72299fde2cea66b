/*
 * Turns message and offer data into the short strings that chat pages and notifications show.
 * char_len is the base: char_count and first_chars step through a text with it, and snippet and
 * notification_body cut with those two, so a cut never falls inside a valid UTF-8 sequence. No
 * function here keeps state; results depend on the arguments and, for message times, on the local
 * time zone.
 */
#include "contacts_tab/chat_text.hpp"

#include <ctime>
#include <vector>

#include <fmt/format.h>

#include <kavri/core/utf8.hpp>
#include <kavri/runtime/text.hpp>

#include "kavri/window/peer_text.hpp"

namespace kavri::gui {

namespace {

// An undecodable byte is one character long. Passing on the 0 would leave the loops in char_count
// and first_chars standing still.
std::size_t char_len(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  std::size_t n = core::decode_utf8(s, i, cp);
  return n == 0 ? 1 : n;
}

// The text without trailing Unicode white space.
std::string_view trim_end(std::string_view s) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = core::decode_utf8(s, i, cp);
    if (n == 0) {
      n = 1;
      // U+FFFD is not white space, so broken bytes at the end of a line are kept.
      cp = 0xFFFD;
    }
    i += n;
    if (!runtime::is_unicode_space(cp)) keep = i;
  }
  return s.substr(0, keep);
}

bool blank(std::string_view s) { return runtime::trim_unicode_space(s).empty(); }

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += char_len(text, i)) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += char_len(text, i);
  return text.substr(0, std::min(i, text.size()));
}

QuoteSplit split_quote(std::string_view body) {
  std::vector<std::string_view> quoted;
  std::size_t rest = 0;
  while (rest < body.size()) {
    std::size_t nl = body.find('\n', rest);
    std::size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string_view line = trim_end(body.substr(rest, end - rest));
    // The line is trimmed first, so a bare "> " shrinks to ">" and ends the quote, as a blank line
    // does. "> hi\n> yo\nok" gives the quote "hi\nyo" and the rest "ok".
    if (line.empty() || !line.starts_with("> ")) break;
    quoted.push_back(line.substr(2));
    rest = end;
  }
  if (quoted.empty()) return {std::nullopt, std::string(body)};
  std::string q;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (i) q += '\n';
    q += quoted[i];
  }
  return {std::move(q), std::string(body.substr(rest))};
}

std::string snippet(std::string_view text, std::size_t max_chars) {
  std::vector<std::string_view> lines;
  for (std::size_t i = 0;;) {
    std::size_t nl = text.find('\n', i);
    lines.push_back(text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  for (std::string_view line : lines) {
    if (blank(line)) continue;
    std::string out(first_chars(line, max_chars));
    // A second line counts as left out even when it is empty: "hi\n" splits into "hi" and "" and
    // gives "hi…".
    if (char_count(line) > max_chars || lines.size() > 1) out += "…";
    return out;
  }
  return {};
}

std::string message_time_text(std::int64_t ts, std::int64_t now_unix) {
  if (ts <= 0) return {};
  std::time_t t = static_cast<std::time_t>(ts), n = static_cast<std::time_t>(now_unix);
  std::tm at{}, today{};
  if (!localtime_r(&t, &at) || !localtime_r(&n, &today)) return {};
  const char* f = "%d.%m.%y %H:%M";
  // The day number repeats every year, so the year has to match too.
  if (at.tm_year == today.tm_year && at.tm_yday == today.tm_yday)
    f = "%H:%M";
  else if (at.tm_year == today.tm_year)
    f = "%d.%m %H:%M";
  char buf[64];
  std::size_t len = std::strftime(buf, sizeof(buf), f, &at);
  return std::string(buf, len);
}

std::string offer_size_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000.0;
  std::size_t u = 0;
  // 2,500,000 bytes start as 2500 KB and take one step to 2.5 MB. The index stops at TB however
  // large the value, so 5,000,000,000,000,000 bytes read "5000.0 TB".
  while (v >= 1000.0 && u + 1 < std::size(kUnits)) {
    v /= 1000.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string offer_files_summary(const OfferCard& offer) {
  std::string out;
  for (std::size_t i = 0; i < offer.files.size() && i < 3; ++i) {
    if (i) out += ", ";
    out += window::one_line_text(offer.files[i].n, nullptr, 300);
  }
  if (offer.files.size() > 3) out += ", …";
  // A total of zero is left out, not shown as "0 B".
  if (offer.total_bytes != 0) out += "  (" + offer_size_text(offer.total_bytes) + ")";
  return out;
}

std::string notification_body(std::string_view text, std::size_t max_chars) {
  if (char_count(text) <= max_chars) return std::string(text);
  return std::string(first_chars(text, max_chars)) + "…";
}

}  // namespace kavri::gui
