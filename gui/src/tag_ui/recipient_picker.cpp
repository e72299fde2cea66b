/*
 * Turns what the user types into a chosen recipient for a tag offer, and shows the waiting box
 * once an offer is on its way. Each frame the cell takes in lookup answers, starts a delayed
 * lookup when it is due, adopts a matching answer and draws the suggestions, all on the shared
 * TagPageState. Drawing sends nothing itself: it returns a TagCellIntent, and apply_tag_cell later
 * starts the fetch, lookup or withdrawal. The lookup generation ties an answer to the request that
 * asked for it. The list, query and row functions are kept apart from drawing and work on plain
 * values.
 */
#include "tag_ui/recipient_picker.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include <kavri/core/code.hpp>

#include "i18n/i18n.hpp"
#include "kavri/window/record.hpp"
#include "shell/app.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/setting_widgets.hpp"
#include "kit/widgets.hpp"
#include "transfer_tab/transfer_rules.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_offers.hpp"

namespace kavri::gui {

namespace {

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Gives nothing for blank input and for text that normalize_handle rejects. The lookup and the
// adoption of its answer both use this form, so their names can be compared directly.
std::optional<std::string> normalised_input(std::string_view input) {
  std::string t = trim_whitespace(input);
  if (t.empty()) return std::nullopt;
  auto n = core::normalize_handle(t);
  if (!n) return std::nullopt;
  return *n;
}

constexpr Rgb kAccent{220, 160, 40};

}  // namespace

PickerLists picker_lists(const TagPageState& s) {
  PickerLists l;
  for (const auto& c : s.contacts)
    if (c.kind == tag::ContactKind::Trusted) l.trusted_tags.push_back(c.tag);
  // Recently seen peers are the pinned ones (ascending by tag, as the pins file keeps them).
  for (const auto& [tag, pin] : s.pins_view) {
    (void)pin;
    // Skips trusted contacts, so that a tag is not listed under both headings, and the user's own
    // tag, which is no recipient.
    if (contains(l.trusted_tags, tag) || (s.own_tag && *s.own_tag == tag)) continue;
    l.recent_tags.push_back(tag);
  }
  // Busy from the edit onwards, not just from the request, so the loading row already shows during
  // the pause.
  l.lookup_busy = s.picker.lookup_started_at.has_value() || s.picker.lookup_running;
  // An empty list means no contacts only after a fetch has been recorded. Before that it is merely
  // unknown.
  l.no_contacts = s.last_contacts_fetch.has_value() && s.contacts.empty();
  return l;
}

// Trims first, then strips the "@" signs: " @@Ann " becomes "ann", and "@" alone becomes empty.
// Only A to Z are lowered, so the bytes of other UTF-8 characters pass unchanged.
std::string picker_query(std::string_view input) {
  std::string t = trim_whitespace(input);
  std::size_t at = t.find_first_not_of('@');
  t = at == std::string::npos ? std::string() : t.substr(at);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

// Called each frame and fires at most once per edit. With an edit at 0 ms, a frame at 399 ms only
// asks to be drawn again 60 ms later, and a frame at 400 ms or after starts the lookup.
LookupTrigger lookup_trigger(TagPageState& s, TagClock::time_point now) {
  LookupTrigger out;
  auto& p = s.picker;
  if (!p.lookup_started_at) return out;
  if (now < *p.lookup_started_at || now - *p.lookup_started_at < kLookupPause) {
    out.repaint_after = kLookupRepaint;
    return out;
  }
  // Cleared before the input is checked, so text that is no valid tag is given up at once and not
  // tried again on each frame.
  p.lookup_started_at.reset();
  auto n = normalised_input(p.input);
  if (!n) return out;
  p.lookup_running = true;
  // Raising the generation makes an answer still on its way from an earlier lookup count as old
  // when it arrives.
  p.lookup_generation += 1;
  out.lookup = std::move(*n);
  out.generation = p.lookup_generation;
  return out;
}

std::size_t drain_lookup_answers(TagPageState& s) {
  auto& p = s.picker;
  std::size_t dropped = 0;
  // Empties the channel without waiting. A message of another kind is dropped in the same way as
  // one with an old generation.
  while (auto msg = p.answers.try_recv()) {
    auto* r = std::get_if<tag::TagMsg::Resolved>(&msg->payload);
    if (!r || msg->generation != p.lookup_generation) {
      ++dropped;
      continue;
    }
    // Only an answer of the current generation ends the running state, so a late old answer cannot
    // hide that a newer lookup is still out.
    p.lookup_running = false;
    PickerLookup l{r->tag, ResolvedNone{}};
    if (r->result)
      l.outcome = ResolvedFound{std::move(*r->result)};
    else if (r->result.error().kind == tag::TagError::Kind::NotFound)
      l.outcome = ResolvedNotFound{};
    else
      l.outcome = ResolvedError{tag::tag_error_text(r->result.error())};
    p.tag_lookup = std::move(l);
  }
  p.stale_answers += dropped;
  return dropped;
}

// Safe to repeat each frame: a recipient already chosen is never replaced. An edit does not raise
// the generation, so an answer for the previous text can still be stored. Comparing its name with
// the present input keeps it from being adopted.
void adopt_lookup(TagPageState& s) {
  if (s.offers.recipient || !s.picker.tag_lookup) return;
  const auto* found = std::get_if<ResolvedFound>(&s.picker.tag_lookup->outcome);
  if (!found) return;
  auto n = normalised_input(s.picker.input);
  if (n && *n == s.picker.tag_lookup->name) s.offers.recipient = found->record.tag;
}

// Must follow every change of the typed text, since a recipient kept from the old text would
// receive the offer. Each further edit moves the start of the pause, so steady typing sends no
// lookup.
void picker_edited(TagPageState& s, TagClock::time_point now) {
  s.offers.recipient.reset();
  s.picker.tag_lookup.reset();
  s.picker.lookup_started_at = now;
}

// Cancels a lookup that is still waiting, but not one already sent. A late answer may still be
// stored, yet adopt_lookup leaves the recipient chosen here alone.
void picker_chosen(TagPageState& s, const std::string& tag) {
  s.picker.input = tag;
  s.offers.recipient = tag;
  s.picker.lookup_started_at.reset();
  s.picker.tag_lookup.reset();
}

// Losing the focus hides the list only once a recipient is chosen. Until then it stays, so a click
// on a suggestion, which takes the focus from the input, still finds its row. With no names to
// offer, something must be typed first.
bool suggestions_shown(bool input_focused, bool recipient_chosen, const PickerLists& lists, std::string_view query) {
  if (!input_focused && recipient_chosen) return false;
  if (lists.trusted_tags.empty() && lists.recent_tags.empty()) return !query.empty();
  return true;
}

std::vector<SuggestionRow> suggestion_rows(std::string_view query, const PickerLists& lists,
                                           const std::optional<PickerLookup>& lookup, bool contacts_loading) {
  using K = SuggestionRow::Kind;
  std::vector<SuggestionRow> rows;
  // Matches anywhere in the name, so "nn" finds "anna", and an empty query keeps all names. The
  // list order is kept.
  auto matching = [&](const std::vector<std::string>& names) {
    std::vector<std::string> m;
    for (const auto& n : names)
      if (query.empty() || n.find(query) != std::string::npos) m.push_back(n);
    return m;
  };
  auto trusted = matching(lists.trusted_tags);
  if (!trusted.empty()) {
    rows.push_back({K::Heading, tr("contacts.trusted")});
    for (auto& t : trusted) rows.push_back({K::Tag, t});
  } else if (contacts_loading) {
    rows.push_back({K::Loading, tr("contacts.loading")});
  }
  auto recent = matching(lists.recent_tags);
  if (!recent.empty()) {
    rows.push_back({K::Heading, tr("contacts.recent")});
    for (auto& t : recent) rows.push_back({K::Tag, t});
  }
  // A query that is exactly a known tag needs no lookup row, as its own row is already above.
  if (query.empty() || contains(lists.trusted_tags, query) || contains(lists.recent_tags, query)) return rows;
  // Busy is tested before the stored answer, so an earlier result does not show while a new one is
  // due. After that, the name check keeps out an answer that belongs to other text.
  if (lists.lookup_busy) {
    rows.push_back({K::Loading, tr("contacts.loading")});
  } else if (lookup && lookup->name == query) {
    if (const auto* f = std::get_if<ResolvedFound>(&lookup->outcome)) {
      rows.push_back({K::Tag, f->record.tag});
      rows.push_back({K::Note, tr("contacts.not_contact_note")});
    } else if (std::holds_alternative<ResolvedNotFound>(lookup->outcome)) {
      rows.push_back({K::Weak, tr("contacts.not_found")});
    } else if (const auto* e = std::get_if<ResolvedError>(&lookup->outcome)) {
      rows.push_back({K::Weak, e->text});
    }
  }
  return rows;
}

bool tag_features_on(const TagPageState& s, const SettingsState& settings) {
  return s.own_tag.has_value() && settings.tag_enabled;
}

// ---- Drawing ------------------------------------------------------------------------------

namespace {

void weak_text(std::string_view t) { text_line(t, ImGui::GetColorU32(ImGuiCol_TextDisabled)); }

void accent_text(std::string_view t) { plain_text(t, to_u32(kAccent)); }

void picker_loading_row(std::string_view t) {
  spinner(14);
  ImGui::SameLine();
  weak_text(t);
}

// Draws the rows; returns the chosen tag.
std::optional<std::string> draw_suggestion_rows(const std::vector<SuggestionRow>& rows) {
  std::optional<std::string> chosen;
  int i = 0;
  for (const auto& r : rows) {
    switch (r.kind) {
      case SuggestionRow::Kind::Heading: weak_text(r.text); break;
      case SuggestionRow::Kind::Loading: picker_loading_row(r.text); break;
      case SuggestionRow::Kind::Note: accent_text(r.text); break;
      case SuggestionRow::Kind::Weak: weak_text(r.text); break;
      case SuggestionRow::Kind::Tag: {
        // The counter gives each tag row its own widget ID, even if two rows carry the same text.
        // The "@" is for display only, and the tag is returned without it.
        if (selectable("@" + r.text, "pick_" + std::to_string(i++))) chosen = r.text;
        break;
      }
    }
  }
  return chosen;
}

// The spinner and the waiting texts of an offer sent; true when its Cancel was clicked.
bool offer_waiting_box(const window::RepaintHandle& repaint, const std::string& tag, bool cancel_shown) {
  spinner(16);
  repaint.request_repaint_after(std::chrono::milliseconds(50));  // the spinner turns
  ImGui::SameLine();
  plain_text(tag_text("offer.waiting_for", "Offer sent to {tag} — waiting for them to accept…", tag));
  weak_text(tr("offer.keep_open_note"));
  // The && keeps the button from being drawn at all when cancel_shown is false.
  return cancel_shown && button(tr("offer.cancel"), "offer_cancel");
}

void recipient_picker(TagPageState& s, const window::RepaintHandle& repaint, float form_width, TagCellIntent& intent) {
  auto& p = s.picker;
  const auto now = TagClock::now();
  // 1. The contact list, at most once a minute (fetched once the page is drawn).
  intent.refresh_contacts = refresh_contacts_due(s, now, std::chrono::seconds(60));
  // 2. The delayed lookup (started once the page is drawn), and the answers of earlier ones.
  drain_lookup_answers(s);
  // Runs after the answers are drained. The trigger may raise the generation, and an answer
  // already waiting in the channel would then be dropped as old.
  auto trig = lookup_trigger(s, now);
  if (trig.repaint_after) repaint.request_repaint_after(*trig.repaint_after);
  // lookup_trigger sets the tag and its generation together, so the generation is present here.
  if (trig.lookup) intent.lookup = std::make_pair(*trig.lookup, *trig.generation);
  // 3. A found lookup for what is typed becomes the recipient.
  adopt_lookup(s);
  // 4.
  PickerLists lists = picker_lists(s);
  // A copy, because an edit further down clears the stored lookup while this frame still has its
  // rows to build.
  const std::optional<PickerLookup> lookup = p.tag_lookup;
  // 5. The picker.
  const float width = std::min(std::max(form_width, 240.0f), 420.0f);
  ImGui::BeginGroup();
  // The field is held between 240 and 420 wide: a form of 200 gives 240, one of 600 gives 420.
  const bool changed = setting_text_field("recipient_input", p.input, width, tr("contacts.search_hint"));
  // Refers to the last item drawn, so it has to come directly after the text field.
  const bool focused = ImGui::IsItemActive();
  // Comes before the note and the query, so that neither shows a recipient this very edit has just
  // cancelled.
  if (changed) picker_edited(s, now);
  if (s.offers.recipient && !contains(lists.trusted_tags, *s.offers.recipient)) accent_text(tr("contacts.not_contact_note"));
  std::string query = picker_query(p.input);
  // Held back until the group is closed, so the input and recipient do not change while the rows
  // are being drawn.
  std::optional<std::string> chosen;
  if (suggestions_shown(focused, s.offers.recipient.has_value(), lists, query)) {
    BoxStyle b;
    b.width = width;
    b.margin = 6;
    b.radius = 8;
    // Setting all alpha bits makes the box opaque even if the theme's popup colour is translucent.
    b.fill = ImGui::GetColorU32(ImGuiCol_PopupBg) | IM_COL32_A_MASK;
    b.stroke = ImGui::GetColorU32(ImGuiCol_Border);
    b.shadow = true;
    auto rows = suggestion_rows(query, lists, lookup, s.contacts_in_flight);
    framed_box(b, [&] {
      const float line = ImGui::GetTextLineHeightWithSpacing();
      const float h = std::clamp(line * static_cast<float>(std::max<std::size_t>(rows.size(), 1)), 64.0f, 180.0f);
      // The 12 is the box margin of 6 on both sides.
      ImGui::BeginChild("##recipient_suggestions", ImVec2(width - 12, h), false);
      chosen = draw_suggestion_rows(rows);
      ImGui::EndChild();
    });
  }
  ImGui::EndGroup();
  // 6.
  if (chosen) picker_chosen(s, *chosen);
}

}  // namespace

// Draws one of three states: an offer sent and unanswered, an offer still being created, or the
// picker. The middle state has no Cancel, because there is no offer yet whose ID could be
// withdrawn.
TagCellIntent tag_target_cell(TagPageState& s, const window::RepaintHandle& repaint, float form_width) {
  TagCellIntent intent;
  TagOfferRecords& o = s.offers;
  bool cancel = false;
  if (o.outgoing_offer && !o.outgoing_offer->answered) {
    cancel = offer_waiting_box(repaint, o.outgoing_offer->offer.to, !o.offer_request);
  } else if (o.offer_request && o.recipient) {
    (void)offer_waiting_box(repaint, *o.recipient, false);
  } else {
    recipient_picker(s, repaint, form_width, intent);
  }
  // After drawing: the Cancel of the offer sent takes it out of the records, to be withdrawn.
  if (cancel && o.outgoing_offer) {
    // The offer is moved out first because its ID is still needed after the record is emptied. The
    // next frame then finds no offer and shows the picker again.
    auto own = std::move(o.outgoing_offer);
    o.outgoing_offer.reset();
    intent.cancel_offer = own->offer.id;
  }
  return intent;
}

void apply_tag_cell(TagHost& host, const TagCellIntent& intent) {
  if (intent.refresh_contacts) refresh_tag_contacts(host);
  if (intent.lookup) {
    const auto& [tag, generation] = *intent.lookup;
    // The callback keeps its own copy of the handle, since the task runs on after this function
    // has returned.
    window::RepaintHandle rp = host.session.repaint;
    // The post carries the generation raised for this lookup, which drain_lookup_answers compares
    // when the answer arrives.
    tag::TagPost post{host.tag.picker.answers_tx, [rp] { rp.request_repaint(); }, generation};
    runtime::spawn(host.session.rt.handle(),
                   tag::resolve_tag_task(tag_client_for(host.tag, host.session.settings.signal), std::move(post), tag));
  }
  if (intent.cancel_offer) cancel_tag_offer(host, *intent.cancel_offer);
}

}  // namespace kavri::gui
