/*
 * Runs the contacts page frame by frame and connects its state with server tasks, file offers and
 * preference files. chat_events_step applies what has arrived, the page slot draws a view and then
 * carries out the actions it returned, and chat_prefs_save_step hands changed preferences to a
 * background job. Server calls are spawned as tasks, so none of these steps waits for an answer.
 * Preference files are read and written through one lane, and prefs_changed, prefs_loading and
 * prefs_handed tell what may still have to reach a file.
 */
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
#include "account/account_tasks.hpp"
#include "format/format.hpp"
#include "shell/app.hpp"
#include "kit/modal.hpp"
#include "shell/notices.hpp"
#include "shell/nav.hpp"
#include "kit/widgets.hpp"
#include "transfer_tab/send_page.hpp"
#include "tag_ui/tag_frame.hpp"
#include "tag_ui/recipient_picker.hpp"
#include "tag_ui/tag_offers.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

namespace {

namespace ca = contacts_action;

bool signed_in(App& app) {
  std::lock_guard lk(app.shared.sign_in->m);
  return app.shared.sign_in->value.account_id.has_value();
}

tag::TagPost post_for(App& app) {
  // The callback holds its own copy of the repaint handle, so it does not refer back to app.
  window::RepaintHandle rp = app.shell.repaint;
  return tag_post(app.tag, [rp] { rp.request_repaint(); });
}

const tag::TagClient& client_for(App& app) { return tag_client_for(app.tag, app.settings.signal); }

void load_history(App& app, const std::string& peer, std::optional<std::int64_t> before) {
  runtime::spawn(app.rt.handle(), tag::message_history_task(client_for(app), post_for(app), peer, before, std::nullopt));
}

bool page_shown(const App& app) { return shown_target(app.nav) == NavTarget::Contacts; }

// Returns a copy made under the lock, since the identity may change once the lock is released.
// Without a known peer the result is empty and equals no tag.
std::optional<std::string> session_peer(App& app) {
  std::lock_guard lk(app.transfer.control.peer_identity->m);
  const auto& v = app.transfer.control.peer_identity->value;
  if (!v) return std::nullopt;
  return v->peer_tag;
}

ConversationContext conversation_context(App& app, bool is_signed_in) {
  ConversationContext ctx;
  const TagPageState& t = app.tag;
  ctx.own_tag = t.own_tag.value_or("");
  ctx.signed_in = is_signed_in;
  ctx.has_tag = t.own_tag.has_value();
  ctx.inbox_connected = t.inbox_connected;
  ctx.chat_capability = chat_capability(t.server_capabilities);
  const auto& open = app.contacts.chats.selected;
  // The gate needs only the facts set so far; offers and transfer progress belong to an open chat.
  if (!open) return ctx;
  for (const auto& ev : t.offer_cards)
    if (ev.kind == "offer" && ev.from == *open) ctx.incoming_offers.push_back(clone_offer_card(ev));
  if (const auto& own = t.offers.outgoing_offer; own && own->offer.to == *open)
    ctx.outgoing_offer = OutgoingOfferView{own->offer.id, offer_size_text(own->offer.total_bytes), own->answered};
  if (session_busy(app.transfer.session) && session_peer(app) == *open) {
    const auto& p = *app.transfer.progress;
    const double total = static_cast<double>(p.total_bytes.load());
    const double done = static_cast<double>(p.done_bytes.load());
    // A total of 0 gives 0 and avoids the division. The two counters are loaded separately and may
    // not match, so the ratio is clamped: 250 of 1000 gives 0.25, and 1010 of 1000 gives 1.
    ctx.transfer_progress = total > 0 ? static_cast<float>(std::clamp(done / total, 0.0, 1.0)) : 0.0f;
    ctx.transfer_rate = format_rate(app.transfer.control.rate_meter.smoothed_bps);
  }
  return ctx;
}

// Files chosen for a contact: the send list becomes them and the offer goes to the contact.
void files_chosen_step(App& app) {
  ContactsPage& page = app.contacts;
  std::optional<DialogAnswer> answer;
  {
    std::lock_guard lk(page.files_dialog->m);
    // The swap takes the answer out of the shared slot, so one choice is handled in one frame
    // only.
    answer.swap(page.files_dialog->answer);
  }
  if (!answer) return;
  // The contact is cleared whatever the answer was, so a cancelled or failed dialog leaves no
  // recipient behind for a later one.
  auto tag_for = std::exchange(page.files_for, std::nullopt);
  if (answer->error) app.messages.notices.push_back(*answer->error);
  if (!tag_for || answer->paths.empty()) return;
  // The list is replaced, not extended: a fresh catalog and an empty list come before the chosen
  // paths are added. The list and the recipient must both be in place before send_tag_offer, which
  // offers that list to the picked contact.
  app.transfer.live_catalog = agent::live_catalog_new();
  app.transfer.send_list.clear();
  add_send_items(app.transfer, answer->paths);
  app.transfer.control.offer_send = true;
  // The Send page is addressed to the contact: its recipient field names them.
  app.tag.picker.target_is_tag = true;
  picker_chosen(app.tag, *tag_for);
  send_tag_offer(app.tag_host);
}

// Opens the file dialog for a contact; files_chosen_step picks up the answer in a later frame. It
// refuses while a transfer runs or another offer is pending, because the chosen files will replace
// the one send list.
void send_files_to(App& app, const std::string& tag) {
  if (session_busy(app.transfer.session)) {
    app.messages.notices.push_back(
        tr_or("offer.busy_later", "A transfer is already running — accept the offer once it finishes."));
    return;
  }
  if (app.tag.offers.outgoing_offer || app.tag.offers.offer_request) {
    app.messages.notices.push_back(
        tr_or("chat.offer_pending_first", "A file offer is already waiting — cancel it or wait for the answer."));
    return;
  }
  auto slot = app.contacts.files_dialog;
  {
    std::lock_guard lk(slot->m);
    // One dialog at a time: a second request leaves files_for as it is, so the answer still goes
    // to the contact the open dialog was started for.
    if (slot->open) return;
    slot->open = true;
    // Drops an old answer that would otherwise be taken as the choice for this contact.
    slot->answer.reset();
  }
  if (!app.transfer.pages.open_dialog) {
    std::lock_guard lk(slot->m);
    // Without a dialog to open, the claim on the slot is given back; otherwise every later request
    // would stop at the open check.
    slot->open = false;
    return;
  }
  app.contacts.files_for = tag;
  window::RepaintHandle rp = app.shell.repaint;
  app.transfer.pages.open_dialog(DialogKind::Files, slot, [rp] { rp.request_repaint(); });
}

void accept_offer(App& app, const OfferCard& offer) {
  if (session_busy(app.transfer.session)) {
    app.messages.notices.push_back(
        tr_or("offer.busy_later", "A transfer is already running — accept the offer once it finishes."));
    return;
  }
  // The offer is marked in the local state before the task starts, so the page need not wait for
  // the server.
  accept_offer_locally(app.tag, offer.id);
  runtime::spawn(app.rt.handle(), tag::accept_offer_task(client_for(app), post_for(app), offer.id, offer.from, false));
}

}  // namespace

void chat_events_step(App& app, window::Frame& frame) {
  ChatsState& s = app.contacts.chats;
  // 1. Nothing of a signed-out account's chats stays on screen.
  if (!signed_in(app) && (s.selected || !s.views.empty())) {
    // The reload leaves no selected chat and no views, so the condition is false in the next frame
    // and this runs once per sign-out.
    reload_chat_prefs(app);  // the account's last choices still reach its own file
  }
  // 2. The contact list stays fresh while the page is open.
  const bool shown = page_shown(app);
  if (shown && refresh_contacts_due(app.tag, TagClock::now(), std::chrono::seconds(15)))
    runtime::spawn(app.rt.handle(), tag::contacts_task(client_for(app), post_for(app)));
  if (app.contacts.tag_generation != app.tag.generation) {
    // Storing the new generation first makes this run once per change. forget_requests_in_flight
    // must return true only while a chat is selected, because *s.selected is read right after it.
    app.contacts.tag_generation = app.tag.generation;
    if (forget_requests_in_flight(s)) load_history(app, *s.selected, std::nullopt);
  }
  // 3.-7.
  ChatEventInputs in{frame.viewport.focused, shown};
  ChatEventOutcome out = apply_chat_queues(s, take_chat_queues(app.tag), in);
  if (out.new_message_in_open_chat) {
    app.contacts.new_message_in_open_chat = true;
    s.scroll_to_bottom = true;
  }
  for (auto& n : out.notifications)
    app.notify(frame, std::move(n.title), std::move(n.body), NotifyTarget::to_chat(std::move(n.chat)));
  for (auto& t : out.notices) app.messages.notices.push_back(std::move(t));
  for (const auto& peer : out.reload_history) load_history(app, peer, std::nullopt);
  files_chosen_step(app);
}

// Visits the actions in list order. The chain has no final else, so an action type without a
// branch here still compiles and does nothing.
void carry_out_contacts_actions(App& app, ActionList actions) {
  for (auto& action : actions) {
    std::visit(
        [&](auto& a) {
          using A = std::decay_t<decltype(a)>;
          auto spawn = [&](runtime::Task<void> t) { runtime::spawn(app.rt.handle(), std::move(t)); };
          if constexpr (std::is_same_v<A, ca::SendMessage>) {
            spawn(tag::send_message_task(client_for(app), post_for(app), a.peer, a.body, a.local_id));
          } else if constexpr (std::is_same_v<A, ca::LoadHistory>) {
            load_history(app, a.peer, a.before);
          } else if constexpr (std::is_same_v<A, ca::RequestContact>) {
            spawn(tag::contact_action_task(client_for(app), post_for(app), tag::ContactAction::Request, a.tag));
          } else if constexpr (std::is_same_v<A, ca::AcceptContact>) {
            spawn(tag::contact_action_task(client_for(app), post_for(app), tag::ContactAction::Accept, a.tag));
          } else if constexpr (std::is_same_v<A, ca::DeclineContact>) {
            spawn(tag::contact_action_task(client_for(app), post_for(app), tag::ContactAction::Decline, a.tag));
          } else if constexpr (std::is_same_v<A, ca::RemoveContact>) {
            spawn(tag::contact_action_task(client_for(app), post_for(app), tag::ContactAction::Remove, a.tag));
            // The open chat closes at once, without waiting for the removal to succeed; another
            // open chat is left alone.
            if (app.contacts.chats.selected == a.tag) app.contacts.chats.selected.reset();
          } else if constexpr (std::is_same_v<A, ca::DeleteMessage>) {
            // The peer's tag comes back with a failure, so the chat can be read again.
            spawn(tag::delete_message_task(client_for(app), post_for(app), a.message_id, a.peer));
          } else if constexpr (std::is_same_v<A, ca::SendFiles>) {
            send_files_to(app, a.tag);
          } else if constexpr (std::is_same_v<A, ca::AcceptOffer>) {
            accept_offer(app, a.offer);
          } else if constexpr (std::is_same_v<A, ca::DeclineOffer>) {
            decline_offer_locally(app.tag, a.offer_id);
            spawn(tag::decline_offer_task(client_for(app), a.offer_id));
          } else if constexpr (std::is_same_v<A, ca::CancelOffer>) {
            cancel_tag_offer(app.tag_host, a.offer_id);
            auto& own = app.tag.offers.outgoing_offer;
            // The offer is looked up again after the cancel call and cleared only if the id
            // matches, so a different offer survives. Clearing it lets send_files_to start a new
            // one.
            if (own && own->offer.id == a.offer_id) own.reset();
          } else if constexpr (std::is_same_v<A, ca::OpenActivity>) {
            app.nav.overlays.activity = true;
            app.nav.overlays.contacts = false;
          } else if constexpr (std::is_same_v<A, ca::GateAction>) {
            // One action serves both the sign-in and the claim button; the sign-in state at this
            // moment decides which is meant.
            if (!signed_in(app))
              start_sign_in(app);
            else
              app.tag.claim_marks.claim_requested = true;
          } else if constexpr (std::is_same_v<A, ca::OpenTagClaim>) {
            app.tag.claim_marks.claim_requested = true;
          }
        },
        action);
  }
}

// The chats, contacts and notices in the view are references into app, so the view is for use
// within the frame. Loading is reported only while the list is empty, so the regular refresh does
// not hide contacts already known.
ContactsView contacts_view(App& app) {
  const TagPageState& t = app.tag;
  return {app.contacts.chats,
          t.contacts,
          t.contacts_in_flight && t.contacts.empty(),
          conversation_context(app, signed_in(app)),
          app.messages.notices,
          signal::upgrade_notice(),
          chat_clock_now()};
}

PageSlot contacts_page_slot(App& app) {
  return {NavTarget::Contacts, "nav.contacts", PageHead::Title, [&app](PageContext&) {
            // Drawing finishes before any action runs, because actions change the very state the
            // view refers to. The slot captures app by reference, so app must outlive it.
            ActionList actions = contacts_overlay(contacts_view(app));
            carry_out_contacts_actions(app, std::move(actions));
            return PageIntent{};
          }};
}

void open_chat_from_notification(App& app, const std::string& chat) {
  app.nav.overlays.open_only(Overlay::Contacts);
  ActionList actions;
  // Opening the chat may ask for more work, such as its history; those actions take the same path
  // as the page's own.
  open_chat(app.contacts.chats, chat, actions);
  carry_out_contacts_actions(app, std::move(actions));
}

void chat_prefs_save_step(App& app) {
  ChatsState& s = app.contacts.chats;
  // While the file is being read, s.prefs holds only the choices made since the switch, and
  // writing them would replace the rest of the file. prefs_changed stays set, so the write happens
  // after the load.
  if (!s.prefs_changed || s.prefs_loading) return;
  s.prefs_changed = false;
  // Stays set because the write may still be queued when the account changes; reload_chat_prefs
  // then saves these choices again. The job works on copies and reads no page state.
  s.prefs_handed = true;
  app.rt.work().run_in_lane(
      app.contacts.prefs_lane,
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
    // Items are taken under the lock and written outside it, so file access does not hold up the
    // GUI thread. Whoever swaps first writes them, and a second caller finds the list empty.
    items.swap(unsaved.items);
  }
  for (auto& u : items) {
    if (u.over_file) {
      ChatPrefs file = read_chat_prefs(u.path);
      // The user's choices win over the file: a file with A=1, B=2 and an unsaved B=3 becomes A=1,
      // B=3.
      for (auto& [chat, pref] : u.prefs) file[chat] = std::move(pref);
      u.prefs = std::move(file);
    }
    write_chat_prefs(u.path, u.prefs);
  }
}

}  // namespace

// Runs the remaining writes on the calling thread, so the lambda can refer to s directly. It also
// empties the unsaved list, which a queued reload job may not have reached yet.
void chat_prefs_flush_now(App& app) {
  ChatsState& s = app.contacts.chats;
  const bool own = s.prefs_changed && !s.prefs_loading;
  if (own) s.prefs_changed = false;
  auto unsaved = app.contacts.unsaved_prefs;
  OffThread::run_in_lane_here(*app.contacts.prefs_lane, [&s, own, unsaved] {
    write_unsaved_prefs(*unsaved);
    if (own) write_chat_prefs(s);
  });
}

void reload_chat_prefs(App& app) {
  ChatsState& s = app.contacts.chats;
  // The previous account's last choices go to its file first. Made while that file was still
  // being read, they are only those choices: they go into the file as read, not over it (else
  // they would be lost with the switch, or replace every other choice in the file).
  auto unsaved = app.contacts.unsaved_prefs;
  if (s.prefs_path && (s.prefs_changed || s.prefs_handed)) {
    std::lock_guard lk(unsaved->m);
    // The last value becomes over_file: choices made during a load are merged into the file, a
    // complete set replaces it. The list lives outside the job, so a superseded job leaves its
    // items to the next.
    unsaved->items.push_back({*s.prefs_path, s.prefs, s.prefs_loading});
  }
  s = ChatsState{};
  s.prefs_path = chat_prefs_path();
  // Raised even when no load follows, so a result still on its way is dropped: a read started as 4
  // no longer matches once the switch has made it 5.
  const std::uint64_t generation = ++app.contacts.prefs_load_generation;
  bool pending = false;
  {
    std::lock_guard lk(unsaved->m);
    pending = !unsaved->items.empty();
  }
  // Signed out with no path, a job is still needed if the previous account's choices wait to be
  // written.
  if (!pending && !s.prefs_path) return;
  s.prefs_loading = s.prefs_path.has_value();
  app.rt.work().run_in_lane(
      app.contacts.prefs_lane,
      [unsaved, path = s.prefs_path]() -> ChatPrefs {
        // Writing comes before reading, so returning to the same account reads back the choices
        // just saved.
        write_unsaved_prefs(*unsaved);
        return path ? read_chat_prefs(*path) : ChatPrefs{};
      },
      [&app, generation](std::optional<ChatPrefs> read) {
        if (generation != app.contacts.prefs_load_generation) return;
        ChatsState& s = app.contacts.chats;
        if (!s.prefs_loading) return;
        s.prefs_loading = false;
        if (!read) return;  // not skipped: nothing is written while the file is read
        // Choices made during the load replace the file's entries for the same chats. If they set
        // prefs_changed, the next chat_prefs_save_step writes the merged map.
        for (auto& [chat, pref] : s.prefs) (*read)[chat] = std::move(pref);
        s.prefs = std::move(*read);
      });
}

}  // namespace kavri::gui
