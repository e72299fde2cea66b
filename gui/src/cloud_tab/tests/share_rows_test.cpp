// The shares table's row texts and filter, and the transfer rows' pure texts.
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

#include <limits>

#include "cloud_tab/share_rows.hpp"
#include "cloud_tab/transfer_texts.hpp"
#include "format/format.hpp"

namespace kavri::gui {
namespace {

// Checks the display texts against hand-built share records and fixed times, so no result depends
// on the service or the current time. This helper makes a live or revoked record with a token,
// path and link; the tests then set the optional fields one at a time and read the cell again. The
// expected texts are English apart from one test that switches the interface language and has to
// switch it back for the tests after it.
cloud::ShareInfo share(std::string token, std::string path, bool revoked = false) {
  cloud::ShareInfo s;
  s.token = std::move(token);
  s.path = std::move(path);
  s.url = "https://x.example/s/" + s.token;
  s.revoked = revoked;
  return s;
}

TEST(TransferTexts, ElapsedShort) {
  // Only the largest whole unit is shown, rounded down: 3599 s is 59m, and 90000 s, just over
  // 86400, is 1d. Negative times show as 0s.
  const struct {
    std::int64_t s;
    const char* want;
  } cases[] = {{-5, "0s"}, {0, "0s"},        {59, "59s"},    {60, "1m"},
               {3599, "59m"}, {3600, "1h"}, {86399, "23h"}, {90000, "1d"},
               {std::numeric_limits<std::int64_t>::max(), "106751991167300d"}};
  for (const auto& c : cases) EXPECT_EQ(format_elapsed_short(c.s), c.want) << c.s;
  // Fractions are cut off, not rounded, so this does not become 1m.
  EXPECT_EQ(format_elapsed_short(59.999), "59s");
  EXPECT_EQ(format_elapsed_short(-0.5), "0s");
  // Far beyond the 64-bit range, so the value is capped and gives the same text as the largest
  // integer above.
  EXPECT_EQ(format_elapsed_short(1e300), "106751991167300d");
}

// The unit is the user's language's, never the English letter.
TEST(TransferTexts, ElapsedShortInTheUsersLanguage) {
  const struct {
    const char* lang;
    std::int64_t s;
    const char* want;
  } cases[] = {{"de", 12, "12 Sek."}, {"de", 6 * 86400, "6 T."}, {"fr", 6 * 86400, "6 j"},
               {"ru", 12, "12 с"},    {"uk", 7200, "2 год"},   {"pl", 180, "3 min"}};
  for (const auto& c : cases) {
    // The language stays set after the call, so each row chooses its own before formatting.
    resolve_ui_language(c.lang);
    EXPECT_EQ(format_elapsed_short(c.s), c.want) << c.lang << " " << c.s;
  }
  // EXPECT lets the loop go on after a mismatch, so this reset is still reached.
  resolve_ui_language("en");
}

TEST(TransferTexts, BarAndState) {
  // A paste shows plain counts; the other kinds show byte sizes.
  auto paste = transfer_bar(TransferKind::Paste, 3, 10);
  EXPECT_EQ(paste.text, "3 / 10");
  EXPECT_FLOAT_EQ(paste.fraction, 0.3f);
  EXPECT_EQ(transfer_bar(TransferKind::Paste, 2, 0).text, "2 / 0");
  auto zip = transfer_bar(TransferKind::Download, 0, 0);  // a ZIP before its size is known
  EXPECT_EQ(zip.text, format_byte_count(0));
  // With a total of 0 the fraction is set to 0, as 0 / 0 would not give a usable bar.
  EXPECT_EQ(zip.fraction, 0.0f);
  // More moved than the total, 5000 / 4000 = 1.25, is capped at a full bar.
  EXPECT_EQ(transfer_bar(TransferKind::Upload, 5000, 4000).fraction, 1.0f);
  EXPECT_EQ(transfer_bar(TransferKind::Upload, 1, 2).text, format_byte_count(1) + " / " + format_byte_count(2));

  // Stopping is shown even though the paste still has items left.
  EXPECT_EQ(transfer_state(TransferKind::Paste, true, 1, 3), TransferState::Stopping);
  EXPECT_EQ(transfer_state(TransferKind::Paste, false, 3, 3), TransferState::Elapsed);
  // Only an upload with all its bytes moved shows Finishing; a download at the same numbers keeps
  // its rate, and so does an upload whose total is 0.
  EXPECT_EQ(transfer_state(TransferKind::Upload, false, 10, 10), TransferState::Finishing);
  EXPECT_EQ(transfer_state(TransferKind::Upload, false, 9, 10), TransferState::Rate);
  EXPECT_EQ(transfer_state(TransferKind::Upload, false, 0, 0), TransferState::Rate);
  EXPECT_EQ(transfer_state(TransferKind::Download, false, 10, 10), TransferState::Rate);
}

TEST(ShareRows, ExpiryCell) {
  auto s = share("t", "a.txt");
  // Without an expiry time the current time does not matter.
  EXPECT_EQ(share_expiry_cell(s, 1000), "never");
  // The link counts as expired from the very second of its expiry time. The last two rows have
  // differences that do not fit in 64 bits, so the cell must cap them instead of subtracting
  // directly.
  const struct {
    std::int64_t expires, now;
    const char* want;
  } cases[] = {
      {1000, 1000, "expired"},
      {999, 1000, "expired"},
      {1001, 1000, "expires in 1s"},
      {1000 + 3600, 1000, "expires in 1h"},
      {1000 + 7 * 86400, 1000, "expires in 7d"},
      {std::numeric_limits<std::int64_t>::min(), 5, "expired"},
      {std::numeric_limits<std::int64_t>::max(), -5, "expires in 106751991167300d"},
  };
  for (const auto& c : cases) {
    s.expires_at = c.expires;
    EXPECT_EQ(share_expiry_cell(s, c.now), c.want) << c.expires << " at " << c.now;
  }
  // Times before 1970 give 0, and part seconds are dropped: 2.5 s gives 2.
  EXPECT_EQ(unix_now_secs(std::chrono::system_clock::time_point{} - std::chrono::seconds(3)), 0);
  EXPECT_EQ(unix_now_secs(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(2500)), 2);
}

TEST(ShareRows, NameAccessDownloads) {
  auto folder = share("t", "photos/2024/");
  folder.is_dir = true;
  folder.name = "   ";
  // A name of only spaces counts as no name, so the last part of the path is used, with the
  // trailing slash ignored.
  EXPECT_EQ(share_display_name(folder), "2024");
  EXPECT_EQ(share_item_cell(folder), "📁 2024");
  auto file = share("u", "report.pdf", true);
  EXPECT_EQ(share_item_cell(file), "📄 report.pdf · revoked");
  file.name = "  Q3  ";
  EXPECT_EQ(share_display_name(file), "Q3");

  EXPECT_EQ(share_access_cell(file), "Anyone with the link");
  file.has_password = true;
  EXPECT_EQ(share_access_cell(file), "Password");

  file.downloads = 3;
  EXPECT_EQ(share_downloads_cell(file), "3 download(s)");
  file.max_downloads = 0;  // no limit
  // Zero is treated like an absent limit, not as a limit already reached.
  EXPECT_EQ(share_downloads_cell(file), "3 download(s)");
  file.max_downloads = 10;
  EXPECT_EQ(share_downloads_cell(file), "3 / 10 downloads");

  file.created_at = 0;
  // The line shows the path although the share is named Q3 by now, and a creation time of 0 is a
  // real time, not a missing one.
  EXPECT_EQ(share_created_line(file), "report.pdf · created " + format_unix_datetime(0));
}

TEST(ShareRows, RevokedFilterAndMenu) {
  std::vector<cloud::ShareInfo> shares{share("a", "a"), share("b", "b", true), share("c", "c"), share("d", "d", true),
                                       share("e", "e")};
  // The result holds positions in the full list, so a row shown still leads to its share when
  // revoked ones are skipped.
  EXPECT_EQ(visible_share_rows(shares, false), (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_EQ(visible_share_rows(shares, true), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // Striping counts the rows shown: "c" is the second row shown, so not striped.
  EXPECT_TRUE(share_row_striped(0));
  EXPECT_FALSE(share_row_striped(1));
  EXPECT_TRUE(share_row_striped(2));

  // A live link offers all four entries; a revoked one keeps only copy.
  auto live = share_menu_entries(shares[0]);
  EXPECT_TRUE(live.open && live.copy && live.edit && live.revoke);
  auto revoked = share_menu_entries(shares[1]);
  EXPECT_TRUE(revoked.copy);
  EXPECT_FALSE(revoked.open || revoked.edit || revoked.revoke);

  // The result points into the vector itself, so it is valid only while the vector is unchanged.
  EXPECT_EQ(find_share(shares, "c"), &shares[2]);
  EXPECT_EQ(find_share(shares, "zz"), nullptr);
  EXPECT_EQ(revoke_confirm_body(shares, "c"), "People with the link to “c” will no longer be able to download it.");
  // An unknown token still gives a complete question, with a general word in place of the path.
  EXPECT_EQ(revoke_confirm_body(shares, "zz"),
            "People with the link to “this item” will no longer be able to download it.");
}

}  // namespace
}  // namespace kavri::gui
