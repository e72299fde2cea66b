// Strict decoders of the tag service's replies and the pins view.
#include "kavri/tag/records.hpp"

namespace kavri::tag {

using core::as_u64;
using core::nullable_string;
using core::opt_bool;
using core::opt_i64;
using core::opt_string;
using core::opt_string_array;
using core::parse_strict_json;
using core::req_bool;
using core::req_i64;
using core::req_string;
using core::req_u64;

namespace {
// The decoders call this first, so a reply that is a list, a number or null fails with one clear
// error instead of a complaint about its first member.
Result<void> need_object(const Json& v) {
  if (!v.is_object()) return fail("invalid type: expected an object");
  return {};
}
}  // namespace

// "claimed" must be present. "hasKey" and "enabled" may be absent and then read as false, but an
// error from their readers still fails the whole profile.
Result<TagProfile> decode_tag_profile(const Json& v) {
  KAVRI_TRY(need_object(v));
  TagProfile p;
  p.tag = KAVRI_TRY(nullable_string(v, "tag"));
  p.claimed = KAVRI_TRY(req_bool(v, "claimed"));
  p.has_key = KAVRI_TRY(opt_bool(v, "hasKey")).value_or(false);
  p.enabled = KAVRI_TRY(opt_bool(v, "enabled")).value_or(false);
  return p;
}

Result<Availability> decode_availability(const Json& v) {
  KAVRI_TRY(need_object(v));
  Availability a;
  a.available = KAVRI_TRY(req_bool(v, "available"));
  // Missing suggestions become an empty list, so callers need not tell "none sent" from "none
  // available".
  a.suggestions = KAVRI_TRY(opt_string_array(v, "suggestions")).value_or(std::vector<std::string>{});
  return a;
}

// This reads the same member as decode_availability but does not ask for "available".
Result<std::vector<std::string>> decode_suggestions(const Json& v) {
  KAVRI_TRY(need_object(v));
  return KAVRI_TRY(opt_string_array(v, "suggestions")).value_or(std::vector<std::string>{});
}

Result<TagSettings> decode_tag_settings(const Json& v) {
  KAVRI_TRY(need_object(v));
  return TagSettings{KAVRI_TRY(req_bool(v, "enabled"))};
}

Result<ResolvedTag> decode_resolved_tag(const Json& v) {
  KAVRI_TRY(need_object(v));
  ResolvedTag r;
  r.tag = KAVRI_TRY(req_string(v, "tag"));
  r.pubkey = KAVRI_TRY(nullable_string(v, "pubkey"));
  return r;
}

Result<ContactWire> decode_contact_wire(const Json& v) {
  KAVRI_TRY(need_object(v));
  ContactWire w;
  w.tag = KAVRI_TRY(req_string(v, "tag"));
  // A missing state becomes empty text, which contact_kind does not recognise. The record
  // therefore decodes here and is dropped later by contacts_from_wire.
  w.state = KAVRI_TRY(opt_string(v, "state")).value_or("");
  w.pubkey = KAVRI_TRY(nullable_string(v, "pubkey"));
  w.online = KAVRI_TRY(opt_bool(v, "online")).value_or(false);
  w.since = KAVRI_TRY(opt_i64(v, "since")).value_or(0);
  return w;
}

// The list is all or nothing: one contact that fails to decode fails the whole reply. An unknown
// state is not such a failure.
Result<std::vector<ContactWire>> decode_contacts(const Json& v) {
  if (!v.is_array()) return fail("invalid type: expected an array of contacts");
  std::vector<ContactWire> out;
  for (const auto& e : v) out.push_back(KAVRI_TRY(decode_contact_wire(e)));
  return out;
}

std::optional<ContactKind> contact_kind(std::string_view state) {
  if (state == "trusted") return ContactKind::Trusted;
  // Both the underscore and the camel-case spelling are accepted. The comparison is exact, so
  // another letter case gives no kind.
  if (state == "pending_out" || state == "pendingOut") return ContactKind::Outgoing;
  if (state == "pending_in" || state == "pendingIn") return ContactKind::Incoming;
  return std::nullopt;
}

std::vector<Contact> contacts_from_wire(const std::vector<ContactWire>& wire) {
  std::vector<Contact> out;
  for (const auto& w : wire) {
    auto k = contact_kind(w.state);
    // Contacts of unknown state are left out and the rest keep their order, so the result can be
    // shorter than the input: the states "trusted", "x" and "pending_in" give two contacts.
    if (!k) continue;
    out.push_back(Contact{w.tag, w.pubkey, w.since, w.online, *k});
  }
  return out;
}

Result<ChatMessage> decode_chat_message(const Json& v) {
  KAVRI_TRY(need_object(v));
  ChatMessage m;
  m.id = KAVRI_TRY(req_string(v, "id"));
  m.body = KAVRI_TRY(req_string(v, "body"));
  m.seq = KAVRI_TRY(opt_i64(v, "seq")).value_or(0);
  m.ts = KAVRI_TRY(opt_i64(v, "ts")).value_or(0);
  // Only the exact text "out" marks a message as outgoing; a missing or different direction reads
  // as incoming.
  m.outgoing = KAVRI_TRY(opt_string(v, "dir")).value_or("") == "out";
  return m;
}

namespace {

// One record of a history page read as far as it goes: a member that is missing or of the
// wrong type takes its default (an empty id or body, 0, incoming; a number as id or body its
// digits). One bad record then neither empties the page nor changes how many records the page
// held, which tells whether older ones remain.
ChatMessage lenient_chat_message(const Json& e) {
  ChatMessage m;
  // A record that is not an object still yields a default message, because the caller counts
  // records.
  if (!e.is_object()) return m;
  auto text = [&](const char* key) -> std::string {
    auto it = e.find(key);
    if (it == e.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    // An integer id such as 42 becomes "42". A fraction such as 4.5 is not an integer and becomes
    // empty text.
    if (it->is_number_integer()) return it->dump();
    return {};
  };
  auto number = [&](const char* key) -> std::int64_t {
    auto r = opt_i64(e, key);
    // Two cases fall back to 0 here: the reader returned an error, or it succeeded without a
    // value.
    return r ? r->value_or(0) : 0;
  };
  m.id = text("id");
  m.body = text("body");
  m.seq = number("seq");
  m.ts = number("ts");
  auto dir = e.find("dir");
  // The type is tested first because get_ref throws when the value is not a string.
  m.outgoing = dir != e.end() && dir->is_string() && dir->get_ref<const std::string&>() == "out";
  return m;
}

}  // namespace

// A missing "messages" is an empty page, while one that is not an array is an error. Otherwise the
// result has exactly as many entries as the array, in the same order.
Result<std::vector<ChatMessage>> decode_messages(const Json& v) {
  KAVRI_TRY(need_object(v));
  std::vector<ChatMessage> out;
  auto it = v.find("messages");
  if (it == v.end()) return out;
  if (!it->is_array()) return fail("invalid type for field `messages`: expected an array");
  out.reserve(it->size());
  for (const auto& e : *it) {
    auto strict = decode_chat_message(e);
    // A record the strict decoder refuses is read again from the start by the lenient one, so
    // nothing half-decoded is carried over.
    out.push_back(strict ? std::move(*strict) : lenient_chat_message(e));
  }
  return out;
}

Result<SentMessage> decode_sent_message(const Json& v) {
  KAVRI_TRY(need_object(v));
  SentMessage m;
  m.id = KAVRI_TRY(req_string(v, "id"));
  // The id is required, but a reply without a time is still a sent message, with ts 0.
  m.ts = KAVRI_TRY(opt_i64(v, "ts")).value_or(0);
  return m;
}

Result<Created> decode_created(const Json& v) {
  KAVRI_TRY(need_object(v));
  Created c;
  c.offer_id = KAVRI_TRY(req_string(v, "offerId"));
  // An absent expiry is stored as 0, so 0 here does not have to be a time the service sent.
  c.expires_at = KAVRI_TRY(opt_i64(v, "expiresAt")).value_or(0);
  return c;
}

Result<AcceptResult> decode_accept_result(const Json& v) {
  KAVRI_TRY(need_object(v));
  AcceptResult a;
  a.room = KAVRI_TRY(req_string(v, "room"));
  a.sender_online = KAVRI_TRY(opt_bool(v, "senderOnline")).value_or(false);
  return a;
}

Result<TagFile> decode_tag_file(const Json& v) {
  TagFile f;
  // Two forms are accepted: ["a.txt", 12] and {"n": "a.txt", "s": 12} give the same file. The
  // length is tested before the elements are indexed, so a shorter array is an error and not an
  // access past its end.
  if (v.is_array()) {
    if (v.size() != 2) return fail("invalid length: expected [name, size]");
    if (!v[0].is_string()) return fail("invalid type for the file name: expected a string");
    f.n = v[0].get<std::string>();
    f.s = KAVRI_TRY(as_u64(v[1], "the file size"));
    return f;
  }
  KAVRI_TRY(need_object(v));
  f.n = KAVRI_TRY(req_string(v, "n"));
  f.s = KAVRI_TRY(req_u64(v, "s"));
  return f;
}

Json encode_tag_file(const TagFile& f) {
  // Members in key order: n, then s.
  return Json{{"n", f.n}, {"s", f.s}};
}

// This expects plain JSON text and does not open a sealed file. Unlike decode_pins it ignores
// "version", requires "pins" and reads the times as signed numbers.
Result<std::map<std::string, PinView>> decode_pins_view(std::string_view file_text) {
  // Depth 2 are the members of "pins": a key given twice keeps the later entry.
  auto root = KAVRI_TRY(parse_strict_json(file_text, 2));
  KAVRI_TRY(need_object(root));
  std::map<std::string, PinView> out;
  auto it = root.find("pins");
  if (it == root.end()) return fail("missing field `pins`");
  if (!it->is_object()) return fail("invalid type for field `pins`: expected an object");
  for (const auto& [key, p] : it->items()) {
    KAVRI_TRY(need_object(p));
    PinView v;
    v.pubkey = KAVRI_TRY(req_string(p, "pubkey"));
    v.first_seen = KAVRI_TRY(req_i64(p, "first_seen"));
    v.last_verified = KAVRI_TRY(req_i64(p, "last_verified"));
    v.verified = KAVRI_TRY(req_bool(p, "verified"));
    // emplace would keep an earlier entry, but the parsed object holds each key once, so nothing
    // is dropped here.
    out.emplace(key, std::move(v));
  }
  return out;
}

}  // namespace kavri::tag
