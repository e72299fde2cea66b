// Chat traffic applied to the page state on the GUI thread, once per frame: live inbox
// events (new and deleted messages), send results, history pages, failed deletions and the
// tag notes. Plain functions over the state and the queues; the frame step feeds them and
// hands the notifications and notices on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kavri/signal/messages.hpp>

#include "contacts_tab/chat_state.hpp"
#include "tag_ui/tag_state.hpp"

namespace kavri::gui {

struct ChatNotification {
  std::string title;
  std::string body;
  std::string chat;
  bool operator==(const ChatNotification&) const = default;
};

struct ChatEventInputs {
  bool focused = false;       // the window has the keyboard focus
  bool overlay_open = false;  // the contacts page is shown
};

struct ChatEventOutcome {
  std::vector<ChatNotification> notifications;
  std::vector<std::string> notices;
  std::vector<std::string> reload_history;  // chats whose history is asked for again
  bool new_message_in_open_chat = false;
};

// The queues of one frame, taken whole from the tag page state.
struct ChatQueues {
  std::vector<signal::TagEvent> inbox;
  std::vector<ChatSendResult> sent;
  std::vector<ChatHistoryResult> history;
  std::vector<TagNote> delete_failures;
  std::vector<TagNote> notes;
};
ChatQueues take_chat_queues(TagPageState& tag);

void apply_inbox_event(ChatsState& s, const signal::TagEvent& ev, const ChatEventInputs& in, ChatEventOutcome& out);
void apply_send_result(ChatsState& s, const ChatSendResult& r, ChatEventOutcome& out);
void apply_history_result(ChatsState& s, const ChatHistoryResult& r, ChatEventOutcome& out);
void apply_delete_failure(ChatsState& s, const TagNote& f, ChatEventOutcome& out);

// The tag state was reset (another account or service address): the answers of the requests
// in flight will never come. History pages are asked for again when the chat is opened
// (the open chat at once: true when it needs a page now); unconfirmed messages are marked failed.
bool forget_requests_in_flight(ChatsState& s);

// All of a frame's queues, in the frame's order: inbox events, send results, history pages,
// failed deletions, tag notes.
ChatEventOutcome apply_chat_queues(ChatsState& s, ChatQueues q, const ChatEventInputs& in);

// The page of a history reply, merged in front of what the view shows.
inline constexpr std::size_t kHistoryPageFull = 50;

}  // namespace kavri::gui
