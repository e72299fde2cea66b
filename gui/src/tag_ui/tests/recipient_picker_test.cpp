// The recipient picker's rules and the Receive page's offer rules, as plain functions over the
// tag page state: the delayed lookup with its generation, stale answers, adopting a found
// tag, the suggestion rows, and accepting or declining a pending offer.
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "tag_ui/recipient_picker.hpp"
#include "tag_ui/tag_receive.hpp"

namespace kavri::gui {
namespace {

using tag::TagMsg;
using namespace std::chrono_literals;

// A fixed instant 1000 hours past the clock's epoch, so the tests can step forwards and backwards
// from it without reading the real clock.
const TagClock::time_point T0 = TagClock::time_point{} + 1000h;

// Stands in for the lookup task: it puts an answer on the picker's own channel, where it has no
// effect until drain_lookup_answers runs. The assertion sits in a helper, so a failed send ends
// this function and not the test that called it.
void answer(TagPageState& s, std::uint64_t gen, std::string name, tag::TagResult<tag::ResolvedTag> r) {
  ASSERT_TRUE(s.picker.answers_tx.try_send(TagMsg{gen, TagMsg::Resolved{std::move(name), std::move(r)}}));
}

TEST(RecipientLookup, FiresOnceAfterThePauseWithARaisedGeneration) {
  TagPageState s;
  s.picker.input = "  @Alice ";
  picker_edited(s, T0);
  // The pause is 400 ms and its end counts as due: 399 ms after the edit still waits and asks for
  // a repaint, 400 ms fires.
  auto early = lookup_trigger(s, T0 + 399ms);
  EXPECT_FALSE(early.lookup);
  EXPECT_EQ(early.repaint_after, kLookupRepaint);
  auto back = lookup_trigger(s, T0 - 1s);  // the clock behind the edit: keep waiting
  EXPECT_FALSE(back.lookup);
  EXPECT_TRUE(back.repaint_after);
  // Read before the trigger that fires, since that call itself raises the generation.
  const auto before = s.picker.lookup_generation;
  auto due = lookup_trigger(s, T0 + 400ms);
  ASSERT_TRUE(due.lookup);
  // The raw text "  @Alice " is trimmed, loses its at sign and is lower-cased before it is looked
  // up.
  EXPECT_EQ(*due.lookup, "alice");
  EXPECT_EQ(due.generation, before + 1);
  EXPECT_TRUE(s.picker.lookup_running);
  // Clearing the start time is what keeps later frames quiet; without it every frame after the
  // pause would fire again.
  EXPECT_FALSE(s.picker.lookup_started_at);
  // Nothing more until the next edit: no second request, no repaint loop.
  auto after = lookup_trigger(s, T0 + 2s);
  EXPECT_FALSE(after.lookup);
  EXPECT_FALSE(after.repaint_after);
}

TEST(RecipientLookup, InputsThatDoNotNormaliseStartNothing) {
  // The entries miss the tag form in different ways: two letters, no text, blanks, a leading
  // digit, a hyphen, at signs alone, and 33 characters.
  for (const std::string& typed : std::vector<std::string>{"al", "", "   ", "9lives", "bad-char", "@@", std::string(33, 'a')}) {
    TagPageState s;
    s.picker.input = typed;
    picker_edited(s, T0);
    // One second is well past the 400 ms pause, so the silence comes from the text and not from
    // waiting.
    auto t = lookup_trigger(s, T0 + 1s);
    EXPECT_FALSE(t.lookup) << typed;
    EXPECT_FALSE(t.repaint_after) << typed;
    EXPECT_FALSE(s.picker.lookup_running) << typed;
    EXPECT_FALSE(picker_lists(s).lookup_busy) << typed;
  }
}

TEST(RecipientLookup, AnswersOfAnOlderLookupAreDroppedAndTheCurrentOneIsAdopted) {
  TagPageState s;
  s.picker.input = "alice";
  picker_edited(s, T0);
  auto first = lookup_trigger(s, T0 + 1s);
  s.picker.input = "bob";
  picker_edited(s, T0 + 2s);
  auto second = lookup_trigger(s, T0 + 3s);
  // Both generations are optional, set when a lookup fires, so they are checked before they are
  // dereferenced below.
  ASSERT_TRUE(first.generation && second.generation);
  ASSERT_NE(*first.generation, *second.generation);
  // Both answer, the older one last.
  answer(s, *second.generation, "bob", tag::ResolvedTag{"bob", "KEY"});
  answer(s, *first.generation, "alice", tag::ResolvedTag{"alice", std::nullopt});
  // The result counts the answers that were dropped, not those applied: two were posted, the one
  // for "alice" carries the older generation, so 1 is returned and "bob" is kept although it came
  // first.
  EXPECT_EQ(drain_lookup_answers(s), 1u);
  ASSERT_TRUE(s.picker.tag_lookup);
  EXPECT_EQ(s.picker.tag_lookup->name, "bob");
  EXPECT_FALSE(s.picker.lookup_running);
  adopt_lookup(s);
  EXPECT_EQ(s.offers.recipient, "bob");
}

TEST(RecipientLookup, AFoundAnswerForOtherTextIsNotAdopted) {
  TagPageState s;
  // The user typed on after "bob" was found. Adopting compares the whole normalised input with the
  // looked-up name, so a mere prefix must not choose a recipient.
  s.picker.input = "bobby";
  s.picker.tag_lookup = PickerLookup{"bob", ResolvedFound{{"bob", std::nullopt}}};
  adopt_lookup(s);
  EXPECT_FALSE(s.offers.recipient);
  // Normalises to "bob", so the same stored answer now fits and is adopted.
  s.picker.input = " @BOB ";
  adopt_lookup(s);
  EXPECT_EQ(s.offers.recipient, "bob");
}

TEST(RecipientLookup, NotFoundAndFailuresAreKeptAsOutcomes) {
  TagPageState s;
  // A fresh state accepts generation 0, so an answer can be posted here without triggering a
  // lookup first.
  answer(s, 0, "zed", std::unexpected(tag::TagError::not_found()));
  drain_lookup_answers(s);
  ASSERT_TRUE(s.picker.tag_lookup);
  EXPECT_TRUE(std::holds_alternative<ResolvedNotFound>(s.picker.tag_lookup->outcome));
  answer(s, 0, "zed", std::unexpected(tag::TagError::rate_limited()));
  drain_lookup_answers(s);
  // The second answer replaces the first, and a failure other than "not found" is kept as the text
  // to show rather than as the error itself.
  EXPECT_EQ(s.picker.tag_lookup->outcome,
            ResolvedState(ResolvedError{tag::tag_error_text(tag::TagError::rate_limited())}));
  adopt_lookup(s);
  EXPECT_FALSE(s.offers.recipient);
}

TEST(RecipientLookup, ATagStateResetDropsTheRunningLookup) {
  TagPageState s;
  s.picker.input = "alice";
  picker_edited(s, T0);
  auto t = lookup_trigger(s, T0 + 1s);
  // The reset comes while the lookup is still out. Its answer can't be recalled, so the reset has
  // to make the generation it carries stale.
  reset_tag_state(s);
  EXPECT_FALSE(s.picker.lookup_running);
  answer(s, *t.generation, "alice", tag::ResolvedTag{"alice", std::nullopt});
  // One answer dropped, none applied.
  EXPECT_EQ(drain_lookup_answers(s), 1u);
  EXPECT_FALSE(s.picker.tag_lookup);
}

TEST(RecipientPicker, AnEditForgetsTheChoiceAndChoosingSetsBoth) {
  TagPageState s;
  picker_chosen(s, "carol");
  EXPECT_EQ(s.picker.input, "carol");
  EXPECT_EQ(s.offers.recipient, "carol");
  s.picker.tag_lookup = PickerLookup{"carol", ResolvedNotFound{}};
  // The text is unchanged here: the call itself forgets the recipient and the old lookup, and
  // starts the pause at the time given.
  picker_edited(s, T0);
  EXPECT_FALSE(s.offers.recipient);
  EXPECT_FALSE(s.picker.tag_lookup);
  EXPECT_EQ(s.picker.lookup_started_at, T0);
}

TEST(RecipientPicker, ListsLeaveOutTheOwnTagAndTrustedOnesFromRecent) {
  TagPageState s;
  s.own_tag = "me";
  // "pat" is an outgoing contact without a pin and so lands in neither list; "zoe" is both trusted
  // and pinned and must appear once, under trusted.
  s.contacts = {{.tag = "zoe", .kind = tag::ContactKind::Trusted},
                {.tag = "pat", .kind = tag::ContactKind::Outgoing},
                {.tag = "amy", .kind = tag::ContactKind::Trusted}};
  s.pins_view["me"] = {};
  s.pins_view["zoe"] = {};
  s.pins_view["kim"] = {};
  auto l = picker_lists(s);
  // Trusted tags keep the order of the contacts, "zoe" before "amy"; they are not sorted.
  EXPECT_EQ(l.trusted_tags, (std::vector<std::string>{"zoe", "amy"}));
  EXPECT_EQ(l.recent_tags, (std::vector<std::string>{"kim"}));
  EXPECT_FALSE(l.no_contacts);
  TagPageState empty;
  // The fetch time marks the contacts as already asked for, so the empty list here means there are
  // none.
  empty.last_contacts_fetch = T0;
  EXPECT_TRUE(picker_lists(empty).no_contacts);
}

TEST(RecipientPicker, QueryAndWhenTheSuggestionFrameShows) {
  // Unlike the lookup's normalising, the query accepts unfinished text: a lone at sign gives an
  // empty query instead of being refused.
  EXPECT_EQ(picker_query("  @@Ann_B "), "ann_b");
  EXPECT_EQ(picker_query("@"), "");
  // In the calls below the first flag is the field's focus and the second says that a recipient is
  // already chosen.
  PickerLists none, some;
  some.recent_tags = {"kim"};
  EXPECT_FALSE(suggestions_shown(false, false, none, ""));  // no sources, nothing typed
  EXPECT_TRUE(suggestions_shown(false, false, none, "a"));
  EXPECT_TRUE(suggestions_shown(false, false, some, ""));
  EXPECT_FALSE(suggestions_shown(false, true, some, ""));  // chosen and not focused
  EXPECT_TRUE(suggestions_shown(true, true, some, ""));
}

TEST(RecipientPicker, SuggestionRowsByQuery) {
  // The expected rows are built with tr(), so the language is fixed before any text is compared.
  resolve_ui_language("en");
  using K = SuggestionRow::Kind;
  PickerLists l;
  l.trusted_tags = {"alice", "malik"};
  l.recent_tags = {"alina"};
  const std::optional<PickerLookup> found = PickerLookup{"ali", ResolvedFound{{"ali", std::nullopt}}};
  // Matching is by substring, so "ali" also finds "malik". Trusted rows come first, then recent
  // ones, then the looked-up tag with its note.
  auto rows = suggestion_rows("ali", l, found, false);
  std::vector<SuggestionRow> want = {{K::Heading, tr("contacts.trusted")}, {K::Tag, "alice"}, {K::Tag, "malik"},
                                     {K::Heading, tr("contacts.recent")},  {K::Tag, "alina"}, {K::Tag, "ali"},
                                     {K::Note, tr("contacts.not_contact_note")}};
  EXPECT_EQ(rows, want);
  // The exact name of a trusted contact: no lookup section.
  rows = suggestion_rows("alice", l, PickerLookup{"alice", ResolvedNotFound{}}, false);
  // The stored "not found" would otherwise add a row of its own after "alice".
  EXPECT_EQ(rows.back(), (SuggestionRow{K::Tag, "alice"}));
  // A lookup of an earlier query is not shown; a running lookup shows the loading row.
  EXPECT_EQ(suggestion_rows("zed", l, found, false).size(), 0u);
  PickerLists busy = l;
  busy.lookup_busy = true;
  // The answer for "ali" doesn't fit "zed", so the running lookup decides the last row.
  EXPECT_EQ(suggestion_rows("zed", busy, found, false).back().kind, K::Loading);
  EXPECT_EQ(suggestion_rows("zed", l, PickerLookup{"zed", ResolvedNotFound{}}, false),
            (std::vector<SuggestionRow>{{K::Weak, tr("contacts.not_found")}}));
  // Nothing trusted matches while the contacts load: the loading row stands in for them.
  rows = suggestion_rows("lin", l, std::nullopt, true);
  // "lin" is in "alina" but in neither "alice" nor "malik", so the trusted part has nothing to
  // show but its loading row, while the recent part is listed as usual.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().kind, K::Loading);
  EXPECT_EQ(rows.back(), (SuggestionRow{K::Tag, "alina"}));
}

// ---- Pending offers on the Receive page ----------------------------------------------------

signal::TagEvent offer(std::string id, std::vector<std::string> names) {
  // Each file gets 10 bytes and the total stays at its default, as the rules tested here look at
  // names, ids and kinds.
  signal::TagEvent e{.kind = "offer", .id = std::move(id), .from = "bob"};
  for (auto& n : names) e.files.push_back({n, 10});
  return e;
}

TEST(PendingOffers, FileSummary) {
  EXPECT_EQ(offer_file_summary(offer("o", {})), "");
  EXPECT_EQ(offer_file_summary(offer("o", {"a.txt"})), "a.txt");
  EXPECT_EQ(offer_file_summary(offer("o", {"a.txt", "b.txt"})), "a.txt, b.txt");
  // Two names are written out and the rest are counted: 4 files give 2 names and "+2".
  EXPECT_EQ(offer_file_summary(offer("o", {"a", "b", "c", "d"})), "a, b +2");
  // A sender's name holding a line break stays on one line.
  EXPECT_EQ(offer_file_summary(offer("o", {"first\nsecond.txt", "b\r\nc"})), "first second.txt, b c");
}

TEST(PendingOffers, OnlyOffersAreListed) {
  TagPageState s;
  // The contact request sits between the offers, so "o2" is card 2 but entry 1 of the result; an
  // index into one list is not valid for the other.
  s.offer_cards = {offer("o1", {}), {.kind = "contactRequest", .from = "eve"}, offer("o2", {})};
  auto p = pending_offers(s);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].id, "o2");
}

TEST(PendingOffers, AcceptTrustsOnlyWhenTickedAndWaitsForBusyOrOwnOffer) {
  resolve_ui_language("en");
  struct Case {
    bool busy;
    bool own_offer_waiting;
    bool ticked;
    bool accepted;
    bool trust;
  } cases[] = {
      {false, false, false, true, false},
      {false, false, true, true, true},
      {true, false, true, false, false},
      {false, true, false, false, false},
  };
  for (const auto& c : cases) {
    TagPageState s;
    s.offer_cards = {offer("o1", {"a"})};
    // The tick is kept under the offer's id, so each listed offer has its own.
    if (c.ticked) s.receive_trust["o1"] = true;
    std::optional<AcceptedOffer> accepted;
    if (c.own_offer_waiting) accepted = AcceptedOffer{"t#r", "carol", "o9", OfferSide::Send};
    std::vector<std::string> notices;
    auto w = apply_pending_answer(s, s.offer_cards[0], true, accepted, c.busy, notices);
    EXPECT_EQ(w.accept.has_value(), c.accepted);
    if (w.accept) {
      EXPECT_EQ(w.accept->second, c.trust);
    }
    // A refused accept explains itself with exactly one notice; one that goes ahead adds none.
    EXPECT_EQ(notices.size(), c.accepted ? 0u : 1u);
    if (c.own_offer_waiting) {
      // The notice names the person the own offer is waiting for, not "bob", who sent the offer
      // being answered.
      EXPECT_NE(notices.at(0).find("@carol"), std::string::npos);
    }
    // The offer stays listed when nothing was started.
    if (!c.accepted) {
      EXPECT_EQ(s.offer_cards.size(), 1u);
    }
  }
}

TEST(PendingOffers, DeclineNeedsNoChecks) {
  TagPageState s;
  s.offer_cards = {offer("o1", {})};
  std::vector<std::string> notices;
  // Busy is set on purpose: it would refuse an accept, but a decline starts no transfer and goes
  // through.
  auto w = apply_pending_answer(s, s.offer_cards[0], false, std::nullopt, true, notices);
  EXPECT_EQ(w.decline, "o1");
  EXPECT_FALSE(w.accept);
  EXPECT_TRUE(notices.empty());
}

}  // namespace
}  // namespace kavri::gui
