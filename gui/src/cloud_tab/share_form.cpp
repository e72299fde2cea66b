/*
 * Turns the raw text of the share and edit forms into the values a call needs, or into an error
 * text to show. The dialogs use the same checks while the user types as build_new_share and
 * build_share_changes use on submitting, so both agree on what is valid. The functions work only
 * on their arguments, fixed tables and translations, and keep no state between calls.
 */
#include "cloud_tab/share_form.hpp"

#include <array>
#include <limits>

#include <kavri/runtime/text.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

std::string trimmed(std::string_view text) { return std::string(runtime::trim_unicode_space(text)); }

std::optional<std::string> non_empty(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// A whole decimal number that fits 64 bits unsigned, optionally after one "+"; none otherwise.
std::optional<std::uint64_t> parse_count(std::string_view t) {
  // Only one sign is taken off: "+5" gives 5, while "++5" fails at the digit test and "+" alone is
  // left empty.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of
    // 5 still fits and gives the largest 64-bit value, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The form stores an index into this table and kDefaultShareExpiry is 3, the 7 days, so moving an
// entry changes the default. The seconds are whole multiples: 7 times 86400 is 604800.
constexpr std::array<ExpiryChoice, 5> kShareChoices{{
    {"cloud.expiry_never", std::nullopt},
    {"cloud.expiry_1h", 3600},
    {"cloud.expiry_24h", 86400},
    {"cloud.expiry_7d", 604800},
    {"cloud.expiry_30d", 2592000},
}};
// No value and 0 are different here: the first leaves the expiry alone, the second sets it to
// never.
constexpr std::array<ExpiryChoice, 6> kEditChoices{{
    {"cloud.keep_current", std::nullopt},
    {"cloud.expiry_never", 0},
    {"cloud.expiry_1h", 3600},
    {"cloud.expiry_24h", 86400},
    {"cloud.expiry_7d", 604800},
    {"cloud.expiry_30d", 2592000},
}};

}  // namespace

std::size_t share_text_chars(std::string_view text) {
  std::string_view t = runtime::trim_unicode_space(text);
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++n) {
    char32_t cp = 0;
    std::size_t len = runtime::decode_utf8(t, i, cp);
    // A length of 0 still moves on one byte, so the loop ends on broken input too. "aé" is three
    // bytes and counts as 2.
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::optional<std::string> check_share_texts(std::string_view name, std::string_view message) {
  // The maximum in the text is written out, here and for the message below, and must be changed
  // together with its constant.
  if (share_text_chars(name) > kShareNameMax)
    return tr_fill("cloud.name_too_long", "Package name is too long (max {max} characters).", {{"max", "100"}});
  if (share_text_chars(message) > kShareMessageMax)
    return tr_fill("cloud.message_too_long", "Message is too long (max {max} characters).", {{"max", "255"}});
  return std::nullopt;
}

TextCounter text_counter_text(std::string_view text, std::size_t max) {
  std::size_t n = share_text_chars(text);
  return {std::to_string(n) + " / " + std::to_string(max), n > max};
}

LimitResult parse_share_limit(std::string_view text) {
  std::string_view t = runtime::trim_unicode_space(text);
  // A success that holds no number, which is not an error: callers test the outer result first and
  // then pass the inner optional on as it is.
  if (t.empty()) return std::optional<std::uint64_t>{};
  auto v = parse_count(t);
  if (!v || *v == 0)
    return std::unexpected(
        tr_or_text("cloud.share_limit_error", "Enter a whole number greater than zero, or leave this blank."));
  return v;
}

LimitResult parse_edit_limit(std::string_view text) {
  std::string_view t = runtime::trim_unicode_space(text);
  if (t.empty()) return std::optional<std::uint64_t>{};
  auto v = parse_count(t);
  if (!v) return std::unexpected(tr_or_text("cloud.edit_limit_help", "Blank keeps the current limit; 0 means unlimited."));
  return v;
}

std::span<const ExpiryChoice> share_expiry_choices() { return kShareChoices; }
std::span<const ExpiryChoice> edit_expiry_choices() { return kEditChoices; }

std::optional<std::uint64_t> share_expiry_secs(std::size_t index) {
  return index < kShareChoices.size() ? kShareChoices[index].secs : std::nullopt;
}
std::optional<std::uint64_t> edit_share_expiry_secs(std::size_t index) {
  return index < kEditChoices.size() ? kEditChoices[index].secs : std::nullopt;
}

std::expected<cloud::NewShare, std::string> build_new_share(std::string_view path, bool dir, const ShareForm& form) {
  auto limit = parse_share_limit(form.limit);
  if (!limit) return std::unexpected(limit.error());
  if (auto err = check_share_texts(form.name, form.message)) return std::unexpected(*err);
  cloud::NewShare s;
  s.path = std::string(path);
  s.dir = dir;
  s.password = non_empty(form.password);
  s.expires_secs = share_expiry_secs(form.expiry);
  s.max_downloads = *limit;
  s.name = non_empty(form.name);
  s.message = non_empty(form.message);
  return s;
}

std::expected<cloud::ShareChanges, std::string> build_share_changes(const cloud::ShareInfo& current,
                                                                    const EditShareForm& form) {
  auto limit = parse_edit_limit(form.limit);
  if (!limit) return std::unexpected(limit.error());
  if (auto err = check_share_texts(form.name, form.message)) return std::unexpected(*err);
  cloud::ShareChanges c;
  c.expires_secs = edit_share_expiry_secs(form.expiry);
  c.max_downloads = *limit;
  // Ticking removal wins over a typed password. An empty string is sent as the removal, whereas an
  // unset one leaves the password as it is.
  c.password = form.remove_password ? std::optional<std::string>("") : non_empty(form.password);
  auto changed = [](std::string_view typed, const std::optional<std::string>& now) -> std::optional<std::string> {
    std::string t = trimmed(typed);
    // With "Docs" as the current name, " Docs " sends nothing, and a field that was emptied sends
    // an empty text, which differs from leaving the name out.
    if (t == trimmed(now.value_or(""))) return std::nullopt;
    return t;
  };
  c.name = changed(form.name, current.name);
  c.message = changed(form.message, current.message);
  return c;
}

std::string mail_percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes above 127 give a valid index into the digits. A space becomes %20, and
  // the two bytes of "é" become %C3%A9.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string share_mail_link(std::string_view package_name, std::string_view item_name, std::string_view message,
                            std::string_view url) {
  std::string name = trimmed(package_name);
  if (name.empty()) name = std::string(item_name);
  std::string subject = fill_placeholders(tr("cloud.mail_subject"), std::array{Fill{"name", name}});
  std::string body = name;
  std::string note = trimmed(message);
  if (!note.empty()) body += "\n\n" + note;
  body += "\n\n" + fill_placeholders(tr("cloud.mail_body"), std::array{Fill{"url", url}});
  // Subject and body are encoded once, after the names and the link are filled in, so an "&" in a
  // package name cannot end the subject early and the line breaks travel as %0A.
  return "mailto:?subject=" + mail_percent_encode(subject) + "&body=" + mail_percent_encode(body);
}

}  // namespace kavri::gui
