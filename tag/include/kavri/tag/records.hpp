// The records of the tag service on the wire: replies decoded strictly (a member named twice
// or a required member missing is an error, unknown members are ignored), and the file
// entry that offers and tag events share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <kavri/core/strict_json.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/signal/messages.hpp>

namespace kavri::tag {

using core::Json;
using signal::TagFile;

struct TagProfile {
  std::optional<std::string> tag;
  bool claimed = false;
  bool has_key = false;
  bool enabled = false;
  bool operator==(const TagProfile&) const = default;
};

struct Availability {
  bool available = false;
  std::vector<std::string> suggestions;
  bool operator==(const Availability&) const = default;
};

struct TagSettings {
  bool enabled = false;
  bool operator==(const TagSettings&) const = default;
};

struct ResolvedTag {
  std::string tag;
  std::optional<std::string> pubkey;
  bool operator==(const ResolvedTag&) const = default;
};

// One element of the contacts reply.
struct ContactWire {
  std::string tag;
  std::string state;
  std::optional<std::string> pubkey;
  bool online = false;
  std::int64_t since = 0;
  bool operator==(const ContactWire&) const = default;
};

enum class ContactKind : std::uint8_t { Trusted = 0, Outgoing = 1, Incoming = 2 };

struct Contact {
  std::string tag;
  std::optional<std::string> pubkey;
  std::int64_t since = 0;
  bool online = false;
  ContactKind kind = ContactKind::Trusted;
  bool operator==(const Contact&) const = default;
};

struct ChatMessage {
  std::string id;
  std::string body;
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  bool outgoing = false;  // "dir" exactly "out"
  bool operator==(const ChatMessage&) const = default;
};

struct SentMessage {
  std::string id;
  std::int64_t ts = 0;
  bool operator==(const SentMessage&) const = default;
};

struct Created {
  std::string offer_id;
  std::int64_t expires_at = 0;
  bool operator==(const Created&) const = default;
};

struct OutgoingOffer {
  std::string id;
  std::string to;
  std::string state;  // "pending"
  std::uint64_t total_bytes = 0;
  std::int64_t expiry = 0;
  bool operator==(const OutgoingOffer&) const = default;
};

struct AcceptResult {
  std::string room;
  bool sender_online = false;
  bool operator==(const AcceptResult&) const = default;
};

// The pins file as the contacts page shows it (read-only).
struct PinView {
  std::string pubkey;
  std::int64_t first_seen = 0;
  std::int64_t last_verified = 0;
  bool verified = false;
  bool operator==(const PinView&) const = default;
};

Result<TagProfile> decode_tag_profile(const Json& v);
Result<Availability> decode_availability(const Json& v);
Result<std::vector<std::string>> decode_suggestions(const Json& v);
Result<TagSettings> decode_tag_settings(const Json& v);
Result<ResolvedTag> decode_resolved_tag(const Json& v);
Result<ContactWire> decode_contact_wire(const Json& v);
// The contacts reply: an array of ContactWire (an object is refused).
Result<std::vector<ContactWire>> decode_contacts(const Json& v);
// The kind a state gives, nullopt for a state outside the table (the entry is dropped).
std::optional<ContactKind> contact_kind(std::string_view state);
std::vector<Contact> contacts_from_wire(const std::vector<ContactWire>& wire);
Result<ChatMessage> decode_chat_message(const Json& v);
// The messages reply: {"messages": [...]}, absent giving an empty list. A record that the
// strict reader refuses is kept, read as far as it goes (members missing or of the wrong type
// at their defaults), so the page keeps its length and the rest of the history.
Result<std::vector<ChatMessage>> decode_messages(const Json& v);
Result<SentMessage> decode_sent_message(const Json& v);
Result<Created> decode_created(const Json& v);
Result<AcceptResult> decode_accept_result(const Json& v);
// {n, s} or the two-element array [n, s].
Result<TagFile> decode_tag_file(const Json& v);
Json encode_tag_file(const TagFile& f);
// The "pins" member of the pins file text: every pin needs all four members; a key given
// twice in the map keeps the later entry; a member given twice inside a pin is an error.
Result<std::map<std::string, PinView>> decode_pins_view(std::string_view file_text);

}  // namespace kavri::tag
