/*
 * Sorts a raw failure text into a message key and pairs the translated words with the raw text. A
 * leading status is looked at first and settles the result by itself; only a text without one is
 * searched for network phrases. A text that yields no key is shown unchanged, with no detail.
 */
#include "format/error_words.hpp"

#include <array>
#include <cctype>

#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < part.size() &&
           std::tolower(static_cast<unsigned char>(text[i + j])) == std::tolower(static_cast<unsigned char>(part[j])))
      ++j;
    if (j == part.size()) return true;
  }
  return false;
}

// "NNN:" at the start, NNN a status of 100 to 599.
std::optional<int> leading_status(std::string_view raw) {
  // The size test comes first because it makes raw[3] readable; "50: short" passes it and fails at
  // the colon.
  if (raw.size() < 4 || raw[3] != ':') return std::nullopt;
  int v = 0;
  for (int i = 0; i < 3; ++i) {
    if (raw[i] < '0' || raw[i] > '9') return std::nullopt;
    v = v * 10 + (raw[i] - '0');
  }
  if (v < 100 || v > 599) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string_view> service_error_words_key(std::string_view raw) {
  if (auto status = leading_status(raw)) {
    if (*status >= 500) return "error.service_unavailable";
    // A status below 500 ends the search, so "404: connection refused" gets no key although it
    // holds a network phrase.
    return std::nullopt;
  }
  // The network layer's own words, whatever step they come from.
  static constexpr std::array<std::string_view, 14> kNetwork = {
      "network:",          "connection refused",     "connect to",          "connection reset",
      "timed out",         "timeout",                "name resolution",     "name or service not known",
      "resolve",           "no route to host",       "network is unreachable", "host is unreachable",
      "tls handshake",     "certificate verify"};
  // A phrase may stand anywhere in the text, in upper or lower case.
  for (std::string_view w : kNetwork)
    if (contains_ignoring_case(raw, w)) return "error.service_unreachable";
  return std::nullopt;
}

ErrorWords error_words(std::string_view key, std::string_view raw) { return {tr(key), std::string(raw)}; }

ErrorWords service_error_words(std::string_view raw) {
  if (auto key = service_error_words_key(raw)) return error_words(*key, raw);
  return {std::string(raw), std::nullopt};
}

}  // namespace kavri::gui
