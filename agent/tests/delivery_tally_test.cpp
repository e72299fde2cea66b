// The host's bookkeeping of complete deliveries over Selects and sessions: files add up only
// for one receiver, by catalog entry rather than by position, and count once.
#include "kavri/agent/delivery_tally.hpp"

#include <gtest/gtest.h>

using namespace kavri::agent;

namespace {

ReadyEntry ready(std::uint64_t id) {
  ReadyEntry e;
  e.name = "f" + std::to_string(id);
  e.id = id;
  return e;
}

}  // namespace

TEST(DeliveryTally, CountsOnceWhenEveryEntryWasSentToOneReceiver) {
  struct Step {
    const char* receiver;                // a session begins with it; nullptr: the same session
    std::vector<std::uint64_t> sent;     // entry ids delivered in this Select
    bool whole_select = false;
    bool completed;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"one file per Select", {{"ab", {10}, false, false}, {nullptr, {11}, false, false}, {nullptr, {12}, false, true}}},
      {"then asked again", {{"ab", {10, 11, 12}, false, true}, {nullptr, {11}, false, false}, {"ab", {12}, false, false}}},
      {"over a reconnect", {{"ab", {10, 11}, false, false}, {"ab", {12}, false, true}}},
      {"another receiver takes the rest", {{"ab", {10, 11}, false, false}, {"cd", {12}, false, false}}},
      {"an unknown receiver adds up within its session only",
       {{"", {10, 11}, false, false}, {"", {12}, false, false}, {nullptr, {10, 11}, false, true}}},
      {"a whole Select always counts", {{"ab", {10, 11, 12}, true, true}, {nullptr, {10, 11, 12}, true, true}}},
      {"a part never counts", {{"ab", {10, 12}, false, false}, {nullptr, {}, false, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveCatalog cat;
    cat.entries = {ready(10), ready(11), ready(12)};
    DeliveryTally t;
    int i = 0;
    for (const Step& s : row.steps) {
      SCOPED_TRACE(i++);
      if (s.receiver) delivery_begin_session(t, s.receiver);
      for (auto id : s.sent) delivery_note_file(t, id);
      EXPECT_EQ(delivery_completed(t, cat, s.whole_select), s.completed);
    }
  }
}

TEST(DeliveryTally, TheCatalogAsItStandsDecides) {
  LiveCatalog cat;
  cat.entries = {ready(1), ready(2), ready(3)};
  DeliveryTally t;
  delivery_begin_session(t, "ab");
  delivery_note_file(t, 1);
  delivery_note_file(t, 3);
  // Entry 2's hashing failed and it left the catalog: entry 3 now sits at its position, and
  // the two files sent are the whole catalog.
  cat.entries.erase(cat.entries.begin() + 1);
  // A file still being hashed is not delivered yet.
  cat.entries.push_back(PendingEntry{"late", "", nullptr, 4, 9});
  EXPECT_FALSE(delivery_completed(t, cat, false));
  cat.entries.back() = ready(4);
  EXPECT_FALSE(delivery_completed(t, cat, false));
  delivery_note_file(t, 4);
  EXPECT_TRUE(delivery_completed(t, cat, false));
  // An empty catalog is never delivered.
  LiveCatalog empty;
  DeliveryTally u;
  EXPECT_FALSE(delivery_completed(u, empty, false));
}
