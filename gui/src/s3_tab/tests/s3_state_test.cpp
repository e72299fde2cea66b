// The page state's rules: which connection counts as open, the bonded addresses, folder
// joins, the listing order and a disconnect.
#include <gtest/gtest.h>

#include <kavri/core/userdirs.hpp>
#include <kavri/objstore/store.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

#include "page_work.hpp"
#include "s3_tab/s3_state.hpp"

namespace kavri::gui {
namespace {

// Signs in under a config root of its own. It must exist before anything asks for the user's state
// folder, and its destructor signs out again for the next test.
struct SignedIn {
  test::TempDir dir{"s3state"};
  test::ScopedEnv root{"KAVRI_CONFIG_ROOT", dir.path.c_str()};
  SignedIn() { core::set_current_user("user-1"); }
  ~SignedIn() { core::set_current_user(std::nullopt); }
};

// Builds an open connection by hand, with no task run: the first integration is both selected and
// connected, and nothing is connecting. The second one is there to be selected instead.
S3TabState connected_state(const SignedIn& s) {
  S3TabState st = new_s3_tab(s.dir.path / "Downloads");
  st.profiles = {new_profile("A", "local-mount"), new_profile("B", "local-mount")};
  st.selected_id = st.profiles[0].id;
  st.connected_id = st.profiles[0].id;
  s3::StorageBackend b;
  b.client = objstore::make_local({s.dir.path.string()}).value();
  b.lane_stats = std::make_shared<s3::LaneStats>();
  st.backend = std::move(b);
  // Any value above 0 shows that the epoch is passed on and counted up from where it was, not set
  // anew: a reset makes it 5.
  st.epoch = 4;
  return st;
}

TEST(S3State, NewStateWithoutIntegrations) {
  SignedIn s;
  runtime::Runtime rt(1, 1);
  s3test::PageWork work(rt);
  S3TabState st = new_s3_tab(s.dir.path / "Downloads");
  EXPECT_TRUE(st.profiles_loading) << "nothing read on the calling thread";
  // The file is read by a task, and the state is settled once its answer has been applied. The
  // checks below hold only after that.
  ASSERT_TRUE(work.read(st));
  EXPECT_TRUE(st.profiles.empty());
  EXPECT_FALSE(st.load_error);
  EXPECT_FALSE(st.selected_id);
  EXPECT_EQ(st.parallel, 8u);
  EXPECT_TRUE(st.sort_ascending);
  EXPECT_EQ(st.save_dir, s.dir.path / "Downloads");
  EXPECT_FALSE(active_backend(st));
}

TEST(S3State, ADamagedFileLeavesAnEmptyListAndTheError) {
  SignedIn s;
  // An opening brace alone is JSON cut short. The file goes into the signed-in user's state
  // folder, so SignedIn has to come first.
  test::put(core::user_state_dir().value() / "s3_profiles.json", "{");
  runtime::Runtime rt(1, 1);
  s3test::PageWork work(rt);
  S3TabState st = new_s3_tab("/tmp");
  ASSERT_TRUE(work.read(st));
  EXPECT_TRUE(st.profiles.empty());
  ASSERT_TRUE(st.load_error);
  // The start of the message is enough to tell a parse error from a failed read; what follows
  // depends on the parser.
  EXPECT_TRUE(st.load_error->starts_with("parse ")) << *st.load_error;
}

TEST(S3State, ActiveBackendOnlyForTheSelectedSettledConnection) {
  SignedIn s;
  S3TabState st = connected_state(s);
  auto active = active_backend(st);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->id, st.profiles[0].id);
  EXPECT_EQ(active->epoch, 4u);
  // Equal pointers show that the returned backend shares its lane counters with the page's, so
  // what an operation counts there is seen by the page.
  EXPECT_EQ(active->backend.lane_stats, st.backend->lane_stats);
  EXPECT_EQ(*active->backend.store(), *st.backend->store());

  // Every case breaks one condition of a state that was open just above, so a failure names the
  // condition that is not checked.
  const struct {
    const char* what;
    void (*change)(S3TabState&);
  } cases[] = {
      {"connecting", [](S3TabState& t) { t.connecting = true; }},
      {"connecting id", [](S3TabState& t) { t.connecting_id = "x"; }},
      {"another selected", [](S3TabState& t) { t.selected_id = t.profiles[1].id; }},
      {"nothing selected", [](S3TabState& t) { t.selected_id.reset(); }},
      {"no backend", [](S3TabState& t) { t.backend.reset(); }},
      {"not connected", [](S3TabState& t) { t.connected_id.reset(); }},
  };
  for (const auto& c : cases) {
    // A fresh state for each case keeps an earlier change from hiding the effect of the next.
    S3TabState t = connected_state(s);
    c.change(t);
    EXPECT_FALSE(active_backend(t)) << c.what;
  }
}

TEST(S3State, ResetDropsTheConnectionButKeepsTransfersAndLines) {
  SignedIn s;
  S3TabState st = connected_state(s);
  st.prefix = "a/b";
  st.listing = {ObjectEntry{}};
  // Sets the flags that a reset clears together with bucket_busy, which it must leave alone.
  st.op_busy = st.listing_busy = st.autotune_busy = st.speedtest_busy = st.bucket_busy = true;
  st.sidebar_collapsed = true;
  st.pending_upload = UploadRequest{"/x", "x", false};
  st.error_line = "e";
  st.status_line = "s";
  st.missing_bucket = "m";
  st.transfers.push_back(S3Transfer{});
  reset_transfer_state(st);
  // Raising the epoch from 4 to 5 lets answers to tasks started on the old connection be told from
  // later ones.
  EXPECT_EQ(st.epoch, 5u);
  EXPECT_FALSE(st.backend || st.connected_id || st.connecting_id || st.pending_upload || st.pending_download);
  EXPECT_FALSE(st.op_busy || st.listing_busy || st.autotune_busy || st.speedtest_busy || st.sidebar_collapsed);
  EXPECT_TRUE(st.bucket_busy);
  EXPECT_TRUE(st.prefix.empty() && st.listing.empty());
  EXPECT_EQ(st.error_line, "e");
  EXPECT_EQ(st.status_line, "s");
  EXPECT_EQ(st.missing_bucket, "m");
  EXPECT_EQ(st.transfers.size(), 1u);
  EXPECT_EQ(st.selected_id, st.profiles[0].id);
}

TEST(S3State, MulticonnectAddrs) {
  SignedIn s;
  S3TabState st = new_s3_tab("/tmp");
  st.selected_ifaces = {"192.168.1.5", "eth0", "fe80::1", "10.0.0.300", "2001:db8::2"};
  EXPECT_TRUE(multiconnect_addrs(st).empty()) << "off";
  st.multiconnect = true;
  EXPECT_EQ(multiconnect_addrs(st), (std::vector<std::string>{"192.168.1.5", "fe80::1", "2001:db8::2"}));
  // Switched on but with no usable address, the result is the same empty list as when it is off.
  st.selected_ifaces = {"x", "y"};
  EXPECT_TRUE(multiconnect_addrs(st).empty());
}

TEST(S3State, JoinUnder) {
  EXPECT_EQ(join_under("", "a"), "a");
  EXPECT_EQ(join_under("x/", "a"), "x/a");
  EXPECT_EQ(join_under("x//", "a"), "x/a");
  EXPECT_EQ(join_under("x", "a"), "x/a");
  // Trailing slashes are cut and one is put back: "x//" gives "x/a" and "/" gives "/a". Only a
  // folder that is empty from the start adds no slash, so "" and "/" differ.
  EXPECT_EQ(join_under("/", "a"), "/a");
  EXPECT_EQ(join_under("//", "a"), "/a");
}

TEST(S3State, ListingOrder) {
  auto e = [](const char* name, bool dir) {
    ObjectEntry x;
    x.name = name;
    x.key = name;
    x.is_dir = dir;
    return x;
  };
  // Folders come before files whatever their names, and case is ignored inside each group: C
  // before z, then A before b.
  std::vector<ObjectEntry> list = {e("b", false), e("z", true), e("A", false), e("C", true)};
  sort_listing(list);
  std::vector<std::string> names;
  for (const auto& x : list) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C", "z", "A", "b"}));

  // "äb" before "Ärger" needs lower-casing beyond ASCII: with both starting in "ä", b comes before
  // r. By raw bytes "Ä" (C3 84) would come before "ä" (C3 A4).
  list = {e("banana", false), e("Apple pie", false), e("apple", false), e("alpha", false), e("Zeta", true),
          e("Ärger", false), e("äb", false), e("X", false), e("x", false)};
  sort_listing(list);
  names.clear();
  for (const auto& x : list) names.push_back(x.name);
  // Equal lower-cased names keep their order ("X" before "x"); "ä" sorts after ASCII by bytes.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "apple", "Apple pie", "banana", "X", "x", "äb", "Ärger"}));
}

}  // namespace
}  // namespace kavri::gui

namespace kavri::gui {
namespace {

ObjectEntry row(const char* name, bool dir, std::uint64_t size) {
  ObjectEntry e;
  e.name = name;
  // The key has a folder part that no name contains, so a search for "top" tells a match on the
  // key from one on the name.
  e.key = std::string("top/") + name;
  e.is_dir = dir;
  e.size = size;
  return e;
}

// shown_entries gives positions in the list, not copies, so they mean something only together with
// the same, unchanged list. This turns them into names to compare.
std::vector<std::string> names(const std::vector<ObjectEntry>& l, const std::vector<std::size_t>& idx) {
  std::vector<std::string> out;
  for (std::size_t i : idx) out.push_back(l[i].name);
  return out;
}

TEST(S3Browser, FilterAndOrder) {
  // A.txt and b.txt have the same size to force a tie, as do the two folders with 0.
  const std::vector<ObjectEntry> l = {row("REPORTS", true, 0), row("zeta", true, 0),  row("report.pdf", false, 300),
                                      row("b.txt", false, 100), row("A.txt", false, 100), row("c.bin", false, 50)};
  using V = std::vector<std::string>;
  EXPECT_EQ(names(l, shown_entries(l, "", 0, true)), (V{"REPORTS", "zeta", "A.txt", "b.txt", "c.bin", "report.pdf"}));
  // Descending turns the order round within the folders and within the files, but does not move
  // files above folders.
  EXPECT_EQ(names(l, shown_entries(l, "", 0, false)), (V{"zeta", "REPORTS", "report.pdf", "c.bin", "b.txt", "A.txt"}));
  // By size, ties by name; descending keeps folders first.
  EXPECT_EQ(names(l, shown_entries(l, "", 1, true)), (V{"REPORTS", "zeta", "c.bin", "A.txt", "b.txt", "report.pdf"}));
  // The tie-break by name is reversed as well: b.txt comes before A.txt at 100 bytes, and zeta
  // before REPORTS at 0.
  EXPECT_EQ(names(l, shown_entries(l, "", 1, false)), (V{"zeta", "REPORTS", "report.pdf", "b.txt", "A.txt", "c.bin"}));
  // The name alone is searched, never the key.
  EXPECT_EQ(names(l, shown_entries(l, "  Rep ", 0, true)), (V{"REPORTS", "report.pdf"}));
  EXPECT_TRUE(shown_entries(l, "top", 0, true).empty());
}

TEST(S3Browser, SortClicks) {
  SignedIn s;
  S3TabState st = new_s3_tab("/tmp");
  // Column 0 is already the sorted one in a new state, so the first click on it flips ascending to
  // descending.
  click_sort(st, 0);
  EXPECT_EQ(st.sort_column, 0);
  EXPECT_FALSE(st.sort_ascending);
  // Changing the column keeps the direction: descending is carried to column 1 here, and ascending
  // back to column 0 at the end.
  click_sort(st, 1);
  EXPECT_EQ(st.sort_column, 1);
  EXPECT_FALSE(st.sort_ascending);
  click_sort(st, 1);
  EXPECT_TRUE(st.sort_ascending);
  click_sort(st, 0);
  EXPECT_EQ(st.sort_column, 0);
  EXPECT_TRUE(st.sort_ascending);
}

}  // namespace
}  // namespace kavri::gui
