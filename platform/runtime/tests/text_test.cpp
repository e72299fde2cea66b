#include "kavri/runtime/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rt = kavri::runtime;

namespace {

TEST(Text, TrimDropsAsciiWhiteSpaceOnly) {
  EXPECT_EQ(rt::trim(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(rt::trim("   "), "");
  EXPECT_EQ(rt::trim(""), "");
  // A no-break space (U+00A0) and other bytes above 0x7F are text, not white space.
  EXPECT_EQ(rt::trim("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");
  EXPECT_EQ(rt::trim(std::string_view("\0x\0", 3)), std::string_view("\0x\0", 3));
}

TEST(Text, UnicodeSpaceIsTheWhiteSpacePropertyAtEachEdge) {
  struct Case {
    char32_t cp;
    bool space;
  };
  const Case cases[] = {
      {0x00, false},   {0x08, false},   {0x09, true},    {0x0D, true},    {0x0E, false},   {0x1F, false},
      {0x20, true},    {0x21, false},   {0x84, false},   {0x85, true},    {0x86, false},   {0x9F, false},
      {0xA0, true},    {0xA1, false},   {0x167F, false}, {0x1680, true},  {0x1681, false}, {0x180E, false},
      {0x1FFF, false}, {0x2000, true},  {0x2005, true},  {0x200A, true},  {0x200B, false}, {0x2027, false},
      {0x2028, true},  {0x2029, true},  {0x202A, false}, {0x202E, false}, {0x202F, true},  {0x2030, false},
      {0x205E, false}, {0x205F, true},  {0x2060, false}, {0x2FFF, false}, {0x3000, true},  {0x3001, false},
      {0xFEFF, false}, {0xFFFD, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rt::is_unicode_space(c.cp), c.space) << std::hex << static_cast<unsigned>(c.cp);
}

TEST(Text, TrimUnicodeSpaceDropsWhiteSpacePropertyOnly) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xc2\x85\xc2\xa0x\xc2\xa0", "x"},                              // NEL, no-break space
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xa8", "x"},        // U+1680, U+2000, U+200A, U+2028
      {"\xe2\x80\xa9\xe2\x80\xafx\xe2\x81\x9f\xe3\x80\x80", "x"},        // U+2029, U+202F, U+205F, U+3000
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},          // zero-width space is not White_Space
      {"\xe2\x80\x83 a \xc3\xa9 \xe2\x80\x83", "a \xc3\xa9"},             // inner spaces stay
      {" \xff ", "\xff"},                                              // invalid bytes are kept, spaces around go
      {"\xe2\x80 5", "\xe2\x80 5"},                                    // a cut U+2000 is not white space
      {"\xe2\x40\x40" "5", "\xe2\x40\x40" "5"},                           // nor a lead byte without continuations
      {" \xed\xa0\x80 ", "\xed\xa0\x80"},                               // a surrogate is kept as text
      {std::string_view("\0 x \0", 5), std::string_view("\0 x \0", 5)},  // NUL is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(rt::trim_unicode_space(c.text), c.trimmed) << c.text;
}

TEST(Text, HtmlEscapeWritesTheFiveMarkupCharactersAsEntities) {
  EXPECT_EQ(rt::html_escape("a & b < c > d"), "a &amp; b &lt; c &gt; d");
  EXPECT_EQ(rt::html_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(rt::html_escape(R"(<a href="x" title='y'>)"), "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;");
  EXPECT_EQ(rt::html_escape("Łódź — ok"), "Łódź — ok");
  EXPECT_EQ(rt::html_escape(""), "");
}

TEST(Text, AppendUtf8WritesEachLengthAndRoundTrips) {
  struct Case {
    char32_t cp;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x0, std::string_view("\0", 1)}, {0x41, "A"},      {0x7F, "\x7f"},         {0x80, "\xc2\x80"},
      {0xE9, "\xc3\xa9"},               {0x7FF, "\xdf\xbf"}, {0x800, "\xe0\xa0\x80"}, {0x20AC, "\xe2\x82\xac"},
      {0xFFFF, "\xef\xbf\xbf"},          {0x10000, "\xf0\x90\x80\x80"},            {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    rt::append_utf8(out, c.cp);
    EXPECT_EQ(out.substr(1), c.bytes) << static_cast<unsigned>(c.cp);
    char32_t back = 0;
    EXPECT_EQ(rt::decode_utf8(out, 1, back), c.bytes.size());
    EXPECT_EQ(back, c.cp);
  }
}

TEST(Text, AsciiCaseFoldsOnlyAToZ) {
  EXPECT_EQ(rt::ascii_lower("Wss://Signal.KAVRI.app:443/Ws"), "wss://signal.kavri.app:443/ws");
  EXPECT_EQ(rt::ascii_lower("@[`{ \xc3\x89\xc4\xb0"), "@[`{ \xc3\x89\xc4\xb0");  // not letters; É and İ stay
  EXPECT_EQ(rt::ascii_lower(""), "");
  EXPECT_TRUE(rt::equals_ignoring_ascii_case("OFF", "off"));
  EXPECT_TRUE(rt::equals_ignoring_ascii_case("FaLsE", "false"));
  EXPECT_TRUE(rt::equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(rt::equals_ignoring_ascii_case("off", "of"));
  EXPECT_FALSE(rt::equals_ignoring_ascii_case("@", "`"));  // 0x40 and 0x60 differ only in the case bit
  EXPECT_FALSE(rt::equals_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
}

TEST(Text, DecodeGivesTheValidStartOfABadSequence) {
  struct Case {
    std::string_view bytes;
    std::size_t len, valid_prefix;
  };
  const Case cases[] = {
      {"a", 1, 0},           {"\xc3\xa9", 2, 0},     {"\xe2\x82\xac", 3, 0}, {"\xf0\x9f\x98\x80", 4, 0},
      {"\x80", 0, 0},        {"\xff", 0, 0},         {"\xc0\xaf", 0, 0},     // never a lead byte
      {"\xc3", 0, 1},        {"\xc3(", 0, 1},        {"\xe2\x82", 0, 2},     {"\xe2\x82(", 0, 2},
      {"\xf0\x9f\x98", 0, 3}, {"\xe0\x80\x80", 0, 1}, // overlong: the second byte is out of range
      {"\xed\xa0\x80", 0, 1}, // a surrogate
      {"\xf4\x90\x80\x80", 0, 1},                    // past U+10FFFF
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    std::size_t prefix = 9;
    EXPECT_EQ(rt::decode_utf8(c.bytes, 0, cp, prefix), c.len) << rt::html_escape(c.bytes);
    EXPECT_EQ(prefix, c.valid_prefix) << static_cast<unsigned>(static_cast<unsigned char>(c.bytes[0]));
  }
}

TEST(Text, Utf8AcceptsOnlyStrictForms) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},                   // é
      {"\xe2\x82\xac", true},                        // €
      {"\xf0\x9f\x98\x80", true},                    // an emoji, four bytes
      {"\xf4\x8f\xbf\xbf", true},                    // U+10FFFF, the last code point
      {"\xed\x9f\xbf", true},                        // U+D7FF, just below the surrogates
      {"\xc0\xaf", false},                           // overlong '/'
      {"\xc1\xbf", false},                           // overlong
      {"\xe0\x80\xaf", false},                       // overlong, three bytes
      {"\xf0\x80\x80\xaf", false},                   // overlong, four bytes
      {"\xed\xa0\x80", false},                       // a surrogate
      {"\xf4\x90\x80\x80", false},                   // past U+10FFFF
      {"\xf5\x80\x80\x80", false},                   // a lead byte that never starts a code point
      {"\x80", false},                               // a lone continuation byte
      {"\xc3", false},                               // truncated at the end
      {"\xe2\x82", false},                           // truncated at the end
      {"\xe2\x28\xa1", false},                       // a bad continuation byte
      {std::string("a\0b", 3), true},                // NUL is a code point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size());
    EXPECT_EQ(rt::valid_utf8(bytes), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Text, DecodeReturnsCodePointAndLength) {
  char32_t cp = 0;
  EXPECT_EQ(rt::decode_utf8("a\xe2\x82\xac", 1, cp), 3u);
  EXPECT_EQ(cp, U'\u20ac');
  EXPECT_EQ(rt::decode_utf8("\xf0\x9f\x98\x80", 0, cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(rt::decode_utf8("\xe2\x82", 0, cp), 0u);
}

}  // namespace
