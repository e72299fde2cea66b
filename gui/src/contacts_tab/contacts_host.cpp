#include "contacts_tab/contacts_host.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <imgui.h>

#include <kavri/agent/catalog.hpp>
#include <kavri/signal/state.hpp>
#include <kavri/tag/tasks.hpp>

#include "contacts_tab/chat_text.hpp"
#include "contacts_tab/contacts_page.hpp"
#include "i18n/i18n.hpp"
#include "format/format.hpp"
#include "kit/modal.hpp"
#include "shell/notices.hpp"
#include "shell/nav.hpp"
#include "kit/widgets.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/recipient_picker.hpp"
#include "tag_ui/tag_offers.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

namespace {

namespace ca = contacts_action;

bool signed_in(ContactsHost& h) {
  std::lock_guard lk(h.sign_in->m);
  return h.sign_in->value.account_id.has_value();
}

tag::TagPost post_for(ContactsHost& h) {
  window::RepaintHandle rp = h.work.repaint;
  return tag_post(h.tag, [rp] { rp.request_repaint(); });
}

const tag::TagClient& client_for(ContactsHost& h) { return tag_client_for(h.tag, h.settings.signal); }

void load_history(ContactsHost& h, const std::string& peer, std::optional<std::int64_t> before) {
  runtime::spawn(h.work.runtime, tag::message_history_task(client_for(h), post_for(h), peer, before, std::nullopt));
}

bool page_shown(const ContactsHost& h) { return shown_target(h.nav) == NavTarget::Contacts; }

std::optional<std::string> session_peer(ContactsHost& h) {
  std::lock_guard lk(h.transfer.control.peer_identity->m);
  const auto& v = h.transfer.control.peer_identity->value;
  if (!v) return std::nullopt;
  return v->peer_tag;
}

ConversationContext conversation_context(ContactsHost& h, bool is_signed_in) {
  ConversationContext ctx;
  const TagPageState& t = h.tag;
  ctx.own_tag = t.own_tag.value_or("");
  ctx.signed_in = is_signed_in;
  ctx.has_tag = t.own_tag.has_value();
  ctx.inbox_connected = t.inbox_connected;
  ctx.chat_capability = chat_capability(t.server_capabilities);
  const auto& open = h.contacts.chats.selected;
  if (!open) return ctx;
  for (const auto& ev : t.offer_cards)
    if (ev.kind == "offer" && ev.from == *open) ctx.incoming_offers.push_back(clone_offer_card(ev));
  if (const auto& own = t.offers.outgoing_offer; own && own->offer.to == *open)
    ctx.outgoing_offer = OutgoingOfferView{own->offer.id, offer_size_text(own->offer.total_bytes), own->answered};
  if (session_busy(h.transfer.session) && session_peer(h) == *open) {
    const auto& p = *h.transfer.progress;
    const double total = static_cast<double>(p.total_bytes.load());
    const double done = static_cast<double>(p.done_bytes.load());
    ctx.transfer_progress = total > 0 ? static_cast<float>(std::clamp(done / total, 0.0, 1.0)) : 0.0f;
    ctx.transfer_rate = format_rate(h.transfer.control.rate_meter.smoothed_bps);
  }
  return ctx;
}

// Files chosen for a contact: the send list becomes them and the offer goes to the contact.
void files_chosen_step(ContactsHost& h) {
  ContactsPage& page = h.contacts;
  std::optional<DialogAnswer> answer;
  {
    std::lock_guard lk(page.files_dialog->m);
    answer.swap(page.files_dialog->answer);
  }
  if (!answer) return;
  auto tag_for = std::exchange(page.files_for, std::nullopt);
  if (answer->error) h.notices.push_back(*answer->error);
  if (!tag_for || answer->paths.empty()) return;
  h.transfer.live_catalog = agent::live_catalog_new();
  h.transfer.send_list.clear();
  h.add_send_items(answer->paths);
  h.transfer.control.offer_send = true;
  // The Send page is addressed to the contact: its recipient field names them.
  h.tag.picker.target_is_tag = true;
  picker_chosen(h.tag, *tag_for);
  h.send_tag_offer();
}

void send_files_to(ContactsHost& h, const std::string& tag) {
  if (session_busy(h.transfer.session)) {
    h.notices.push_back(
        tr_or("offer.busy_later", "A transfer is already running — accept the offer once it finishes."));
    return;
  }
  if (h.tag.offers.outgoing_offer || h.tag.offers.offer_request) {
    h.notices.push_back(
        tr_or("chat.offer_pending_first", "A file offer is already waiting — cancel it or wait for the answer."));
    return;
  }
  auto slot = h.contacts.files_dialog;
  {
    std::lock_guard lk(slot->m);
    if (slot->open) return;
    slot->open = true;
    slot->answer.reset();
  }
  if (!h.transfer.pages.open_dialog) {
    std::lock_guard lk(slot->m);
    slot->open = false;
    return;
  }
  h.contacts.files_for = tag;
  window::RepaintHandle rp = h.work.repaint;
  h.transfer.pages.open_dialog(DialogKind::Files, slot, [rp] { rp.request_repaint(); });
}

void accept_offer(ContactsHost& h, const OfferCard& offer) {
  if (session_busy(h.transfer.session)) {
    h.notices.push_back(
        tr_or("offer.busy_later", "A transfer is already running — accept the offer once it finishes."));
    return;
  }
  accept_offer_locally(h.tag, offer.id);
  runtime::spawn(h.work.runtime, tag::accept_offer_task(client_for(h), post_for(h), offer.id, offer.from, false));
}

}  // namespace

void ContactsHost::chat_events_step(window::Frame& frame) {
  ContactsHost& h = *this;
  ChatsState& s = h.contacts.chats;
  // 1. Nothing of a signed-out account's chats stays on screen.
  if (!signed_in(h) && (s.selected || !s.views.empty())) {
    h.reload_prefs();  // the account's last choices still reach its own file
  }
  // 2. The contact list stays fresh while the page is open.
  const bool shown = page_shown(h);
  if (shown && refresh_contacts_due(h.tag, TagClock::now(), std::chrono::seconds(15)))
    runtime::spawn(h.work.runtime, tag::contacts_task(client_for(h), post_for(h)));
  if (h.contacts.tag_generation != h.tag.generation) {
    h.contacts.tag_generation = h.tag.generation;
    if (forget_requests_in_flight(s)) load_history(h, *s.selected, std::nullopt);
  }
  // 3.-7.
  ChatEventInputs in{frame.viewport.focused, shown};
  ChatEventOutcome out = apply_chat_queues(s, take_chat_queues(h.tag), in);
  if (out.new_message_in_open_chat) {
    h.contacts.new_message_in_open_chat = true;
    s.scroll_to_bottom = true;
  }
  for (auto& n : out.notifications)
    h.notify(frame, std::move(n.title), std::move(n.body), NotifyTarget::to_chat(std::move(n.chat)));
  for (auto& t : out.notices) h.notices.push_back(std::move(t));
  for (const auto& peer : out.reload_history) load_history(h, peer, std::nullopt);
  files_chosen_step(h);
}

void ContactsHost::carry_out(ActionList actions) {
  ContactsHost& h = *this;
  for (auto& action : actions) {
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          auto spawn = [&](runtime::Task<void> t) { runtime::spawn(h.work.runtime, std::move(t)); };
          if constexpr (std::is_same_v<A, ca::SendMessage>) {
            spawn(tag::send_message_task(client_for(h), post_for(h), a.peer, a.body, a.local_id));
          } else if constexpr (std::is_same_v<A, ca::LoadHistory>) {
            load_history(h, a.peer, a.before);
          } else if constexpr (std::is_same_v<A, ca::RequestContact>) {
            spawn(tag::contact_action_task(client_for(h), post_for(h), tag::ContactAction::Request, a.tag));
          } else if constexpr (std::is_same_v<A, ca::AcceptContact>) {
            spawn(tag::contact_action_task(client_for(h), post_for(h), tag::ContactAction::Accept, a.tag));
          } else if constexpr (std::is_same_v<A, ca::DeclineContact>) {
            spawn(tag::contact_action_task(client_for(h), post_for(h), tag::ContactAction::Decline, a.tag));
          } else if constexpr (std::is_same_v<A, ca::RemoveContact>) {
            spawn(tag::contact_action_task(client_for(h), post_for(h), tag::ContactAction::Remove, a.tag));
            if (h.contacts.chats.selected == a.tag) h.contacts.chats.selected.reset();
          } else if constexpr (std::is_same_v<A, ca::DeleteMessage>) {
            // The peer's tag comes back with a failure, so the chat can be read again.
            spawn(tag::delete_message_task(client_for(h), post_for(h), a.message_id, a.peer));
          } else if constexpr (std::is_same_v<A, ca::SendFiles>) {
            send_files_to(h, a.tag);
          } else if constexpr (std::is_same_v<A, ca::AcceptOffer>) {
            accept_offer(h, a.offer);
          } else if constexpr (std::is_same_v<A, ca::DeclineOffer>) {
            decline_offer_locally(h.tag, a.offer_id);
            spawn(tag::decline_offer_task(client_for(h), a.offer_id));
          } else if constexpr (std::is_same_v<A, ca::CancelOffer>) {
            h.cancel_tag_offer(a.offer_id);
            auto& own = h.tag.offers.outgoing_offer;
            if (own && own->offer.id == a.offer_id) own.reset();
          } else if constexpr (std::is_same_v<A, ca::OpenActivity>) {
            h.nav.overlays.activity = true;
            h.nav.overlays.contacts = false;
          } else if constexpr (std::is_same_v<A, ca::GateAction>) {
            if (!signed_in(h))
              h.start_sign_in();
            else
              h.tag.claim_marks.claim_requested = true;
          } else if constexpr (std::is_same_v<A, ca::OpenTagClaim>) {
            h.tag.claim_marks.claim_requested = true;
          }
        },
        action);
  }
}

ContactsView ContactsHost::view() {
  ContactsHost& h = *this;
  const TagPageState& t = h.tag;
  return {h.contacts.chats,
          t.contacts,
          t.contacts_in_flight && t.contacts.empty(),
          conversation_context(h, signed_in(h)),
          h.notices,
          signal::upgrade_notice(),
          chat_clock_now()};
}

PageSlot ContactsHost::page_slot() {
  return {NavTarget::Contacts, "nav.contacts", PageHead::Title, [this](PageContext&) {
            ActionList actions = contacts_overlay(view());
            carry_out(std::move(actions));
            return PageIntent{};
          }};
}

void ContactsHost::open_chat_from_notification(const std::string& chat) {
  ContactsHost& h = *this;
  h.nav.overlays.open_only(Overlay::Contacts);
  ActionList actions;
  open_chat(h.contacts.chats, chat, actions);
  h.carry_out(std::move(actions));
}

void ContactsHost::prefs_save_step() {
  ContactsHost& h = *this;
  ChatsState& s = h.contacts.chats;
  if (!s.prefs_changed || s.prefs_loading) return;
  s.prefs_changed = false;
  s.prefs_handed = true;
  h.work.work.run_in_lane(
      h.contacts.prefs_lane,
      [path = s.prefs_path, prefs = s.prefs] {
        write_chat_prefs(path, prefs);
        return true;
      },
      [](std::optional<bool>) {});
}

namespace {

// Writes a previous account's choices not yet in its file (see ContactsPage::unsaved_prefs).
void write_unsaved_prefs(ContactsPage::UnsavedList& unsaved) {
  std::vector<ContactsPage::UnsavedPrefs> items;
  {
    std::lock_guard lk(unsaved.m);
    items.swap(unsaved.items);
  }
  for (auto& u : items) {
    if (u.over_file) {
      ChatPrefs file = read_chat_prefs(u.path);
      for (auto& [chat, pref] : u.prefs) file[chat] = std::move(pref);
      u.prefs = std::move(file);
    }
    write_chat_prefs(u.path, u.prefs);
  }
}

}  // namespace

void ContactsHost::prefs_flush_now() {
  ContactsHost& h = *this;
  ChatsState& s = h.contacts.chats;
  const bool own = s.prefs_changed && !s.prefs_loading;
  if (own) s.prefs_changed = false;
  auto unsaved = h.contacts.unsaved_prefs;
  OffThread::run_in_lane_here(*h.contacts.prefs_lane, [&s, own, unsaved] {
    write_unsaved_prefs(*unsaved);
    if (own) write_chat_prefs(s);
  });
}

void ContactsHost::reload_prefs() {
  ContactsHost& h = *this;
  ChatsState& s = h.contacts.chats;
  // The previous account's last choices go to its file first. Made while that file was still
  // being read, they are only those choices: they go into the file as read, not over it (else
  // they would be lost with the switch, or replace every other choice in the file).
  auto unsaved = h.contacts.unsaved_prefs;
  if (s.prefs_path && (s.prefs_changed || s.prefs_handed)) {
    std::lock_guard lk(unsaved->m);
    unsaved->items.push_back({*s.prefs_path, s.prefs, s.prefs_loading});
  }
  s = ChatsState{};
  s.prefs_path = chat_prefs_path();
  const std::uint64_t generation = ++h.contacts.prefs_load_generation;
  bool pending = false;
  {
    std::lock_guard lk(unsaved->m);
    pending = !unsaved->items.empty();
  }
  if (!pending && !s.prefs_path) return;
  s.prefs_loading = s.prefs_path.has_value();
  h.work.work.run_in_lane(
      h.contacts.prefs_lane,
      [unsaved, path = s.prefs_path]() -> ChatPrefs {
        write_unsaved_prefs(*unsaved);
        return path ? read_chat_prefs(*path) : ChatPrefs{};
      },
      [this, generation](std::optional<ChatPrefs> read) {
        if (generation != contacts.prefs_load_generation) return;
        ChatsState& s = contacts.chats;
        if (!s.prefs_loading) return;
        s.prefs_loading = false;
        if (!read) return;  // not skipped: nothing is written while the file is read
        for (auto& [chat, pref] : s.prefs) (*read)[chat] = std::move(pref);
        s.prefs = std::move(*read);
      });
}

}  // namespace kavri::gui
