// The drain: each result's change of the page state and the requests it starts; the selection
// following the rows by name; stale listings dropped; the 5 s status retry on the test's clock;
// the page's client cache and lane push.
#include <gtest/gtest.h>

#include "cloud_tab/tests/page_fixture.hpp"
#include "format/format.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

using namespace std::chrono_literals;
using testing::dir;
using testing::file;
using testing::PageFixture;

CloudError other(std::string t) { return CloudError::other(std::move(t)); }
CloudError nsi() { return CloudError::not_signed_in("no session"); }

// A page that has had its first status and shows "docs". The folder matters: a listing is applied
// only if it is for the folder shown.
struct Connected : PageFixture {
  Connected() {
    tab.status_loaded = true;
    tab.current_path = "docs";
  }
};

TEST(CloudDrain, EmptyChannelChangesNothing) {
  Connected f;
  // A set flag gives even an empty drain something to do (ShareAndSpeedResults below sees it
  // cleared), so it is taken out of the way here.
  f.tab.reload_speed_record = false;
  f.tab.entries = {file("a")};
  f.tab.error = "e";
  f.drain();
  EXPECT_EQ(f.tab.entries.size(), 1u);
  EXPECT_EQ(f.tab.error, "e");
  EXPECT_EQ(f.clients_built, 0);
}

TEST(CloudDrain, StatusResults) {
  // First success: connected, error cleared, a shares listing starts.
  {
    PageFixture f;
    f.tab.status_busy = true;
    f.tab.error = "old";
    f.post(cmsg::Status{testing::status_of("free")});
    f.drain();
    EXPECT_FALSE(f.tab.status_busy);
    EXPECT_TRUE(f.tab.status_loaded);
    EXPECT_FALSE(f.tab.error);
    EXPECT_EQ(f.tab.status->plan, "free");
    // The drain marks the listing busy as it starts it, before the task has run.
    EXPECT_TRUE(f.tab.shares_busy);
    // run_tasks() counts the requests started since its last call, so each check below sees only
    // new ones.
    EXPECT_EQ(f.run_tasks().shares, 1);
    // A second success starts none.
    f.post(cmsg::Status{testing::status_of("pro")});
    // The shares listing hangs on the change from not connected to connected, and the page is
    // connected already.
    f.drain();
    EXPECT_EQ(f.run_tasks().shares, 0);
    EXPECT_EQ(f.tab.status->plan, "pro");
  }
  // Not signed in: no error line, back to connecting, the status kept.
  {
    Connected f;
    f.tab.status = testing::status_of("free");
    f.post(cmsg::Status{std::unexpected(nsi())});
    f.drain();
    EXPECT_FALSE(f.tab.error);
    EXPECT_TRUE(f.tab.not_signed_in);
    EXPECT_FALSE(f.tab.status_loaded);
    // Only the connected flag falls; the last known plan stays in the state.
    EXPECT_EQ(f.tab.status->plan, "free");
  }
  // Another failure: the error line; after it a success starts the shares listing again.
  {
    Connected f;
    f.post(cmsg::Status{std::unexpected(other("503: down"))});
    f.drain();
    EXPECT_EQ(f.tab.error, "503: down");
    EXPECT_FALSE(f.tab.status_loaded);
    // The failure took the page back to not connected, so this success counts as a first one
    // again.
    f.post(cmsg::Status{CloudStatus{}});
    f.drain();
    EXPECT_EQ(f.run_tasks().shares, 1);
  }
}

TEST(CloudDrain, ListingResults) {
  {
    Connected f;
    f.tab.listing_busy = true;
    // The reply below carries this same number and the folder shown, so it ends the busy state.
    f.tab.listing_request = 3;
    f.tab.error = "x";
    f.post(cmsg::Listing{"docs", 3, std::vector<Entry>{file("a"), dir("b")}});
    f.drain();
    EXPECT_FALSE(f.tab.listing_busy);
    EXPECT_EQ(f.tab.entries.size(), 2u);
    EXPECT_FALSE(f.tab.error);
  }
  {
    // A failure keeps the rows and the selection.
    Connected f;
    f.tab.entries = {file("a"), file("b")};
    f.tab.selection = {1};
    f.tab.anchor = 1;
    f.post(cmsg::Listing{"docs", 0, std::unexpected(other("500: boom"))});
    f.drain();
    EXPECT_EQ(f.tab.entries.size(), 2u);
    EXPECT_EQ(f.tab.selection, (std::set<std::size_t>{1}));
    EXPECT_EQ(f.tab.error, "500: boom");
    // An ordinary listing error does not disconnect the page; only "not signed in", in the next
    // block, does.
    EXPECT_TRUE(f.tab.status_loaded);
  }
  {
    Connected f;
    // A listing may be the first to find the session gone, and it is treated just as a status with
    // that result.
    f.post(cmsg::Listing{"docs", 0, std::unexpected(nsi())});
    f.drain();
    EXPECT_FALSE(f.tab.error);
    EXPECT_TRUE(f.tab.not_signed_in);
    EXPECT_FALSE(f.tab.status_loaded);
  }
}

// One drain takes both messages. The later listing replaces the rows of the earlier one instead of
// adding to them, so one row is left.
TEST(CloudDrain, TwoListingsApplyInArrivalOrder) {
  Connected f;
  f.post(cmsg::Listing{"docs", 1, std::vector<Entry>{file("first")}});
  f.post(cmsg::Listing{"docs", 2, std::vector<Entry>{file("second")}});
  f.drain();
  ASSERT_EQ(f.tab.entries.size(), 1u);
  EXPECT_EQ(f.tab.entries[0].name, "second");
}

TEST(CloudDrain, ListingOfAnotherFolderIsDropped) {
  Connected f;
  // The user went from "docs" to "docs/sub": the older listing of "docs" arrives late.
  f.tab.current_path = "docs/sub";
  f.tab.listing_busy = true;
  f.tab.listing_request = 2;
  f.post(cmsg::Listing{"docs", 1, std::vector<Entry>{file("stale")}});
  f.drain();
  EXPECT_TRUE(f.tab.entries.empty());
  EXPECT_TRUE(f.tab.listing_busy);  // the listing of docs/sub is still out
  // A late failure is dropped like a late success; otherwise the page would show an error about a
  // folder the user has left.
  f.post(cmsg::Listing{"docs", 1, std::unexpected(other("500: late"))});
  f.drain();
  EXPECT_FALSE(f.tab.error);
  f.post(cmsg::Listing{"docs/sub", 2, std::vector<Entry>{file("mine")}});
  f.drain();
  EXPECT_FALSE(f.tab.listing_busy);
  ASSERT_EQ(f.tab.entries.size(), 1u);
  EXPECT_EQ(f.tab.entries[0].name, "mine");
}

// Selection and anchor are row indices, which mean nothing once the rows are replaced. The drain
// turns each old index into its name and looks that name up in the new rows: with "a", "b", "c"
// and row 1 selected, the name is "b", and in "x", "c", "b" that is row 2. A name that is gone
// leaves the selection, and an anchor without its name becomes empty. Index 5 of a one-row list
// has no name and is dropped without being read.
TEST(CloudDrain, SelectionFollowsNames) {
  const struct {
    const char* what;
    std::vector<std::string> before;
    std::set<std::size_t> selected;
    std::optional<std::size_t> anchor;
    std::vector<std::string> after;
    std::set<std::size_t> want_selected;
    std::optional<std::size_t> want_anchor;
  } cases[] = {
      {"a selected name is gone", {"a", "b", "c"}, {0, 2}, 2, {"a", "b"}, {0}, std::nullopt},
      {"a name moved", {"a", "b", "c"}, {1}, 1, {"x", "c", "b"}, {2}, 2},
      {"the anchor stays by name", {"a", "b"}, {}, 0, {"z", "a"}, {}, 1},
      {"an index past the old list", {"a"}, {0, 5}, 5, {"a"}, {0}, std::nullopt},
  };
  for (const auto& c : cases) {
    Connected f;
    for (const auto& n : c.before) f.tab.entries.push_back(file(n));
    f.tab.selection = c.selected;
    f.tab.anchor = c.anchor;
    std::vector<Entry> next;
    for (const auto& n : c.after) next.push_back(file(n));
    f.post(cmsg::Listing{"docs", 0, std::move(next)});
    f.drain();
    EXPECT_EQ(f.tab.selection, c.want_selected) << c.what;
    EXPECT_EQ(f.tab.anchor, c.want_anchor) << c.what;
  }
}

TEST(CloudDrain, ShortListingEndsTheRename) {
  Connected f;
  f.tab.entries = {file("a"), file("b"), file("c")};
  // The rename is held by row index too. Row 2 exists among three rows, but with two rows it would
  // point past the end, so the rename has to stop.
  f.tab.rename_row = 2;
  f.post(cmsg::Listing{"docs", 0, std::vector<Entry>{file("a"), file("b"), file("c")}});
  f.drain();
  EXPECT_EQ(f.tab.rename_row, 2u);
  f.post(cmsg::Listing{"docs", 0, std::vector<Entry>{file("a"), file("b")}});
  f.drain();
  EXPECT_FALSE(f.tab.rename_row);
}

TEST(CloudDrain, OperationResults) {
  Connected f;
  f.tab.op_busy = true;
  f.post(cmsg::OpDone{true, "x: 500: no"});
  f.drain();
  EXPECT_FALSE(f.tab.op_busy);
  EXPECT_EQ(f.tab.error, "x: 500: no");
  auto s = f.run_tasks();
  EXPECT_EQ(s.listing + s.status, 0);  // a failure refreshes nothing
  // A success clears the earlier error and asks again for both the folder shown and the status,
  // once each.
  f.post(cmsg::OpDone{false, "Created folder x"});
  f.drain();
  EXPECT_EQ(f.tab.notice, "Created folder x");
  EXPECT_FALSE(f.tab.error);
  s = f.run_tasks();
  EXPECT_EQ(s.listing, 1);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.listed, (std::vector<std::string>{"docs"}));
}

// The speed in the notice is the row's byte count over the time from its start to the drain:
// 10,000,000 bytes in 2 s give 5,000,000 bytes per second. The time has to be longer than 0.05 s,
// so exactly 50 ms shows no speed, and neither does a transfer of no bytes.
TEST(CloudDrain, TransferDoneSpeed) {
  resolve_ui_language("en");
  const auto t0 = CloudClock::time_point{} + 1h;
  const struct {
    const char* what;
    // Without a row there is no start time or byte count, since the message carries only its text
    // and the row's id. The notice is then the bare text.
    bool row;
    std::uint64_t bytes;
    CloudClock::duration elapsed;
    bool with_speed;
  } cases[] = {
      {"10 MB in 2 s", true, 10'000'000, 2s, true},
      {"exactly 0.05 s", true, 10'000'000, 50ms, false},
      {"no bytes", true, 0, 2s, false},
      {"row gone", false, 10'000'000, 2s, false},
  };
  for (const auto& c : cases) {
    Connected f;
    if (c.row) {
      CloudTransfer t;
      // The same id as in the message below; it is how the drain finds the row to remove.
      t.id = 7;
      t.started = t0;
      t.progress->set(c.bytes, c.bytes);
      f.tab.transfers.push_back(std::move(t));
    }
    f.post(cmsg::TransferDone{false, "Uploaded a", 7});
    f.drain(t0 + c.elapsed);
    EXPECT_TRUE(f.tab.transfers.empty()) << c.what;
    const std::string want = c.with_speed ? "Uploaded a · " + format_rate(5'000'000.0) : "Uploaded a";
    EXPECT_EQ(f.tab.notice, want) << c.what;
    // The refresh does not depend on the row: the case without one asks for the listing and the
    // status as well.
    const auto s = f.run_tasks();
    EXPECT_EQ(s.listing, 1) << c.what;
    EXPECT_EQ(s.status, 1) << c.what;
  }
  Connected f;
  f.post(cmsg::TransferDone{true, "upload failed", 1});
  f.drain(t0);
  EXPECT_EQ(f.tab.error, "upload failed");
  EXPECT_FALSE(f.tab.notice);
}

TEST(CloudDrain, ShareAndSpeedResults) {
  resolve_ui_language("en");
  Connected f;
  f.tab.edit_share = testing::share_of("t");
  f.tab.edit_password = "secret";
  f.tab.edit_busy = true;
  // A failed update also closes the edit and empties the password, so the secret does not stay in
  // the page state; the reason goes to the error line.
  f.post(cmsg::ShareUpdated{std::string("403: no")});
  f.drain();
  EXPECT_FALSE(f.tab.edit_share);
  EXPECT_TRUE(f.tab.edit_password.empty());
  EXPECT_EQ(f.tab.error, "403: no");
  EXPECT_FALSE(f.tab.edit_busy);
  // An empty result means success. The shares are then listed again.
  f.post(cmsg::ShareRevoked{});
  f.drain();
  EXPECT_EQ(f.tab.notice, "Share revoked.");
  EXPECT_EQ(f.run_tasks().shares, 1);
  f.tab.error.reset();
  f.post(cmsg::Shares{std::vector<ShareInfo>{testing::share_of("a")}});
  f.drain();
  EXPECT_EQ(f.tab.shares.size(), 1u);
  f.tab.speedtest_open = f.tab.speedtest_running = true;
  f.post(cmsg::SpeedTestDone{std::unexpected(std::string("boom"))});
  f.drain();
  EXPECT_FALSE(f.tab.speedtest_open);
  EXPECT_FALSE(f.tab.speedtest_running);
  EXPECT_EQ(f.tab.error, "boom");
  // The result only marks the stored record for reading again. The flag is still set after this
  // drain, and the next one clears it.
  f.post(cmsg::SpeedTestDone{CloudSpeedResult{}});
  f.drain();
  EXPECT_TRUE(f.tab.reload_speed_record);
  f.drain();
  EXPECT_FALSE(f.tab.reload_speed_record);
}

TEST(CloudDrain, PickerResults) {
  Connected f;
  // No picker: dropped.
  f.post(cmsg::PickerListing{"", std::vector<Entry>{dir("x")}});
  f.drain();
  EXPECT_FALSE(f.tab.picker);
  f.tab.picker = CloudFolderPicker{};
  f.tab.picker->expanded = {"", "a"};
  // An entry without a value is a folder whose children have not arrived yet; an entry with an
  // empty list is a folder known to have none.
  f.tab.picker->children["a"] = std::nullopt;
  // Only folders are kept, and they are sorted by character code, so "B" comes before "a" and the
  // file "f" is left out.
  f.post(cmsg::PickerListing{"", std::vector<Entry>{dir("b"), file("f"), dir("B"), dir("a")}});
  // The failure removes the entry for "a" and collapses it, so the tree does not go on showing it
  // as open and waiting. The root's list, which came in the same drain, is not affected.
  f.post(cmsg::PickerListing{"a", std::unexpected(std::string("500: no"))});
  f.drain();
  auto& p = *f.tab.picker;
  EXPECT_EQ(p.children[""], (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_FALSE(p.children.contains("a"));
  EXPECT_FALSE(p.expanded.contains("a"));
  EXPECT_EQ(p.error, "500: no");
  // A folder made inside the picker: no duplicate, its own list empty, it becomes the target.
  p.creating = true;
  p.new_folder_name = "a";
  // The parent is the root, and its list already holds "a", so the name must not go in a second
  // time.
  f.post(cmsg::PickerFolderCreated{"", "a", std::nullopt});
  f.drain();
  EXPECT_EQ(p.children[""], (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(p.children["a"], std::vector<std::string>{});
  EXPECT_EQ(p.target, "a");
  EXPECT_FALSE(p.creating);
  EXPECT_FALSE(p.new_folder_name);
  EXPECT_EQ(f.run_tasks().listing, 0);  // the folder shown is "docs", not the root
}

// The 5 s run from the moment of the last request, not from its failure. The request goes out at
// t0 and fails at t0 + 1 s, yet the next is due at t0 + 5 s, only 4 s after the failure. Each
// attempt sends a status and a listing together.
TEST(CloudConnect, StatusRetryEveryFiveWholeSeconds) {
  PageFixture f;
  const auto t0 = f.t0;
  cloud_auto_connect(f.tab, f.ex(), "u", false, t0);
  EXPECT_EQ(f.run_tasks().status, 0);  // no account: nothing
  cloud_auto_connect(f.tab, f.ex(), "u", true, t0);
  EXPECT_TRUE(f.tab.status_busy);
  auto s = f.run_tasks();
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.listing, 1);
  // The status failed (the service is down).
  f.post(cmsg::Status{std::unexpected(other("network: refused"))});
  f.drain(t0 + 1s);
  EXPECT_EQ(cloud_page_state(f.tab, true), CloudPageState::Connecting);
  // A time before the last request counts as not yet due, just as 4999 ms does.
  for (auto at : {t0 + 1s, t0 + 4999ms, t0 - 1s}) {
    cloud_auto_connect(f.tab, f.ex(), "u", true, at);
    EXPECT_EQ(f.run_tasks().status, 0);
  }
  cloud_auto_connect(f.tab, f.ex(), "u", true, t0 + 5s);
  s = f.run_tasks();
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.listing, 1);
  EXPECT_EQ(f.tab.last_status_request, t0 + 5s);
}

// "Not signed in" while the application holds an account: cleared at the next frame, the
// page stays connecting and asks again every 5 s; the prompt only without an account.
TEST(CloudConnect, NotSignedInKeepsConnectingWhileAnAccountIsHeld) {
  PageFixture f;
  cloud_auto_connect(f.tab, f.ex(), "u", true, f.t0);
  f.run_tasks();
  f.post(cmsg::Status{std::unexpected(nsi())});
  f.drain();
  EXPECT_TRUE(f.tab.not_signed_in);
  // The flag is cleared on a call that is too early to send anything: clearing it and asking again
  // are separate steps.
  cloud_auto_connect(f.tab, f.ex(), "u", true, f.t0 + 1s);
  EXPECT_FALSE(f.tab.not_signed_in);
  EXPECT_EQ(cloud_page_state(f.tab, true), CloudPageState::Connecting);
  EXPECT_EQ(f.run_tasks().status, 0);
  cloud_auto_connect(f.tab, f.ex(), "u", true, f.t0 + 4999ms);
  EXPECT_EQ(f.run_tasks().status, 0);
  cloud_auto_connect(f.tab, f.ex(), "u", true, f.t0 + 5s);
  auto s = f.run_tasks();
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.listing, 1);
  // Without an account: the prompt, and nothing is asked.
  f.post(cmsg::Status{std::unexpected(nsi())});
  f.drain();
  EXPECT_EQ(cloud_page_state(f.tab, false), CloudPageState::SignIn);
  // A minute later the retry is long overdue, but without an account nothing is sent and the flag
  // stays, which keeps the prompt up.
  cloud_auto_connect(f.tab, f.ex(), "u", false, f.t0 + 60s);
  EXPECT_EQ(f.run_tasks().status, 0);
  EXPECT_TRUE(f.tab.not_signed_in);
}

TEST(CloudClientCache, RebuiltOnAUrlChangeOnlyHttpOnALaneSwitch) {
  PageFixture f;
  // Cleared first, so that the check below shows that building the client sets it.
  f.tab.reload_speed_record = false;
  CloudClient a = cloud_tab_client(f.tab, "wss://one/ws");
  EXPECT_EQ(f.clients_built, 1);
  EXPECT_TRUE(f.tab.reload_speed_record);
  f.tab.reload_speed_record = false;
  CloudClient b = cloud_tab_client(f.tab, "wss://one/ws");
  EXPECT_EQ(f.clients_built, 1);
  // Both copies share one HTTP client and one transport object, so what is recorded through one is
  // seen through the other.
  EXPECT_EQ(a.http, b.http);
  EXPECT_EQ(a.transport, b.transport);
  EXPECT_FALSE(f.tab.reload_speed_record);
  EXPECT_EQ(b.http_mode, cloud::HttpMode::kHttp1);
  // Lane switch: a new HTTP client, the label emptied, the same client otherwise.
  cloud::record_http_transport(b, "1.1");
  ASSERT_TRUE(cloud::transport_label(b));
  f.tab.http_mode_override = static_cast<std::uint8_t>(cloud::HttpMode::kH2Adaptive);
  f.tab.quic_uploads = true;
  CloudClient c = cloud_tab_client(f.tab, "wss://one/ws");
  EXPECT_EQ(f.clients_built, 1);
  EXPECT_NE(c.http, b.http);
  EXPECT_EQ(c.transport, b.transport);
  // Read through the old copy b on purpose: the transport object is shared, so emptying the label
  // for the new lane empties it for copies handed out earlier.
  EXPECT_FALSE(cloud::transport_label(b));
  EXPECT_EQ(c.http_mode, cloud::HttpMode::kH2Adaptive);
  EXPECT_TRUE(c.quic_enabled);
  // Another signalling address: a new client, the speed record read again.
  CloudClient d = cloud_tab_client(f.tab, "wss://two/ws");
  EXPECT_EQ(f.clients_built, 2);
  EXPECT_TRUE(f.tab.reload_speed_record);
  EXPECT_NE(d.transport, c.transport);
}

TEST(CloudFolder, OpenFromElsewhere) {
  PageFixture f;
  f.tab.entries = {file("a")};
  // The question names rows of the folder being left, so it has to go together with them.
  f.tab.delete_confirm = std::vector<Entry>{file("a")};
  open_cloud_folder(f.tab, f.ex(), "u", "x/y");
  EXPECT_EQ(f.tab.current_path, "x/y");
  EXPECT_TRUE(f.tab.entries.empty());
  EXPECT_FALSE(f.tab.delete_confirm);
  EXPECT_EQ(f.run_tasks().listing, 0);  // not connected: listed once it is
  // The first success also starts the listing that was put off; it asks for the folder opened
  // meanwhile, "x/y".
  f.post(cmsg::Status{CloudStatus{}});
  f.drain();
  auto s = f.run_tasks();
  EXPECT_EQ(s.listed, (std::vector<std::string>{"x/y"}));
  open_cloud_folder(f.tab, f.ex(), "u", "z");
  EXPECT_EQ(f.run_tasks().listed, (std::vector<std::string>{"z"}));
}

TEST(CloudRows, AccountChangeStopsEveryRow) {
  PageFixture f;
  CloudTransfer paste;
  paste.kind = TransferKind::Paste;
  CloudTransfer dl;
  dl.kind = TransferKind::Download;
  dl.cleanup_path = "/tmp/x.partial";
  // The stop flag is shared with the row. This copy is taken before the row is moved away, so the
  // flag can still be read after the rows are gone.
  auto stop = paste.stop;
  f.tab.transfers.push_back(std::move(paste));
  f.tab.transfers.push_back(std::move(dl));
  f.tab.picker = CloudFolderPicker{};
  f.tab.clipboard = {CloudItem{"a", "a", false}};
  f.tab.selection = {0};
  // Each row is told to stop before it is removed. The paths of unfinished files are handed back
  // to the caller; the paste has none and adds nothing to the list.
  const auto cleanups = stop_cloud_rows(f.tab);
  EXPECT_TRUE(stop->load());
  EXPECT_EQ(cleanups, (std::vector<std::string>{"/tmp/x.partial"}));
  EXPECT_TRUE(f.tab.transfers.empty());
  EXPECT_FALSE(f.tab.picker);
  EXPECT_TRUE(f.tab.clipboard.empty());
  EXPECT_TRUE(f.tab.selection.empty());
}

}  // namespace
}  // namespace kavri::gui
