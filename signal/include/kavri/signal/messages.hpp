// Signalling messages: the JSON `Envelope` exchanged with the signalling server over its
// WebSocket, the sixteen message types, and every payload record (offer and answer,
// candidates, commitments, TURN credentials, limits, errors, tag events, statistics).
//
// Writers are byte-exact: compact JSON, the members of every payload object in ascending
// byte order, optional members left out rather than written as null. Readers are strict:
// values of the wrong kind or width are refused, integers written with a fraction or an
// exponent are refused, records may also arrive as positional arrays, and unknown members
// are ignored. Keys and commitments travel as canonical standard base64.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/runtime/result.hpp"

namespace kavri::signal {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// ---- envelope ----

enum class SignalType : std::uint8_t {
  Join,
  PeerJoined,
  Offer,
  Answer,
  Candidate,
  Fingerprint,
  Bye,
  Error,
  RelayData,
  Assign,
  Turn,
  Limits,
  Stats,
  SasCommit,
  TagSub,
  TagEvent,
};
inline constexpr std::size_t kSignalTypeCount = 16;

// The name in JSON ("join", "peerJoined", …).
std::string_view signal_type_name(SignalType t);
// Exact, case-sensitive lookup of a JSON name.
std::optional<SignalType> signal_type_from_name(std::string_view name);

enum class SignalRole : std::uint8_t { Sender = 0, Receiver = 1 };
std::string_view signal_role_name(SignalRole r);  // "sender" / "receiver"

struct Envelope {
  SignalType type = SignalType::Join;
  std::string code;
  std::optional<SignalRole> role;
  std::optional<Json> payload;
  bool operator==(const Envelope&) const = default;
};

// {"type":…,"code":…[,"role":…][,"payload":…]}, compact. Never fails.
std::string envelope_to_json(const Envelope& e);
// Reads one envelope (object, or positional array [type, code, role?, payload?]).
// The error text is for tests and fuzzing only; callers drop unreadable messages.
Result<Envelope> parse_envelope(std::string_view text);

// Compact JSON text of a tree, object members in byte order, invalid UTF-8 replaced.
std::string json_text(const Json& j);

// ---- base64 (standard alphabet, '=' padding, canonical only when reading) ----

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Refuses missing or surplus padding, non-zero unused bits, and any other character.
std::optional<Bytes> base64_decode(std::string_view text);
// Canonical base64 of exactly 32 bytes, else none.
std::optional<Key32> decode_key32(std::string_view text);

// ---- offer and answer ----

struct Offer {
  std::string ufrag;
  std::string pwd;
  std::string fingerprint;
  std::string direct;
  std::string transport;
  std::string tcp;
  std::string token;
  std::string relay_tcp;
  std::uint16_t mc_udp_port = 0;
  std::uint8_t mc_paths = 0;
  std::string epk;
  bool require_verify = false;
  bool mobile = false;
  std::uint32_t wire_rev = 0;
  std::uint32_t wire_min = 0;
  std::vector<std::string> caps;
  std::string idk;
  std::string idsig;
  bool operator==(const Offer&) const = default;
};

Json offer_to_json(const Offer& o);
Result<Offer> read_offer(const Json& payload);
void set_offer_epk(Offer& o, const Key32& key);

// ---- payload records ----

struct Candidate {
  std::string candidate;
  bool operator==(const Candidate&) const = default;
};
struct Fingerprint {
  std::string fingerprint;
  bool operator==(const Fingerprint&) const = default;
};
struct RelayData {
  Bytes data;  // decoded from base64 while reading
  bool operator==(const RelayData&) const = default;
};
struct Assign {
  std::string room;
  bool operator==(const Assign&) const = default;
};
struct TurnConfig {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const TurnConfig&) const = default;
};
struct Limits {
  std::string plan;
  std::uint64_t max_bytes = 0;
  std::string min_app;
  std::string latest_app;
  std::string hard_after;
  std::string update_url;
  std::string notice;
  std::vector<std::string> disabled_caps;
  std::vector<std::string> server_caps;
  bool operator==(const Limits&) const = default;
};
struct SignalError {
  std::string message;
  std::string code;
  std::string min_app;
  std::string update_url;
  bool operator==(const SignalError&) const = default;
};
struct SasCommit {
  std::string commit;  // base64 of the 32-byte commitment
  std::string phase;
  std::uint32_t epoch = 0;
  bool operator==(const SasCommit&) const = default;
};
struct TagFile {
  std::string n;
  std::uint64_t s = 0;
  bool operator==(const TagFile&) const = default;
};
struct TagEvent {
  std::string kind;
  std::string id;
  std::string from;
  std::vector<TagFile> files;
  std::uint64_t total_bytes = 0;
  std::string key;
  std::string room;
  std::int64_t expires_at = 0;
  std::string body;
  std::int64_t ts = 0;
  bool replay = false;
  bool operator==(const TagEvent&) const = default;
};
struct RungOutcome {
  std::string rung;
  std::uint64_t ms = 0;
  std::string err;
  bool operator==(const RungOutcome&) const = default;
};
struct StatsPayload {
  std::string transport;
  std::uint64_t bytes = 0;
  std::uint32_t files = 0;
  std::vector<RungOutcome> rungs;
  bool operator==(const StatsPayload&) const = default;
};

Result<Candidate> read_candidate(const Json& payload);
Result<Fingerprint> read_fingerprint(const Json& payload);
Result<RelayData> read_relay_data(const Json& payload);
Result<Assign> read_assign(const Json& payload);
Result<TurnConfig> read_turn_config(const Json& payload);
Result<Limits> read_limits(const Json& payload);
Result<SignalError> read_signal_error(const Json& payload);
Result<SasCommit> read_sas_commit(const Json& payload);
Result<TagEvent> read_tag_event(const Json& payload);
// A JSON array of `TagFile` ({n, s} or [n, s]); one bad element fails the list.
Result<std::vector<TagFile>> deserialize_tag_file(const Json& value);

Json sas_commit_to_json(const SasCommit& c);
Json stats_to_json(const StatsPayload& s);
Json candidate_to_json(const Candidate& c);

// (phase, epoch) when the phase is not empty.
std::optional<std::pair<std::string, std::uint32_t>> sas_commit_phase(const SasCommit& c);

// The payload of the `join` message.
struct JoinPayload {
  bool allow_fanout = false;
  std::string app_version;
  std::string code;
  std::string platform;
  SignalRole role = SignalRole::Sender;
  std::uint32_t sig_rev = 1;
  std::uint32_t wire_rev = 1;
};
Json join_payload_to_json(const JoinPayload& p);

}  // namespace kavri::signal
