/*
 * Pins the order that the keys and comparators of format/ordering.hpp give to object, archived,
 * chat and history rows, and the route text of a history run. The object and history tests go
 * through two helpers that build rows, sort them with the comparator under test and return only
 * names or times, so an expected list reads as the row order. std::stable_sort leaves equal rows
 * where they were, so a tie shows up as kept input order, and several expectations depend on that.
 */
#include "format/ordering.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavri::gui {
namespace {

struct Obj {
  std::string name;
  std::uint64_t size;
  bool is_dir;
};

// Each key is computed once and sorted together with the original name: the key holds the
// lower-cased form, while the result must show the spelling that came in.
std::vector<std::string> sorted_objects(std::vector<Obj> objs, ObjectSortColumn column, bool ascending) {
  std::vector<std::pair<ObjectOrderKey, std::string>> rows;
  for (const auto& o : objs) rows.emplace_back(object_order_key(o.name, o.size, o.is_dir), o.name);
  // Has to be the stable sort. std::sort may swap equal rows, and the tie tests would then have no
  // fixed result.
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    return object_order(a.first, b.first, column, ascending);
  });
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.second);
  return out;
}

using Names = std::vector<std::string>;

TEST(ObjectOrder, FoldersFirstInBothDirections) {
  const std::vector<Obj> objs = {{"b.txt", 1, false}, {"A.txt", 2, false}, {"z", 0, true}};
  // By name alone z would come last, so its first place here comes from is_dir.
  EXPECT_EQ(sorted_objects(objs, ObjectSortColumn::Name, true), (Names{"z", "A.txt", "b.txt"}));
  EXPECT_EQ(sorted_objects(objs, ObjectSortColumn::Name, false), (Names{"z", "b.txt", "A.txt"}));
}

TEST(ObjectOrder, TiesKeepTheirOrder) {
  // Same lower-cased name and size: equal in both directions, so the previous order stays.
  EXPECT_EQ(sorted_objects({{"Report", 5, false}, {"report", 5, false}}, ObjectSortColumn::Name, true),
            (Names{"Report", "report"}));
  // Descending cannot be the plain negation of ascending: two equal rows would then each come
  // before the other, which breaks the strict weak ordering that std::stable_sort requires.
  EXPECT_EQ(sorted_objects({{"report", 5, false}, {"Report", 5, false}}, ObjectSortColumn::Name, false),
            (Names{"report", "Report"}));
  EXPECT_EQ(sorted_objects({{"Report", 5, false}, {"report", 5, false}}, ObjectSortColumn::Size, false),
            (Names{"Report", "report"}));
}

TEST(ObjectOrder, SecondKeys) {
  // By name, equal names fall back to the size; by size, equal sizes to the name.
  EXPECT_EQ(sorted_objects({{"a", 9, false}, {"A", 3, false}, {"b", 1, false}}, ObjectSortColumn::Name, true),
            (Names{"A", "a", "b"}));
  // C leads with size 1; a and b tie at 5, and the name puts a first although b came in first.
  EXPECT_EQ(sorted_objects({{"b", 5, false}, {"C", 1, false}, {"a", 5, false}}, ObjectSortColumn::Size, true),
            (Names{"C", "a", "b"}));
  // The exact mirror of the ascending result, so the direction applies to the second key as well.
  EXPECT_EQ(sorted_objects({{"b", 5, false}, {"C", 1, false}, {"a", 5, false}}, ObjectSortColumn::Size, false),
            (Names{"b", "a", "C"}));
  // A prefix comes first.
  EXPECT_EQ(sorted_objects({{"abc", 1, false}, {"AB", 1, false}}, ObjectSortColumn::Name, true),
            (Names{"AB", "abc"}));
}

TEST(ObjectOrder, CaseInsensitiveForNonLatinLetters) {
  // In UTF-8 the upper-case Я (D0 AF) comes before the lower-case а (D0 B0), so comparing raw
  // bytes would put Яблоко ahead of арбуз. Lower-casing first gives а, б, я.
  EXPECT_EQ(sorted_objects({{"Яблоко", 1, false}, {"арбуз", 1, false}, {"Банан", 1, false}},
                           ObjectSortColumn::Name, true),
            (Names{"арбуз", "Банан", "Яблоко"}));
  // Upper- and lower-case forms of the same name are equal, so the size decides.
  EXPECT_EQ(sorted_objects({{"ŻÓŁW", 9, false}, {"żółw", 2, false}, {"Zebra", 5, false}},
                           ObjectSortColumn::Name, true),
            (Names{"Zebra", "żółw", "ŻÓŁW"}));
  // Within each pair the names are equal once lower-cased, so size decides: 0 before 1, then 2
  // before 9.
  EXPECT_EQ(sorted_objects({{"ÖL", 9, false}, {"öl", 2, false}, {"ÅSA", 1, false}, {"åsa", 0, false}},
                           ObjectSortColumn::Name, true),
            (Names{"åsa", "ÅSA", "öl", "ÖL"}));
  // Checks the key itself. І (U+0406) lies 80 code points from its small form and Ґ (U+0490) only
  // 1, while the basic Russian letters lie 32 apart, so no single offset can fold them all.
  EXPECT_EQ(object_order_key("ІЇЄҐ", 0, false).lower_name, "іїєґ");
}

// No case folding here: B (42) and Z (5A) come before a (61) and b (62), and Æ, whose first byte
// is C3, comes last. That needs unsigned bytes; as a signed char C3 would be negative and lead.
TEST(ArchivedOrder, ByteOrder) {
  std::vector<std::string> tags = {"bob", "Zed", "alice", "Ærø", "Bob"};
  std::stable_sort(tags.begin(), tags.end(),
                   [](const auto& a, const auto& b) { return archived_order(a, b); });
  EXPECT_EQ(tags, (Names{"Bob", "Zed", "alice", "bob", "Ærø"}));
}

// The expected state order is 2, 0, 1, and then 9, even though the row in state 9 is pinned with
// order 1000. Within state 0 the pinned rows lead, the larger order value goes first (7 before 3),
// and the tag settles a_state0 against b_state0, which share order 3.
TEST(ChatOrder, StateRankThenPinnedThenOrderThenTag) {
  struct Row {
    const char* tag;
    std::uint8_t state;
    bool pinned;
    std::int64_t order;
  };
  const std::vector<Row> rows = {
      {"pinned_state1", 1, true, 100}, {"unpinned_state0", 0, false, 0}, {"state2", 2, false, -5},
      {"b_state0", 0, true, 3},        {"a_state0", 0, true, 3},         {"c_state0", 0, true, 7},
      {"odd_state", 9, true, 1000}};
  std::vector<ChatOrderKey> keys;
  for (const auto& r : rows) keys.push_back(chat_sort_key(r.tag, r.state, r.pinned, r.order));
  std::stable_sort(keys.begin(), keys.end(), chat_order);
  Names tags;
  for (const auto& k : keys) tags.push_back(k.tag);
  // A pinned chat in state 1 still follows an unpinned one in state 0: the state rank comes first.
  EXPECT_EQ(tags, (Names{"state2", "c_state0", "a_state0", "b_state0", "unpinned_state0",
                         "pinned_state1", "odd_state"}));
}

HistoryOrderEntry run(std::uint64_t at, std::optional<double> rtt, double down = 0) {
  HistoryOrderEntry e;
  e.at = at;
  e.rtt = rtt;
  e.download = down;
  return e;
}

// Rows are identified by their at values in the result, so a test has to give each row a different
// one. The column is a plain number, which lets a test pass one that is not known.
std::vector<std::uint64_t> sorted_history(std::vector<HistoryOrderEntry> rows, int column, bool descending) {
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    return history_order(a, b, column, descending);
  });
  std::vector<std::uint64_t> out;
  for (const auto& r : rows) out.push_back(r.at);
  return out;
}

using Ats = std::vector<std::uint64_t>;

TEST(HistoryOrder, MissingRoundTripTimeIsLargest) {
  const std::vector<HistoryOrderEntry> rows = {run(1, std::nullopt), run(2, 30.0), run(3, 10.0),
                                               run(4, std::nullopt)};
  // Ascending gives 10.0 (row 3), 30.0 (row 2), then rows 1 and 4, which have no time and tie.
  EXPECT_EQ(sorted_history(rows, 4, false), (Ats{3, 2, 1, 4}));
  EXPECT_EQ(sorted_history(rows, 4, true), (Ats{1, 4, 2, 3}));  // ties keep their order
}

TEST(HistoryOrder, ColumnsAndTies) {
  const std::vector<HistoryOrderEntry> rows = {run(3, 1.0, 50), run(1, 1.0, 90), run(2, 1.0, 50)};
  EXPECT_EQ(sorted_history(rows, 0, false), (Ats{1, 2, 3}));
  EXPECT_EQ(sorted_history(rows, 0, true), (Ats{3, 2, 1}));
  EXPECT_EQ(sorted_history(rows, 7, false), (Ats{1, 2, 3}));  // unknown column: by time
  // Column 2 compares the download. Rows 3 and 2 tie at 50 and keep their input order both ways,
  // so descending gives 1, 3, 2 and not the mirror image 1, 2, 3.
  EXPECT_EQ(sorted_history(rows, 2, false), (Ats{3, 2, 1}));
  EXPECT_EQ(sorted_history(rows, 2, true), (Ats{1, 3, 2}));
  // NaN compares equal to everything: it neither moves nor is moved past.
  EXPECT_FALSE(history_order(run(1, std::nan("")), run(2, 5.0), 4, false));
  // A sort takes two entries as equal when the comparison is false both ways round, so the
  // arguments are swapped here.
  EXPECT_FALSE(history_order(run(2, 5.0), run(1, std::nan("")), 4, false));
  EXPECT_FALSE(history_order(run(2, 5.0), run(1, std::nan("")), 4, true));
}

TEST(HistoryOrder, RouteText) {
  // One entry is changed step by step, so each expectation depends on the fields set before it.
  // Without multi the text ends in the stream count; with it, in paths × streams per path: 8
  // streams over 2 paths give 2×4.
  HistoryOrderEntry e;
  e.streams = 8;
  EXPECT_EQ(history_route_text(e), "QUIC \u00D78");
  e.tls = true;
  EXPECT_EQ(history_route_text(e), "HTTPS \u00D78");
  e.multi = true;
  e.paths = 2;
  EXPECT_EQ(history_route_text(e), "HTTPS \u00B7 2\u00D74");
  e.paths = 0;  // taken as one path
  EXPECT_EQ(history_route_text(e), "HTTPS \u00B7 1\u00D78");
  e.paths = 16;  // fewer streams than paths: one per path
  EXPECT_EQ(history_route_text(e), "HTTPS \u00B7 16\u00D71");
  // The route column compares these texts byte by byte: "HTTPS" before "QUIC".
  HistoryOrderEntry quic = run(1, std::nullopt), https = run(2, std::nullopt);
  // H (48) is a smaller byte than Q (51). Descending reverses the relation, hence the swapped
  // arguments in the second check.
  https.tls = true;
  EXPECT_TRUE(history_order(https, quic, 1, false));
  EXPECT_TRUE(history_order(quic, https, 1, true));
}

}  // namespace
}  // namespace kavri::gui
