// Translations: every text the window shows is looked up by a dotted key in one of nine
// catalogs compiled into the program. The current language is process-wide; lookups are safe
// from any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace kavri::gui {

// One supported language: its code, its name in that language, and its embedded catalog
// text (one flat JSON object; empty when the catalog file is not part of the build).
struct LanguageEntry {
  std::string_view code;
  std::string_view native_name;
  std::string_view catalog;
};

// The nine languages in the order the language chooser lists them (English first).
std::span<const LanguageEntry> language_table();

// True exactly for en, de, es, fr, it, pl, sv, uk, ru (case-sensitive, two bytes).
bool is_supported_language(std::string_view code);

// Applies the `language` setting: "" changes nothing, "auto" picks the language from the
// locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), anything else is taken as a code.
// An unsupported result leaves the current language as it was.
void resolve_ui_language(std::string_view setting);

// The language code used by lookups now ("en" until resolve_ui_language sets another).
std::string ui_language();

// The language "auto" resolves to under the current environment (never empty).
std::string locale_language_from_environment();

// The text for `key` in the current language, else the English text, else the key itself.
std::string tr(std::string_view key);

// tr, but when the result is the key itself, `fallback` instead. Two names for one operation.
std::string tr_or(std::string_view key, std::string_view fallback);
std::string tr_or_text(std::string_view key, std::string_view fallback);

// One placeholder value: the text "{name}" is replaced by `value`.
struct Fill {
  std::string_view name;
  std::string_view value;
};

// tr_or_text, with every "{name}" of the given pairs filled in one pass over the text: values
// are inserted as they are and never searched again, so a file name holding "{size}" stays as
// it is. Placeholders without a pair stay as written; for a name given twice the first counts.
std::string tr_fill(std::string_view key, std::string_view fallback,
                    std::initializer_list<Fill> fills);
std::string tr_fill(std::string_view key, std::string_view fallback, std::span<const Fill> fills);

// The one-pass fill itself, on any text.
std::string fill_placeholders(std::string_view text, std::span<const Fill> fills);

// Parsed catalogs: language code to key to text. The process-wide set is parsed once, on the
// first lookup; tests build their own from chosen texts.
class CatalogSet {
 public:
  // A catalog that is not one JSON object of strings becomes an empty catalog.
  static CatalogSet parse(std::span<const LanguageEntry> languages);

  // The lookup rule of tr for the given language.
  std::string lookup(std::string_view language, std::string_view key) const;

  // The catalog of a language, or nullptr when the language has none.
  const std::map<std::string, std::string, std::less<>>* catalog(std::string_view language) const;

 private:
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> catalogs_;
};

// The process-wide catalogs of the embedded texts.
const CatalogSet& catalogs();

}  // namespace kavri::gui
