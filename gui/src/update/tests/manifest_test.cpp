/*
 * Feeds literal JSON bodies to read_manifest and compares what comes back. One test takes accepted
 * replies and looks at the parsed fields, the other runs a table of rejected ones and compares the
 * whole message. Both go through the public functions only and share no state, so they can run in
 * either order.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

namespace kavri::gui::update {
namespace {

// Covers both forms of a record, members left out, and an unlisted member whose nested values must
// be skipped without disturbing the fields after it.
TEST(Manifest, ReadsObjectsAndArrays) {
  // The second asset is an array of just the four required values, so its sha256 and version must
  // come out empty. The spaces after the last brace check that trailing white space is accepted.
  auto m = read_manifest(R"({"version":"0.29.0","notes_url":"https://kavri.app/n","extra":{"a":[1,2.5,null,true]},
    "assets":[{"platform":"linux-amd64","kind":"installer","file":"k.bin","url":"https://kavri.app/k","sha256":"ab","version":"0.29.1"},
              ["linux-arm64","installer","f","u"]]}  )");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version, "0.29.0");
  EXPECT_EQ(m->notes_url, "https://kavri.app/n");
  ASSERT_EQ(m->assets.size(), 2u);
  EXPECT_EQ(m->assets[0], (Asset{"linux-amd64", "installer", "k.bin", "https://kavri.app/k", "ab", "0.29.1"}));
  EXPECT_EQ(m->assets[1], (Asset{"linux-arm64", "installer", "f", "u", "", ""}));
  EXPECT_EQ(clone_asset(m->assets[0]), m->assets[0]);

  // The shortest array form: one value fills version, the rest keep their defaults.
  auto a = read_manifest(R"(["1.0"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version, "1.0");
  EXPECT_TRUE(a->notes_url.empty());
  EXPECT_TRUE(a->assets.empty());

  auto esc = read_manifest(R"({"version":"1\u00e9\ud83d\ude00\n\"x"})");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->version, "1\xc3\xa9\xf0\x9f\x98\x80\n\"x");
}

// The texts are compared exactly, so a change of wording or of column counting in the reader shows
// up here.
TEST(Manifest, RejectionTexts) {
  struct Case {
    const char* body;
    const char* text;
  };
  // Columns count from 1 and depend on the kind of fault. `{"version":5}` gives 12, the last byte
  // read, as the number was complete; `{"version" "1"}` also gives 12, but there it is the unread
  // quote standing where the colon belongs.
  const Case cases[] = {
      {"{}", "missing field `version` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Manifest with 3 elements at line 1 column 2"},
      {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
      {R"({"version":"1","assets":[{"kind":"installer","url":"u"}]})", "missing field `platform` at line 1 column 55"},
      {R"({"version":"1","assets":[{"platform":"p","url":"u"}]})", "missing field `kind` at line 1 column 51"},
      {R"({"version":"1","assets":[["p","k","f"]]})", "invalid length 3, expected struct Asset with 6 elements at line 1 column 38"},
      {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"version":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
      {R"({"version":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"({"version":"1","assets":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 27"},
      {R"({"version":"1","assets":[5]})", "invalid type: integer `5`, expected struct Asset at line 1 column 26"},
      {R"("0.29")", "invalid type: string \"0.29\", expected struct Manifest at line 1 column 6"},
      {R"({"version":"1"} x)", "trailing characters at line 1 column 17"},
      {R"({"version":"1"}{})", "trailing characters at line 1 column 16"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"version\": \"1\",\n  \"version\": \"2\"\n}", "duplicate field `version` at line 3 column 11"},
      {"{\"version\":\"1\"", "EOF while parsing an object at line 1 column 14"},
      {"{\"version\" \"1\"}", "expected `:` at line 1 column 12"},
      {"{\"version\":\"1\",}", "trailing comma at line 1 column 16"},
      {"{\"version\":\"1\" \"x\"}", "expected `,` or `}` at line 1 column 16"},
      {"{\"version\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"{\"version\":\"1\",\"x\":nul}", "expected ident at line 1 column 23"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {R"(["1","n",[],"extra"])", "trailing characters at line 1 column 13"},
      {R"(["1","n",[],])", "trailing comma at line 1 column 13"},
      {R"(["1","n" "x"])", "expected `,` or `]` at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto got = read_manifest(c.body);
    // Stops the test at the first body that is accepted, as there would be no error to read. A
    // wrong text only marks a failure, and the later cases still run.
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message, c.text) << c.body;
  }
}

}  // namespace
}  // namespace kavri::gui::update
