// The page rules in tables: which pieces show, the code field, the start button, the limit
// text, the receive rows, the bottleneck rule at its boundaries, time texts, the clipboard
// code test, the VPN test and the card grid.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <kavri/core/plan.hpp>
#include <kavri/runtime/text.hpp>
#include <kavri/test_gui/space_points.hpp>

#include "format/format.hpp"
#include "transfer_tab/transfer_rules.hpp"

// Tables spell out only the leading fields of each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace kavri;
using namespace kavri::gui;
using agent::SessionStatus;
using namespace std::chrono_literals;

namespace {

// Builds a code of exactly n letters. 'A' is valid in both letter-only and random codes, so a case
// built from it turns on the length alone.
std::string code_of(std::size_t n) { return std::string(n, 'A'); }

}  // namespace

// Pages and session sides share their numbers: 0 is Send, 1 is Receive. In every row exactly one
// of card, strip and form is true. The card and the strip belong to a busy session of the other
// side. Once that session is no longer busy, the form comes back.
TEST(PagePlan, PiecesByPageBusyKindAndStatus) {
  const std::string c30 = code_of(30), c25 = code_of(25);
  struct Row {
    const char* what;
    // Filled by position: the page, busy, the session's side, the side the user chose to keep, the
    // status, the number of catalog rows. The kept side counts only when it equals the session's
    // side: {1, true, 0, 0} gives the strip, while {1, true, 0, 1} still gives the card.
    PageInputs in;
    bool card, strip, form, warning;
    // The status is weighed before the row count: three rows show the list when Connected but
    // nothing when Connecting. An Error brings the progress line on either side, even with busy
    // false.
    BelowForm below;
  };
  // No row sets a code, so the warning column stays false here. The tests below cover the warning
  // itself.
  const Row rows[] = {
      {"send session on the receive page", {1, true, 0, std::nullopt, SessionStatus::Connected}, true, false, false,
       false, BelowForm::Nothing},
      {"kept: the strip", {1, true, 0, 0, SessionStatus::Connected}, false, true, false, false, BelowForm::Nothing},
      {"kept for the other kind: the card", {1, true, 0, 1, SessionStatus::Connected}, true, false, false, false,
       BelowForm::Nothing},
      {"same kind: the form, busy", {0, true, 0, std::nullopt, SessionStatus::Connected}, false, false, true, false,
       BelowForm::ProgressLine},
      {"not busy, other kind ended", {1, false, 0, std::nullopt, SessionStatus::Disconnected}, false, false, true,
       false, BelowForm::Nothing},
      {"receive connected, empty catalog", {1, true, 1, std::nullopt, SessionStatus::Connected, 0}, false, false,
       true, false, BelowForm::WaitingCatalog},
      {"receive connected, rows", {1, true, 1, std::nullopt, SessionStatus::Connected, 3}, false, false, true, false,
       BelowForm::ReceiveList},
      {"connecting: nothing below", {1, true, 1, std::nullopt, SessionStatus::Connecting, 3}, false, false, true,
       false, BelowForm::Nothing},
      {"error on receive", {1, false, 1, std::nullopt, SessionStatus::Error}, false, false, true, false,
       BelowForm::ProgressLine},
      {"error on send", {0, false, 0, std::nullopt, SessionStatus::Error}, false, false, true, false,
       BelowForm::ProgressLine},
      {"idle", {0, false, std::nullopt, std::nullopt, SessionStatus::Idle}, false, false, true, false,
       BelowForm::Nothing},
  };
  for (const auto& r : rows) {
    PagePlan p = plan_page(r.in);
    EXPECT_EQ(p.conflict_card, r.card) << r.what;
    EXPECT_EQ(p.conflict_strip, r.strip) << r.what;
    EXPECT_EQ(p.form, r.form) << r.what;
    EXPECT_EQ(p.code_warning, r.warning) << r.what;
    EXPECT_EQ(p.below, r.below) << r.what;
  }
  // Page 3 shows the storage piece in place of the form, even while a send session is busy.
  PageInputs storage{3, true, 0};
  EXPECT_TRUE(plan_page(storage).storage);
  EXPECT_FALSE(plan_page(storage).form);
}

// The limit lies between 25 and 26 characters. An empty code gives no warning, so an untouched
// field does not start out with a complaint.
TEST(PagePlan, ShortCodeWarningByLengthAndTagTarget) {
  const std::string c25 = code_of(25), c26 = code_of(26);
  PageInputs in{1};
  in.code = c25;
  EXPECT_TRUE(plan_page(in).code_warning);
  in.code = c26;
  EXPECT_FALSE(plan_page(in).code_warning);
  in.code = "";
  EXPECT_FALSE(plan_page(in).code_warning);
  // Send page aimed at a @tag: no code warning.
  PageInputs tag{0};
  // The same 25-character code stays in place for both checks and only target_is_tag changes. This
  // shows that the tag target silences the warning, not the code's length.
  tag.code = c25;
  tag.tag_features = true;
  tag.target_is_tag = true;
  EXPECT_FALSE(plan_page(tag).code_warning);
  EXPECT_TRUE(plan_page(tag).target_row);
  tag.target_is_tag = false;
  EXPECT_TRUE(plan_page(tag).code_warning);
}

// A "t#" room code passes only on the Receive page and only with an accepted incoming offer. The
// offer excuses nothing else: "ABC" and 25 plain characters still warn with it.
TEST(PagePlan, TheReceivePageWarnsOnlyAboutACodeItsStartRefuses) {
  const std::string c25 = code_of(25);
  struct Case {
    const char* what;
    std::uint8_t page;
    // A view, not a copy, so the string behind it must outlive the table. That is why c25 is a
    // named local: a view of code_of(25) written inside the row would dangle.
    std::string_view code;
    bool incoming_offer;
    bool warning;
  } cases[] = {
      {"an accepted offer's room", 1, "t#room", true, false},
      {"a room code without an accepted offer", 1, "t#room", false, true},
      {"a short code that is no room, with an accepted offer", 1, "ABC", true, true},
      {"25 characters with an accepted offer", 1, c25, true, true},
      {"an offer's room on the Send page", 0, "t#room", true, true},
  };
  for (const auto& c : cases) {
    PageInputs in{c.page};
    in.code = c.code;
    in.incoming_offer = c.incoming_offer;
    EXPECT_EQ(plan_page(in).code_warning, c.warning) << c.what;
    // The start check agrees on the Receive page.
    if (c.page == 1) {
      // Warning and start check must be exact opposites here. Otherwise a refused code would go
      // unexplained, or a warned one would start. The Send row is left out because
      // receive_code_usable takes no page: it would accept "t#room" with an offer, while the Send
      // page warns about it.
      EXPECT_EQ(receive_code_usable(c.code, c.incoming_offer), !c.warning) << c.what;
    }
  }
}

// The arguments are busy, peer known and tag target. A peer matters only while busy, and a tag
// target only while not busy, so (true, false, true) falls through to the code.
TEST(FormFirstRow, PeerLineTagTargetOrCode) {
  EXPECT_EQ(form_first_row(true, true, false), FormFirstRow::PeerLine);
  EXPECT_EQ(form_first_row(true, false, true), FormFirstRow::Code);  // busy, no peer: read-only code
  EXPECT_EQ(form_first_row(false, false, true), FormFirstRow::TagTarget);
  EXPECT_EQ(form_first_row(false, true, false), FormFirstRow::Code);
  // With no session the current page decides the side. With one, the session's own page wins over
  // the page on screen, and page 4 counts as the receiving side.
  EXPECT_EQ(session_side(std::nullopt, 1), 1);
  EXPECT_EQ(session_side(0, 1), 0);
  EXPECT_EQ(session_side(4, 0), 1);
}

// The arguments are the sending side and busy. An idle sender has no code to show yet, only the
// note that one follows after the start. Once busy, the code is read-only with a copy button, and
// the style choice stays visible but disabled.
TEST(CodeCell, PiecesBySideAndBusy) {
  CodeCellPlan send_idle = plan_code_cell(true, false);
  EXPECT_TRUE(send_idle.after_start_note);
  EXPECT_FALSE(send_idle.field);
  EXPECT_FALSE(send_idle.copy);
  EXPECT_TRUE(send_idle.style_choice && send_idle.style_enabled);
  CodeCellPlan send_busy = plan_code_cell(true, true);
  EXPECT_TRUE(send_busy.field && send_busy.read_only && send_busy.copy);
  EXPECT_TRUE(send_busy.style_choice);
  EXPECT_FALSE(send_busy.style_enabled);
  // A busy receiver keeps its paste button on screen but disabled, while an idle one can edit and
  // paste.
  CodeCellPlan recv_busy = plan_code_cell(false, true);
  EXPECT_TRUE(recv_busy.field && recv_busy.read_only && recv_busy.paste);
  EXPECT_FALSE(recv_busy.paste_enabled || recv_busy.style_choice || recv_busy.copy);
  CodeCellPlan recv_idle = plan_code_cell(false, false);
  EXPECT_TRUE(recv_idle.field && !recv_idle.read_only && recv_idle.paste_enabled);
}

// Takes a character count and a width. At width 300, 100 characters fill 3 rows, so a row holds at
// most 49. 200 characters would then need at least 5 rows, and the expected 4 shows the upper cap.
// An empty field still takes one row.
TEST(CodeCell, RowCounts) {
  EXPECT_EQ(code_field_rows(0, 280), 1);
  EXPECT_EQ(code_field_rows(100, 300), 3);
  EXPECT_EQ(code_field_rows(200, 300), 4);
  EXPECT_EQ(code_field_rows(30, 530), 1);
  EXPECT_EQ(code_field_rows(60, 530), 2);
  // Five bytes but three characters: continuation bytes must not be counted, or accented text
  // would be given too many rows.
  EXPECT_EQ(utf8_char_count("\xC3\xA9t\xC3\xA9"), 3u);
}

TEST(CodeCell, WhitespaceStrippingCoversTheWhiteSpaceSet) {
  EXPECT_EQ(strip_whitespace("AB CD\tEF"), "ABCDEF");
  const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                          "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                          "\xE2\x81\x9F", "\xE3\x80\x80"};
  // A multi-byte space has to be matched as a whole sequence. The zero-width space below shares
  // its first two bytes with several entries of this table and differs only in the third, so a
  // test on the leading bytes would strip it too.
  for (const char* s : spaces) EXPECT_EQ(strip_whitespace(std::string("a") + s + "b"), "ab") << s;
  // Not white space: the zero-width space, hyphens, case.
  EXPECT_EQ(strip_whitespace("a\xE2\x80\x8B-B"), "a\xE2\x80\x8B-B");
  // Trimming touches only the two ends: the inner space stays, unlike with strip_whitespace. Text
  // made of nothing but spaces becomes empty.
  EXPECT_EQ(trim_whitespace("  abc def  "), "abc def");
  EXPECT_EQ(trim_whitespace("\xE3\x80\x80x\xC2\xA0"), "x");
  EXPECT_EQ(trim_whitespace("   "), "");
}

// The GUI and the runtime each have their own white-space test. This holds the two together, so a
// change to one set alone fails here.
TEST(CodeCell, WhitespaceStrippingAgreesWithTheRuntimeOnEveryCodePointToU3100) {
  for (const auto& [cp, c] : test_gui::white_space_probe_points()) {
    const std::string text = "a" + c + "b";
    // For a code point that is no space the whole text is expected back, so this also catches a
    // multi-byte character that lost some of its bytes. The cast makes std::hex print a number.
    EXPECT_EQ(strip_whitespace(text), runtime::is_unicode_space(cp) ? "ab" : text) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(LimitText, AnnouncedFreeAndPaid) {
  // Set before any check because the expected texts are spelled in decimal units.
  set_storage_unit(StorageUnit::Decimal);
  // With no limit announced, the plan name decides: "free" and an empty name both give the
  // built-in text. An announced limit takes its place, as the 2'000'000'000 case shows.
  EXPECT_EQ(plan_limit_value(std::nullopt, std::string("free")), "500 MB");
  EXPECT_EQ(plan_limit_value(std::nullopt, std::string("")), "500 MB");
  EXPECT_EQ(plan_limit_value(signal::PlanLimit{"free", 2'000'000'000}, std::string("free")),
            format_bytes(2'000'000'000));
  // An announced limit of 0 gives no text at all, although the second argument still says "free".
  EXPECT_EQ(plan_limit_value(signal::PlanLimit{"pro", 0}, std::string("free")), std::nullopt);
  EXPECT_EQ(plan_limit_value(std::nullopt, std::nullopt), std::nullopt);
  auto paid = core::paid_plan_names();
  // The first paid name can be empty. It must then be skipped, because an empty name counts as the
  // free plan above and would yield "500 MB" instead of nothing.
  if (!paid[0].empty()) {
    EXPECT_EQ(plan_limit_value(std::nullopt, paid[0]), std::nullopt);
  }
}

TEST(StartEnabled, Table) {
  const std::string c26 = code_of(26), c25 = code_of(25);
  struct Row {
    const char* what;
    // Filled by position: busy, page, code, folder, file count, tag target, offer being created,
    // offer unsettled, recipient chosen, offer accepted, offer incoming. The run of neighbouring
    // bools means that two swapped values still compile, so count the places when adding a row.
    StartInputs in;
    bool enabled;
  };
  // An accepted offer stands in for the code only in its own direction: an incoming one on the
  // Receive page, an outgoing one on the Send page with a tag target. It does not replace the
  // other needs, so the receive rows with an offer still name a folder.
  const Row rows[] = {
      {"send: code and a file", {false, 0, c26, "", 1}, true},
      {"send: empty list", {false, 0, c26, "", 0}, false},
      {"send: short code", {false, 0, c25, "", 1}, false},
      {"busy", {true, 0, c26, "", 1}, false},
      {"other page", {false, 2, c26, "/d", 1}, false},
      {"receive: code and folder", {false, 1, c26, "/d"}, true},
      {"receive: 25 bytes", {false, 1, c25, "/d"}, false},
      {"receive: no folder", {false, 1, c26, ""}, false},
      {"receive: accepted incoming offer, empty code", {false, 1, "", "/d", 0, false, false, false, false, true, true},
       true},
      {"receive: accepted incoming offer, t# code", {false, 1, "t#x", "/d", 0, false, false, false, false, true, true},
       true},
      {"receive: accepted outgoing offer does not count", {false, 1, "", "/d", 0, false, false, false, false, true,
                                                           false},
       false},
      {"tag: recipient chosen", {false, 0, "", "", 1, true, false, false, true}, true},
      {"tag: offer being created", {false, 0, "", "", 1, true, true, false, true}, false},
      {"tag: offer unsettled", {false, 0, "", "", 1, true, false, true, true}, false},
      {"tag: peer accepted my offer", {false, 0, "", "", 1, true, false, false, false, true, false}, true},
      {"tag: nobody chosen", {false, 0, "", "", 1, true}, false},
      {"tag: empty list", {false, 0, "", "", 0, true, false, false, true}, false},
  };
  for (const auto& r : rows) EXPECT_EQ(start_enabled(r.in), r.enabled) << r.what;
}

TEST(ReceiveRows, StatusDownloadAllAndInFlight) {
  // One row for each status. The last is still being hashed, and that flag makes its status
  // Hashing although its state is None, the same state as row 3.
  std::vector<ReceiveListRow> rows(5);
  rows[0] = {"a", "", 1, 0, 0, false, ReceiveState::Requested};
  rows[1] = {"b", "", 1, 0, 0, false, ReceiveState::Paused};
  rows[2] = {"c", "", 1, 0, 0, false, ReceiveState::Saved};
  rows[3] = {"d", "x/d", 1, 0, 0, false, ReceiveState::None};
  rows[4] = {"e", "", 1, 0, 500, true, ReceiveState::None};
  EXPECT_EQ(row_status(rows[0]), RowStatus::Downloading);
  EXPECT_EQ(row_status(rows[1]), RowStatus::Paused);
  EXPECT_EQ(row_status(rows[2]), RowStatus::Saved);
  EXPECT_EQ(row_status(rows[3]), RowStatus::NotRequested);
  EXPECT_EQ(row_status(rows[4]), RowStatus::Hashing);
  EXPECT_TRUE(download_all_enabled(rows));
  // Download all picks up what is paused or was never asked for, here b and d. Requested and saved
  // rows need no new request, and a row still hashing cannot be fetched yet.
  EXPECT_EQ(download_all_indices(rows), (std::vector<std::size_t>{1, 3}));
  // Two copies of the hashing row: with nothing ready to request, the button must be off even
  // though the list is not empty.
  std::vector<ReceiveListRow> pending(2, rows[4]);
  EXPECT_FALSE(download_all_enabled(pending));
  // The row in flight is found by key among requested rows.
  rows[3].state = ReceiveState::Requested;
  // A row's key is its relative path, or its name when that path is empty. So "x/d" finds row 3
  // and "d" does not, while "a" finds row 0.
  EXPECT_EQ(row_in_flight(rows, "x/d"), 3u);
  EXPECT_EQ(row_in_flight(rows, "d"), std::nullopt);  // its key is the relative path
  EXPECT_EQ(row_in_flight(rows, "a"), 0u);
  EXPECT_EQ(row_in_flight(rows, "b"), std::nullopt);  // paused, not in flight
  // Four rows have an empty relative path. An empty key must not match them, or the first
  // requested one would seem to be in flight when no file is.
  EXPECT_EQ(row_in_flight(rows, ""), std::nullopt);
}

// The result is rounded down, capped at 100, and 0 when the total is 0. The UINT64_MAX case rules
// out computing done * 100 in 64 bits, which would overflow.
TEST(ReceiveRows, Percent) {
  EXPECT_EQ(percent_of(0, 0), 0);
  EXPECT_EQ(percent_of(5, 0), 0);
  EXPECT_EQ(percent_of(1, 3), 33);
  EXPECT_EQ(percent_of(7, 5), 100);
  EXPECT_EQ(percent_of(UINT64_MAX, UINT64_MAX), 100);
}

namespace {

// A stage counter pair that runs at `rate_multiple` × R for R = 10 MB/s, over 100 MB.
struct StageAt {
  std::uint64_t bytes, ns;
};
constexpr double kR = 10'000'000;
// Turns a multiple of kR into counters: at(2.0) is 100 MB in 5'000'000'000 ns, exactly 2R. The
// time is rounded up so that the rate never comes out above the multiple. For 1.3 the time is
// 7'692'307'692.3 ns; cut to ...692 it would give slightly more than 1.3R, and the case at the
// slow edge would fail.
StageAt at(double multiple) {
  std::uint64_t bytes = 100'000'000;
  return {bytes, static_cast<std::uint64_t>(std::ceil(bytes / (multiple * kR) * 1e9))};
}

// A stage passed as nullopt keeps its default counters and counts as not measured. Reading and
// hashing share read_bytes, so the cpu branch writes the same 100 MB again and only its time
// differs. A peer of 0 means that no write rate is known.
StageCounters sender(std::optional<double> read, std::optional<double> cpu, std::optional<double> net,
                     std::uint64_t peer = 0) {
  StageCounters c;
  if (read) {
    c.read_bytes = at(*read).bytes;
    c.read_ns = at(*read).ns;
  }
  if (cpu) {
    c.read_bytes = at(*cpu).bytes;
    c.cpu_ns = at(*cpu).ns;
  }
  if (net) {
    c.net_bytes = at(*net).bytes;
    c.net_ns = at(*net).ns;
  }
  c.peer_write_bps = peer;
  return c;
}

// Both stages work on the same received bytes, so recv_bytes is set even when both are absent. A
// missing stage is told apart by its time alone.
StageCounters receiver(std::optional<double> verify, std::optional<double> write) {
  StageCounters c;
  c.recv_bytes = 100'000'000;
  if (verify) c.verify_ns = at(*verify).ns;
  if (write) c.write_ns = at(*write).ns;
  return c;
}

}  // namespace

// A stage is named only when it alone is slow, at no more than 1.3R, and every other measured
// stage is above 2R. With read at 1.3R, a cpu at 2.1R leaves SourceDisk as the answer, but a cpu
// at 1.9R is neither slow nor fast and the result is nothing.
TEST(Bottleneck, SendingSide) {
  using B = Bottleneck;
  struct Row {
    const char* what;
    StageCounters c;
    std::optional<B> kind;
  };
  // A slow network is blamed on the receiver only if the peer's own write rate is slow as well:
  // 10'000'000 equals R and gives ReceiverSide, while 50'000'000 is 5R and gives Network, as does
  // an unknown rate.
  const Row rows[] = {
      {"read at 1.3R, cpu 2.1R, net 2.5R", sender(1.3, 2.1, 2.5), B::SourceDisk},
      {"read at 1.3R, cpu 1.9R", sender(1.3, 1.9, 2.5), std::nullopt},
      {"cpu slow", sender(3.0, 1.0, 3.0), B::SenderCpu},
      {"only the network, slow, peer at R", sender(std::nullopt, std::nullopt, 1.0, 10'000'000), B::ReceiverSide},
      {"only the network, slow, no peer rate", sender(std::nullopt, std::nullopt, 1.0, 0), B::Network},
      {"network slow, peer disk fast", sender(std::nullopt, std::nullopt, 1.0, 50'000'000), B::Network},
      {"two slow", sender(1.0, std::nullopt, 1.0), std::nullopt},
      {"nothing measured", sender(std::nullopt, std::nullopt, std::nullopt), std::nullopt},
      {"all fast", sender(3.0, 3.0, 3.0), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(bottleneck_kind(false, r.c, kR), r.kind) << r.what;
}

TEST(Bottleneck, ReceivingSide) {
  using B = Bottleneck;
  EXPECT_EQ(bottleneck_kind(true, receiver(std::nullopt, std::nullopt), kR), std::nullopt);
  // Here all measured stages being fast is itself an answer: the receiver keeps up, so the delay
  // lies before it. On the sending side the same picture gives no hint.
  EXPECT_EQ(bottleneck_kind(true, receiver(std::nullopt, 3.0), kR), B::SenderOrNetwork);
  EXPECT_EQ(bottleneck_kind(true, receiver(3.0, 1.0), kR), B::DestDisk);
  EXPECT_EQ(bottleneck_kind(true, receiver(1.0, 3.0), kR), B::ReceiverCpu);
  EXPECT_EQ(bottleneck_kind(true, receiver(1.0, 1.0), kR), std::nullopt);
  EXPECT_EQ(bottleneck_kind(true, receiver(1.5, std::nullopt), kR), std::nullopt);  // between 1.3R and 2R
}

TEST(Bottleneck, MeasuredOnlyAboveEightMiBAndFiftyMs) {
  // A read stage slow by rate, on the boundary of being measured.
  auto with_read = [](std::uint64_t bytes, std::uint64_t ns) {
    StageCounters c;
    c.read_bytes = bytes;
    c.read_ns = ns;
    return c;
  };
  const double r = 1'000'000'000;  // every measured stage here is slow at this rate
  // The byte bound is strict: exactly 8 MiB is not yet measured, and one byte more is. At about
  // 8.4 MB/s against a rate of 1 GB/s the stage then counts as slow.
  EXPECT_EQ(bottleneck_kind(false, with_read(8'388'608, 1'000'000'000), r), std::nullopt);
  EXPECT_EQ(bottleneck_kind(false, with_read(8'388'609, 1'000'000'000), r), Bottleneck::SourceDisk);
  EXPECT_EQ(bottleneck_kind(false, with_read(100'000'000, 50'000'000), r), std::nullopt);
  // Exactly 8 MiB on the receiving side: nothing measured, no hint.
  StageCounters c;
  c.recv_bytes = 8'388'608;
  c.write_ns = 1'000'000'000;
  // Against a rate of 1 byte per second a measured stage would be fast and give SenderOrNetwork.
  // Getting nothing shows that the stage was not measured at all.
  EXPECT_EQ(bottleneck_kind(true, c, 1.0), std::nullopt);
  c.recv_bytes = 8'388'609;
  EXPECT_EQ(bottleneck_kind(true, c, 1e9), Bottleneck::DestDisk);
  c.write_ns = 50'000'000;
  // 8'388'609 bytes in 50 ms is about 168 MB/s, slow against 1 GB/s, so only the time bound can
  // suppress the hint here. It is strict too: exactly 50 ms does not count.
  EXPECT_EQ(bottleneck_kind(true, c, 1e9), std::nullopt);
  // The 1.3 R and 2 R edges: at exactly 1.3R slow; at exactly 2R not fast.
  EXPECT_EQ(bottleneck_kind(true, receiver(2.5, 1.3), kR), Bottleneck::DestDisk);
  // Works because at(2.0) comes out at exactly 5 s. Verify then sits right on 2R, which is not
  // above it, so the slow disk cannot be named.
  EXPECT_EQ(bottleneck_kind(true, receiver(2.0, 1.3), kR), std::nullopt);
}

TEST(Bottleneck, HintDue) {
  // The arguments are the bytes done, the bytes already there at the start and the elapsed time.
  // The hint needs 64 MiB (67'108'864) moved by this run, so a resumed transfer that has added
  // only 1000 bytes does not qualify.
  EXPECT_FALSE(bottleneck_hint_due(67'108'863, 0, 10));
  EXPECT_TRUE(bottleneck_hint_due(67'108'864, 0, 10));
  EXPECT_FALSE(bottleneck_hint_due(67'108'864, 0, 1.0));
  EXPECT_FALSE(bottleneck_hint_due(1'000'000'000, 1'000'000'000 - 1000, 10));  // resumed transfer
  // Fewer bytes done than at the start: a plain unsigned subtraction would wrap to a huge number
  // and make the hint due.
  EXPECT_FALSE(bottleneck_hint_due(5, 10, 10));
}

TEST(TimeText, Boundaries) {
  EXPECT_EQ(time_text(3599), "59:59");
  EXPECT_EQ(time_text(3600), "1:00:00");
  EXPECT_EQ(time_text(65), "1:05");
  EXPECT_EQ(time_text(0), "0:00");
  // Fractions are cut off, not rounded, and negative times become 0:00.
  EXPECT_EQ(time_text(59.9), "0:59");
  EXPECT_EQ(time_text(-5), "0:00");
  EXPECT_EQ(time_text(3725), "1:02:05");
  // The time is clamped to the largest 64-bit count before it is split: 5124095576030431 hours and
  // 15 seconds are 18446744073709551615 seconds. Without the clamp, converting 1e30 to an integer
  // would be undefined behaviour.
  EXPECT_EQ(time_text(1e30), "5124095576030431:00:15");
  // Takes total, done and rate. A rate of 1.0 is too low for an estimate and gives a dash. At 1.5,
  // 100 bytes take 66.7 s, shown as 1:06. When done has passed the total, nothing is left, so the
  // difference must not go below zero.
  EXPECT_EQ(eta_text(100, 0, 1.0), "\u2014");
  EXPECT_EQ(eta_text(100, 0, 1.5), "1:06");
  EXPECT_EQ(eta_text(10, 20, 5.0), "0:00");
}

TEST(ProgressLine, ReceiverLabelsAndFraction) {
  // The label is whatever follows the last '#', with one '#' put in front. A name without any '#'
  // is used whole.
  EXPECT_EQ(receiver_label("alice#3"), "#3");
  EXPECT_EQ(receiver_label("bob"), "#bob");
  EXPECT_EQ(receiver_label("a#b#c"), "#c");
  // Kept within 0 to 1, and 0 for an unknown total, so the bar neither overruns nor divides by
  // zero.
  EXPECT_FLOAT_EQ(progress_fraction(5, 10), 0.5f);
  EXPECT_FLOAT_EQ(progress_fraction(20, 10), 1.0f);
  EXPECT_FLOAT_EQ(progress_fraction(20, 0), 0.0f);
}

// Two shapes pass: 26 to 120 upper-case base32 characters, or lower-case words joined by hyphens.
// Words are judged by shape, not looked up: the last row is single letters with 11 hyphens. The
// rows with a leading or trailing hyphen also have 11, so they fail only because of the empty
// word.
TEST(StartPage, LooksLikeTransferCode) {
  const std::string b32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string words = "abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-accident";
  struct Row {
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {b32, true},
      {b32.substr(0, 25), false},
      {b32.substr(0, 26), true},
      {std::string(120, 'A'), true},
      {std::string(121, 'A'), false},
      {b32.substr(0, 30) + "1", false},  // 1 is not base32
      {words, true},
      {"abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access--accident", false},
      {"Abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-accident", false},
      {"-abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access", false},
      {"abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access-", false},
      {"abandon-ability-able-about-above-absent-absorb-abstract-absurd-abuse", false},  // 9 hyphens
      {"abandonability-able-about-above-absent-absorb-abstract-absurd-abuse-access", false},  // 10
      {"a-b-c-d-e-f-g-h-i-j-k-lmnopqrstu", true},
  };
  for (const auto& r : rows) EXPECT_EQ(looks_like_transfer_code(r.text), r.ok) << r.text;
}

// Short prefixes such as wg, tun, utun and tap need ASCII digits and nothing else after them, so
// "tunnel0" and "tap0x" fail. Known product words match anywhere in the name. Case is ignored in
// both.
TEST(StartPage, VpnInterfaces) {
  struct Row {
    const char* name;
    bool vpn;
  };
  const Row rows[] = {{"wg0", true},     {"WG0", true},        {"utun3", true},  {"tun12", true},
                      {"tap1", true},    {"wg", false},        {"tun", false},   {"tunnel0", false},
                      {"tap0x", false},  {"my-vpn-bridge", true}, {"CloudflareWARP", true}, {"tailscale0", true},
                      {"eth0", false},   {"wlan0", false},     {"lo", false},    {"ZeroTier One", true},
                      {"NordLynx", true}, {"wg٣", false}};
  for (const auto& r : rows) EXPECT_EQ(is_vpn_interface(r.name), r.vpn) << r.name;
  // The first match in list order wins and comes back in its own spelling, not lower-cased.
  EXPECT_EQ(first_vpn_interface({"eth0", "WG0", "tun1"}), "WG0");
  EXPECT_EQ(first_vpn_interface({"eth0"}), std::nullopt);
}

TEST(StartPage, CardGridWidths) {
  struct Row {
    float w;
    int columns;
    float card;
  };
  // Cards share the width with gaps of 20 and stop growing at 260. 640 gives (640 - 40) / 3 = 200
  // and 460 gives (460 - 20) / 2 = 220. At 1000 the share would be 320, so the cap applies. A
  // single card shrinks with the window.
  const Row rows[] = {{639, 2, 260}, {200, 1, 200}, {150, 1, 150}, {640, 3, 200}, {1000, 3, 260}, {460, 2, 220}};
  for (const auto& r : rows) {
    CardGrid g = card_grid(r.w);
    EXPECT_EQ(g.columns, r.columns) << r.w;
    EXPECT_FLOAT_EQ(g.card_width, r.card) << r.w;
  }
  // 639: the third card alone on its row, centred.
  EXPECT_FLOAT_EQ(card_row_lead(639, 1, 260), (639 - 260) / 2.0f);
  // Two cards and one gap take 540 of 639, and half of the remaining 99 goes in front of them.
  EXPECT_FLOAT_EQ(card_row_lead(639, 2, 260), 49.5f);
  EXPECT_FALSE(help_side_by_side(719));
  EXPECT_TRUE(help_side_by_side(720));
}

// A bad character is reported ahead of a wrong length: "abc.def" is also too short but gives
// BadCharacter. The length limits are 26 and 256, both allowed.
TEST(CodeCheck, FaultsAndTheCodeAJoinUses) {
  struct Row {
    std::string code;
    CodeFault fault;
    std::string used;
  };
  // Exactly 30 characters, all in the base32 alphabet when upper-cased. Only such a code is
  // upper-cased for the join: the 26 letters 'a' in the table stay as typed, because their length
  // differs.
  const std::string r30 = "abcdefghijklmnopqrstuvwxyz2345";
  const Row rows[] = {
      {"ABC", CodeFault::TooShort, "ABC"},
      {std::string(26, 'a'), CodeFault::None, std::string(26, 'a')},
      {std::string(256, 'A'), CodeFault::None, std::string(256, 'A')},
      {std::string(257, 'A'), CodeFault::TooLong, std::string(257, 'A')},
      {"abc.def", CodeFault::BadCharacter, "abc.def"},
      {std::string(30, 'x') + "\xC3\xA4", CodeFault::BadCharacter, std::string(30, 'x') + "\xC3\xA4"},
      {r30, CodeFault::None, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345"},
      // 30 characters with a digit no random code holds, and word codes: used as typed.
      {"abcdefghijklmnopqrstuvwxyz2349", CodeFault::None, "abcdefghijklmnopqrstuvwxyz2349"},
      {"abandon-ability-able-about-ab", CodeFault::None, "abandon-ability-able-about-ab"},
      {"under_score_code_is_fine_ok", CodeFault::None, "under_score_code_is_fine_ok"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(receive_code_fault(r.code), r.fault) << r.code;
    EXPECT_EQ(receive_code_as_used(r.code), r.used) << r.code;
    // Without an offer, usable must mean the same as free of faults, or the start button and the
    // message would disagree.
    EXPECT_EQ(receive_code_usable(r.code, false), r.fault == CodeFault::None) << r.code;
  }
  EXPECT_EQ(code_fault_key(CodeFault::BadCharacter), "form.code_bad_char");
  // The page passes on the key of the fault that was found, so the user reads about the bad
  // character and not about the length.
  PageInputs in{1};
  in.code = "abc.def";
  EXPECT_TRUE(plan_page(in).code_warning);
  EXPECT_EQ(plan_page(in).code_warning_key, "form.code_bad_char");
}

TEST(WaitNotice, LinesByNoticeStatusPageAndTime) {
  using agent::WaitNotice;
  // An hour past the clock's zero, so that t0 differs from the empty time in the rows that have no
  // notice.
  const auto t0 = agent::ShareClock::time_point{} + std::chrono::hours(1);
  struct Row {
    const char* what;
    // Filled by position: the notice, its start, the status, whether the session's page is
    // showing, and whether an earlier delivery was made. A current wait notice takes precedence
    // over the delivered line.
    WaitNoticeInputs in;
    std::chrono::seconds at;
    std::optional<std::string_view> key;
    // True only while a line is still to come: at 9 s the empty-room text is not yet due, so the
    // plan asks for another look. At 10 s it is shown and no recheck is needed.
    bool recheck;
  };
  const Row rows[] = {
      {"unreachable", {WaitNotice::Unreachable, t0, SessionStatus::Connecting, true}, 0s, "notice.unreachable", false},
      {"other page", {WaitNotice::Unreachable, t0, SessionStatus::Connecting, false}, 0s, std::nullopt, false},
      {"ended", {WaitNotice::Unreachable, t0, SessionStatus::Error, true}, 0s, std::nullopt, false},
      {"empty room, early", {WaitNotice::RoomEmpty, t0, SessionStatus::Connecting, true}, 9s, std::nullopt, true},
      {"empty room, due", {WaitNotice::RoomEmpty, t0, SessionStatus::Connecting, true}, 10s, "notice.room_empty", false},
      {"refused", {WaitNotice::PeerRefusedCode, t0, SessionStatus::Connecting, true}, 0s, "notice.peer_refused_code",
       false},
      {"connected: no wait line", {WaitNotice::Unreachable, t0, SessionStatus::Connected, true}, 0s, std::nullopt,
       false},
      {"delivered, connected", {WaitNotice::None, {}, SessionStatus::Connected, true, true}, 0s, "notice.delivered",
       false},
      {"delivered, waiting again", {WaitNotice::None, {}, SessionStatus::Connecting, true, true}, 0s,
       "notice.delivered", false},
      {"delivered, then unreachable", {WaitNotice::Unreachable, t0, SessionStatus::Connecting, true, true}, 0s,
       "notice.unreachable", false},
  };
  for (const auto& r : rows) {
    auto p = wait_notice_plan(r.in, t0 + r.at);
    EXPECT_EQ(p.key, r.key) << r.what;
    EXPECT_EQ(p.recheck_in.has_value(), r.recheck) << r.what;
  }
}

// One session record is carried through all the steps, so each check depends on the events before
// it. The bool argument is true for the receiving side.
TEST(WaitNotice, RoomEventsSetAndClearTheNotice) {
  using agent::RoomEvent;
  using agent::WaitNotice;
  agent::SessionShared s;
  const auto t0 = agent::ShareClock::time_point{} + std::chrono::hours(1);
  agent::apply_room_event(s, true, RoomEvent::Unreachable, "signal dial: refused", t0);
  EXPECT_EQ(s.notice, WaitNotice::Unreachable);
  EXPECT_EQ(s.notice_detail, "signal dial: refused");
  // Joining turns the unreachable notice into an empty-room one. As this is a new kind of wait,
  // its time starts here, at t0 + 5 s.
  agent::apply_room_event(s, true, RoomEvent::Joined, {}, t0 + 5s);
  EXPECT_EQ(s.notice, WaitNotice::RoomEmpty);
  EXPECT_EQ(s.notice_since, t0 + 5s);
  // A rejoin of the same wait keeps its start.
  agent::apply_room_event(s, true, RoomEvent::Joined, {}, t0 + 25s);
  // If a rejoin moved the start to t0 + 25 s, a connection that keeps rejoining would push the
  // empty-room line back each time and might never show it.
  EXPECT_EQ(s.notice_since, t0 + 5s);
  agent::apply_room_event(s, true, RoomEvent::PeerJoined, {}, t0 + 30s);
  EXPECT_EQ(s.notice, WaitNotice::None);
  // The sending side is never told of an empty room; a refused code outlasts a lost server.
  agent::apply_room_event(s, false, RoomEvent::Joined, {}, t0);
  EXPECT_EQ(s.notice, WaitNotice::None);
  s.notice = WaitNotice::PeerRefusedCode;
  agent::apply_room_event(s, false, RoomEvent::Unreachable, "x", t0);
  EXPECT_EQ(s.notice, WaitNotice::PeerRefusedCode);
  // Even a peer joining leaves the refusal in place, although the same event cleared the
  // empty-room notice above.
  agent::apply_room_event(s, false, RoomEvent::PeerJoined, {}, t0);
  EXPECT_EQ(s.notice, WaitNotice::PeerRefusedCode);
}
