// The words the window puts on what the engine's texts say of a session: that this side
// refused the security code (the user's choice, not a failure), why an offered file list was
// refused, and the path a link of a bonded connection takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavri::gui {

// The session ended because this side answered that the security codes differ.
bool own_code_refusal(std::string_view status_text);

// A refused file list in words: the key of its text and the value of its "{name}" (the entry
// at fault, as the sender named it; empty for a key without one).
struct RefusalWords {
  std::string_view key;
  std::string name;
  bool operator==(const RefusalWords&) const = default;
};
// None for a text that is no refused file list.
std::optional<RefusalWords> catalog_refusal_words(std::string_view status_text);

// The words of a bonded link's name: the path upgraded to a direct one and the first path in
// words (translation keys); an adapter's own name or address as it is.
std::string link_words(std::string_view label);

}  // namespace kavri::gui
