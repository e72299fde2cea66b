// The rules of the share-link form and of the edit-link form: lengths counted in characters
// with their counters, the download-limit parsers, the expiry choices, the values a new link is
// created with, the changes an edit sends, and the e-mail hand-off of a created link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <kavri/cloud/ops.hpp>

namespace kavri::gui {

inline constexpr std::size_t kShareNameMax = 100;
inline constexpr std::size_t kShareMessageMax = 255;

// The text trimmed of white space at both ends, then counted in characters (an invalid UTF-8
// byte counts as one character).
std::size_t share_text_chars(std::string_view text);

// None when both fit; else the too-long text of the package name (tested first) or of the
// message, with its maximum filled in.
std::optional<std::string> check_share_texts(std::string_view name, std::string_view message);

// The counter under a field: "12 / 100", and whether the count is over the maximum (drawn in
// the error colour then).
struct TextCounter {
  std::string text;
  bool over = false;
};
TextCounter text_counter_text(std::string_view text, std::size_t max);

// A download limit: none for a blank field, a whole number, or the error text to show.
using LimitResult = std::expected<std::optional<std::uint64_t>, std::string>;
// New links: blank means unlimited; the number must be at least 1.
LimitResult parse_share_limit(std::string_view text);
// Edits: blank keeps the current limit; 0 means unlimited.
LimitResult parse_edit_limit(std::string_view text);

// One expiry choice: its text key and the seconds it sends (none: the member is null for a new
// link, left out for an edit).
struct ExpiryChoice {
  std::string_view key;
  std::optional<std::uint64_t> secs;
};
// The five choices of a new link: never, 1 hour, 24 hours, 7 days (the default), 30 days.
std::span<const ExpiryChoice> share_expiry_choices();
inline constexpr std::size_t kDefaultShareExpiry = 3;
// The six choices of an edit: keep current (the default), never (0), 1 hour ... 30 days.
std::span<const ExpiryChoice> edit_expiry_choices();
// The seconds of a choice; an index beyond the table is never for a new link and keep current
// for an edit (none in both).
std::optional<std::uint64_t> share_expiry_secs(std::size_t index);
std::optional<std::uint64_t> edit_share_expiry_secs(std::size_t index);

// The share form's four inputs and its expiry choice, as typed.
struct ShareForm {
  std::string name{};
  std::string message{};
  std::string password{};
  std::string limit{};
  std::size_t expiry = kDefaultShareExpiry;
};
// The limit parsed first, then the lengths; on success the new link's values, every text
// trimmed and a blank one left unset.
std::expected<cloud::NewShare, std::string> build_new_share(std::string_view path, bool dir, const ShareForm& form);

// The edit form's inputs.
struct EditShareForm {
  std::string name{};
  std::string message{};
  std::string password{};
  std::string limit{};
  std::size_t expiry = 0;
  bool remove_password = false;
};
// The limit parsed first, then the lengths; on success only what differs from the link as it
// is: the chosen expiry, a typed limit, a typed password ("" when removing it), and the name
// and message when their trimmed text differs from the link's trimmed current one (a link
// without one counts as having the empty text).
std::expected<cloud::ShareChanges, std::string> build_share_changes(const cloud::ShareInfo& current,
                                                                    const EditShareForm& form);

// Letters, digits and "-", ".", "_", "~" kept; every other byte as "%" and two upper-case hex
// digits.
std::string mail_percent_encode(std::string_view text);

// The mailto link of a created share: no recipient, the subject naming the package (the
// trimmed package name, else the item's name), the body of the package name, the trimmed
// message when there is one and the download line, one empty line between them.
std::string share_mail_link(std::string_view package_name, std::string_view item_name, std::string_view message,
                            std::string_view url);

}  // namespace kavri::gui
