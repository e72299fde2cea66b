/*
 * Checks the translation layer: catalog lookup, placeholder filling, the table of languages, and
 * how the interface language is chosen. The catalog and fill cases work on data given in the
 * tests, while the language cases change one current language shared by the whole process. Those
 * fixtures therefore set English before and after each test, so that no result leaks into the next
 * one. The last test reads that shared language from several threads while the main thread keeps
 * switching it.
 */
#include "i18n/i18n.hpp"

#include <array>
#include <optional>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/test/scoped_env.hpp"

namespace kavri::gui {
namespace {

using test::ScopedEnv;

// Every test starts and ends in English.
class UiLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { resolve_ui_language("en"); }
  void TearDown() override { resolve_ui_language("en"); }
};

// ---- lookups over chosen catalogs ----

const std::array<LanguageEntry, 3> kSmall = {{
    {"en", "English", R"({"a.one": "One", "a.two": "Two {n}", "a.same": "a.same"})"},
    {"de", "Deutsch", R"(  {"a.one": "Eins"})"},
    {"fr", "Français", R"({"a.one": 5})"},
}};

// The lookup order is the asked language, then English, then the key itself. Because the last step
// returns the key, a missing text shows up as its own key and not as a blank.
TEST(CatalogSet, CurrentLanguageThenEnglishThenKey) {
  const auto set = CatalogSet::parse(kSmall);
  EXPECT_EQ(set.lookup("de", "a.one"), "Eins");
  EXPECT_EQ(set.lookup("de", "a.two"), "Two {n}");    // missing in German: English
  EXPECT_EQ(set.lookup("de", "b.none"), "b.none");    // in no catalog: the key
  EXPECT_EQ(set.lookup("sv", "a.one"), "One");        // no Swedish catalog at all
  EXPECT_EQ(set.lookup("fr", "a.one"), "One");        // a non-string value empties the catalog
}

// A catalog is taken whole or not at all: an array, an object without its closing brace and an
// object with a nested value all give an empty catalog. Whitespace around a well-formed object
// does no harm, as the Polish row shows.
TEST(CatalogSet, CatalogsThatAreNotObjectsOfStringsAreEmpty) {
  const std::array<LanguageEntry, 6> rows = {{
      {"en", "", R"({"k": "v"})"},
      {"de", "", R"(["k", "v"])"},
      {"es", "", R"({"k": "v")"},
      {"fr", "", R"({"k": {"nested": "v"}})"},
      {"it", "", ""},
      {"pl", "", "\n\t {\"k\": \"w\"} "},
  }};
  const auto set = CatalogSet::parse(rows);
  for (const char* code : {"de", "es", "fr", "it"}) {
    // A rejected catalog is still present, only empty. The ASSERT leaves the test on null, so the
    // next line cannot dereference it.
    ASSERT_NE(set.catalog(code), nullptr) << code;
    EXPECT_TRUE(set.catalog(code)->empty()) << code;
  }
  EXPECT_EQ(set.lookup("pl", "k"), "w");
}

// ---- the one-pass fill ----

struct FillCase {
  const char* text;
  // Kept as an ordered list and not a map, so a case can name the same placeholder twice; the
  // first entry then wins.
  std::vector<Fill> fills;
  const char* expected;
};

class FillTest : public ::testing::TestWithParam<FillCase> {};

TEST_P(FillTest, Fills) {
  const auto& c = GetParam();
  EXPECT_EQ(fill_placeholders(c.text, c.fills), c.expected);
}

// The text is scanned once and inserted values are not scanned again: "{n}{m}" with n = "{m}" and
// m = "x" gives "{m}x", not "xx". Braces that do not enclose a known name stay as text, so in
// "{{n}}" only the inner "{n}" is replaced, giving "{5}".
INSTANTIATE_TEST_SUITE_P(
    Cases, FillTest,
    ::testing::Values(
        FillCase{"{tag} canceled the offer", {{"tag", "@bob"}}, "@bob canceled the offer"},
        // A value is inserted as it is: a file name holding a placeholder is shown unchanged.
        FillCase{"{name} ({size})", {{"name", "a{size}b"}, {"size", "3 MB"}}, "a{size}b (3 MB)"},
        FillCase{"{name} ({n})", {{"n", "7"}, {"name", "{n}"}}, "{n} (7)"},
        FillCase{"{n} of {n}", {{"n", "2"}}, "2 of 2"},
        FillCase{"{x} and {n}", {{"n", "5"}}, "{x} and 5"},
        FillCase{"no placeholder", {{"n", "5"}}, "no placeholder"},
        FillCase{"{{n}}", {{"n", "5"}}, "{5}"},
        FillCase{"{ {n", {{"n", "5"}}, "{ {n"},
        FillCase{"}{n}{", {{"n", "5"}}, "}5{"},
        FillCase{"{n}", {{"n", "first"}, {"n", "second"}}, "first"},
        FillCase{"{n}{m}", {{"n", "{m}"}, {"m", "x"}}, "{m}x"},
        FillCase{"", {{"n", "5"}}, ""}));

TEST_F(UiLanguageTest, FillFallsBackToTheGivenText) {
  // The key has no text, so the fallback is used, and it is filled like a catalog text would be.
  EXPECT_EQ(tr_fill("no.such_key", "{n} files", {{"n", "3"}}), "3 files");
  EXPECT_EQ(tr("no.such_key"), "no.such_key");
  EXPECT_EQ(tr_or("no.such_key", "Fallback"), "Fallback");
  EXPECT_EQ(tr_or_text("no.such_key", "Fallback"), "Fallback");
}

// ---- the language table ----

TEST(LanguageTable, NineLanguagesInOrder) {
  std::vector<std::string> codes;
  for (const auto& row : language_table()) codes.emplace_back(row.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"}));
  // Index 7 is "uk" in the order checked above, which ties the native name to its code.
  EXPECT_EQ(language_table()[7].native_name, "Українська");
  for (const char* code : {"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"})
    EXPECT_TRUE(is_supported_language(code)) << code;
  // Codes match exactly: no change of case, no region suffix, no prefix and no trailing newline is
  // accepted.
  for (const char* code : {"", "e", "EN", "De", "eng", "pt", "en-GB", "uk\n"})
    EXPECT_FALSE(is_supported_language(code)) << code;
}

// ---- choosing the language ----

// nullptr: unset.
struct LocaleCase {
  const char* language;
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  const char* expected;
};

// Applies the same English reset as UiLanguageTest, since these cases change the same shared
// language.
class LocaleTest : public ::testing::TestWithParam<LocaleCase> {
 protected:
  void SetUp() override { resolve_ui_language("en"); }
  void TearDown() override { resolve_ui_language("en"); }
};

TEST_P(LocaleTest, AutoResolvesFromTheEnvironment) {
  const auto& c = GetParam();
  // The four variables must all be in place before "auto" is resolved, so these objects live until
  // the end of the test body.
  ScopedEnv language("LANGUAGE", c.language);
  ScopedEnv lc_all("LC_ALL", c.lc_all);
  ScopedEnv lc_messages("LC_MESSAGES", c.lc_messages);
  ScopedEnv lang("LANG", c.lang);
  // Starting from Polish, a row that expects "en" passes only if "auto" really changed the
  // language.
  resolve_ui_language("pl");
  resolve_ui_language("auto");
  EXPECT_EQ(ui_language(), c.expected);
}

// The rows fix the precedence LANGUAGE, LC_ALL, LC_MESSAGES, LANG. In "fr_CA:de" the first list
// item is "fr_CA", and cutting the region leaves "fr". An unsupported first item ends the search
// with English, even where LANG names a supported language. "RU-ru" shows that case is ignored and
// a hyphen also separates the region, unlike in an explicit setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocaleTest,
    ::testing::Values(
        LocaleCase{"fr_CA:de", nullptr, nullptr, nullptr, "fr"},
        LocaleCase{"pt_BR:de", nullptr, nullptr, "de_DE.UTF-8", "en"},  // only the first counts
        LocaleCase{":de", nullptr, nullptr, nullptr, "en"},              // an empty first item
        LocaleCase{nullptr, nullptr, nullptr, nullptr, "en"},
        LocaleCase{nullptr, nullptr, nullptr, "uk_UA.UTF-8", "uk"},
        LocaleCase{"", nullptr, nullptr, "pl_PL.UTF-8", "pl"},  // an empty LANGUAGE adds nothing
        LocaleCase{nullptr, "de_DE.UTF-8", "sv_SE", "ru_RU", "de"},
        LocaleCase{nullptr, "", "sv_SE.UTF-8", "ru_RU", "sv"},
        LocaleCase{nullptr, "\xff\xfe", nullptr, "es_ES", "es"},  // not UTF-8: skipped
        LocaleCase{nullptr, nullptr, nullptr, "C", "en"},
        LocaleCase{nullptr, nullptr, nullptr, "POSIX", "en"},
        LocaleCase{nullptr, nullptr, nullptr, "C.UTF-8", "en"},
        LocaleCase{nullptr, nullptr, nullptr, "it@euro", "it"},
        LocaleCase{"RU-ru", nullptr, nullptr, nullptr, "ru"},
        LocaleCase{"sr@latin:uk", nullptr, nullptr, nullptr, "en"},
        LocaleCase{"uk", nullptr, nullptr, "fr_FR", "uk"}));

TEST_F(UiLanguageTest, ExplicitSettingsAreTakenAsTheyAre) {
  resolve_ui_language("de");
  EXPECT_EQ(ui_language(), "de");
  // None of these is an exact code or the exact word "auto", so the language already chosen stays
  // in force.
  for (const char* unchanged : {"DE", "de-DE", "", "xx", "english", "Auto"}) {
    resolve_ui_language(unchanged);
    EXPECT_EQ(ui_language(), "de") << '"' << unchanged << '"';
  }
  resolve_ui_language("pl");
  EXPECT_EQ(ui_language(), "pl");
}

// Lookups on worker threads while the GUI thread switches the language: every answer is one
// of the languages' texts, never a torn or empty one.
TEST_F(UiLanguageTest, LookupsWhileTheLanguageChanges) {
  // The readers only count failures in an atomic; the main thread judges the total after they have
  // ended.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string code = ui_language();
        if (!is_supported_language(code)) bad.fetch_add(1);
        // No catalog holds this key, so the answer must be the same whichever language is current
        // at that moment.
        if (tr("no.such_key") != "no.such_key") bad.fetch_add(1);
      }
    });
  for (int i = 0; i < 2000; ++i) resolve_ui_language(i % 2 ? "de" : "uk");
  stop.store(true);
  // Joining comes after the stop flag, or it would wait forever, and before the flag and counter
  // captured by reference go out of scope.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kavri::gui
