/*
 * Tests the formatters mostly through tables of input and expected text, with cases placed on both
 * sides of each threshold. Unit-dependent tables pass the unit explicitly, and one separate test
 * covers the process-wide settings. Date arithmetic is compared with the C library over long
 * ranges and then checked at the 64-bit limits. Tests that depend on the language or the time zone
 * set it themselves before formatting.
 */
#include "format/format.hpp"

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "kavri/test/scoped_env.hpp"

namespace kavri::gui {
namespace {

struct BytesCase {
  StorageUnit unit;
  std::int64_t n;
  const char* expected;
};

class BytesTest : public ::testing::TestWithParam<BytesCase> {};

// Uses the overload with an explicit unit, so the outcome does not depend on the process-wide
// setting.
TEST_P(BytesTest, Formats) {
  const auto& c = GetParam();
  EXPECT_EQ(format_bytes(c.n, c.unit), c.expected) << c.n;
}

constexpr auto kDec = StorageUnit::Decimal;
constexpr auto kGb = StorageUnit::DecimalGigabytes;
constexpr auto kBin = StorageUnit::Binary;

// The pairs 999 and 1000, 1023 and 1024, and 9,999,999 and 10,000,000 sit on either side of a
// change of unit. 2,251,799,813,685,248 is 2 to the power 51, which leaves 2048 in the last binary
// unit. Negative counts stay in bytes however large they are.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, BytesTest,
    ::testing::Values(
        BytesCase{kDec, 0, "0 B"}, BytesCase{kGb, 0, "0 B"}, BytesCase{kBin, 0, "0 B"},
        BytesCase{kDec, 999, "999 B"}, BytesCase{kDec, 1000, "1.0 KB"},
        BytesCase{kDec, 999'900, "999.9 KB"}, BytesCase{kDec, 1'000'000, "1.0 MB"},
        BytesCase{kDec, 1'250'000'000, "1.2 GB"},  // 1.25 is exact in binary and rounds to even
        BytesCase{kDec, 1'260'000'000'000, "1.3 TB"},
        BytesCase{kDec, 5'000'000'000'000'000, "5000.0 TB"},  // stays in TB
        BytesCase{kBin, 1023, "1023 B"}, BytesCase{kBin, 1024, "1.0 KiB"},
        BytesCase{kBin, 1'572'864, "1.5 MiB"},
        BytesCase{kBin, 2'251'799'813'685'248, "2048.0 TiB"},
        BytesCase{kGb, 9'999'999, "10.0 MB"}, BytesCase{kGb, 10'000'000, "0.01 GB"},
        BytesCase{kGb, 999, "999 B"}, BytesCase{kGb, 123'456'789'012, "123.46 GB"},
        BytesCase{kDec, -5, "-5 B"}, BytesCase{kBin, -5000, "-5000 B"},
        BytesCase{kDec, INT64_MAX, "9223372.0 TB"}));

struct RateCase {
  SpeedUnit unit;
  double r;
  const char* expected;
};

class RateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTest, Formats) {
  const auto& c = GetParam();
  EXPECT_EQ(format_rate(c.r, c.unit), c.expected) << c.r;
}

constexpr auto kBits = SpeedUnit::BitsPerSecond;
constexpr auto kBytes = SpeedUnit::BytesPerSecond;

// 62,500 bytes per second are exactly 0.5 Mbps, and the tie rounds to the even 0. 124,999,999 is
// 999.999992 Mbps: still under the gigabit step, yet printed as 1000.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, RateTest,
    ::testing::Values(RateCase{kBits, 125'000'000, "1.00 Gbps"},
                      RateCase{kBits, 124'999'999, "1000 Mbps"},  // threshold on the unrounded value
                      RateCase{kBits, 0, "0 Mbps"}, RateCase{kBits, 62'500, "0 Mbps"},
                      RateCase{kBits, 118'750'000, "950 Mbps"},
                      RateCase{kBits, 1'250'000'000, "10.00 Gbps"},
                      RateCase{kBytes, 999'999, "1000 KB/s"}, RateCase{kBytes, 1'000'000, "1.0 MB/s"},
                      RateCase{kBytes, 400, "0 KB/s"}, RateCase{kBytes, 12'345'678, "12.3 MB/s"},
                      RateCase{kBytes, 999'999'999, "1000.0 MB/s"},
                      RateCase{kBytes, 1'000'000'000, "1.00 GB/s"}));

TEST(UnitSettings, FollowTheSettingValues) {
  EXPECT_EQ(speed_unit_from_setting("mbs"), SpeedUnit::BytesPerSecond);
  EXPECT_EQ(speed_unit_from_setting("mbps"), SpeedUnit::BitsPerSecond);
  // Setting values are matched in their exact letter case, so this one falls back to the default.
  EXPECT_EQ(speed_unit_from_setting("MBS"), SpeedUnit::BitsPerSecond);
  EXPECT_EQ(speed_unit_from_setting(std::nullopt), SpeedUnit::BitsPerSecond);
  EXPECT_EQ(storage_unit_from_setting("gb"), StorageUnit::DecimalGigabytes);
  EXPECT_EQ(storage_unit_from_setting("mib"), StorageUnit::Binary);
  EXPECT_EQ(storage_unit_from_setting("mb"), StorageUnit::Decimal);
  EXPECT_EQ(storage_unit_from_setting(std::nullopt), StorageUnit::Decimal);

  set_storage_unit(StorageUnit::Binary);
  set_speed_unit(SpeedUnit::BytesPerSecond);
  // The overloads without a unit must follow the setting at the moment of the call.
  EXPECT_EQ(format_bytes(1024), "1.0 KiB");
  EXPECT_EQ(format_rate(1'000'000), "1.0 MB/s");
  // Going back to the defaults shows that the switch works both ways, and leaves the process-wide
  // units at their initial values for tests that run later.
  set_storage_unit(StorageUnit::Decimal);
  set_speed_unit(SpeedUnit::BitsPerSecond);
  EXPECT_EQ(format_bytes(1024), "1.0 KB");
  EXPECT_EQ(format_rate(1'000'000), "8 Mbps");
}

struct PercentCase {
  std::uint64_t done, total;
  const char* expected;
};

class PercentTest : public ::testing::TestWithParam<PercentCase> {};

TEST_P(PercentTest, Formats) {
  const auto& c = GetParam();
  EXPECT_EQ(format_percent(c.done, c.total), c.expected) << c.done << "/" << c.total;
}

// 996 of 10,000 is 9.96 percent: it takes the branch with one decimal, rounds to "10.0%" and loses
// its ".0". 1 of 1000 sits on the limit of 0.1 and must not become "<0.1%". 3 of 0 checks that a
// total of zero is answered before the division.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, PercentTest,
    ::testing::Values(PercentCase{0, 100, "0%"}, PercentCase{1, 10'000, "<0.1%"},
                      PercentCase{1, 1000, "0.1%"}, PercentCase{99, 1000, "9.9%"},
                      PercentCase{1, 10, "10%"}, PercentCase{50, 1000, "5%"},
                      PercentCase{546, 10'000, "5.5%"}, PercentCase{996, 10'000, "10%"},
                      PercentCase{10, 10, "100%"}, PercentCase{1, 3, "33%"},
                      PercentCase{3, 0, "0%"}));

// `time` holds only the clock part; the test adds the separator and the translated word.
struct EtaCase {
  std::int64_t ms;
  const char* time;  // nullptr: no suffix
};

class EtaTest : public ::testing::TestWithParam<EtaCase> {
 protected:
  // Fixes the language before each case, so the word in the expected text and the one in the
  // result come from the same catalog.
  void SetUp() override { resolve_ui_language("en"); }
};

TEST_P(EtaTest, Formats) {
  const auto& c = GetParam();
  const std::string expected = c.time ? std::string(" \u00B7 ") + tr("common.eta") + " " + c.time : "";
  EXPECT_EQ(eta_suffix(c.ms), expected) << c.ms;
}

// Anything under a second is cut to "0:00", and 3,599,999 ms is cut to 3599 seconds, the last
// value without an hour part. The largest input shows that the hours are free to grow.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, EtaTest,
    ::testing::Values(EtaCase{0, nullptr}, EtaCase{-5, nullptr}, EtaCase{INT64_MIN, nullptr},
                      EtaCase{1, "0:00"}, EtaCase{999, "0:00"}, EtaCase{7'000, "0:07"},
                      EtaCase{3'599'999, "59:59"}, EtaCase{3'600'000, "1:00:00"},
                      EtaCase{93'789'000, "26:03:09"},
                      EtaCase{INT64_MAX, "2562047788015:12:55"}));

TEST(Eta, UsesTheEnglishWord) {
  resolve_ui_language("en");
  // With an empty catalog there is no English word to compare with, so the test is skipped instead
  // of failing.
  if (catalogs().catalog("en")->empty()) GTEST_SKIP() << "en.json is not written yet";
  EXPECT_EQ(eta_suffix(65'000), " \u00B7 ETA 1:05");
}

// ---- dates ----

TEST(LocalTime, FormatsInTheLocalZone) {
  test::ScopedEnv tz("TZ", "UTC");
  // The C library takes in a changed TZ through tzset, and localtime_r is not required to do that
  // by itself. Each change of the variable in this test is therefore followed by a call.
  tzset();
  EXPECT_EQ(format_short_local_time(1'765'683'909'000), "14.12 03:45");
  EXPECT_EQ(format_local_datetime(1'765'683'909'000), "2025-12-14 03:45:09");
  EXPECT_EQ(format_local_datetime(-1), "1969-12-31 23:59:59");  // floors to the previous second
  {
    test::ScopedEnv zone("TZ", "XST-3");  // a POSIX zone needs no database
    tzset();
    // POSIX zone strings count west of UTC as positive, so "XST-3" is three hours ahead and the
    // epoch reads 03:00.
    EXPECT_EQ(format_local_datetime(0), "1970-01-01 03:00:00");
    EXPECT_EQ(format_short_local_time(0), "01.01 03:00");
  }
  // Reads TZ again now that the block with the other zone has ended.
  tzset();
  // The extremes of the millisecond range still have a date.
  EXPECT_FALSE(format_local_datetime(INT64_MAX).empty());
  EXPECT_FALSE(format_short_local_time(INT64_MIN).empty());
}

TEST(UnixDatetime, MatchesGmtimeOverAWideRange) {
  // Every 7 hours 13 minutes 17 seconds over 1600..2400, plus the days around the epoch.
  for (std::int64_t t = -11'676'096'000; t < 13'569'465'600; t += 25'997) {
    const auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // The assertions in this loop stop at the first mismatch, which keeps one mistake from being
    // reported for a great many instants.
    ASSERT_NE(::gmtime_r(&tt, &tm), nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    ASSERT_EQ(format_unix_datetime(t), buf) << t;
  }
  EXPECT_EQ(format_unix_datetime(0), "1970-01-01 00:00");
  EXPECT_EQ(format_unix_datetime(-1), "1969-12-31 23:59");
  // The leap day of a century year that is divisible by 400, where the 100-year rule alone would
  // leave none.
  EXPECT_EQ(format_unix_datetime(951'782'400), "2000-02-29 00:00");
  // The extremes do not overflow.
  EXPECT_FALSE(format_unix_datetime(INT64_MIN).empty());
  EXPECT_FALSE(format_unix_datetime(INT64_MAX).empty());
}

TEST(CivilDays, MatchTimegmAndRoundTrip) {
  // 7 shares no factor with 400, and the range holds far more than 400 steps, so each position in
  // the 400-year cycle is visited.
  for (std::int64_t year = -4800; year <= 12'000; year += 7) {
    for (unsigned month = 1; month <= 12; ++month) {
      // Days up to 28 exist in every month, so timegm has nothing to normalize. Leap days are
      // covered by the loop over day counts below.
      for (unsigned day : {1u, 15u, 28u}) {
        std::tm tm{};
        // tm_year counts from 1900 and tm_mon from 0.
        tm.tm_year = static_cast<int>(year - 1900);
        tm.tm_mon = static_cast<int>(month - 1);
        tm.tm_mday = static_cast<int>(day);
        // Midnight UTC is an exact multiple of 86,400, so the truncating division is exact before
        // 1970 as well.
        const std::int64_t expected = static_cast<std::int64_t>(::timegm(&tm)) / 86'400;
        const std::int64_t days = days_from_civil(year, month, day);
        ASSERT_EQ(days, expected) << year << "-" << month << "-" << day;
        ASSERT_EQ(civil_from_days(days), (CivilDate{year, month, day})) << days;
      }
    }
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 1 March opens the shifted year, and in 2000 it also opens a 400-year era.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(INT64_MAX, 12, 31), INT64_MAX);  // saturates
  EXPECT_EQ(days_from_civil(INT64_MIN, 1, 1), INT64_MIN);
  // Goes through each day for more than two thousand years on both sides of 1970, several full
  // cycles of 146,097 days, so that leap days and the ends of months and centuries are all
  // included.
  for (std::int64_t d = -800'000; d <= 800'000; ++d) {
    const auto c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
  }
}

// ---- text helpers ----

TEST(HtmlEscape, EscapesMarkupAndQuotes) {
  EXPECT_EQ(html_escape("a & b < c > d"), "a &amp; b &lt; c &gt; d");
  // Text that is already escaped is escaped again, so a caller must apply the function exactly
  // once.
  EXPECT_EQ(html_escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(html_escape(R"(<a href="x" title='y'>)"), "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;");
  // Bytes of multi-byte characters pass through unchanged.
  EXPECT_EQ(html_escape("Łódź — ok"), "Łódź — ok");
  EXPECT_EQ(html_escape(""), "");
}

// `n` is the maximum in characters, and the ellipsis counts toward it.
struct TruncateCase {
  const char* text;
  std::size_t n;
  const char* expected;
};

class TruncateTest : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateTest, CutsCharactersNotBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(truncate_chars(c.text, c.n), c.expected);
}

// "Привет, мир" with 4 keeps three letters, which are six bytes, and each emoji of four bytes
// counts once. In the last case the two malformed bytes count as characters three and four, so the
// cut falls after "ab". Its literal is split because "c" and "d" would otherwise be read as
// further digits of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, TruncateTest,
    ::testing::Values(TruncateCase{"abcdef", 4, "abc\u2026"}, TruncateCase{"abcd", 4, "abcd"},
                      TruncateCase{"abc", 4, "abc"}, TruncateCase{"", 1, ""},
                      TruncateCase{"ab", 1, "\u2026"}, TruncateCase{"a", 1, "a"},
                      TruncateCase{"ab", 0, "\u2026"},
                      TruncateCase{"Привет", 6, "Привет"}, TruncateCase{"Привет, мир", 4, "При\u2026"},
                      TruncateCase{"żółć!", 3, "żó\u2026"}, TruncateCase{"a😀b😀c", 4, "a😀b\u2026"},
                      TruncateCase{"ab\xff\xfe" "cd", 3, "ab\u2026"}));

struct InitialsCase {
  const char* name;
  const char* expected;
};

class InitialsTest : public ::testing::TestWithParam<InitialsCase> {};

TEST_P(InitialsTest, Takes) {
  const auto& c = GetParam();
  EXPECT_EQ(initials(c.name), c.expected) << c.name;
}

// Only the first letter or digit of a word counts, so "straße" gives one character, and a third
// word is ignored. "— x" has a first word without any letter, and that word adds nothing. The last
// name begins with a malformed byte, which is skipped in the same way.
INSTANTIATE_TEST_SUITE_P(
    Names, InitialsTest,
    ::testing::Values(InitialsCase{"", "?"}, InitialsCase{"   \t ", "?"}, InitialsCase{"!!! ...", "?"},
                      InitialsCase{"ada lovelace", "AL"}, InitialsCase{"ada", "A"},
                      InitialsCase{"ada byron lovelace", "AB"},
                      InitialsCase{"  (bob)   [alice] carol", "BA"},
                      InitialsCase{"анна петрова", "АП"}, InitialsCase{"ёжик", "Ё"},
                      InitialsCase{"ірина їжак", "ІЇ"}, InitialsCase{"łukasz żak", "ŁŻ"},
                      InitialsCase{"ödön åberg", "ÖÅ"}, InitialsCase{"straße", "S"},
                      InitialsCase{"ßen", "SS"},  // full upper-casing gives two letters
                      InitialsCase{"007 bond", "0B"}, InitialsCase{"张 伟", "张伟"},
                      InitialsCase{"anna\u00A0berg", "AB"},  // no-break space separates words
                      InitialsCase{"anna\u3000berg", "AB"}, InitialsCase{"— x", "X"},
                      InitialsCase{"\xff ab", "A"}));

// An empty `host` means that the URL must be refused.
struct HostCase {
  const char* url;
  std::optional<std::string> host;
};

class HostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTest, Extracts) {
  const auto& c = GetParam();
  // Comparing the optionals checks in one step whether a host was found and what it is.
  EXPECT_EQ(signal_url_host(c.url), c.host) << c.url;
}

// The scheme must be in lower case, while the host may be in mixed case and is lowered. A user
// part or a port with nothing in the host's place gives no host, and so does a bare scheme. A
// query or fragment ends the host even without a slash before it.
INSTANTIATE_TEST_SUITE_P(
    Urls, HostTest,
    ::testing::Values(HostCase{"wss://signal.kavri.app/ws", "signal.kavri.app"},
                      HostCase{"  ws://User:Pw@Signal.Example.ORG:8443/ws?x#y ", "signal.example.org"},
                      HostCase{"wss://a@b@host.test/ws", "host.test"},
                      HostCase{"wss://[2001:DB8::1]:443/ws", "2001:db8::1"},
                      HostCase{"wss://[::1]", "::1"}, HostCase{"ws://127.0.0.1:9000", "127.0.0.1"},
                      HostCase{"wss://host?q=1", "host"}, HostCase{"wss://host#frag", "host"},
                      HostCase{"https://signal.kavri.app/ws", std::nullopt},
                      HostCase{"WSS://signal.kavri.app/ws", std::nullopt},
                      HostCase{"wss:///ws", std::nullopt}, HostCase{"wss://", std::nullopt},
                      HostCase{"wss://user@/ws", std::nullopt}, HostCase{"wss://:443/ws", std::nullopt},
                      HostCase{"", std::nullopt}, HostCase{"   ", std::nullopt}));

// These letters lie outside ASCII, so lowering only A to Z would leave them as they are and spoil
// orderings that ignore case.
TEST(LowerCase, FoldsNonLatinLetters) {
  EXPECT_EQ(lower_case("ПРИВЕТ Ёж"), "привет ёж");
  EXPECT_EQ(lower_case("ŁÓDŹ ŻÓŁW Ąę"), "łódź żółw ąę");
  EXPECT_EQ(lower_case("ÅSA ÄRLIG ÖL"), "åsa ärlig öl");
  EXPECT_EQ(lower_case("ІЇЄҐ"), "іїєґ");
  EXPECT_EQ(lower_case("abc"), "abc");
}

}  // namespace
}  // namespace kavri::gui
