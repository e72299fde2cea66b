/*
 * Shows the offer at the front of incoming_offers and turns the clicked button into work. On each
 * frame incoming_offer_step yields to other prompts, refreshes the contacts, draws the body and
 * passes an answer to apply_offer_answer. That function changes the queue and the notices but
 * starts no task; it returns an accept or a decline for the step to carry out. The trust tick
 * lives in offer_sender_seen between frames, so follow_offer_sender has to run before the body,
 * which draws the box for that record.
 */
#include "tag_ui/tag_offer_window.hpp"

#include <imgui.h>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "kavri/window/peer_text.hpp"
#include "format/format.hpp"
#include "sas/sas_frame.hpp"
#include "shell/app.hpp"
#include "kit/common_widgets.hpp"
#include "kit/compact_widgets.hpp"
#include "kit/modal.hpp"
#include "kit/theme.hpp"
#include "kit/widgets.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_offers.hpp"
#include "tag_ui/tag_receive.hpp"

namespace kavri::gui {

bool offer_sender_known(const TagPageState& s, std::string_view sender) {
  // The tag is compared as it stands, without normalising. A contact of another kind than Trusted
  // does not count here, but a pin under the same tag still makes the sender known.
  for (const auto& c : s.contacts)
    if (c.tag == sender && c.kind == tag::ContactKind::Trusted) return true;
  return s.pins_view.contains(std::string(sender));
}

void follow_offer_sender(TagPageState& s, std::string_view sender) {
  // Trust is given only by ticking the box: it starts unticked for every sender, contacts too.
  if (s.offer_sender_seen && s.offer_sender_seen->tag == sender) return;
  // The early return above keeps a tick across frames. Going from ann, ticked, to ben stores ben
  // with false, and a later return to ann starts at false again.
  s.offer_sender_seen = OfferSenderSeen{std::string(sender), false};
}

OfferAnswerWork apply_offer_answer(TagPageState& s, OfferAnswer answer, const std::optional<AcceptedOffer>& accepted,
                                   bool session_busy, std::vector<std::string>& notices) {
  OfferAnswerWork work;
  if (s.incoming_offers.empty()) return work;
  // A copy, because pop_front and decline_offer_locally destroy the queue entry while its id or
  // sender is still in use.
  const signal::TagEvent front = s.incoming_offers.front();
  switch (answer) {
    case OfferAnswer::Accept: {
      // An accepted offer of the user's own occupies the single accepted_offer record, which a
      // receive would overwrite.
      const bool own_pending = accepted && accepted->side == OfferSide::Send;
      if (session_busy) {
        notices.push_back(tr_or("offer.busy_later", "A transfer is already running — accept the offer once it finishes."));
        // The offer leaves the window's queue, but its entry in offer_cards is not touched here; a
        // decline removes both.
        s.incoming_offers.pop_front();
      } else if (!own_pending) {
        bool trust = s.offer_sender_seen && s.offer_sender_seen->tag == front.from && s.offer_sender_seen->trust;
        work.accept = std::make_pair(front, trust);
      } else {
        notices.push_back(tag_text("offer.send_ready_first",
                                   "Your offer to {tag} is ready to send — start or cancel it before accepting an "
                                   "incoming offer.",
                                   accepted->peer_tag));
        s.incoming_offers.pop_front();
      }
      break;
    }
    case OfferAnswer::Decline:
      work.decline = front.id;
      decline_offer_locally(s, front.id);
      break;
    case OfferAnswer::Later:
      s.incoming_offers.pop_front();
      break;
  }
  // Dropped after an answer of whichever kind, so the next offer starts unticked even when it
  // comes from the same sender.
  s.offer_sender_seen.reset();
  return work;
}

std::string offer_file_line(const signal::TagFile& f) {
  return "• " + window::one_line_text(f.n, nullptr, 255) + "  (" + format_byte_count(f.s) + ")";
}

std::string offer_body_text(const signal::TagEvent& offer) {
  std::string at = "@" + offer.from;
  std::string size = format_byte_count(offer.total_bytes);
  // An offer without files also takes the counted form, with n as 0. The size shown is the offer's
  // own total_bytes, not a sum over the files.
  if (offer.files.size() == 1) {
    const std::string file = window::one_line_text(offer.files[0].n, nullptr, 255);
    Fill f[] = {{"tag", at}, {"file", file}, {"size", size}};
    return tr_fill("offer.incoming_body", "{tag} wants to send you “{file}” ({size}).", f);
  }
  std::string n = std::to_string(offer.files.size());
  Fill f[] = {{"tag", at}, {"n", n}, {"size", size}};
  return tr_fill("offer.incoming_body_multi", "{tag} wants to send you {n} files ({size}).", f);
}

namespace {

// A line wrapped 440 points right of where it starts.
void offer_line(const std::string& t, std::optional<ImU32> colour = std::nullopt) {
  text_line(t, colour, nullptr, ImGui::GetCursorPosX() + 440);
}

}  // namespace

std::optional<OfferAnswer> incoming_offer_body(TagPageState& s, const signal::TagEvent& offer, bool known) {
  std::optional<OfferAnswer> answer;
  offer_line(offer_body_text(offer));
  const std::size_t n = offer.files.size();
  // One file is already named in the body text, two or three are listed directly, and four or more
  // go under a collapsing header.
  if (n > 3) {
    std::string head = tr_fill("host.file_count", "{n} file(s)", {{"n", std::to_string(n)}});
    if (collapsing_header(head, "offer_files")) {
      for (const auto& f : offer.files) offer_line(offer_file_line(f));
    }
  } else if (n > 1) {
    for (const auto& f : offer.files) offer_line(offer_file_line(f));
  }
  if (!known) {
    ImGui::Dummy(ImVec2(0, 6));
    offer_line("⚠ " + tr("offer.unknown_sender"), IM_COL32(0xDC, 0xA0, 0x28, 0xFF));
  }
  ImGui::Dummy(ImVec2(0, 8));
  if (s.offer_sender_seen) {
    std::string label = tr("contacts.add_trusted");
    checkbox(label, s.offer_sender_seen->trust, "offer_trust");
  }
  ImGui::Dummy(ImVec2(0, 12));
  if (button(tr("offer.later"), "offer_later")) answer = OfferAnswer::Later;
  ImGui::SameLine();
  if (button(tr("offer.decline"), "offer_decline")) answer = OfferAnswer::Decline;
  ImGui::SameLine();
  // The prominent button: the theme's accent, at least 110 x 32 and as high as Later and
  // Decline beside it, corners rounded by 6.
  if (filled_button(tr("offer.accept"), "offer_accept", accent_colour(), ImVec2(110, kMinWidgetHeight), true, 6))
    answer = OfferAnswer::Accept;
  return answer;
}

void incoming_offer_step(TagHost& host) {
  TagPageState& s = host.tag;
  SessionHost& session = host.session;
  // 1. Other prompts first.
  if (!session.settings.security_profile || session.nav.modals.stop_confirm || sas_prompt_waiting(host.sas)) return;
  // An accept waiting for the download folder chooser keeps the window closed.
  if (s.accept_after_folder) return;
  // 2.
  if (s.incoming_offers.empty()) {
    s.offer_sender_seen.reset();
    return;
  }
  // 3.-5.
  const signal::TagEvent offer = s.incoming_offers.front();
  // A true result has already marked a fetch as in flight, so the refresh must follow; otherwise
  // contacts_in_flight would stay set and block later fetches.
  if (refresh_contacts_due(s, TagClock::now(), std::chrono::seconds(60))) refresh_tag_contacts(host);
  follow_offer_sender(s, offer.from);
  const bool known = offer_sender_known(s, offer.from);
  // 7.
  std::optional<OfferAnswer> answer;
  ModalForm form{"##incoming_offer_backdrop", kPromptBackdropAlpha, "offer.incoming_title", nullptr, true};
  ModalShown shown = modal_window(form, [&] { answer = incoming_offer_body(s, offer, known); });
  // 8.
  answer = modal_answer(answer, shown, OfferAnswer::Later);
  if (!answer) return;
  // 9.
  auto& c = session.transfer.control;
  // At most one of accept and decline is set. A refused accept, like Later, sets neither and
  // starts nothing.
  auto work = apply_offer_answer(s, *answer, c.accepted_offer, session_busy(session.transfer.session), session.notices);
  if (work.accept) accept_tag_offer(host, work.accept->first, work.accept->second);
  if (work.decline)
    runtime::spawn(session.rt.handle(), tag::decline_offer_task(tag_client_for(s, session.settings.signal), *work.decline));
}

}  // namespace kavri::gui
