/*
 * Feeds JSON text to the decoders of the tag service's replies and of the pin view, and checks the
 * values or the error text that come out. decode_text parses strictly and then hands the tree to
 * one decoder; run_table repeats that over rows of text and expected error. Most decoders turn
 * down a wrong type, a missing required member or a duplicate, while unknown members are ignored.
 * The message list is the lenient one: a bad record is kept with defaults in place of what could
 * not be read.
 */
#include "kavri/tag/records.hpp"

#include <gtest/gtest.h>

namespace kavri::tag {
namespace {

// A parse failure and a decoder failure come back through the same Result, so a table row can
// expect either. Duplicate members have to be caught by the strict parse, since a parsed tree no
// longer shows them.
template <class T>
Result<T> decode_text(std::string_view text, Result<T> (*dec)(const Json&)) {
  auto j = core::parse_strict_json(text);
  if (!j) return std::unexpected(j.error());
  return dec(*j);
}

// An expected error text fragment, or empty for success.
struct Case {
  std::string text;
  std::string error;
};

// ASSERT_FALSE returns from the function it is in, which is why this one returns void. A row that
// wrongly succeeds ends its table, but the calling test goes on with the next one.
template <class T>
void run_table(const char* what, Result<T> (*dec)(const Json&), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = decode_text(c.text, dec);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << what << " " << c.text << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << what << " " << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << what << " " << c.text << ": " << r.error().message;
    }
  }
}

TEST(TagRecords, ProfileDefaultsAndStrictness) {
  auto p = decode_text(R"({"claimed":true})", &decode_tag_profile);
  ASSERT_TRUE(p);
  // Members that are absent fall back to no tag and false; only "claimed" has to be there.
  EXPECT_EQ(*p, (TagProfile{std::nullopt, true, false, false}));
  p = decode_text(R"({"tag":"ann","claimed":true,"hasKey":true,"enabled":true,"x":[1]})", &decode_tag_profile);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (TagProfile{"ann", true, true, true}));
  // A null is accepted for the optional tag but not for the flag hasKey, where leaving the member
  // out is the way to get the default.
  run_table("profile", &decode_tag_profile,
            {
                {R"({"tag":null,"claimed":false})", ""},
                {R"({"tag":"ann"})", "missing field `claimed`"},
                {R"({"claimed":true,"hasKey":null})", "invalid type for field `hasKey`"},
                {R"({"claimed":true,"claimed":false})", "duplicate field `claimed`"},
                {R"({"claimed":"yes"})", "invalid type for field `claimed`"},
                {R"({"claimed":true,"tag":5})", "invalid type for field `tag`"},
                {R"([{"claimed":true}])", "expected an object"},
                {R"({"claimed":true} x)", "parse"},
            });
}

TEST(TagRecords, RepliesOfEveryCall) {
  run_table("availability", &decode_availability,
            {{R"({"available":true})", ""},
             {R"({"available":false,"suggestions":["a1","a2"]})", ""},
             {R"({"suggestions":[]})", "missing field `available`"},
             {R"({"available":true,"suggestions":[1]})", "invalid type for field `suggestions`"}});
  run_table("suggestions", &decode_suggestions, {{"{}", ""}, {R"({"suggestions":null})", "invalid type"}});
  run_table("settings", &decode_tag_settings,
            {{R"({"enabled":false})", ""}, {"{}", "missing field `enabled`"}, {R"({"enabled":1})", "invalid type"}});
  run_table("resolved", &decode_resolved_tag,
            {{R"({"tag":"ann","pubkey":null})", ""}, {R"({"pubkey":"k"})", "missing field `tag`"}});
  run_table("sent", &decode_sent_message,
            {{R"({"id":"m1"})", ""}, {"{}", "missing field `id`"}, {R"({"id":"m1","ts":1.5})", "invalid type for field `ts`"}});
  // The last row is 2^63, one more than the largest signed 64-bit value, and must be refused
  // instead of wrapping to a negative time. A negative time that fits is accepted.
  run_table("created", &decode_created,
            {{R"({"offerId":"o1"})", ""},
             {R"({"offerId":"o1","expiresAt":-3})", ""},
             {R"({"expiresAt":1})", "missing field `offerId`"},
             {R"({"offerId":"o1","expiresAt":9223372036854775808})", "out of range"}});
  run_table("accept", &decode_accept_result,
            {{R"({"room":"t#1"})", ""}, {R"({"senderOnline":true})", "missing field `room`"}});
  // The tables check success alone, so the defaults of the optional members are looked at here:
  // expiry 0 and sender offline.
  auto c = decode_text(R"({"offerId":"o1"})", &decode_created);
  EXPECT_EQ(c->expires_at, 0);
  auto a = decode_text(R"({"room":"r"})", &decode_accept_result);
  EXPECT_FALSE(a->sender_online);
}

TEST(TagRecords, ContactsKeepOrderAndDropUnknownStates) {
  auto w = decode_text(
      R"([{"tag":"a","state":"trusted","since":-2,"online":true},{"tag":"b","state":"pendingOut"},
          {"tag":"c","state":"Trusted"},{"tag":"d","state":"pending_in","pubkey":"K"},{"tag":"e"}])",
      &decode_contacts);
  ASSERT_TRUE(w) << w.error().message;
  auto list = contacts_from_wire(*w);
  // Five records decode but three become contacts: "Trusted" fails the case-sensitive match and
  // "e" has no state. Both pendingOut and pending_in are known spellings, and the order of the
  // rest is kept.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Contact{"a", std::nullopt, -2, true, ContactKind::Trusted}));
  EXPECT_EQ(list[1].kind, ContactKind::Outgoing);
  EXPECT_EQ(list[2], (Contact{"d", "K", 0, false, ContactKind::Incoming}));
  // Unlike an unknown state, a malformed record fails the whole list. A time of 1.0 is refused
  // because it is a floating-point number, although its value is whole.
  run_table("contacts", &decode_contacts,
            {{"[]", ""},
             {R"({"contacts":[]})", "expected an array"},
             {R"([{"state":"trusted"}])", "missing field `tag`"},
             {R"([{"tag":"a","tag":"b"}])", "duplicate field `tag`"},
             {R"([{"tag":"a","since":1.0}])", "invalid type for field `since`"}});
}

TEST(TagRecords, MessagesDirectionAndDefaults) {
  auto m = decode_text(R"({"messages":[{"id":"1","body":"hi","dir":"out","seq":4,"ts":9},
                                        {"id":"2","body":"yo","dir":"OUT"},{"id":"3","body":""}]})",
                       &decode_messages);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0], (ChatMessage{"1", "hi", 4, 9, true}));
  // The match on "out" is exact, so "OUT" counts as incoming, just like a missing direction.
  EXPECT_FALSE((*m)[1].outgoing);
  EXPECT_FALSE((*m)[2].outgoing);
  EXPECT_EQ((*m)[2].ts, 0);
  run_table("messages", &decode_messages, {{"{}", ""}, {R"({"messages":{}})", "invalid type for field `messages`"}});
  // A reply without "messages" is an empty page, not an error.
  EXPECT_TRUE(decode_text("{}", &decode_messages)->empty());
}

// One record with a member missing or of the wrong type is read as far as it goes: the page
// keeps the others and its length (which says whether older messages remain).
TEST(TagRecords, ABadMessageRecordKeepsThePageAndItsLength) {
  auto m = decode_text(R"({"messages":[{"id":"1","body":"first","seq":10,"ts":100},
                                        {"id":"2","seq":9},
                                        {"id":"3","body":"b","dir":3,"seq":"8","ts":1.5},
                                        {"id":4,"body":["x"],"seq":7},
                                        "not a record",
                                        {"id":"6","body":"last","seq":5,"dir":"out"}]})",
                       &decode_messages);
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_EQ(m->size(), 6u);
  EXPECT_EQ((*m)[0], (ChatMessage{"1", "first", 10, 100, false}));
  EXPECT_EQ((*m)[1], (ChatMessage{"2", "", 9, 0, false}));
  // Each member falls back by itself: the numeric direction, the quoted seq and the fractional ts
  // become incoming, 0 and 0, while id and body survive.
  EXPECT_EQ((*m)[2], (ChatMessage{"3", "b", 0, 0, false}));
  // A numeric id is turned into text, so the record can still be told from others; the body array
  // gives an empty string.
  EXPECT_EQ((*m)[3], (ChatMessage{"4", "", 7, 0, false}));
  // Even an entry that is no object keeps its place as a default message, so six entries on the
  // wire stay six here.
  EXPECT_EQ((*m)[4], ChatMessage{});
  EXPECT_EQ((*m)[5], (ChatMessage{"6", "last", 5, 0, true}));
}

TEST(TagRecords, TagFileObjectOrPair) {
  // A file may arrive as an object with n and s or as a pair in that order. Extra members of the
  // object are ignored, but the pair must have the right length and the name first.
  run_table("file", &decode_tag_file,
            {{R"({"n":"a.txt","s":3,"extra":true})", ""},
             {R"(["a.txt",3])", ""},
             {R"({"n":"a.txt","s":-1})", "expected an unsigned integer"},
             {R"({"n":"a.txt","s":1.5})", "expected an unsigned integer"},
             {R"({"n":"a.txt"})", "missing field `s`"},
             {R"(["a.txt"])", "invalid length"},
             {R"([3,"a.txt"])", "file name"}});
  // Whichever form was read, the object form is the one written.
  EXPECT_EQ(encode_tag_file(TagFile{"x", 4}).dump(), R"({"n":"x","s":4})");
}

TEST(TagRecords, PinsViewLaterKeyWinsDuplicateMemberFails) {
  auto v = decode_pins_view(R"({"version":1,"pins":{
      "ann":{"pubkey":"A","first_seen":1,"last_verified":2,"verified":true,"note":"x"},
      "ann":{"pubkey":"B","first_seen":3,"last_verified":4,"verified":false}}})");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->size(), 1u);
  // The two levels differ: a repeated tag replaces the earlier pin, so "B" and its times win as a
  // whole, whereas a repeated member within one pin is an error, as the first row below shows.
  EXPECT_EQ(v->at("ann"), (PinView{"B", 3, 4, false}));
  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& b : {
           Bad{R"({"pins":{"a":{"pubkey":"A","pubkey":"B","first_seen":1,"last_verified":2,"verified":true}}})",
               "duplicate field `pubkey`"},
           Bad{R"({"pins":{"a":{"pubkey":"A","first_seen":1,"verified":true}}})", "missing field `last_verified`"},
           Bad{R"({"pins":{"a":{"pubkey":"A","first_seen":"1","last_verified":2,"verified":true}}})", "first_seen"},
           Bad{R"({"version":1})", "missing field `pins`"},
       }) {
    auto r = decode_pins_view(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().message.find(b.error), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace kavri::tag
