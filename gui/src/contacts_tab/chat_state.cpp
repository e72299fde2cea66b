/*
 * Reads and writes the per-chat choices as JSON and makes the state changes behind selecting,
 * sending, clearing and hiding. A change to the choices only sets a flag through save_chat_prefs;
 * the file is written when write_chat_prefs is called. Requests to the service are appended to the
 * caller's action list. Clearing and hiding send no request: they record limits and ids in the
 * prefs, which hidden_by_prefs later checks against history messages.
 */
#include "contacts_tab/chat_state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include <kavri/core/strict_json.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/userdirs.hpp>

#include <kavri/runtime/unix_time.hpp>

namespace kavri::gui {

namespace {

using core::Json;

std::unexpected<Error> bad(std::string text) { return std::unexpected(Error(std::move(text))); }

Result<bool> read_bool(const Json& v, const char* what) {
  if (!v.is_boolean()) return bad(std::string("invalid type for field `") + what + "`: expected a boolean");
  return v.get<bool>();
}

Result<std::string> read_string(const Json& v, const char* what) {
  if (!v.is_string()) return bad(std::string("invalid type for field `") + what + "`: expected a string");
  return v.get<std::string>();
}

// The first element that is not a string fails the whole list.
Result<std::vector<std::string>> read_strings(const Json& v, const char* what) {
  if (!v.is_array()) return bad(std::string("invalid type for field `") + what + "`: expected a sequence");
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto s = read_string(e, what);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Member i of a record given as an object (by name) or as an array (by position).
const Json* member(const Json& rec, std::size_t i, const char* name) {
  // Null means the member is absent, as in an array that ends early, and the caller keeps its
  // default. A JSON null that is present is returned like any other value, so it fails the boolean
  // and string checks.
  if (rec.is_array()) return i < rec.size() ? &rec[i] : nullptr;
  auto it = rec.find(name);
  return it == rec.end() ? nullptr : &*it;
}

// The order is the position in the array form, and decode_pref addresses the members by index: 0
// to 2 flags, 3 and 4 numbers, 5 and 6 texts, 7 the hidden ids. Moving a name means changing those
// loops and would misread records stored as arrays.
constexpr const char* kPrefMembers[] = {"pinned",     "archived",      "muted",          "cleared_seq",
                                        "cleared_ts", "pinned_msg_id", "pinned_msg_body", "deleted"};

Result<ChatPref> decode_pref(const Json& rec) {
  if (!rec.is_object() && !rec.is_array()) return bad("invalid type: expected struct ChatPref");
  // A shorter array is accepted and leaves the remaining members at their defaults. In an object,
  // unknown names are simply not looked at.
  if (rec.is_array() && rec.size() > std::size(kPrefMembers)) return bad("invalid length: expected struct ChatPref");
  ChatPref p;
  bool* flags[] = {&p.pinned, &p.archived, &p.muted};
  for (std::size_t i = 0; i < 3; ++i)
    if (const Json* v = member(rec, i, kPrefMembers[i])) {
      auto b = read_bool(*v, kPrefMembers[i]);
      if (!b) return std::unexpected(b.error());
      *flags[i] = *b;
    }
  // Index i - 3 picks the target: member 3 goes to cleared_seq, member 4 to cleared_ts.
  std::int64_t* nums[] = {&p.cleared_seq, &p.cleared_ts};
  for (std::size_t i = 3; i < 5; ++i)
    if (const Json* v = member(rec, i, kPrefMembers[i])) {
      auto n = core::as_i64(*v, kPrefMembers[i]);
      if (!n) return std::unexpected(n.error());
      *nums[i - 3] = *n;
    }
  std::string* texts[] = {&p.pinned_msg_id, &p.pinned_msg_body};
  for (std::size_t i = 5; i < 7; ++i)
    if (const Json* v = member(rec, i, kPrefMembers[i])) {
      auto s = read_string(*v, kPrefMembers[i]);
      if (!s) return std::unexpected(s.error());
      *texts[i - 5] = std::move(*s);
    }
  if (const Json* v = member(rec, 7, "deleted")) {
    auto d = read_strings(*v, "deleted");
    if (!d) return std::unexpected(d.error());
    p.deleted = std::move(*d);
  }
  return p;
}

// Moves a value up only, so an older time or number arriving late cannot lower it.
void raise(std::int64_t& v, std::int64_t to) { v = std::max(v, to); }

}  // namespace

OfferCard clone_offer_card(const OfferCard& offer) { return offer; }

std::string encode_chat_prefs(const ChatPrefs& prefs) {
  // The ordered variant writes members in the order they are set here; the library's default type
  // would sort them by name.
  nlohmann::ordered_json chats = nlohmann::ordered_json::object();
  for (const auto& [id, p] : prefs) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["pinned"] = p.pinned;
    e["archived"] = p.archived;
    e["muted"] = p.muted;
    e["cleared_seq"] = p.cleared_seq;
    e["cleared_ts"] = p.cleared_ts;
    e["pinned_msg_id"] = p.pinned_msg_id;
    e["pinned_msg_body"] = p.pinned_msg_body;
    e["deleted"] = nlohmann::ordered_json::array();
    for (const auto& d : p.deleted) e["deleted"].push_back(d);
    chats[id] = std::move(e);
  }
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["version"] = 1;
  f["chats"] = std::move(chats);
  // The replace handler puts a substitute character where a text is not valid UTF-8; the default
  // handler would throw.
  return f.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<ChatPrefs> decode_chat_prefs(std::string_view text) {
  auto parsed = core::parse_strict_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& f = *parsed;
  if (!f.is_object() && !f.is_array()) return bad("invalid type: expected struct PrefsFile");
  // In the array form the version comes first and must be there, while the chats may be left out:
  // one or two elements.
  if (f.is_array() && (f.empty() || f.size() > 2)) return bad("invalid length: expected struct PrefsFile");
  const Json* version = member(f, 0, "version");
  if (!version) return bad("missing field `version`");
  auto v = core::as_u64(*version, "version");
  if (!v) return std::unexpected(v.error());
  // The number selects nothing: each value that fits 32 bits is read the same way.
  if (*v > std::numeric_limits<std::uint32_t>::max()) return bad("invalid value for field `version`");
  ChatPrefs out;
  if (const Json* chats = member(f, 1, "chats")) {
    if (!chats->is_object()) return bad("invalid type for field `chats`: expected a map");
    for (const auto& [id, rec] : chats->items()) {
      auto p = decode_pref(rec);
      if (!p) return std::unexpected(p.error());
      out[id] = std::move(*p);
    }
  }
  return out;
}

std::optional<std::filesystem::path> chat_prefs_path() {
  // Per-user only: with nobody signed in the state folder is the shared root, which holds no
  // one's chat choices.
  if (!core::current_user_id()) return std::nullopt;
  auto dir = core::user_state_dir();
  if (!dir) return std::nullopt;
  return *dir / "chat_prefs.json";
}

ChatPrefs read_chat_prefs(const std::filesystem::path& path) {
  auto bytes = core::read_profile_file(path);
  // Two levels are tested before the double dereference: the read may have failed, or succeeded
  // without giving any content.
  if (!bytes || !*bytes) return {};
  if (auto prefs = decode_chat_prefs(**bytes)) return std::move(*prefs);
  return {};
}

ChatsState load_chat_prefs(std::optional<std::filesystem::path> path) {
  ChatsState s;
  // The path is kept even if reading gave no prefs, so later changes still have a file to go to.
  s.prefs_path = std::move(path);
  if (s.prefs_path) s.prefs = read_chat_prefs(*s.prefs_path);
  return s;
}

ChatsState load_chat_prefs() { return load_chat_prefs(chat_prefs_path()); }

void save_chat_prefs(ChatsState& s) {
  // Without a path the flag stays down, as there is no file to write.
  if (s.prefs_path) s.prefs_changed = true;
}

void write_chat_prefs(const std::optional<std::filesystem::path>& path, const ChatPrefs& prefs) {
  if (!path) return;
  (void)core::write_profile_file(*path, encode_chat_prefs(prefs));
}

void write_chat_prefs(const ChatsState& s) { write_chat_prefs(s.prefs_path, s.prefs); }

// Returns a copy, with defaults for an unknown chat. Looking up through find adds no entry, so
// merely asking does not grow the saved map.
ChatPref chat_pref_of(const ChatsState& s, std::string_view chat) {
  auto it = s.prefs.find(std::string(chat));
  return it == s.prefs.end() ? ChatPref{} : it->second;
}

// Creates an empty view on first use. The reference stays valid while other chats are added, since
// map nodes do not move.
ChatView& chat_view_entry(ChatsState& s, const std::string& chat) { return s.views[chat]; }

bool select_chat(ChatsState& s, const std::string& chat) {
  s.selected = chat;
  s.scroll_to_bottom = true;
  ChatView& v = chat_view_entry(s, chat);
  v.unread = 0;
  // One request at a time: neither a loaded chat nor one still waiting asks again.
  if (v.history_loaded || v.history_loading) return false;
  // Set before anything is sent, so a caller that gets true must issue the request; otherwise the
  // chat would stay in the loading state.
  v.history_loading = true;
  return true;
}

void open_chat(ChatsState& s, const std::string& chat, ActionList& actions) {
  if (select_chat(s, chat)) actions.push_back(contacts_action::LoadHistory{chat, std::nullopt});
}

void queue_outgoing_message(ChatsState& s, const std::string& chat, std::string body, ActionList& actions,
                            std::int64_t now_unix) {
  s.local_id_counter += 1;
  // The first message gets "tmp-1". apply_send_result finds the message by this id, and
  // apply_delete_failure tells unconfirmed messages by the prefix, so both depend on its form.
  std::string id = "tmp-" + std::to_string(s.local_id_counter);
  ChatView& v = chat_view_entry(s, chat);
  // The id and body are copied here and moved into the action below, so this step has to come
  // first.
  v.messages.push_back(ChatMsg{id, body, 0, now_unix, true, true, false});
  raise(v.last_activity, now_unix);
  s.scroll_to_bottom = true;
  actions.push_back(contacts_action::SendMessage{chat, std::move(id), std::move(body)});
}

void clear_chat_history(ChatsState& s, const std::string& chat, std::int64_t now_unix) {
  std::int64_t top_seq = 0, top_ts = 0;
  if (auto it = s.views.find(chat); it != s.views.end())
    for (const auto& m : it->second.messages) {
      raise(top_seq, m.seq);
      raise(top_ts, m.ts);
    }
  ChatPref& p = s.prefs[chat];
  raise(p.cleared_seq, top_seq);
  // The later of the two times is taken, in case the service's clock runs ahead: at 1000 with a
  // newest message of 1005, the limit becomes 1005.
  raise(p.cleared_ts, std::max(now_unix, top_ts));
  p.pinned_msg_id.clear();
  p.pinned_msg_body.clear();
  save_chat_prefs(s);
  ChatView& v = chat_view_entry(s, chat);
  v.messages.clear();
  v.unread = 0;
  v.more_older = false;
  v.oldest_loaded.reset();
  v.reply.reset();
  // Counts as loaded although empty, so selecting the chat does not fetch the cleared messages
  // again.
  v.history_loaded = true;
}

void hide_message_here(ChatsState& s, const std::string& chat, const std::string& id) {
  auto& d = s.prefs[chat].deleted;
  d.push_back(id);
  // Drops from the front, where the oldest ids are: with 501 entries the first one goes.
  if (d.size() > kMaxHiddenIds) d.erase(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() - kMaxHiddenIds));
  save_chat_prefs(s);
}

bool hidden_by_prefs(const ChatPref& p, std::string_view id, std::int64_t seq, std::int64_t ts) {
  // The limit itself is included: with cleared_seq 40, message 40 is hidden and 41 goes on to the
  // next tests. A seq of 0 is hidden even if nothing was cleared, so this fits numbered history
  // messages; inbox events are stored with 0 and get their own checks in apply_inbox_event.
  if (seq <= p.cleared_seq) return true;
  // A time of 0 skips this test; otherwise any cleared chat would hide such a message whatever its
  // seq.
  if (ts != 0 && ts <= p.cleared_ts) return true;
  return std::find(p.deleted.begin(), p.deleted.end(), id) != p.deleted.end();
}

std::int64_t chat_clock_now() { return runtime::unix_seconds(); }

}  // namespace kavri::gui
