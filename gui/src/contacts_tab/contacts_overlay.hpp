// The Contacts overlay's body drawn from its view: the banners every page shares, the gate's
// card (sign in, claim a tag, no chat on this server) or the contacts page, and the message
// deletion window. What the user asked for comes back as the frame's list of actions, which
// the shell carries out after drawing (contacts_host.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kavri/signal/state.hpp>

#include "contacts_tab/chat_state.hpp"

namespace kavri::gui {

// What the overlay draws from: the page's own state (edited in place, as widgets do), the tag
// service's contact list and whether its first fetch still runs, the conversation's facts
// (the gate's, the open chat's offers and transfer), the window's notices (the box's
// dismissal empties them), the update-required notice and the time.
struct ContactsView {
  ChatsState& chats;
  const std::vector<ContactEntry>& contacts;
  bool contacts_loading = false;
  ConversationContext conversation;
  std::vector<std::string>& notices;
  std::optional<signal::SignalError> upgrade;
  std::int64_t now = 0;
};

// Chat support from the server's capability words: 2 unknown, 1 "chat" offered, 0 not.
int chat_capability(const std::optional<std::vector<std::string>>& words);

// The page's gate, first match wins.
enum class ContactsGate : std::uint8_t { SignIn, ClaimTag, Unsupported, Page };
ContactsGate contacts_gate(bool signed_in, bool has_tag, int capability);

// The overlay's body for one frame; returns what the user asked for, in order. Nothing is
// started while drawing.
ActionList contacts_overlay(const ContactsView& view);

}  // namespace kavri::gui
