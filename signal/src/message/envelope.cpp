// The signalling envelope: one JSON object per WebSocket text message, naming the message
// type, the room code, optionally the sender's role, and a payload kept as a JSON tree
// until its type decides which record reader takes it.
#include <array>
#include <string>

#include "kavri/signal/messages.hpp"
#include <kavri/core/strict_json.hpp>
#include <kavri/runtime/text.hpp>

namespace kavri::signal {

namespace {

constexpr std::array<std::string_view, kSignalTypeCount> kTypeNames = {
    "join",      "peerJoined", "offer",  "answer", "candidate", "fingerprint", "bye",       "error",
    "relayData", "assign",     "turn",   "limits", "stats",     "sasCommit",   "tagSub",    "tagEvent",
};

Result<SignalType> read_type(const Json& v) {
  if (!v.is_string()) return fail("envelope: type is not a string");
  auto t = signal_type_from_name(v.get_ref<const std::string&>());
  if (!t) return fail("envelope: unknown type");
  return *t;
}

Result<std::string> read_code(const Json& v) {
  if (!v.is_string()) return fail("envelope: code is not a string");
  return v.get<std::string>();
}

Result<std::optional<SignalRole>> read_role(const Json& v) {
  if (v.is_null()) return std::optional<SignalRole>{};
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "sender") return std::optional<SignalRole>{SignalRole::Sender};
    if (s == "receiver") return std::optional<SignalRole>{SignalRole::Receiver};
  }
  return fail("envelope: bad role");
}

std::optional<Json> read_payload(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view signal_type_name(SignalType t) { return kTypeNames[static_cast<std::size_t>(t)]; }

std::optional<SignalType> signal_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<SignalType>(i);
  }
  return std::nullopt;
}

std::string_view signal_role_name(SignalRole r) { return r == SignalRole::Sender ? "sender" : "receiver"; }

std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string envelope_to_json(const Envelope& e) {
  std::string out = "{\"type\":";
  out += json_text(Json(std::string(signal_type_name(e.type))));
  out += ",\"code\":";
  out += json_text(Json(e.code));
  if (e.role) {
    out += ",\"role\":\"";
    out += signal_role_name(*e.role);
    out += '"';
  }
  if (e.payload) {
    out += ",\"payload\":";
    out += json_text(*e.payload);
  }
  out += '}';
  return out;
}

Result<Envelope> parse_envelope(std::string_view text) {
  // The JSON library skips a byte-order mark; the wire format does not allow one.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail("envelope: byte-order mark");
  }
  // Repeated top-level members are refused (inside the payload the later value wins, which
  // is what the tree does by itself).
  bool duplicate = false;
  std::array<bool, 4> seen{};
  auto watch = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    if (depth == 1 && ev == Json::parse_event_t::key && parsed.is_string()) {
      static constexpr std::array<std::string_view, 4> kNames = {"type", "code", "role", "payload"};
      const auto& k = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (k == kNames[i]) {
          if (seen[i]) duplicate = true;
          seen[i] = true;
        }
      }
    }
    return true;
  };
  Json doc = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Half a surrogate pair escaped in a string (a contact's message) is read as U+FFFD
    // instead of losing the whole message. Raw bytes that are not UTF-8 stay refused: a text
    // message carries none.
    const std::string lossy = runtime::valid_utf8(text) ? core::json_text_lossy(text) : std::string(text);
    if (lossy != text) {
      duplicate = false;
      seen = {};
      doc = Json::parse(lossy.begin(), lossy.end(), watch, /*allow_exceptions=*/false);
    }
  }
  if (doc.is_discarded()) return fail("envelope: not JSON");
  if (duplicate) return fail("envelope: repeated member");

  Envelope e;
  if (doc.is_object()) {
    auto t = doc.find("type");
    auto c = doc.find("code");
    if (t == doc.end()) return fail("envelope: missing type");
    if (c == doc.end()) return fail("envelope: missing code");
    e.type = KAVRI_TRY(read_type(*t));
    e.code = KAVRI_TRY(read_code(*c));
    if (auto r = doc.find("role"); r != doc.end()) e.role = KAVRI_TRY(read_role(*r));
    if (auto p = doc.find("payload"); p != doc.end()) e.payload = read_payload(*p);
    return e;
  }
  if (doc.is_array()) {
    if (doc.size() < 2) return fail("envelope: array too short");
    if (doc.size() > 4) return fail("envelope: array too long");
    e.type = KAVRI_TRY(read_type(doc[0]));
    e.code = KAVRI_TRY(read_code(doc[1]));
    if (doc.size() > 2) e.role = KAVRI_TRY(read_role(doc[2]));
    if (doc.size() > 3) e.payload = read_payload(doc[3]);
    return e;
  }
  return fail("envelope: not an object");
}

}  // namespace kavri::signal
