// Checks of the catalogs the program embeds: every language holds exactly the listed keys,
// each text with exactly the English placeholders, every character drawable by the window's
// font, and the texts that screens quote word for word.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <nlohmann/json.hpp>

#include "i18n/i18n.hpp"
#include "kavri/window/fonts.hpp"

namespace kavri::gui {
namespace {

using Placeholders = std::set<std::string>;

// keys.txt: "key placeholder placeholder ..." per line; '#' starts a comment line.
const std::map<std::string, Placeholders>& listed_keys() {
  // Read once and shared by the tests. A file that cannot be opened gives an empty map, which the
  // key test reports as missing. KAVRI_I18N_DIR has to be a string literal, since the path is
  // joined at compile time.
  static const auto keys = [] {
    std::map<std::string, Placeholders> out;
    std::ifstream in(KAVRI_I18N_DIR "/keys.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string key, name;
      // The line "offer.canceled_by tag" gives the key offer.canceled_by and the set {tag}. A key
      // alone on its line gives an empty set, so its text may hold no placeholder.
      words >> key;
      Placeholders names;
      while (words >> name) names.insert(name);
      out.emplace(key, std::move(names));
    }
    return out;
  }();
  return keys;
}

// Follows the brace rule of fill_placeholders: a '{' counts only if a '}' comes before any other
// brace, so "{a {b}" yields just b. Being a set, the result ignores how often and in what order a
// translation uses a name.
Placeholders placeholders_of(std::string_view text) {
  Placeholders out;
  for (std::size_t i = 0; (i = text.find('{', i)) != std::string_view::npos; ++i) {
    const auto end = text.find_first_of("{}", i + 1);
    if (end == std::string_view::npos || text[end] != '}') continue;
    out.emplace(text.substr(i + 1, end - i - 1));
  }
  return out;
}

std::string join(const Placeholders& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return "{" + out + "}";
}

// Parses a catalog strictly: one flat object of strings with no member given twice.
struct StrictCatalog {
  // Keeps repeated members and their order, both of which a parsed JSON object would lose.
  std::vector<std::pair<std::string, std::string>> members;
  std::vector<std::string> problems;
};

// A SAX handler, because a parsed nlohmann::json object holds one value per key and a repeated
// member would vanish unnoticed. The parser calls one method per token and stops at the first that
// returns false. The StrictCatalog is held by reference and must outlive the reader.
class StrictReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit StrictReader(StrictCatalog& out) : out_(out) {}
  bool null() override { return bad("a null value"); }
  bool boolean(bool) override { return bad("a boolean value"); }
  bool number_integer(number_integer_t) override { return bad("a number"); }
  bool number_unsigned(number_unsigned_t) override { return bad("a number"); }
  bool number_float(number_float_t, const string_t&) override { return bad("a number"); }
  bool binary(binary_t&) override { return bad("binary data"); }
  bool string(string_t& val) override {
    // depth_ is 1 inside the one allowed object; 0 means the whole text is a bare string.
    if (depth_ != 1) return bad("a string outside the object");
    out_.members.emplace_back(key_, val);
    return true;
  }
  bool start_object(std::size_t) override {
    // The outer object raises depth_ to 1; one inside it raises it to 2 and is refused.
    if (++depth_ != 1) return bad("a nested object");
    return true;
  }
  bool end_object() override { return --depth_ >= 0; }
  bool start_array(std::size_t) override { return bad("an array"); }
  // start_array has already stopped the parse by the time an array could end.
  bool end_array() override { return false; }
  bool key(string_t& val) override {
    // Recorded without stopping, so one run can report several repeated members.
    if (!seen_.insert(val).second) out_.problems.push_back("member given twice: " + val);
    key_ = val;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) override {
    out_.problems.push_back("does not parse at byte " + std::to_string(pos) + ": " + e.what());
    return false;
  }

 private:
  // The last key read tells where the problem is. It is still empty when the problem comes before
  // the first member, as with an array at the top level.
  bool bad(const std::string& what) {
    out_.problems.push_back("holds " + what + (key_.empty() ? "" : " at " + key_));
    return false;
  }
  StrictCatalog& out_;
  std::set<std::string> seen_;
  std::string key_;
  int depth_ = 0;
};

StrictCatalog read_strict(std::string_view text) {
  StrictCatalog out;
  StrictReader reader(out);
  // The general message is added only when the reader has left no more exact one.
  if (!nlohmann::json::sax_parse(text, &reader) && out.problems.empty())
    out.problems.push_back("does not parse");
  return out;
}

const LanguageEntry& language(const std::string& code) {
  for (const auto& row : language_table())
    if (row.code == code) return row;
  throw std::runtime_error("no language " + code);
}

// A catalog file that is not written yet is reported by name and skipped, never passed.
#define SKIP_IF_NOT_WRITTEN(row)                                                           \
  if ((row).catalog.empty())                                                                \
  GTEST_SKIP() << "the " << (row).native_name << " catalog gui/src/i18n/" << (row).code      \
               << ".json is not written yet"

// The parameter is a language code; each TEST_P of this suite runs once per code listed in the
// instantiation below.
class CatalogTest : public ::testing::TestWithParam<std::string> {};

// Every key the window's sources look up by name, as tr("some.key"), is listed, so no catalog
// can lack it. Keys put together at run time are covered by the screens' own tests.
TEST(CatalogKeys, EveryKeyTheSourcesLookUpIsListed) {
  namespace fs = std::filesystem;
  // Matches tr as a whole word directly followed by the parenthesis, so tr_or and tr_fill calls
  // are not matched, and the key needs at least one dot. The raw string carries the delimiter re
  // because the pattern itself ends in a parenthesis and a quote, which would close a plain one.
  const std::regex lookup(R"re(\btr\("([a-z0-9_]+(?:\.[a-z0-9_]+)+)")re");
  // KAVRI_I18N_DIR must not end in a slash: parent_path would then strip only the slash, and the
  // walk would cover the i18n directory alone.
  const fs::path sources = fs::path(KAVRI_I18N_DIR).parent_path();
  std::size_t found = 0;
  for (const auto& e : fs::recursive_directory_iterator(sources)) {
    const auto& path = e.path();
    if (!e.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp")) continue;
    // Looks only at the directory that directly holds the file, so a file in a subdirectory of
    // tests is still scanned.
    if (path.parent_path().filename() == "tests" || path.parent_path().filename() == "bench") continue;
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it) {
      ++found;
      EXPECT_TRUE(listed_keys().contains((*it)[1].str())) << (*it)[1].str() << " in " << path.string();
    }
  }
  // Without this bound, a wrong directory or a pattern that no longer matches would check nothing
  // and pass.
  EXPECT_GT(found, 100u) << "the window's sources were not found under " << sources.string();
}

TEST_P(CatalogTest, HoldsEveryListedKeyWithTheEnglishPlaceholders) {
  const auto& row = language(GetParam());
  SKIP_IF_NOT_WRITTEN(row);
  ASSERT_FALSE(listed_keys().empty()) << "keys.txt is missing";

  const auto strict = read_strict(row.catalog);
  for (const auto& p : strict.problems) ADD_FAILURE() << row.code << ".json " << p;
  // Stops here because a repeated member would distort the size comparison and the map built
  // below.
  ASSERT_TRUE(strict.problems.empty());
  // The program's own parse sees the same members.
  ASSERT_NE(catalogs().catalog(row.code), nullptr);
  // parse_catalog returns an empty map for a text it refuses, so a disagreement between the two
  // parsers shows up as 0 against the number of members.
  EXPECT_EQ(catalogs().catalog(row.code)->size(), strict.members.size());

  std::map<std::string, std::string> texts(strict.members.begin(), strict.members.end());
  std::vector<std::string> missing, extra, wrong;
  for (const auto& [key, names] : listed_keys()) {
    const auto it = texts.find(key);
    if (it == texts.end()) {
      missing.push_back(key);
      continue;
    }
    const auto found = placeholders_of(it->second);
    // The sets must be equal, so both a dropped placeholder and an invented one are reported.
    if (found != names)
      wrong.push_back(key + " holds " + join(found) + " where English holds " + join(names) +
                      ": " + it->second);
    // CatalogSet::lookup takes an empty text as found, so the window would show nothing instead of
    // the English text.
    if (it->second.empty()) wrong.push_back(key + " is empty");
  }
  for (const auto& [key, text] : texts)
    if (!listed_keys().contains(key)) extra.push_back(key);
  // Puts all findings of one kind into a single failure, so one run lists everything a translator
  // has to change.
  const auto report = [&](const std::vector<std::string>& items, const char* what) {
    if (items.empty()) return;
    std::string lines;
    for (const auto& item : items) lines += "\n  " + item;
    ADD_FAILURE() << row.code << ".json " << what << " (" << items.size() << "):" << lines;
  };
  report(missing, "lacks these keys");
  report(extra, "holds keys no screen reads");
  report(wrong, "has texts whose placeholders differ from English");
}

// Decodes UTF-8; an invalid sequence comes back as U+FFFD (not in the atlas, so it fails).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: C3 >> 5 is 6, so two bytes; E2 >> 4 is 14, so three; F0 >> 3
    // is 30, so four. A continuation byte or FF fits none of these and gives 0.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte. For two bytes the mask is FF >> 3 = 1F, so C3 B6
    // starts with 3 and ends as 3 << 6 | 36 = F6 (hex), which is ö.
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = ok && (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    // After a bad sequence only one byte is skipped, so a valid character right behind it is still
    // decoded.
    i += ok ? len : 1;
  }
  return out;
}

// The window's own font atlas: the system sans-serif family with the built-in DejaVu Sans
// merged in, over the window's glyph ranges.
const ImFont& window_font() {
  // Built once and kept for the whole run, because the returned font belongs to the atlas. The
  // font has to be added before Build, which makes the glyphs that the lookups read.
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas();
    window::add_font(*a, "sans-serif", 16.0f);
    a->Build();
    return a;
  }();
  return *atlas->Fonts[0];
}

TEST_P(CatalogTest, EveryCharacterHasAGlyphInTheFontAtlas) {
  const auto& row = language(GetParam());
  SKIP_IF_NOT_WRITTEN(row);
  const auto* cat = catalogs().catalog(row.code);
  ASSERT_NE(cat, nullptr);
  // The catalog text is not empty at this point, so an empty map means that it was refused or has
  // no members. The loop below would then check nothing and pass.
  ASSERT_FALSE(cat->empty()) << row.code << ".json does not parse";
  const ImFont& font = window_font();
  for (const auto& [key, text] : *cat) {
    for (char32_t cp : code_points(text)) {
      if (cp == U'\n') continue;
      // Control characters (below 20, 7F, and 80 to 9F in hex) are refused outright. The range and
      // the glyph are tested separately, since a code point can lie in the requested ranges
      // without the font having a glyph for it.
      const bool drawable = cp >= 0x20 && cp != 0x7F && !(cp >= 0x80 && cp < 0xA0) &&
                            window::in_glyph_ranges(cp) && window::font_has_glyph(font, cp);
      EXPECT_TRUE(drawable) << row.code << ".json " << key << " holds U+" << std::hex
                            << std::uppercase << static_cast<std::uint32_t>(cp)
                            << ", which the window cannot draw: " << text;
    }
  }
}

// This list is separate from language_table(), so a new language has to be added in both places.
// The code becomes the last part of the test name, where GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Languages, CatalogTest,
                         ::testing::Values("en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"),
                         [](const auto& info) { return info.param; });

// Texts that screens quote word for word (tests/quoted_texts.json) are the English catalog's.
TEST(EnglishCatalog, HoldsTheQuotedTextsWordForWord) {
  const auto* en = catalogs().catalog("en");
  ASSERT_NE(en, nullptr);
  if (en->empty()) GTEST_SKIP() << "the English catalog gui/src/i18n/en.json is not written yet";
  std::ifstream in(KAVRI_I18N_DIR "/tests/quoted_texts.json");
  // With exceptions off, a missing or malformed file gives a discarded value, which the is_object
  // check then reports.
  const auto quoted = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(quoted.is_object()) << "tests/quoted_texts.json does not parse";
  for (const auto& [key, text] : quoted.items()) {
    const auto it = en->find(key);
    ASSERT_NE(it, en->end()) << key;
    EXPECT_EQ(it->second, text.get<std::string>()) << key;
  }
}

TEST(EnglishCatalog, FillsAContactsHandle) {
  // The language is process-wide, so the test sets it instead of relying on what ran before.
  resolve_ui_language("en");
  if (catalogs().catalog("en")->empty()) GTEST_SKIP() << "en.json is not written yet";
  // The fallback is empty, so a key missing from the catalog gives an empty text and fails the
  // comparison.
  EXPECT_EQ(tr_fill("offer.canceled_by", "", {{"tag", "@mira"}}),
            "@mira canceled their file offer.");
  EXPECT_EQ(tr_fill("conflict.already_running", "", {}),
            "A transfer session is already running — stop it before starting another.");
  // A handle that itself looks like a placeholder is shown as it is.
  EXPECT_EQ(tr_fill("offer.incoming_body", "", {{"tag", "@{size}"}, {"file", "a.txt"}, {"size", "2 MB"}}),
            "@{size} wants to send you “a.txt” (2 MB).");
}

// Every language's lookups answer from that language's own catalog.
TEST(Catalogs, TheCurrentLanguageAnswers) {
  for (const auto& row : language_table()) {
    const auto* cat = catalogs().catalog(row.code);
    // A language without texts would answer from English, so there is nothing of its own to
    // compare.
    if (cat == nullptr || cat->empty()) continue;
    resolve_ui_language(row.code);
    EXPECT_EQ(tr("common.cancel"), cat->at("common.cancel")) << row.code;
  }
  // Puts English back; otherwise the last language set in the loop would stay current for later
  // tests in the same process.
  resolve_ui_language("en");
}

}  // namespace
}  // namespace kavri::gui
