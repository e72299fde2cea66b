// The local diagnostics summary against a real per-user diagnostics folder with ledgers sealed
// by the real profile store: counting, the oldest ledger's date, the path-and-size cache, the
// 3-second refresh, names that are not ledgers, and clearing.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>

#include "i18n/i18n.hpp"
#include "format/format.hpp"
#include "settings_tab/diagnostics_summary.hpp"
#include "profile_root.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds the object form of a ledger with empty rows: ledger(3) gives {"v":1,"rows":[{},{},{}]}.
// The comma goes before every row but the first, and 0 rows give an empty list.
std::string ledger(int rows) {
  std::string r = "{\"v\":1,\"rows\":[";
  for (int i = 0; i < rows; ++i) r += i ? ",{}" : "{}";
  return r + "]}";
}

// Gives each test an unlocked profile with a diagnostics folder of its own, and undoes this in
// reverse order: files first, then the key, then the profile root.
class DiagnosticsSummaryTest : public test::ProfileRootTest {
 protected:
  DiagnosticsSummaryTest() : ProfileRootTest("diag-summary") {}
  void SetUp() override {
    ProfileRootTest::SetUp();
    std::array<std::uint8_t, 32> k{};
    k.fill(9);
    // The key must be in place before the folder is asked for, because a locked profile gets none.
    core::unlock_profile("alice", k, 1);
    auto d = ensure_diagnostics_dir();
    ASSERT_TRUE(d.has_value());
    diag_ = *d;
    // The language and the unit are fixed because the tests compare the summary with English text
    // and formatted sizes.
    resolve_ui_language("en");
    set_storage_unit(StorageUnit::Decimal);
  }
  void TearDown() override {
    (void)clear_diagnostic_files(diag_);
    core::clear_profile_key();
    ProfileRootTest::TearDown();
  }
  // Writes through the profile store, which seals the content; plain below writes the bytes as
  // they are.
  void put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(core::write_profile_file(diag_ / name, content).has_value()) << name;
  }
  void plain(const std::string& name, const std::string& content) { std::ofstream(diag_ / name) << content; }
  // pending stands for rows not yet in a ledger file, and they are added to the total.
  DiagnosticsSummary summary(std::uint64_t pending = 0) {
    return compute_diagnostics_summary(diag_, pending, true, Clock::now());
  }
  fs::path diag_;
};

TEST_F(DiagnosticsSummaryTest, CountsSealedLedgersAndDatesFromTheOldest) {
  put("ledger-1700000000.kvp", ledger(3));
  ASSERT_EQ(test::slurp(diag_ / "ledger-1700000000.kvp").substr(0, 4), "KVP1");  // sealed
  auto s = summary(2);
  // Three rows from the file and two pending ones.
  EXPECT_EQ(s.total_rows(), 5u);
  EXPECT_EQ(s.oldest, 1700000000u);
  // The date comes from the number in the ledger's name, 1700000000, and not from the later time
  // passed in as today.
  std::string line = diagnostics_summary_text(s, 1800000000);
  EXPECT_NE(line.find("5 record(s)"), std::string::npos) << line;
  EXPECT_NE(line.find("since 2023-11-14"), std::string::npos) << line;

  // This ledger is 500000 seconds younger, which is 2023-11-20, so the unchanged date below shows
  // that the oldest one counts. The total becomes 3 + 4 + 2 = 9.
  put("ledger-1700500000.kvp", ledger(4));
  s = summary(2);
  EXPECT_EQ(s.total_rows(), 9u);
  EXPECT_EQ(s.ledger_count, 2u);
  EXPECT_EQ(s.newest, 1700500000u);
  EXPECT_EQ(s.ledger_bytes, fs::file_size(diag_ / "ledger-1700000000.kvp") + fs::file_size(diag_ / "ledger-1700500000.kvp"));
  line = diagnostics_summary_text(s, 1800000000);
  EXPECT_NE(line.find("since 2023-11-14"), std::string::npos) << line;
}

TEST_F(DiagnosticsSummaryTest, NothingRecordedAndPendingRowsOnly) {
  auto s = summary();
  EXPECT_EQ(s.total_rows(), 0u);
  EXPECT_EQ(diagnostics_summary_text(s, 1800000000), "Nothing recorded yet.");
  s = summary(5);
  std::string line = diagnostics_summary_text(s, 1700000000);  // today is the date without a ledger
  EXPECT_NE(line.find("5 record(s) · " + format_bytes(0) + " · since 2023-11-14"), std::string::npos) << line;
}

TEST_F(DiagnosticsSummaryTest, OtherNamesAreIgnoredWithTheirSize) {
  // The content is a valid ledger, so only the name can exclude it: the part after the dash must
  // be a number, and the extension must be .kvp.
  plain("ledger-abc.kvp", ledger(2));
  plain("notes.txt", "x");
  plain("ledger-12.json", "x");
  auto s = summary();
  EXPECT_FALSE(s.has_ledgers);
  EXPECT_EQ(s.ledger_bytes, 0u);
  // An unreadable ledger counts 0 rows but its bytes count.
  plain("ledger-1700000000.kvp", "not json");
  s = summary();
  EXPECT_TRUE(s.has_ledgers);
  EXPECT_EQ(s.ledger_rows, 0u);
  EXPECT_EQ(s.ledger_bytes, fs::file_size(diag_ / "ledger-1700000000.kvp"));
}

TEST_F(DiagnosticsSummaryTest, TheCacheHoldsWhileTheSizeStays) {
  put("ledger-1700000000.kvp", ledger(3));
  EXPECT_EQ(summary().ledger_rows, 3u);
  // Same size, one row: the cached count stands (the file is not decrypted again).
  auto size = fs::file_size(diag_ / "ledger-1700000000.kvp");
  // Six spaces stand in for the two dropped rows and their commas, 8 characters between the
  // brackets either way, so the file keeps its size.
  put("ledger-1700000000.kvp", "{\"v\":1,\"rows\":[{}      ]}");
  // Guards the premise: with another size the file would be read again and the next check would
  // say nothing about the cache.
  ASSERT_EQ(fs::file_size(diag_ / "ledger-1700000000.kvp"), size);
  EXPECT_EQ(summary().ledger_rows, 3u);
  // It grows: read again.
  put("ledger-1700000000.kvp", ledger(6));
  EXPECT_EQ(summary().ledger_rows, 6u);
  // Deleted: gone from the totals.
  fs::remove(diag_ / "ledger-1700000000.kvp");
  // A count still cached for a deleted file must not be added, since the totals cover only files
  // found in the folder.
  EXPECT_EQ(summary().total_rows(), 0u);
}

// An empty result means no failure. Names are matched whole, so salt.kvp.bak stays although it
// begins like the salt file, and ledger-abc.kvp stays because it is not a ledger name.
TEST_F(DiagnosticsSummaryTest, ClearDeletesLedgersSaltAndTemporaryFilesOnly) {
  put("ledger-1700000000.kvp", ledger(1));
  plain("salt.kvp", "s");
  plain("x.kvtmp", "t");
  plain("salt.kvp.bak", "keep");
  plain("ledger-abc.kvp", "keep");
  EXPECT_EQ(clear_diagnostic_files(diag_), std::nullopt);
  EXPECT_FALSE(fs::exists(diag_ / "ledger-1700000000.kvp"));
  EXPECT_FALSE(fs::exists(diag_ / "salt.kvp"));
  EXPECT_FALSE(fs::exists(diag_ / "x.kvtmp"));
  EXPECT_TRUE(fs::exists(diag_ / "salt.kvp.bak"));
  EXPECT_TRUE(fs::exists(diag_ / "ledger-abc.kvp"));
  // No folder at all is no failure.
  EXPECT_EQ(clear_diagnostic_files(std::nullopt), std::nullopt);
  EXPECT_EQ(clear_diagnostic_files(diag_ / "missing"), std::nullopt);
}

TEST_F(DiagnosticsSummaryTest, LockedProfileHasNoFolder) {
  core::clear_profile_key();
  EXPECT_EQ(ensure_diagnostics_dir(), std::nullopt);
}

// The time is passed in, so the limit is tested to the millisecond without waiting. With no
// summary yet, one is due at once.
TEST(DiagnosticsSummaryRules, RefreshEveryThreeWholeSeconds) {
  auto t0 = Clock::now();
  DiagnosticsSummary s;
  s.computed_at = t0;
  EXPECT_TRUE(diagnostics_summary_due(std::nullopt, t0));
  EXPECT_FALSE(diagnostics_summary_due(s, t0 + std::chrono::milliseconds(2999)));
  EXPECT_TRUE(diagnostics_summary_due(s, t0 + std::chrono::seconds(3)));
  EXPECT_FALSE(diagnostics_summary_due(s, t0 - std::chrono::seconds(10)));  // not measurable
}

// A ledger is either an object with v and rows in any order, or an array of version and rows. No
// value means the content is not a ledger, which differs from a ledger with 0 rows. The version
// may be 0 but not negative, and 4294967296, one more than 32 bits can hold, is refused.
TEST(DiagnosticsSummaryRules, LedgerContentForms) {
  struct Case {
    const char* content;
    std::optional<std::uint64_t> rows;
  } cases[] = {
      {R"({"v":1,"rows":[{},{}]})", 2},
      {R"([1,[{},{},{}]])", 3},
      {R"({"rows":[],"v":0})", 0},
      {R"({"v":1})", std::nullopt},
      {R"({"rows":[]})", std::nullopt},
      {R"({"v":-1,"rows":[]})", std::nullopt},
      {R"({"v":4294967296,"rows":[]})", std::nullopt},
      {R"({"v":1,"rows":{}})", std::nullopt},
      {R"([1])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ledger_row_count(c.content), c.rows) << c.content;
  EXPECT_EQ(utc_date_text(0), "1970-01-01");
  // Times before 1970 give the first day instead of an earlier date.
  EXPECT_EQ(utc_date_text(-5), "1970-01-01");
  EXPECT_EQ(utc_date_text(1700000000), "2023-11-14");
}

}  // namespace
}  // namespace kavri::gui
