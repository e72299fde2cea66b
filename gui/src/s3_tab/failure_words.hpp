// A storage failure as the page says it: by the error's kind, in the user's language (cannot
// reach the server, it did not answer, the keys were refused, no such bucket, the disk is
// full), the store's or the network's own text kept for the tooltip. A failure of no known
// kind is shown as its own text.
#pragma once

#include <string_view>

#include "format/error_words.hpp"
#include "kavri/runtime/result.hpp"

namespace kavri::gui {

// `testing`: the failure of "Test connection", where a server that did not answer is said as
// one that took the connection but gave no answer.
ErrorWords storage_failure_words(const Error& e, bool testing = false);
// The words of a transfer the user cancelled.
ErrorWords cancelled_words();

}  // namespace kavri::gui
