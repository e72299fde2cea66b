/*
 * Merges a frame's chat traffic into the page state and collects what the caller must do next:
 * show notifications and notices, scroll, or ask for history again. take_chat_queues empties the
 * shared queues and apply_chat_queues runs their entries through one function per kind. The same
 * message can arrive by inbox, send result and history page, so each path compares ids before it
 * adds or renames one. The chat's prefs decide what stays hidden.
 */
#include "contacts_tab/chat_events.hpp"

#include <algorithm>
#include <set>

#include "contacts_tab/chat_text.hpp"
#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

bool has_id(const ChatView& v, std::string_view id) {
  return std::any_of(v.messages.begin(), v.messages.end(), [&](const ChatMsg& m) { return m.id == id; });
}

bool in_list(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string filled(std::string_view key, std::string_view fallback, std::string_view err) {
  return tr_fill(key, fallback, {Fill{"err", err}});
}

}  // namespace

// Each exchange leaves an empty queue behind, so an event is applied in one frame only.
ChatQueues take_chat_queues(TagPageState& tag) {
  ChatQueues q;
  q.inbox = std::exchange(tag.chat_inbox_events, {});
  q.sent = std::exchange(tag.chat_send_results, {});
  q.history = std::exchange(tag.chat_history_results, {});
  q.delete_failures = std::exchange(tag.chat_delete_failures, {});
  q.notes = std::exchange(tag.tag_error_notes, {});
  return q;
}

void apply_inbox_event(ChatsState& s, const signal::TagEvent& ev, const ChatEventInputs& in, ChatEventOutcome& out) {
  if (ev.kind == "messageDeleted") {
    // Looked up with find, so a deletion for a chat without a view does not create one.
    auto it = s.views.find(ev.from);
    if (it != s.views.end())
      std::erase_if(it->second.messages, [&](const ChatMsg& m) { return m.id == ev.id; });
    // With nothing pinned the stored id is empty, so an event with an empty id would match it and
    // cause a needless save.
    if (chat_pref_of(s, ev.from).pinned_msg_id == ev.id && !ev.id.empty()) {
      ChatPref& p = s.prefs[ev.from];
      p.pinned_msg_id.clear();
      p.pinned_msg_body.clear();
      save_chat_prefs(s);
    }
    return;
  }
  if (ev.from.empty() || ev.body.empty()) return;
  const bool viewed = in.focused && in.overlay_open && s.selected == ev.from;
  const ChatPref pref = chat_pref_of(s, ev.from);
  if (in_list(pref.deleted, ev.id)) return;
  // The time limit holds for replayed events only; a live message is shown even if its time is not
  // after the clearing.
  if (ev.replay && ev.ts > 0 && ev.ts <= pref.cleared_ts) return;
  ChatView& v = chat_view_entry(s, ev.from);
  // Leaving here keeps a repeated event from raising the unread count or notifying twice.
  if (has_id(v, ev.id)) return;
  // The seq stays 0, which apply_history_result skips when it looks for the oldest loaded message.
  v.messages.push_back(ChatMsg{ev.id, ev.body, 0, ev.ts, false, false, false});
  v.last_activity = std::max(v.last_activity, ev.ts);
  if (viewed)
    out.new_message_in_open_chat = true;
  else
    v.unread += 1;
  // Replayed messages and muted chats still count as unread above; they just raise no
  // notification.
  if (!viewed && !ev.replay && !pref.muted)
    out.notifications.push_back(
        {tag_text("chat.message_notif", "New message from {tag}", ev.from), notification_body(ev.body), ev.from});
}

void apply_send_result(ChatsState& s, const ChatSendResult& r, ChatEventOutcome& out) {
  ChatView& v = chat_view_entry(s, r.peer_tag);
  auto it = std::find_if(v.messages.begin(), v.messages.end(), [&](const ChatMsg& m) { return m.id == r.local_id; });
  if (r.result) {
    v.last_activity = std::max(v.last_activity, r.result->ts);
    // The local copy may be gone, for instance after the history was cleared; the activity time
    // has been raised all the same.
    if (it == v.messages.end()) return;
    if (has_id(v, r.result->id)) {  // a history page brought the message first
      v.messages.erase(it);
      return;
    }
    it->id = r.result->id;
    it->ts = r.result->ts;
    it->pending = false;
    return;
  }
  // The failed message stays in the view under its "tmp-" id.
  if (it != v.messages.end()) {
    it->pending = false;
    it->failed = true;
  }
  out.notices.push_back(filled("chat.send_failed", "Message not sent: {err}", r.result.error()));
}

void apply_history_result(ChatsState& s, const ChatHistoryResult& r, ChatEventOutcome& out) {
  ChatView& v = chat_view_entry(s, r.peer_tag);
  if (!r.result) {
    // With both flags down, the next select_chat asks for the history again.
    v.history_loaded = false;
    v.history_loading = false;
    out.notices.push_back(r.result.error());
    return;
  }
  const auto& page = *r.result;
  const ChatPref pref = chat_pref_of(s, r.peer_tag);
  v.history_loaded = true;
  v.history_loading = false;
  // A full page of 50 suggests that older messages remain; 49 means the start was reached.
  v.more_older = page.size() >= kHistoryPageFull;
  // The views point into v.messages and the page, so v.messages must not change until the loop
  // below is done.
  std::set<std::string_view> seen;
  for (const auto& m : v.messages) seen.insert(m.id);
  std::vector<ChatMsg> taken;
  for (auto it = page.rbegin(); it != page.rend(); ++it) {
    if (hidden_by_prefs(pref, it->id, it->seq, it->ts) || seen.contains(it->id)) continue;
    seen.insert(it->id);
    taken.push_back(ChatMsg{it->id, it->body, it->seq, it->ts, it->outgoing, false, false});
  }
  // Walked newest to oldest: each goes to the front, so the view stays oldest first whatever
  // order the page came in.
  std::reverse(taken.begin(), taken.end());
  std::stable_sort(taken.begin(), taken.end(), [](const ChatMsg& a, const ChatMsg& b) { return a.seq < b.seq; });
  for (const auto& m : taken) v.last_activity = std::max(v.last_activity, m.ts);
  std::optional<std::int64_t> oldest;
  auto consider = [&](std::int64_t seq) {
    if (seq > 0 && (!oldest || seq < *oldest)) oldest = seq;
  };
  // The whole page counts, hidden messages included, so a page with nothing to show still moves
  // oldest_loaded back.
  for (const auto& m : page) consider(m.seq);
  for (const auto& m : v.messages) consider(m.seq);
  v.messages.insert(v.messages.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  if (oldest) v.oldest_loaded = oldest;
  // Anything older would be hidden anyway: with cleared_seq 40, having 41 loaded is the end.
  if (v.oldest_loaded && *v.oldest_loaded <= pref.cleared_seq + 1) v.more_older = false;
}

void apply_delete_failure(ChatsState& s, const TagNote& f, ChatEventOutcome& out) {
  out.notices.push_back(filled("chat.delete_failed", "Message not deleted: {err}", f.text));
  // The message was taken out of the view when the user deleted it: read the conversation
  // again from the service, keeping only what it does not know yet (unconfirmed messages).
  ChatView& v = chat_view_entry(s, f.tag);
  std::erase_if(v.messages, [](const ChatMsg& m) { return !m.id.starts_with("tmp-"); });
  v.oldest_loaded.reset();
  v.more_older = false;
  v.history_loaded = false;
  // Marked as loading here because the caller sends the request from reload_history; select_chat
  // then does not ask a second time.
  v.history_loading = true;
  out.reload_history.push_back(f.tag);
}

bool forget_requests_in_flight(ChatsState& s) {
  for (auto& [id, v] : s.views) {
    if (v.history_loading) {
      v.history_loading = false;
      v.history_loaded = false;
    }
    for (auto& m : v.messages)
      if (m.pending) {
        m.pending = false;
        m.failed = true;
      }
  }
  // For the open chat this also resets the unread count and scrolls to the bottom.
  return s.selected && select_chat(s, *s.selected);
}

// The order matters. Send results go before history pages, so a sent message already has its
// service id when a page brings it too. Failed deletions go after the pages, or a page from an
// earlier request would end the loading state that the reload has just set.
ChatEventOutcome apply_chat_queues(ChatsState& s, ChatQueues q, const ChatEventInputs& in) {
  ChatEventOutcome out;
  for (const auto& ev : q.inbox) apply_inbox_event(s, ev, in, out);
  for (const auto& r : q.sent) apply_send_result(s, r, out);
  for (const auto& r : q.history) apply_history_result(s, r, out);
  for (const auto& f : q.delete_failures) apply_delete_failure(s, f, out);
  for (const auto& n : q.notes) out.notices.push_back("@" + n.tag + ": " + n.text);
  return out;
}

}  // namespace kavri::gui
