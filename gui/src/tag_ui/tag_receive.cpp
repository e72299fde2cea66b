/*
 * Draws the pending file offers and turns a click on a row into work for the tag service. Drawing
 * only records an intent; apply_pending_offers later passes it through apply_pending_answer, which
 * decides whether the answer may proceed, and then spawns the accept or decline task. An accept
 * without a download folder is parked in the tag page state, and accept_after_folder_step resumes
 * it in a later frame. Ticked trust boxes are kept per offer id in receive_trust until the answer
 * takes them.
 */
#include "tag_ui/tag_receive.hpp"

#include <imgui.h>

#include <algorithm>

#include "i18n/i18n.hpp"
#include "kavri/window/peer_text.hpp"
#include "format/format.hpp"
#include "session/session_control.hpp"
#include "shell/app.hpp"
#include "kit/common_widgets.hpp"
#include "kit/framed_box.hpp"
#include "kit/widgets.hpp"
#include "transfer_tab/transfer_host.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/tag_offer_window.hpp"
#include "tag_ui/tag_offers.hpp"

namespace kavri::gui {

namespace {

// Marks the rows whose sender offer_sender_known does not recognise.
constexpr Rgb kAccent{220, 160, 40};

}  // namespace

// offer_cards also holds contact requests, hence the filter. The result holds copies, so it stays
// valid when an answer removes the card.
std::vector<signal::TagEvent> pending_offers(const TagPageState& s) {
  std::vector<signal::TagEvent> out;
  for (const auto& c : s.offer_cards)
    if (c.kind == "offer") out.push_back(c);
  return out;
}

std::string offer_file_summary(const signal::TagEvent& offer) {
  const auto& f = offer.files;
  // The lines below index the first entry, so an empty list has to leave here.
  if (f.empty()) return {};
  // The sender's names, each on one line.
  auto name = [&](std::size_t i) { return window::one_line_text(f[i].n, nullptr, 255); };
  if (f.size() == 1) return name(0);
  std::string two = name(0) + ", " + name(1);
  if (f.size() == 2) return two;
  // Only the files beyond the two named ones are counted: five files give "a, b +3".
  return two + " +" + std::to_string(f.size() - 2);
}

PendingOfferWork apply_pending_answer(TagPageState& s, const signal::TagEvent& offer, bool accept,
                                      const std::optional<AcceptedOffer>& accepted, bool session_busy,
                                      std::vector<std::string>& notices) {
  PendingOfferWork work;
  if (!accept) {
    work.decline = offer.id;
    s.receive_trust.erase(offer.id);
    return work;
  }
  // Neither refusal touches receive_trust, so the row keeps its tick for the next try.
  if (session_busy) {
    notices.push_back(tr_or("offer.busy_later", "A transfer is already running — accept the offer once it finishes."));
  } else if (accepted && accepted->side == OfferSide::Send) {
    notices.push_back(tag_text("offer.send_ready_first",
                               "Your offer to {tag} is ready to send — start or cancel it before accepting an "
                               "incoming offer.",
                               accepted->peer_tag));
  } else {
    auto t = s.receive_trust.find(offer.id);
    // An offer without an entry in receive_trust counts as not trusted. The choice is read before
    // the entry is erased.
    work.accept = std::make_pair(offer, t != s.receive_trust.end() && t->second);
    s.receive_trust.erase(offer.id);
  }
  return work;
}

void accept_tag_offer(TagHost& host, const signal::TagEvent& offer, bool also_trust) {
  TagPageState& s = host.tag;
  SessionHost& session = host.session;
  TransferPagesState& pages = session.transfer.pages;
  // Without a download folder the user picks one first (the chooser runs off the GUI thread);
  // cancelling it cancels the accept and the offer stays.
  if (session.settings.out_dir.empty()) {
    // One accept can wait at a time; a further click is ignored while one is parked or a file
    // dialog is open.
    if (s.accept_after_folder || file_dialog_busy(pages)) return;
    // The trust choice travels with the offer because apply_pending_answer has already erased its
    // receive_trust entry.
    s.accept_after_folder = std::make_pair(offer, also_trust);
    open_out_dir_dialog(pages, session.repaint);
    return;
  }
  window::RepaintHandle rp = session.repaint;
  // tag_post stamps the current generation, so a result that arrives after an account reset is
  // dropped by apply_tag_result. The repaint handle is captured by value because the task outlives
  // this call.
  runtime::spawn(session.rt.handle(), tag::accept_offer_task(tag_client_for(s, session.settings.signal),
                                                             tag_post(s, [rp] { rp.request_repaint(); }), offer.id,
                                                             offer.from, also_trust));
  accept_offer_locally(s, offer.id);
}

void accept_after_folder_step(TagHost& host) {
  TagPageState& s = host.tag;
  if (!s.accept_after_folder || file_dialog_busy(host.session.transfer.pages)) return;
  auto pending = std::move(*s.accept_after_folder);
  // Emptied before going on, so the accept is resumed once and not again in the next frame.
  s.accept_after_folder.reset();
  if (host.session.settings.out_dir.empty()) return;  // the chooser was cancelled
  // The folder is set by now, so this call goes straight to spawning the task and cannot open the
  // chooser again.
  accept_tag_offer(host, pending.first, pending.second);
}

void decline_tag_offer(TagHost& host, const std::string& offer_id) {
  runtime::spawn(host.session.rt.handle(),
                 tag::decline_offer_task(tag_client_for(host.tag, host.session.settings.signal), offer_id));
  decline_offer_locally(host.tag, offer_id);
}

PendingOffersIntent pending_offers_block(TagPageState& s) {
  PendingOffersIntent intent;
  // The rows are drawn from this snapshot, so their indices stay valid for the whole block.
  auto offers = pending_offers(s);
  // Trust choices of offers that are gone are forgotten.
  std::erase_if(s.receive_trust, [&](const auto& kv) {
    return std::none_of(offers.begin(), offers.end(), [&](const signal::TagEvent& o) { return o.id == kv.first; });
  });
  // The pruning above comes first so that the choice for the last offer is forgotten too once the
  // list is empty.
  if (offers.empty()) return intent;
  // The check also marks the fetch as running, so the returned intent has to reach
  // apply_pending_offers even when no row was answered.
  intent.refresh_contacts = refresh_contacts_due(s, TagClock::now(), std::chrono::seconds(60));
  std::optional<std::size_t> accept_at, decline_at;
  const ImU32 warn = to_u32(kAccent);
  framed_box(card_box_style(6), [&] {
    plain_text(tr_fill("offer.pending_notice", "{n} pending file offer(s)", {{"n", std::to_string(offers.size())}}));
    ImGui::Dummy(ImVec2(0, 4));
    for (std::size_t i = 0; i < offers.size(); ++i) {
      const auto& o = offers[i];
      const bool familiar = offer_sender_known(s, o.from);
      // The checkbox uses the same id string in each row; the pushed index keeps the rows apart.
      ImGui::PushID(static_cast<int>(i));
      ImGui::Separator();
      plain_text("@" + o.from, familiar ? std::nullopt : std::optional<ImU32>(warn));
      ImGui::SameLine(0, 12);
      std::string summary = offer_file_summary(o);
      if (!summary.empty()) {
        plain_text(summary);
        ImGui::SameLine(0, 12);
      }
      plain_text(format_byte_count(o.total_bytes), ImGui::GetColorU32(ImGuiCol_TextDisabled));
      if (!familiar) plain_text(tr("offer.unknown_sender"), warn);
      // Indexing creates a missing entry as false, so the box starts off. The checkbox writes
      // through the reference, and the tick survives to the next frame under the offer id.
      bool& trust = s.receive_trust[o.id];
      std::string trust_label = tr("contacts.add_trusted");
      checkbox(trust_label, trust, "row_trust");
      ImGui::SameLine(0, 16);
      // Clicks are only noted here and acted on after the loop, so no card disappears while the
      // rows are being drawn.
      if (button(tr("offer.decline"), "row_decline_" + std::to_string(i))) decline_at = i;
      ImGui::SameLine();
      if (button(tr("offer.accept"), "row_accept_" + std::to_string(i))) accept_at = i;
      ImGui::PopID();
    }
  });
  ImGui::Dummy(ImVec2(0, 8));
  // Accept wins if both are set. Accepting row 2 gives a copy of offers[2] with true; declining it
  // gives the same offer with false.
  if (accept_at || decline_at) intent.answer = std::make_pair(offers[accept_at ? *accept_at : *decline_at], accept_at.has_value());
  return intent;
}

void apply_pending_offers(TagHost& host, const PendingOffersIntent& intent) {
  if (intent.refresh_contacts) refresh_tag_contacts(host);
  if (!intent.answer) return;
  const auto& [offer, accept] = *intent.answer;
  SessionHost& session = host.session;
  auto work = apply_pending_answer(host.tag, offer, accept, session.transfer.control.accepted_offer,
                                   session_busy(session.transfer.session), session.notices);
  // At most one of the two is set, and neither when the accept was refused with a notice. Both are
  // copies held by work, so removing the card does not invalidate them.
  if (work.decline) decline_tag_offer(host, *work.decline);
  if (work.accept) accept_tag_offer(host, work.accept->first, work.accept->second);
}

std::function<void(std::string, std::string)> offer_completion_hook(runtime::Executor ex) {
  return [ex](std::string offer_id, std::string signal_url) {
    // Builds a client for the given address instead of using the cached one, so the hook needs
    // nothing from the tag page state.
    runtime::spawn(ex, tag::complete_offer_task(tag::tag_client_new(signal_url), std::move(offer_id)));
  };
}

}  // namespace kavri::gui
