// The contacts and chat page: the chat list on the left, the conversation on the right, the
// message list with its bubble menu, the composer, the contact-request rows, the delete
// dialog and the gate notice. Drawn on the GUI thread each frame from the page state; what
// the user asks of the network comes back as ContactsAction values in the frame's list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contacts_tab/chat_state.hpp"

namespace kavri::gui {

enum class MessageMenuKind : std::uint8_t { Reply, PinMessage, Forward, Delete };
struct MessageMenuAction {
  MessageMenuKind kind = MessageMenuKind::Reply;
  std::string target;  // Forward only
  bool operator==(const MessageMenuAction&) const = default;
};

struct MessageListResult {
  bool load_older = false;
  std::optional<std::pair<std::size_t, MessageMenuAction>> action;
};

// The messages of one chat inside the current scroll area; only rows in sight are drawn.
MessageListResult message_list(ChatView& view, const std::vector<std::string>& forward_targets,
                               bool scroll_to_bottom, std::int64_t now_unix);

// Applies a bubble menu choice to the message at `index` of the open chat `chat`.
void apply_message_action(ChatsState& s, const std::string& chat, std::size_t index, const MessageMenuAction& a,
                          const std::string& own_tag, ActionList& actions, std::int64_t now_unix);

// The composer row; true when the user asked to send.
bool composer(ChatView& view);
// The conversation's send step: trims, adds the reply prefix, queues the message.
void send_step(ChatsState& s, const std::string& chat, ActionList& actions, std::int64_t now_unix);

void add_contact_row(ChatsState& s, ActionList& actions);
void incoming_request_row(const std::string& tag, ActionList& actions);
// The add-contact request for the current text (the "+" button and Enter).
void request_contact(ChatsState& s, ActionList& actions);

// The delete confirmation's body: true while it stays open unanswered.
bool delete_message_dialog(ChatsState& s, ActionList& actions);
// Removes the pending deletion's message from the view and deletes it for the peer or hides it here.
void confirm_delete(ChatsState& s, ActionList& actions);

void gate_notice(const std::string& text, const std::optional<std::string>& button_text, ActionList& actions);

// The order of the chat list: pending-in first, then trusted, then pending-out; pinned first;
// newest activity first; then by tag bytes.
std::vector<ContactEntry> sorted_chats(const ChatsState& s, std::vector<ContactEntry> chats);
struct ChatListSplit {
  std::vector<ContactEntry> archived;
  std::vector<ContactEntry> others;
};
ChatListSplit split_chat_list(const ChatsState& s, const std::vector<ContactEntry>& contacts);
// "⏵  Archived chats (n)".
std::string archived_header_text(bool open, std::size_t count);
// "9+" from ten on.
std::string unread_badge_text(std::uint64_t unread);

// The chat menu's choices (also used by the conversation's "⋮" menu).
enum class ChatMenuItem : std::uint8_t { Pin, Archive, Mute, ClearHistory, DeleteChat };
void apply_chat_menu(ChatsState& s, const std::string& chat, ChatMenuItem item, std::int64_t now_unix);
void chat_menu_items(ChatsState& s, const std::string& chat, std::int64_t now_unix);

void chat_list_column(float height, ChatsState& s, const std::vector<ContactEntry>& contacts, bool contacts_loading,
                      ActionList& actions, std::int64_t now_unix);

// Height kept for the cards under the message list.
float cards_estimate(const ConversationContext& ctx, bool has_reply);
std::vector<std::string> forward_targets(const std::vector<ContactEntry>& contacts);

void conversation_view(float width, ChatsState& s, const std::vector<ContactEntry>& contacts,
                       const ConversationContext& ctx, ActionList& actions, std::int64_t now_unix);

void contacts_page_body(ChatsState& s, const std::vector<ContactEntry>& contacts, bool contacts_loading,
                        const ConversationContext& ctx, ActionList& actions, std::int64_t now_unix);

}  // namespace kavri::gui
