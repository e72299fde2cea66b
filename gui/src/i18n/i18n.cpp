/*
 * Keeps the current interface language and answers text lookups from catalogs parsed out of
 * embedded JSON. A lookup through tr copies the language code under a shared lock and then
 * searches the parsed set, which is built on first use and only read afterwards, so it needs no
 * lock of its own. resolve_ui_language takes the same lock exclusively to change the code, after
 * checking it against the language table. The fallback and fill functions build on tr: the text is
 * found first, then its placeholders are filled.
 */
#include "i18n/i18n.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "i18n/embedded_catalogs.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::gui {
namespace {

using runtime::valid_utf8;

using Catalog = std::map<std::string, std::string, std::less<>>;

// Built on first use, so it does not depend on the initialisation order of other source files. The
// size is part of the type: a tenth row without changing the 9 fails to compile, while a missing
// row would leave an entry with an empty code.
const std::array<LanguageEntry, 9>& table() {
  static const std::array<LanguageEntry, 9> rows = {{
      {"en", "English", detail::embedded_catalog("en")},
      {"de", "Deutsch", detail::embedded_catalog("de")},
      {"es", "Español", detail::embedded_catalog("es")},
      {"fr", "Français", detail::embedded_catalog("fr")},
      {"it", "Italiano", detail::embedded_catalog("it")},
      {"pl", "Polski", detail::embedded_catalog("pl")},
      {"sv", "Svenska", detail::embedded_catalog("sv")},
      {"uk", "Українська", detail::embedded_catalog("uk")},
      {"ru", "Русский", detail::embedded_catalog("ru")},
  }};
  return rows;
}

// A catalog text as a map, or an empty map when it is not one JSON object of strings.
Catalog parse_catalog(std::string_view text) {
  // Empty and blank texts stop here, before the parser. So does a text that starts with a byte
  // order mark, which the JSON library itself would skip.
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{') return {};
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  Catalog out;
  for (const auto& [key, value] : doc.items()) {
    // One value that is not a string drops the whole catalog, not just that key.
    if (!value.is_string()) return {};
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

// code is read and written only with lock held: shared for reading, exclusive for writing.
struct LanguageSlot {
  std::shared_mutex lock;
  std::string code = "en";
};

LanguageSlot& language_slot() {
  static LanguageSlot slot;
  return slot;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  // Invalid UTF-8 counts as unset, so the next variable gets its turn.
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

// de_DE.UTF-8@euro becomes de-DE.
std::string normalise_locale(std::string_view candidate) {
  std::string out;
  for (char c : candidate) {
    if (c == '.' || c == '@') break;
    out.push_back(c == '_' ? '-' : c);
  }
  return out;
}

}  // namespace

std::span<const LanguageEntry> language_table() { return table(); }

bool is_supported_language(std::string_view code) {
  if (code.size() != 2) return false;
  return std::ranges::any_of(table(), [&](const LanguageEntry& e) { return e.code == code; });
}

std::string locale_language_from_environment() {
  // Only the first candidate counts. LANGUAGE is a ':'-separated list whose empty items count
  // as candidates of their own; a LANGUAGE that is empty as a whole adds nothing, as an empty
  // LC_ALL, LC_MESSAGES or LANG adds nothing.
  std::optional<std::string> first;
  if (auto language = env_text("LANGUAGE"); language && !language->empty()) {
    const auto colon = language->find(':');
    // LANGUAGE=":de" sets first to an empty text, which still ends the search below, so the answer
    // is en and not de. Without a colon, find returns npos and the whole value is taken.
    first = language->substr(0, colon);
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (first) break;
    if (auto v = env_text(name); v && !v->empty()) first = std::move(v);
  }
  std::string code = normalise_locale(first.value_or(""));
  // Folds ASCII letters by hand, so the result does not depend on the C locale as std::tolower
  // does.
  std::ranges::transform(code, code.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // en_GB.UTF-8 is en-gb by now and is cut to en. C has become c and POSIX posix; neither is in
  // the table, so both give en.
  code = code.substr(0, code.find_first_of("_-"));
  return is_supported_language(code) ? code : std::string("en");
}

void resolve_ui_language(std::string_view setting) {
  if (setting.empty()) return;
  const std::string resolved =
      setting == "auto" ? locale_language_from_environment() : std::string(setting);
  if (!is_supported_language(resolved)) return;
  auto& slot = language_slot();
  // Held for the assignment only; the environment is read and the code checked beforehand.
  std::unique_lock guard(slot.lock);
  slot.code = resolved;
}

std::string ui_language() {
  auto& slot = language_slot();
  std::shared_lock guard(slot.lock);
  // The copy is made while the guard is still held. Returning a reference would let the text be
  // read outside the lock.
  return slot.code;
}

CatalogSet CatalogSet::parse(std::span<const LanguageEntry> languages) {
  CatalogSet set;
  // A code given twice keeps the later catalog. A text that does not parse still gets an entry, so
  // catalog() returns an empty map for it, not nullptr.
  for (const auto& row : languages) set.catalogs_.insert_or_assign(std::string(row.code), parse_catalog(row.catalog));
  return set;
}

const Catalog* CatalogSet::catalog(std::string_view language) const {
  const auto it = catalogs_.find(language);
  return it == catalogs_.end() ? nullptr : &it->second;
}

// The fallback works key by key, so a partly filled catalog mixes its own texts with English ones.
// A text that is present but empty counts as found and is returned empty.
std::string CatalogSet::lookup(std::string_view language, std::string_view key) const {
  if (const auto* cat = catalog(language); cat != nullptr && !cat->empty()) {
    if (const auto it = cat->find(key); it != cat->end()) return it->second;
  }
  if (const auto* en = catalog("en"); en != nullptr) {
    if (const auto it = en->find(key); it != en->end()) return it->second;
  }
  return std::string(key);
}

const CatalogSet& catalogs() {
  static const CatalogSet set = CatalogSet::parse(table());
  return set;
}

std::string tr(std::string_view key) {
  const auto& set = catalogs();
  return set.lookup(ui_language(), key);
}

std::string tr_or(std::string_view key, std::string_view fallback) {
  std::string text = tr(key);
  // Getting the key back stands for "not found", so a catalog text equal to its own key gives the
  // fallback too.
  if (text == key) return std::string(fallback);
  return text;
}

std::string tr_or_text(std::string_view key, std::string_view fallback) {
  return tr_or(key, fallback);
}

std::string fill_placeholders(std::string_view text, std::span<const Fill> fills) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('{', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    // Stops at whichever brace comes next. In "{a {name}" the search from the first '{' meets the
    // second at index 3, so the first is copied as plain text and {name} is found in the next
    // round.
    const auto end = text.find_first_of("{}", open + 1);
    if (end != std::string_view::npos && text[end] == '}') {
      const auto name = text.substr(open + 1, end - open - 1);
      const auto fill =
          std::ranges::find_if(fills, [&](const Fill& f) { return f.name == name; });
      if (fill != fills.end()) {
        out.append(fill->value);
        i = end + 1;
        continue;
      }
    }
    // Only the brace is copied; what follows it is scanned again, and i still grows in each round,
    // so the loop ends.
    out.push_back('{');
    i = open + 1;
  }
  return out;
}

std::string tr_fill(std::string_view key, std::string_view fallback, std::span<const Fill> fills) {
  return fill_placeholders(tr_or_text(key, fallback), fills);
}

std::string tr_fill(std::string_view key, std::string_view fallback,
                    std::initializer_list<Fill> fills) {
  // The span points into the initializer list's array, which lives only as long as the caller's
  // expression, so it must not be kept after the call.
  return tr_fill(key, fallback, std::span<const Fill>(fills.begin(), fills.size()));
}

}  // namespace kavri::gui
