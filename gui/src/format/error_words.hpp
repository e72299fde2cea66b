// The words a page shows for a failure whose own text is technical: a network step that could
// not reach the service, or a service that answered with a server error. The page shows the
// words in the user's language and keeps the technical text for its tooltip.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavri::gui {

// The key of the words for a failure of a step that talks to the service over the network:
// "error.service_unreachable" for a text of the network layer (connect, resolve, time-out,
// reset, TLS: "network: …" and the like), "error.service_unavailable" for an HTTP server
// error ("500: …" to "599: …"); none for any other text, which is shown as it is.
std::optional<std::string_view> service_error_words_key(std::string_view raw);

// A failure as a page shows it: the words (the raw text itself when it has none) and the raw
// text for the tooltip when the words replace it.
struct ErrorWords {
  std::string shown;
  std::optional<std::string> detail;
};
ErrorWords service_error_words(std::string_view raw);
// The words of `key` with the raw text as the detail.
ErrorWords error_words(std::string_view key, std::string_view raw);

}  // namespace kavri::gui
