// The contacts page state: the records every piece of the contacts and chat pages shares
// (contacts, offers, the per-frame conversation context, the requests to the application),
// the per-chat choices kept in "chat_prefs.json" and the per-chat view data of the running
// application. Everything here runs on the GUI thread; nothing touches the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <kavri/runtime/result.hpp>
#include <kavri/signal/messages.hpp>
#include <kavri/tag/records.hpp>

namespace kavri::gui {

// One contact of the list (the tag service's contact reply, states other than trusted and
// pending in either direction already dropped by the client).
using ContactEntry = tag::Contact;
using ContactKind = tag::ContactKind;

// An incoming file offer as the inbox delivered it (kind "offer").
using OfferCard = signal::TagEvent;
OfferCard clone_offer_card(const OfferCard& offer);

// The user's own pending offer when it is addressed to the open chat.
struct OutgoingOfferView {
  std::string offer_id;
  std::string size_text;
  bool accepted = false;
  bool operator==(const OutgoingOfferView&) const = default;
};

// What the application prepares for the conversation pane every frame.
struct ConversationContext {
  std::string own_tag;
  std::vector<OfferCard> incoming_offers;
  std::optional<OutgoingOfferView> outgoing_offer;
  std::optional<float> transfer_progress;
  std::optional<std::string> transfer_rate;
  bool signed_in = false;
  bool has_tag = false;
  bool inbox_connected = false;
  int chat_capability = 2;  // 0: no chat on this server, 1: chat, 2: not known yet
};

// The message whose deletion the user is confirming.
struct PendingDelete {
  std::string chat_id;
  std::string message_id;
  std::size_t index = 0;
  bool for_peer = true;
  bool operator==(const PendingDelete&) const = default;
};

// The requests of the contacts pages to the application, handled in list order after drawing.
namespace contacts_action {
struct SendMessage { std::string peer, local_id, body; bool operator==(const SendMessage&) const = default; };
struct LoadHistory { std::string peer; std::optional<std::int64_t> before; bool operator==(const LoadHistory&) const = default; };
struct RequestContact { std::string tag; bool operator==(const RequestContact&) const = default; };
struct AcceptContact { std::string tag; bool operator==(const AcceptContact&) const = default; };
struct DeclineContact { std::string tag; bool operator==(const DeclineContact&) const = default; };
struct RemoveContact { std::string tag; bool operator==(const RemoveContact&) const = default; };
struct DeleteMessage { std::string peer, message_id; bool operator==(const DeleteMessage&) const = default; };
struct SendFiles { std::string tag; bool operator==(const SendFiles&) const = default; };
struct AcceptOffer { OfferCard offer; bool operator==(const AcceptOffer&) const = default; };
struct DeclineOffer { std::string offer_id; bool operator==(const DeclineOffer&) const = default; };
struct CancelOffer { std::string offer_id; bool operator==(const CancelOffer&) const = default; };
struct OpenActivity { bool operator==(const OpenActivity&) const = default; };
struct GateAction { bool operator==(const GateAction&) const = default; };
struct OpenTagClaim { bool operator==(const OpenTagClaim&) const = default; };
}  // namespace contacts_action

using ContactsAction =
    std::variant<contacts_action::SendMessage, contacts_action::LoadHistory, contacts_action::RequestContact,
                 contacts_action::AcceptContact, contacts_action::DeclineContact, contacts_action::RemoveContact,
                 contacts_action::DeleteMessage, contacts_action::SendFiles, contacts_action::AcceptOffer,
                 contacts_action::DeclineOffer, contacts_action::CancelOffer, contacts_action::OpenActivity,
                 contacts_action::GateAction, contacts_action::OpenTagClaim>;
using ActionList = std::vector<ContactsAction>;

// What the user chose for one chat on this computer.
struct ChatPref {
  bool pinned = false;
  bool archived = false;
  bool muted = false;
  std::int64_t cleared_seq = 0;
  std::int64_t cleared_ts = 0;
  std::string pinned_msg_id;
  std::string pinned_msg_body;
  std::vector<std::string> deleted;  // hidden here, oldest first, at most kMaxHiddenIds
  bool operator==(const ChatPref&) const = default;
};
inline constexpr std::size_t kMaxHiddenIds = 500;
using ChatPrefs = std::map<std::string, ChatPref>;

// One message of a conversation.
struct ChatMsg {
  std::string id;  // the service's id, or "tmp-{n}" until the service confirmed it
  std::string body;
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  bool outgoing = false;
  bool pending = false;
  bool failed = false;
  bool operator==(const ChatMsg&) const = default;
};

struct ReplyTarget {
  std::string message_id;
  std::string quoted;
  bool operator==(const ReplyTarget&) const = default;
};

// Where the rows of a message list lie, measured for one width and one list of messages.
struct RowLayout {
  float width = -1;
  std::size_t count = 0;
  std::string first_id, last_id;
  std::vector<float> tops;  // count + 1 entries: each row's top, then the end
};

// The view data of one chat, kept only while the application runs.
struct ChatView {
  std::optional<std::int64_t> oldest_loaded;
  std::vector<ChatMsg> messages;  // oldest first
  std::string composer;
  std::optional<ReplyTarget> reply;
  std::uint64_t unread = 0;
  std::int64_t last_activity = 0;
  bool history_loaded = false;
  bool history_loading = false;
  bool more_older = false;
  RowLayout layout;  // the message list's measurements (drawing only)
};

struct StatusLine {
  std::string text;
  bool error = false;
};

struct ChatsState {
  std::string add_contact_text;
  std::optional<std::string> selected;
  std::optional<StatusLine> status;
  std::optional<PendingDelete> pending_delete;
  std::map<std::string, ChatView> views;
  ChatPrefs prefs;
  std::uint64_t local_id_counter = 0;
  bool scroll_to_bottom = true;
  bool archived_open = false;
  // The prefs file; none: no per-user folder, so nothing is read or written.
  std::optional<std::filesystem::path> prefs_path;
  // The prefs changed since they were last handed to a write (the frame writes them off the
  // GUI thread).
  bool prefs_changed = false;
  // The prefs file is being read off the GUI thread: nothing is written until it is applied.
  bool prefs_loading = false;
  // A write of these prefs was handed to the file's lane (it may still be queued there).
  bool prefs_handed = false;
};

// The file text of the prefs (pretty JSON, two blanks per level, no line break at the end).
std::string encode_chat_prefs(const ChatPrefs& prefs);
// The chats of a prefs file; one bad member fails the whole file.
Result<ChatPrefs> decode_chat_prefs(std::string_view text);

// "chat_prefs.json" in the signed-in user's folder; none when nobody is signed in or the
// folder cannot be had (then no prefs are read or written).
std::optional<std::filesystem::path> chat_prefs_path();
// A fresh page state with the prefs of `path` (an unreadable, locked or damaged file gives
// none). Never fails.
ChatsState load_chat_prefs(std::optional<std::filesystem::path> path);
ChatsState load_chat_prefs();
// The prefs of the file at `path` (none when it is missing, unreadable, locked or damaged).
ChatPrefs read_chat_prefs(const std::filesystem::path& path);
// Marks the prefs for the frame to write; nothing is written here.
void save_chat_prefs(ChatsState& s);
// Writes the whole map now, on the calling thread; failures are dropped (the next save
// rewrites the file).
void write_chat_prefs(const std::optional<std::filesystem::path>& path, const ChatPrefs& prefs);
void write_chat_prefs(const ChatsState& s);

ChatPref chat_pref_of(const ChatsState& s, std::string_view chat);
ChatView& chat_view_entry(ChatsState& s, const std::string& chat);
// True the first time a chat is selected without history loaded or loading (and marks it loading).
bool select_chat(ChatsState& s, const std::string& chat);
void open_chat(ChatsState& s, const std::string& chat, ActionList& actions);
void queue_outgoing_message(ChatsState& s, const std::string& chat, std::string body, ActionList& actions,
                            std::int64_t now_unix);
void clear_chat_history(ChatsState& s, const std::string& chat, std::int64_t now_unix);
// Adds the id to the chat's hidden ids (the newest kMaxHiddenIds kept) and saves.
void hide_message_here(ChatsState& s, const std::string& chat, const std::string& id);
// Whether a history message stays out of the view by the chat's choices.
bool hidden_by_prefs(const ChatPref& p, std::string_view id, std::int64_t seq, std::int64_t ts);

// Unix seconds now (0 before 1970).
std::int64_t chat_clock_now();

}  // namespace kavri::gui
