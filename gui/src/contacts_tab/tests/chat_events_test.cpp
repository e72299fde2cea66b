// Chat traffic applied to the page state: dedupe by id, the cleared and hidden filters,
// has-more and the oldest cursor, unread counts, and the notification gating.
#include <gtest/gtest.h>

#include "contacts_tab/chat_events.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

// Feeds hand-made chat traffic through apply_chat_queues and checks both what changes in the page
// state and what comes back for the caller: notices, notifications and chats to read again. Inbox
// events come from msg and history pages from page; the fixture's inbox and history helpers wrap
// each in a ChatQueues of its own. The fixture keeps one ChatsState for the whole test, so later
// calls build on earlier ones and their order matters. Preferences are set straight on that state
// before the traffic they should filter.
signal::TagEvent msg(std::string id, std::string from, std::string body, std::int64_t ts = 100, bool replay = false) {
  signal::TagEvent e;
  e.kind = "message";
  e.id = std::move(id);
  e.from = std::move(from);
  e.body = std::move(body);
  e.ts = ts;
  e.replay = replay;
  return e;
}

// Sequence numbers rise by one from first_seq, and id, body and time all follow from them:
// page(100, 50) gives m100 to m149 with times 1100 to 1149. A test can therefore tell from an id
// alone where a message belongs.
std::vector<tag::ChatMessage> page(std::int64_t first_seq, std::size_t n) {
  std::vector<tag::ChatMessage> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto seq = first_seq + static_cast<std::int64_t>(i);
    out.push_back({"m" + std::to_string(seq), "b" + std::to_string(seq), seq, 1000 + seq, false});
  }
  return out;
}

class ChatEvents : public ::testing::Test {
 protected:
  // Notices and notification titles are compared as English text, so the language is fixed before
  // each test.
  void SetUp() override { resolve_ui_language("en"); }
  ChatEventOutcome inbox(std::vector<signal::TagEvent> evs, ChatEventInputs in = {}) {
    ChatQueues q;
    q.inbox = std::move(evs);
    return apply_chat_queues(s, std::move(q), in);
  }
  ChatEventOutcome history(std::string peer, std::vector<tag::ChatMessage> p) {
    ChatQueues q;
    q.history.push_back({std::move(peer), 0, std::move(p)});
    return apply_chat_queues(s, std::move(q), {});
  }
  ChatsState s;
};

TEST_F(ChatEvents, TheSameIdLiveAndInAReplayIsShownOnce) {
  // Both copies arrive in one batch, so the second must be matched against a message added moments
  // before. The unread count must not rise for it either.
  inbox({msg("m1", "bob", "hi"), msg("m1", "bob", "hi", 100, true)});
  ASSERT_EQ(s.views["bob"].messages.size(), 1u);
  EXPECT_EQ(s.views["bob"].unread, 1u);
  // A later history page with the same id adds nothing either.
  history("bob", {{"m1", "hi", 4, 100, false}});
  EXPECT_EQ(s.views["bob"].messages.size(), 1u);
}

TEST_F(ChatEvents, ClearedAndHiddenMessagesStayOut) {
  s.prefs["bob"].cleared_ts = 500;
  s.prefs["bob"].deleted = {"gone"};
  // Only r2 and live pass. r1 is a replay at exactly cleared_ts, 500, so the limit is inclusive;
  // r2 has no time to compare and is kept. The id "gone" is hidden even when it arrives live with
  // a later time, while a live message is not held to cleared_ts. An empty body is dropped, and
  // the event without a sender must not land in bob's view.
  inbox({msg("r1", "bob", "old", 500, true), msg("r2", "bob", "no time", 0, true), msg("gone", "bob", "x", 900),
         msg("live", "bob", "live at the same second", 500, false), msg("e", "bob", ""), msg("f", "", "x")});
  std::vector<std::string> ids;
  for (const auto& m : s.views["bob"].messages) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r2", "live"}));
}

TEST_F(ChatEvents, NotificationsFollowFocusMuteAndReplay) {
  s.selected = "bob";
  // The two inputs are the window's focus and whether the page is shown. Only with both true and
  // the chat selected does a message count as seen: no notification, no unread, but the flag for a
  // new message in the open chat.
  auto viewed = inbox({msg("a", "bob", "hi")}, {true, true});
  EXPECT_TRUE(viewed.notifications.empty());
  EXPECT_TRUE(viewed.new_message_in_open_chat);
  EXPECT_EQ(s.views["bob"].unread, 0u);
  auto unfocused = inbox({msg("b", "bob", "hi")}, {false, true});
  ASSERT_EQ(unfocused.notifications.size(), 1u);
  EXPECT_EQ(unfocused.notifications[0].title, "New message from @bob");
  EXPECT_EQ(unfocused.notifications[0].chat, "bob");
  EXPECT_EQ(s.views["bob"].unread, 1u);
  auto closed = inbox({msg("c", "bob", "hi")}, {true, false});
  EXPECT_EQ(closed.notifications.size(), 1u) << "the page is not shown";
  auto replay = inbox({msg("d", "bob", "hi", 100, true)}, {false, false});
  EXPECT_TRUE(replay.notifications.empty());
  s.prefs["carol"].muted = true;
  auto muted = inbox({msg("e", "carol", "hi")}, {false, false});
  EXPECT_TRUE(muted.notifications.empty());
  EXPECT_EQ(s.views["carol"].unread, 1u) << "muted still counts";
  std::string long_body(81, 'z');
  auto cut = inbox({msg("f", "dave", long_body)}, {false, false});
  ASSERT_EQ(cut.notifications.size(), 1u);
  EXPECT_EQ(cut.notifications[0].body, std::string(80, 'z') + "…");
}

TEST_F(ChatEvents, HasMoreAndTheOldestCursor) {
  // A page of 50 counts as full and means older messages may follow; 49 means the start was
  // reached. The cursor is the lowest sequence number in the page, here 100.
  history("a", page(100, 50));
  EXPECT_TRUE(s.views["a"].more_older);
  EXPECT_EQ(s.views["a"].oldest_loaded, 100);
  history("b", page(100, 49));
  EXPECT_FALSE(s.views["b"].more_older);
  // The page is full, yet everything below 100 was cleared, so another request could bring nothing
  // to show.
  s.prefs["c"].cleared_seq = 99;
  history("c", page(100, 50));
  EXPECT_FALSE(s.views["c"].more_older) << "the cursor is at cleared_seq + 1";
  EXPECT_EQ(s.views["c"].oldest_loaded, 100);
}

TEST_F(ChatEvents, PagesMergeOldestFirstInFrontOfWhatIsShown) {
  // The live message carries no sequence number and must stay last while m51 to m100 and then m1
  // to m50 go in front of it. Its time, 5000, is later than any in the pages, which end at 1100,
  // so reading old history must not lower last_activity.
  inbox({msg("live", "a", "now", 5000)}, {false, false});
  history("a", page(51, 50));
  history("a", page(1, 50));
  const auto& ms = s.views["a"].messages;
  ASSERT_EQ(ms.size(), 101u);
  EXPECT_EQ(ms.front().id, "m1");
  EXPECT_EQ(ms[50].id, "m51");
  EXPECT_EQ(ms[99].id, "m100");
  EXPECT_EQ(ms.back().id, "live");
  EXPECT_EQ(s.views["a"].oldest_loaded, 1);
  EXPECT_EQ(s.views["a"].last_activity, 5000);
  // A page newest first ends up in the same order.
  auto rev = page(1, 3);
  std::reverse(rev.begin(), rev.end());
  history("z", rev);
  EXPECT_EQ(s.views["z"].messages.front().id, "m1");
  EXPECT_EQ(s.views["z"].messages.back().id, "m3");
}

TEST_F(ChatEvents, HistoryFiltersByClearedSeqTimeAndHiddenIds) {
  // Each filter removes its own part: the sequence limit drops m1 and m2, the time limit drops m3
  // and m4 (1003 and 1004), and the hidden list drops m6. m9 has no time, so only its sequence
  // number is tested, and 9 is above 2.
  s.prefs["a"].cleared_seq = 2;
  s.prefs["a"].cleared_ts = 1004;
  s.prefs["a"].deleted = {"m6"};
  auto p = page(1, 7);
  p.push_back({"m9", "no time", 9, 0, false});
  history("a", p);
  std::vector<std::string> ids;
  for (const auto& m : s.views["a"].messages) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m5", "m7", "m9"}));
}

TEST_F(ChatEvents, SendResultsConfirmOrFail) {
  ActionList a;
  // The two sends get the local ids tmp-1 and tmp-2, which the results below use to find their
  // messages.
  queue_outgoing_message(s, "bob", "one", a, 10);
  queue_outgoing_message(s, "bob", "two", a, 10);
  ChatQueues q;
  q.sent.push_back({"bob", "tmp-1", tag::SentMessage{"m77", 20}});
  q.sent.push_back({"bob", "tmp-2", std::unexpected(std::string("rate limited"))});
  auto out = apply_chat_queues(s, std::move(q), {});
  const auto& ms = s.views["bob"].messages;
  // The confirmed message keeps its place and body but takes the service's id and time, so
  // last_activity moves from 10 to 20. Its sequence number stays 0.
  EXPECT_EQ(ms[0], (ChatMsg{"m77", "one", 0, 20, true, false, false}));
  EXPECT_TRUE(ms[1].failed);
  EXPECT_FALSE(ms[1].pending);
  EXPECT_EQ(out.notices, std::vector<std::string>{"Message not sent: rate limited"});
  EXPECT_EQ(s.views["bob"].last_activity, 20);
}

TEST_F(ChatEvents, AFailedDeletionReadsTheConversationAgain) {
  // One message came from the service and one is still being sent. Reading the history again can
  // restore the first but not the second, so only tmp-3 may survive the reset.
  s.views["bob"].messages = {{"m1", "a", 1, 1, false, false, false}, {"tmp-3", "b", 0, 2, true, true, false}};
  s.views["bob"].history_loaded = true;
  ChatQueues q;
  q.delete_failures.push_back({"bob", "not found"});
  q.notes.push_back({"carol", "request failed"});
  // Both queues give a notice, but only the failed deletion asks for the history again; carol's
  // note leaves her chat alone.
  auto out = apply_chat_queues(s, std::move(q), {});
  EXPECT_EQ(out.notices, (std::vector<std::string>{"Message not deleted: not found", "@carol: request failed"}));
  EXPECT_EQ(out.reload_history, std::vector<std::string>{"bob"});
  ASSERT_EQ(s.views["bob"].messages.size(), 1u);
  EXPECT_EQ(s.views["bob"].messages[0].id, "tmp-3");
  EXPECT_TRUE(s.views["bob"].history_loading);
}

TEST_F(ChatEvents, ADeletedMessageLeavesTheViewAndThePin) {
  // The pin keeps its own copy of the body, so both the id and the text must go when the pinned
  // message is deleted.
  inbox({msg("m1", "bob", "hi"), msg("m2", "bob", "yo")});
  s.prefs["bob"].pinned_msg_id = "m1";
  s.prefs["bob"].pinned_msg_body = "hi";
  signal::TagEvent del;
  del.kind = "messageDeleted";
  del.id = "m1";
  del.from = "bob";
  inbox({del});
  ASSERT_EQ(s.views["bob"].messages.size(), 1u);
  EXPECT_EQ(s.prefs["bob"].pinned_msg_id, "");
  EXPECT_EQ(s.prefs["bob"].pinned_msg_body, "");
}

TEST_F(ChatEvents, RequestsOfAnOlderTagStateAreForgotten) {
  // Bob is the open chat with a history request and an unsent message; carol only has a request in
  // flight. Afterwards bob's loading flag is set again for the new request, while carol's is
  // cleared so that opening her chat can ask anew.
  ActionList a;
  open_chat(s, "bob", a);
  queue_outgoing_message(s, "bob", "x", a, 1);
  s.views["carol"].history_loading = true;
  EXPECT_TRUE(forget_requests_in_flight(s)) << "the open chat asks again at once";
  EXPECT_TRUE(s.views["bob"].history_loading);
  EXPECT_TRUE(s.views["bob"].messages[0].failed);
  EXPECT_FALSE(s.views["carol"].history_loading);
  EXPECT_FALSE(s.views["carol"].history_loaded);
}

}  // namespace
}  // namespace kavri::gui
