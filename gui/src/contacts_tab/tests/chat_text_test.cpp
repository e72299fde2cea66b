// The chat text rules: quotes, short forms, times, offer summaries, notification bodies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <kavri/runtime/text.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test_gui/space_points.hpp>

#include "contacts_tab/chat_text.hpp"

namespace kavri::gui {
namespace {

// Checks the pure text functions behind the chat, mostly with tables of input and expected output.
// Quotes and snippets are cut from message bodies, and both must agree with the runtime on what
// white space is. Lengths count characters, not bytes. Only the message times depend on the
// process, through its time zone, so they have a fixture that sets it.
TEST(SplitQuote, Table) {
  struct C {
    const char* body;
    std::optional<std::string> quote;
    const char* rest;
  } cases[] = {
      {"> a\n> b\nhello", "a\nb", "hello"},
      {"> a\n\nhello", "a", "\nhello"},
      {"hello\n> a", std::nullopt, "hello\n> a"},
      {">a\nhello", std::nullopt, ">a\nhello"},
      {"> x  \nhi", "x", "hi"},
      {"> only", "only", ""},
      {"", std::nullopt, ""},
  };
  // A quote is the run of lines at the very start that begin with "> ", space included, so ">a"
  // and a later "> a" stay plain text. Only the line break ending the quote is removed: ">
  // a\n\nhello" leaves "\nhello".
  for (const auto& c : cases) EXPECT_EQ(split_quote(c.body), (QuoteSplit{c.quote, c.rest})) << c.body;
}

TEST(Snippet, Table) {
  const std::string seventy(70, 'x');
  // The snippet is the first line that is not blank. The ellipsis appears when the line is cut or
  // when other lines were left out, as in "abc\ndef"; exactly 60 characters stay whole, and a body
  // of white space alone gives an empty text.
  EXPECT_EQ(snippet("short", 60), "short");
  EXPECT_EQ(snippet("abc\ndef", 60), "abc…");
  EXPECT_EQ(snippet("\n  \n\t\nxyz", 60), "xyz…");
  EXPECT_EQ(snippet(seventy, 60), std::string(60, 'x') + "…");
  EXPECT_EQ(snippet(std::string(60, 'x'), 60), std::string(60, 'x'));
  EXPECT_EQ(snippet("  \n ", 60), "");
  // Characters, not bytes: 61 two-byte letters keep 60 letters.
  std::string cyr;
  for (int i = 0; i < 61; ++i) cyr += "ж";
  std::string want;
  for (int i = 0; i < 60; ++i) want += "ж";
  EXPECT_EQ(snippet(cyr, 60), want + "…");
}

// Each probed character is tried alone as a body, where white space must give an empty snippet,
// and at the end of a quote, where it must be trimmed.
TEST(ChatText, BlankAndTrailingSpaceAgreeWithTheRuntimeOnEveryCodePointToU3100) {
  for (const auto& [cp, c] : test_gui::white_space_probe_points()) {
    const bool space = runtime::is_unicode_space(cp);
    EXPECT_EQ(snippet(c, 10), space ? "" : c) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(split_quote("> a" + c + "\nb").quote, space ? "a" : "a" + c) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(NotificationBody, CountsCharacters) {
  std::string eighty, eighty_one;
  for (int i = 0; i < 80; ++i) eighty += "é";
  eighty_one = eighty + "é";
  EXPECT_EQ(notification_body(eighty), eighty) << "80 characters (160 bytes) stay whole";
  EXPECT_EQ(notification_body(eighty_one), eighty + "…");
  EXPECT_EQ(notification_body(std::string(81, 'a')), std::string(80, 'a') + "…");
  EXPECT_EQ(notification_body("😀 hi"), "😀 hi");
  // A byte that starts no character counts as one and is never split off a neighbour.
  EXPECT_EQ(char_count("a\xff" "b"), 3u);
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The C library keeps its own copy of the zone, so a changed TZ takes effect for certain only
    // after tzset.
    tz_.emplace("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    tz_.reset();  // the process's own TZ again
    ::tzset();
  }
  std::optional<test::ScopedEnv> tz_;
};

TEST_F(LocalTime, MessageTimes) {
  const std::int64_t now = 1767268800;  // 2026-01-01 12:00 UTC
  // A time on the same day shows the clock alone. The next case is one second before midnight on
  // New Year's Eve, so it needs the year as well; the third is the day before "now" in the same
  // year and shows day and month only. Zero and negative times give no text.
  EXPECT_EQ(message_time_text(now - 3600, now), "11:00");
  EXPECT_EQ(message_time_text(1767225599, now), "31.12.25 23:59") << "yesterday, last year";
  EXPECT_EQ(message_time_text(1798761600 - 86400 * 2, 1798761600 - 3600), "30.12 00:00");
  EXPECT_EQ(message_time_text(0, now), "");
  EXPECT_EQ(message_time_text(-5, now), "");
}

TEST(OfferSummary, Table) {
  auto offer = [](std::vector<std::string> names, std::uint64_t total) {
    OfferCard o;
    // Each file has size 1 while the total is set apart, so the expected sizes show that the
    // summary uses total_bytes and does not add up the files.
    for (auto& n : names) o.files.push_back({n, 1});
    o.total_bytes = total;
    return o;
  };
  // At most three names are listed, and a total of 0 leaves the size out. Units step by 1000, and
  // TB is the last one, so larger totals only grow the number.
  EXPECT_EQ(offer_files_summary(offer({"a", "b", "c", "d"}, 1500)), "a, b, c, …  (1.5 KB)");
  EXPECT_EQ(offer_files_summary(offer({"a", "b"}, 999)), "a, b  (999 B)");
  EXPECT_EQ(offer_files_summary(offer({"a", "b"}, 0)), "a, b");
  EXPECT_EQ(offer_files_summary(offer({}, 0)), "");
  EXPECT_EQ(offer_size_text(999), "999 B");
  EXPECT_EQ(offer_size_text(1500000), "1.5 MB");
  EXPECT_EQ(offer_size_text(5'000'000'000'000'000ull), "5000.0 TB");
}

}  // namespace
}  // namespace kavri::gui
