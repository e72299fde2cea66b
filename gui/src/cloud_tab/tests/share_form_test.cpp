// The share and edit forms' rules: lengths in characters, the limit parsers, the values a new
// link is created with, the edit diff and the e-mail link.
#include <gtest/gtest.h>

#include <kavri/cloud/ops.hpp>

#include "cloud_tab/share_form.hpp"

namespace kavri::gui {
namespace {

// Feeds raw field text to the share form functions and compares the value, error text or request
// body that comes back, mostly from tables of cases. The two builders combine the smaller rules,
// trimming, length limits, limit parsing and expiry lookup, so their tests also fix the order in
// which those rules report. Request bodies are compared after serialising, which tells a field
// left out from one sent as zero or empty. The tests share only constants and this helper, which
// counts copies of its text: repeat("é", 100) is 100 characters but 200 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Expected from the share parser and also from build_new_share, so the builder has to pass the
// parser's message through unchanged.
const std::string kLimitError = "Enter a whole number greater than zero, or leave this blank.";
// The edit parser returns its help sentence as the error, and build_share_changes hands on the
// same text.
const std::string kEditHelp = "Blank keeps the current limit; 0 means unlimited.";

TEST(ShareForm, Lengths) {
  const std::string name_err = "Package name is too long (max 100 characters).";
  const std::string msg_err = "Message is too long (max 255 characters).";
  const struct {
    std::string name, message;
    // Empty means both texts are accepted; otherwise it holds the one message returned, even when
    // both texts are too long.
    std::optional<std::string> want;
  } cases[] = {
      {repeat("a", 100), "", std::nullopt},
      {repeat("a", 101), "", name_err},
      {repeat("é", 100), "", std::nullopt},  // 200 bytes, 100 characters
      {repeat("é", 101), "", name_err},
      {"  " + repeat("a", 100) + " \n", "", std::nullopt},  // trimmed before counting
      {"", repeat("m", 255), std::nullopt},
      {"", repeat("m", 256), msg_err},
      {"", repeat("日", 255), std::nullopt},
      {repeat("a", 101), repeat("m", 256), name_err},  // the name is tested first
  };
  for (const auto& c : cases) EXPECT_EQ(check_share_texts(c.name, c.message), c.want) << c.name.size();
}

TEST(ShareForm, Counter) {
  // The padding is not counted: eight characters typed, five left after trimming.
  EXPECT_EQ(text_counter_text("  hello ", 100).text, "5 / 100");
  // The maximum itself is allowed, and it is measured in characters: these 100 take 200 bytes.
  EXPECT_FALSE(text_counter_text(repeat("ü", 100), 100).over);
  auto over = text_counter_text(repeat("ü", 101), 100);
  EXPECT_EQ(over.text, "101 / 100");
  EXPECT_TRUE(over.over);
}

TEST(ShareForm, LimitParsers) {
  using L = std::optional<std::uint64_t>;
  const struct {
    const char* text;
    // The outer optional says whether the text is accepted, the inner one whether it names a
    // number. A blank field is accepted without a number, so its rows need L{}; std::nullopt there
    // would empty the outer optional and mean rejected.
    std::optional<L> share;  // none: rejected
    std::optional<L> edit;
  } cases[] = {
      {"", L{}, L{}},
      {"   ", L{}, L{}},
      {"5", L{5}, L{5}},
      {"+5", L{5}, L{5}},
      {" 5 ", L{5}, L{5}},
      {"0", std::nullopt, L{0}},
      {"+0", std::nullopt, L{0}},
      {"-1", std::nullopt, std::nullopt},
      {"-3", std::nullopt, std::nullopt},
      {"five", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"5.0", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {"5 5", std::nullopt, std::nullopt},
      {"18446744073709551615", L{18446744073709551615ull}, L{18446744073709551615ull}},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  // Both parsers run on every row. They differ only at zero, which the share form refuses and the
  // edit form accepts as 0. The largest 64-bit value passes, and one more is rejected instead of
  // wrapping to 0.
  for (const auto& c : cases) {
    auto s = parse_share_limit(c.text);
    auto e = parse_edit_limit(c.text);
    // The ASSERT comes first because the result may be dereferenced only when it holds a value,
    // and error() read only when it does not.
    if (c.share) {
      ASSERT_TRUE(s.has_value()) << c.text;
      EXPECT_EQ(*s, *c.share) << c.text;
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error(), kLimitError);
    }
    if (c.edit) {
      ASSERT_TRUE(e.has_value()) << c.text;
      EXPECT_EQ(*e, *c.edit) << c.text;
    } else {
      ASSERT_FALSE(e.has_value()) << c.text;
      EXPECT_EQ(e.error(), kEditHelp);
    }
  }
}

TEST(ShareForm, ExpiryChoices) {
  ASSERT_EQ(share_expiry_choices().size(), 5u);
  // The edit list has one more entry, keep current, at the front, so the same choice sits one
  // index higher: never is 0 for a new link and 1 for an edit.
  ASSERT_EQ(edit_expiry_choices().size(), 6u);
  EXPECT_EQ(share_expiry_choices()[kDefaultShareExpiry].key, "cloud.expiry_7d");
  EXPECT_EQ(share_expiry_secs(0), std::nullopt);  // never: null
  // Seven days: 7 * 86400 = 604800.
  EXPECT_EQ(share_expiry_secs(3), 604800u);
  EXPECT_EQ(share_expiry_secs(9), std::nullopt);  // beyond: never
  // An empty result means no change here, while for a new link it means no expiry. That is why
  // never has to be an explicit 0 in an edit.
  EXPECT_EQ(edit_share_expiry_secs(0), std::nullopt);   // keep current: left out
  EXPECT_EQ(edit_share_expiry_secs(1), 0u);             // never
  EXPECT_EQ(edit_share_expiry_secs(5), 2592000u);
  EXPECT_EQ(edit_share_expiry_secs(6), std::nullopt);  // beyond: keep current
}

TEST(ShareForm, NewShareValues) {
  // Everything blank: only the default expiry is set.
  auto blank = build_new_share("docs/report.pdf", false, ShareForm{});
  ASSERT_TRUE(blank.has_value());
  // Comparing whole bodies also catches a blank field that is sent when it should not be.
  EXPECT_EQ(cloud::new_share_body(*blank),
            cloud::new_share_body(cloud::NewShare{.path = "docs/report.pdf", .expires_secs = 604800}));

  // Each text is padded to show that the builder trims it, the password included. Expiry 0
  // replaces the form's default of seven days.
  ShareForm f{.name = "  Q3  ", .message = " hi ", .password = " pw ", .limit = "+2", .expiry = 0};
  auto s = build_new_share("photos", true, f);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->path, "photos");
  EXPECT_TRUE(s->dir);
  EXPECT_EQ(s->name, "Q3");
  EXPECT_EQ(s->message, "hi");
  EXPECT_EQ(s->password, "pw");
  EXPECT_EQ(s->max_downloads, 2u);
  EXPECT_EQ(s->expires_secs, std::nullopt);  // never

  // The limit is checked before the lengths.
  auto both = build_new_share("x", false, ShareForm{.name = repeat("a", 101), .limit = "0"});
  // This form breaks two rules, a zero limit and a 101-character name, and only the limit's
  // message is returned.
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), kLimitError);
  auto long_name = build_new_share("x", false, ShareForm{.name = repeat("a", 101)});
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error(), "Package name is too long (max 100 characters).");
}

TEST(ShareForm, EditChanges) {
  // This share already has a name, a message and a password; the rows that leave them alone must
  // produce no key for them.
  cloud::ShareInfo named;
  named.token = "t1";
  named.name = "Q3 report";
  named.message = "see inside";
  named.has_password = true;
  cloud::ShareInfo unnamed;
  unnamed.token = "t2";

  const struct {
    const char* what;
    // A reference, so the shares must outlive the table; both are locals declared above it.
    const cloud::ShareInfo& share;
    EditShareForm form;
    // Compared as exact text, so key order and spacing count too.
    const char* body;
  } cases[] = {
      {"nothing changed", named, {.name = "Q3 report", .message = "see inside"}, "{}"},
      {"current name re-typed with spaces", named, {.name = "  Q3 report ", .message = "see inside\n"}, "{}"},
      {"named share emptied", named, {.name = "", .message = ""}, R"({"name":"","message":""})"},
      {"unnamed share left empty", unnamed, {.name = "  "}, "{}"},
      {"unnamed share named", unnamed, {.name = " New "}, R"({"name":"New"})"},
      {"limit 0 is unlimited", unnamed, {.limit = "0"}, R"({"maxDownloads":0})"},
      {"limit +7", unnamed, {.limit = " +7 "}, R"({"maxDownloads":7})"},
      {"never", unnamed, {.expiry = 1}, R"({"expiresSecs":0})"},
      {"30 days", unnamed, {.expiry = 5}, R"({"expiresSecs":2592000})"},
      {"index beyond keeps", unnamed, {.expiry = 42}, "{}"},
      {"new password trimmed", unnamed, {.password = " s3cret "}, R"({"password":"s3cret"})"},
      {"blank password left out", unnamed, {.password = "   "}, "{}"},
      {"remove wins over typed", named,
       {.name = "Q3 report", .message = "see inside", .password = "typed", .remove_password = true},
       R"({"password":""})"},
  };
  // A text is sent only if its trimmed form differs from the share's current one. Emptying a named
  // share therefore sends "" to clear the name, while an unnamed share left blank sends nothing.
  for (const auto& c : cases) {
    auto changes = build_share_changes(c.share, c.form);
    ASSERT_TRUE(changes.has_value()) << c.what;
    EXPECT_EQ(cloud::share_changes_body(*changes), c.body) << c.what;
  }

  // Zero is valid in an edit, so a negative number is used to reach the limit error.
  auto bad = build_share_changes(unnamed, {.limit = "-3"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), kEditHelp);
  auto long_msg = build_share_changes(unnamed, {.message = repeat("m", 256)});
  ASSERT_FALSE(long_msg.has_value());
  EXPECT_EQ(long_msg.error(), "Message is too long (max 255 characters).");
}

TEST(ShareForm, MailLink) {
  // A blank package name falls back to the item's name in both subject and body. The paragraphs
  // are separated by an empty line, encoded as %0A%0A, and the link's own ? and = are encoded so
  // they cannot end the body early.
  EXPECT_EQ(share_mail_link("  ", "report.pdf", " Hi there ", "https://x.example/s/ab?c=1"),
            "mailto:?subject=Files%20shared%20with%20you%20via%20kavri%3A%20report.pdf"
            "&body=report.pdf%0A%0AHi%20there%0A%0ADownload%20here%3A%20https%3A%2F%2Fx.example%2Fs%2Fab%3Fc%3D1");
  // A package name stands for the item; no message means two paragraphs.
  EXPECT_EQ(share_mail_link("Q3 & co", "report.pdf", "", "u"),
            "mailto:?subject=Files%20shared%20with%20you%20via%20kavri%3A%20Q3%20%26%20co"
            "&body=Q3%20%26%20co%0A%0ADownload%20here%3A%20u");
  // Encoding works on UTF-8 bytes, so é becomes two escapes, and a space becomes %20, not a plus
  // sign.
  EXPECT_EQ(mail_percent_encode("aZ09-._~ é/"), "aZ09-._~%20%C3%A9%2F");
}

}  // namespace
}  // namespace kavri::gui
