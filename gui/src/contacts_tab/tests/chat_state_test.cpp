// The page state and its prefs file: decoding (strict, array form, unknown members skipped),
// the exact file text, the per-user file in a temporary profile, and the operations on chats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <kavri/core/userdirs.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

#include "contacts_tab/chat_state.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
namespace ca = contacts_action;

// Covers the chat preferences from text to file to use. A table and exact strings pin down
// decode_chat_prefs and encode_chat_prefs without a disk; the Profile tests then send the same
// data through load_chat_prefs and write_chat_prefs for a signed-in user in a temporary folder.
// The ChatOps tests need neither and work on a bare ChatsState, checking the state they leave and
// the actions they queue. The tests with a file depend on the environment and the current user,
// which are process-wide, so the fixture sets both up and signs the user out again.
struct DecodeCase {
  const char* name;
  const char* text;
  bool ok;
  std::size_t chats;
};

TEST(ChatPrefsDecode, Table) {
  // The decoder refuses the whole text for one wrong value instead of dropping that value, while
  // unknown members are skipped. The array form lists members by position and may stop early: four
  // values are accepted, but nine are too many for the eight members of a chat.
  const DecodeCase cases[] = {
      {"chats only, no version", R"({"chats":{}})", false, 0},
      {"version only", R"({"version":7})", true, 0},
      {"version at the 32-bit limit", R"({"version":4294967295})", true, 0},
      {"version over 32 bits", R"({"version":4294967296})", false, 0},
      {"negative version", R"({"version":-1})", false, 0},
      {"fractional version", R"({"version":1.0})", false, 0},
      {"version as text", R"({"version":"1"})", false, 0},
      {"null pinned message id", R"({"version":1,"chats":{"a":{"pinned_msg_id":null}}})", false, 0},
      {"null flag", R"({"version":1,"chats":{"a":{"muted":null}}})", false, 0},
      {"number as flag", R"({"version":1,"chats":{"a":{"muted":1}}})", false, 0},
      {"deleted holding a number", R"({"version":1,"chats":{"a":{"deleted":[1]}}})", false, 0},
      {"unknown members skipped", R"({"version":1,"x":[1,{}],"chats":{"a":{"muted":true,"zz":[1,2]}}})", true, 1},
      {"array form of the file", R"([1,{"a":{}}])", true, 1},
      {"array form needs the version", R"([])", false, 0},
      {"array form of a chat", R"({"version":1,"chats":{"a":[true,false,true,5]}})", true, 1},
      {"array chat too long", R"({"version":1,"chats":{"a":[true,false,true,5,6,"","",[],1]}})", false, 0},
      {"a member given twice", R"({"version":1,"version":1})", false, 0},
      {"text after the value", R"({"version":1} x)", false, 0},
      {"white space after the value", "{\"version\":1}\n  ", true, 0},
  };
  for (const auto& c : cases) {
    auto r = decode_chat_prefs(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // The count means something only when decoding succeeded as expected; a wrong result is
    // already reported above.
    if (r && c.ok) {
      EXPECT_EQ(r->size(), c.chats) << c.name;
    }
  }
}

// Members left out of the object form keep their defaults, and the unknown "other" does not
// disturb "muted". The array form has no names, so its order is fixed: pinned, archived, muted,
// cleared_seq, cleared_ts, the pinned message's id and body, then the hidden ids.
TEST(ChatPrefsDecode, MembersAndDefaults) {
  auto r = decode_chat_prefs(R"({"version":1,"chats":{"friend_1":{"muted":true,"other":[1]}}})");
  ASSERT_TRUE(r);
  ChatPref want;
  want.muted = true;
  EXPECT_EQ(r->at("friend_1"), want);
  auto a = decode_chat_prefs(R"({"version":1,"chats":{"b":[true,false,true,5,9,"m1","hi",["x","y"]]}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at("b"), (ChatPref{true, false, true, 5, 9, "m1", "hi", {"x", "y"}}));
}

// Every member is written even at its default, empty lists and objects stay on one line, and there
// is no line break at the end. Changing the member order or the indent breaks this test although
// the decoder would still read the result.
TEST(ChatPrefsEncode, ExactText) {
  ChatPrefs p;
  p["friend_1"].pinned = true;
  EXPECT_EQ(encode_chat_prefs(p),
            "{\n  \"version\": 1,\n  \"chats\": {\n    \"friend_1\": {\n      \"pinned\": true,\n"
            "      \"archived\": false,\n      \"muted\": false,\n      \"cleared_seq\": 0,\n"
            "      \"cleared_ts\": 0,\n      \"pinned_msg_id\": \"\",\n      \"pinned_msg_body\": \"\",\n"
            "      \"deleted\": []\n    }\n  }\n}");
  ChatPrefs two;
  two["c"].deleted = {"m1", "m2"};
  EXPECT_NE(encode_chat_prefs(two).find("      \"deleted\": [\n        \"m1\",\n        \"m2\"\n      ]"),
            std::string::npos);
  EXPECT_EQ(encode_chat_prefs({}), "{\n  \"version\": 1,\n  \"chats\": {}\n}");
  auto back = decode_chat_prefs(encode_chat_prefs(two));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);
}

// Members are destroyed in reverse order, so the environment override ends before the temporary
// folder goes. root_ is copied from tmp_ and must stay declared after it.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace("KAVRI_CONFIG_ROOT", root_.c_str());
    core::set_current_user("alice");
  }
  void TearDown() override {
    core::set_current_user(std::nullopt);
  }
  test::TempDir tmp_{"chat-prefs"};
  fs::path root_ = tmp_.path;
  std::optional<test::ScopedEnv> env_;
};

TEST_F(Profile, SavedChoicesSurviveALoadAndAreNotSharedWithoutAUser) {
  auto path = chat_prefs_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "chat_prefs.json");
  EXPECT_NE(path->string().find("users"), std::string::npos) << "inside the per-user folder";
  ChatsState s = load_chat_prefs();
  EXPECT_TRUE(s.prefs.empty());
  // Writing to the map directly does not mark a change; hide_message_here does, which is what the
  // flag check below relies on.
  s.prefs["bob"].muted = true;
  hide_message_here(s, "bob", "m7");
  EXPECT_TRUE(s.prefs_changed) << "the change is marked for the frame's write";
  write_chat_prefs(s);
  ChatsState again = load_chat_prefs();
  EXPECT_TRUE(again.prefs.at("bob").muted);
  EXPECT_EQ(again.prefs.at("bob").deleted, std::vector<std::string>{"m7"});
  // Nobody signed in: no file, nothing written into the shared root.
  core::set_current_user(std::nullopt);
  // Without a user there is no path, so saving leaves the change flag down and writing does
  // nothing. Both places where a shared file could turn up are checked.
  EXPECT_FALSE(chat_prefs_path());
  ChatsState none = load_chat_prefs();
  none.prefs["x"].pinned = true;
  save_chat_prefs(none);
  EXPECT_FALSE(none.prefs_changed);
  write_chat_prefs(none);
  EXPECT_FALSE(fs::exists(root_ / "kavri" / "chat_prefs.json"));
  EXPECT_FALSE(fs::exists(root_ / "chat_prefs.json"));
}

TEST_F(Profile, ADamagedFileGivesEmptyPrefsAndIsReplacedAtTheNextSave) {
  auto path = chat_prefs_path();
  ASSERT_TRUE(path);
  // The null id alone makes the decoder refuse the text. The temporary stream closes at the end of
  // this statement, so the content is written out before the load reads it.
  std::ofstream(*path) << R"({"version":1,"chats":{"a":{"pinned_msg_id":null}}})";
  ChatsState s = load_chat_prefs();
  EXPECT_TRUE(s.prefs.empty());
  s.prefs["b"].archived = true;
  write_chat_prefs(s);
  EXPECT_TRUE(load_chat_prefs().prefs.at("b").archived);
}

TEST(ChatOps, SelectAsksForHistoryOnce) {
  ChatsState s;
  ActionList a;
  // The first call marks the history as loading, so the second finds a request under way and
  // queues nothing. The empty cursor asks for the newest page.
  open_chat(s, "bob", a);
  open_chat(s, "bob", a);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], ContactsAction(ca::LoadHistory{"bob", std::nullopt}));
  EXPECT_EQ(s.selected, "bob");
  // A failed page clears both flags: the next select asks again.
  s.views["bob"].history_loading = false;
  EXPECT_TRUE(select_chat(s, "bob"));
}

TEST(ChatOps, LocalIdsCountAcrossChats) {
  ChatsState s;
  s.scroll_to_bottom = false;
  ActionList a;
  // The counter belongs to the page state, not to a chat, so carol's first message is tmp-2.
  // Results are matched by these ids. Queuing also asks for a scroll to the bottom, which was
  // switched off above.
  queue_outgoing_message(s, "bob", "hi", a, 100);
  queue_outgoing_message(s, "carol", "yo", a, 90);
  EXPECT_EQ(a[0], ContactsAction(ca::SendMessage{"bob", "tmp-1", "hi"}));
  EXPECT_EQ(a[1], ContactsAction(ca::SendMessage{"carol", "tmp-2", "yo"}));
  EXPECT_EQ(s.views["bob"].messages[0], (ChatMsg{"tmp-1", "hi", 0, 100, true, true, false}));
  EXPECT_EQ(s.views["carol"].last_activity, 90);
  EXPECT_TRUE(s.scroll_to_bottom);
}

TEST(ChatOps, ClearingWithoutMessagesStillHidesWhatCameBefore) {
  ChatsState s;
  // With no message to take a limit from, the current time becomes cleared_ts. The history counts
  // as loaded, so opening the chat does not fetch what was just cleared.
  clear_chat_history(s, "bob", 5000);
  EXPECT_EQ(s.prefs["bob"].cleared_ts, 5000);
  EXPECT_TRUE(s.views["bob"].history_loaded);
  ChatView& v = s.views["carol"];
  // The limits are the highest values known. The newest sequence number is 7, but the stored 9 is
  // higher and stays; the message time 9000 beats the current time 5000, so a message from a clock
  // running ahead is covered too.
  v.messages = {{"m1", "a", 7, 9000, false, false, false}, {"m2", "b", 3, 100, false, false, false}};
  v.reply = ReplyTarget{"m1", "a"};
  v.unread = 2;
  s.prefs["carol"].pinned_msg_id = "m1";
  s.prefs["carol"].cleared_seq = 9;
  clear_chat_history(s, "carol", 5000);
  EXPECT_EQ(s.prefs["carol"].cleared_seq, 9) << "never lowered";
  EXPECT_EQ(s.prefs["carol"].cleared_ts, 9000);
  EXPECT_TRUE(s.prefs["carol"].pinned_msg_id.empty());
  EXPECT_TRUE(s.views["carol"].messages.empty());
  EXPECT_FALSE(s.views["carol"].reply);
  EXPECT_EQ(s.views["carol"].unread, 0u);
}

TEST(ChatOps, HiddenIdsKeepTheNewestFiveHundred) {
  ChatsState s;
  // This fills the list exactly, m0 to m499. One more id pushes out the oldest, m0, and leaves m1
  // in front.
  for (int i = 0; i < 500; ++i) hide_message_here(s, "bob", "m" + std::to_string(i));
  hide_message_here(s, "bob", "new");
  const auto& d = s.prefs["bob"].deleted;
  ASSERT_EQ(d.size(), 500u);
  EXPECT_EQ(d.front(), "m1");
  EXPECT_EQ(d.back(), "new");
}

// Reading through the map's own index operator would add a default entry for each chat looked at,
// and those entries would then be written to the file.
TEST(ChatOps, PrefLookupNeverInserts) {
  ChatsState s;
  EXPECT_EQ(chat_pref_of(s, "nobody"), ChatPref{});
  EXPECT_TRUE(s.prefs.empty());
}

}  // namespace
}  // namespace kavri::gui
