// ICE agent core (RFC 8445, checks over STUN RFC 8489): candidates with their priorities,
// foundations and the SDP candidate-attribute text exchanged with the peer through
// signalling. Pure state and codecs: no sockets, no timers; the caller drives the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kavri/runtime/result.hpp"
#include "kavri/stun/stun.hpp"

namespace kavri::ice {

using Address = boost::asio::ip::address;

enum class CandidateType : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relay };

// The cand-type word of the candidate line: "host", "srflx", "prflx", "relay".
std::string_view candidate_type_name(CandidateType type);

// Recommended type preferences (RFC 8445 section 5.1.2.2).
inline constexpr std::uint32_t kTypePreferenceHost = 126;
inline constexpr std::uint32_t kTypePreferencePeerReflexive = 110;
inline constexpr std::uint32_t kTypePreferenceServerReflexive = 100;
inline constexpr std::uint32_t kTypePreferenceRelay = 0;
// Local preference of a host with a single address.
inline constexpr std::uint32_t kDefaultLocalPreference = 65535;
inline constexpr std::uint16_t kComponentRtp = 1;

std::uint32_t type_preference(CandidateType type);

// (2^24)·type_pref + (2^8)·local_pref + (256 − component); type_pref 0..126,
// local_pref 0..65535, component 1..256 (out-of-range inputs are clamped).
std::uint32_t candidate_priority(std::uint32_t type_pref, std::uint32_t local_pref, std::uint32_t component);
std::uint32_t candidate_priority(CandidateType type, std::uint32_t local_pref = kDefaultLocalPreference,
                                 std::uint32_t component = kComponentRtp);

// Candidates share a foundation when they have the same type, base IP address, STUN or TURN
// server IP address and transport (RFC 8445 section 5.1.1.3). The result is 8 hex digits,
// the same for the same inputs in every process.
std::string compute_foundation(CandidateType type, const Address& base, const std::optional<Address>& server,
                               std::string_view transport = "udp");

struct Candidate {
  std::string foundation;              // 1..32 ice-chars
  std::uint16_t component = kComponentRtp;
  std::uint32_t priority = 0;          // 1..2^31-1
  std::string address;                 // IP literal, or an mDNS ".local" name for remote host candidates
  std::uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::optional<std::string> related_address;
  std::optional<std::uint16_t> related_port;
  // Extension attributes (name, value) in wire order, kept so a line writes back unchanged.
  std::vector<std::pair<std::string, std::string>> extensions;

  // The address as an IP, when it is a literal (not an unresolved ".local" name).
  std::optional<Address> ip() const;
  bool operator==(const Candidate&) const = default;
};

// Parses the candidate-attribute value of RFC 8839 without the "candidate:" prefix:
// "foundation component transport priority address port typ type [raddr A rport P] [name value]…",
// fields separated by single spaces. Only the UDP transport is accepted.
Result<Candidate> parse_candidate(std::string_view text);
// The inverse of parse_candidate; the transport is written "udp".
std::string candidate_text(const Candidate& candidate);

// ---- Candidate pairs and the checklist (RFC 8445 section 6.1.2) ----

enum class Role : std::uint8_t { Controlling, Controlled };
enum class PairState : std::uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };

// "Frozen", "Waiting", "In-Progress", "Succeeded", "Failed".
std::string_view pair_state_name(PairState state);

// 2^32·MIN(G,D) + 2·MAX(G,D) + (G>D ? 1 : 0), G the controlling agent's candidate priority.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);

struct CandidatePair {
  std::uint64_t id = 0;  // stable while the list is re-sorted
  Candidate local;       // the base this side sends from (a server-reflexive candidate is replaced by it)
  Candidate remote;
  std::uint64_t priority = 0;
  PairState state = PairState::Frozen;
  bool nominated = false;
  // "local foundation:remote foundation"
  std::string foundation() const { return local.foundation + ":" + remote.foundation; }
};

// Upper bound on the pairs of one checklist; the lowest-priority pairs are dropped beyond it.
inline constexpr std::size_t kMaxPairs = 100;

// The checklist of one data stream. Pairs are formed as candidates arrive (trickle) and kept
// sorted by descending priority.
class Checklist {
 public:
  explicit Checklist(Role role) : role_(role) {}

  Role role() const { return role_; }
  // Recomputes every pair priority for the new role and re-sorts.
  void set_role(Role role);

  // Pairs the candidate with every candidate of the other side it can reach: same component,
  // same address family, IPv6 link-local only with link-local. Remote candidates whose address
  // is still an unresolved name are kept but not paired. A local server-reflexive candidate is
  // replaced by its host base (the pair is then redundant and pruned).
  void add_local(Candidate candidate);
  void add_remote(Candidate candidate);
  // A remote ".local" name resolved to an IP: its candidates are paired now.
  void resolve_remote(std::string_view name, const Address& ip);

  const std::vector<CandidatePair>& pairs() const { return pairs_; }
  const CandidatePair* find(std::uint64_t id) const;

  // Initial states: for each foundation, the pair with the lowest component and then the
  // highest priority becomes Waiting; every other pair stays Frozen.
  void unfreeze_initial();
  // The pair for the next check, moved to In-Progress: the triggered-check queue first, then
  // the highest-priority Waiting pair; with none Waiting, one Frozen pair of every foundation
  // that has no pair Waiting or In-Progress is unfrozen first. None when nothing is left.
  std::optional<std::uint64_t> next_check();
  // Queues a triggered check (a check received on this pair); a Failed or Frozen pair becomes Waiting.
  void trigger(std::uint64_t id);
  // Succeeded; every Frozen pair of the same foundation becomes Waiting.
  void mark_succeeded(std::uint64_t id);
  void mark_failed(std::uint64_t id);
  void nominate(std::uint64_t id);
  // A 487 response to our check: switch role, then retry the pair as a triggered check.
  void on_role_conflict_response(std::uint64_t id);
  // True when there are pairs and every one has failed.
  bool all_failed() const;

 private:
  CandidatePair* find_mut(std::uint64_t id);
  void try_pair(const Candidate& local, const Candidate& remote);
  void sort();
  std::uint64_t priority_of(const Candidate& local, const Candidate& remote) const;

  Role role_;
  bool started_ = false;
  std::uint64_t next_id_ = 1;
  std::vector<Candidate> locals_;
  std::vector<Candidate> remotes_;
  std::vector<CandidatePair> pairs_;
  std::vector<std::uint64_t> triggered_;
};

// ---- Connectivity checks (RFC 8445 section 7) over STUN Binding ----

// Short-term credentials of one side: ufrag 4..256 and pwd 22..256 ice-chars.
struct Credentials {
  std::string ufrag;
  std::string pwd;
};

// Fresh local credentials from the system's secure source (8-char ufrag, 24-char pwd).
Credentials generate_credentials();
// Refuses credentials outside the lengths and characters above (an empty ufrag or pwd too).
Result<void> check_credentials(const Credentials& credentials);
// 64 random bits for ICE-CONTROLLING / ICE-CONTROLLED.
std::uint64_t random_tie_breaker();

struct CheckRequest {
  std::uint32_t priority = 0;  // PRIORITY: what a peer-reflexive candidate of the sender would get
  bool use_candidate = false;  // only from the controlling agent
  Role role = Role::Controlling;  // the sender's role
  std::uint64_t tie_breaker = 0;
};

// Binding request with PRIORITY, USE-CANDIDATE, ICE-CONTROLLING or ICE-CONTROLLED, USERNAME
// "remote ufrag:local ufrag", MESSAGE-INTEGRITY keyed by the remote pwd, FINGERPRINT.
stun::Message encode_check_request(const stun::TransactionId& id, const CheckRequest& request,
                                   const Credentials& local, const Credentials& remote);

struct ReceivedCheck {
  CheckRequest request;
  std::string remote_ufrag;
};

// Why a received check is refused. code 0: drop silently (not a valid ICE STUN datagram);
// 400 or 401: answer with that error, without MESSAGE-INTEGRITY.
struct CheckRejection {
  int code = 0;
  std::string reason;
};

// Checks a Binding request sent to us: FINGERPRINT present and right, USERNAME "local ufrag:…",
// MESSAGE-INTEGRITY with the local pwd, then PRIORITY and exactly one role attribute.
// Attributes after MESSAGE-INTEGRITY are not read.
std::expected<ReceivedCheck, CheckRejection> decode_check_request(const stun::Message& message,
                                                                 const Credentials& local);

// Success response: XOR-MAPPED-ADDRESS (the request's source), MESSAGE-INTEGRITY with the
// local pwd, FINGERPRINT.
stun::Message encode_check_success(const stun::TransactionId& id, const stun::Endpoint& mapped,
                                   const Credentials& local);
// Error response with ERROR-CODE; MESSAGE-INTEGRITY with the local pwd when `local` is given
// (487 Role Conflict), none for 400 and 401; FINGERPRINT.
stun::Message encode_check_error(const stun::TransactionId& id, int code, std::string_view reason,
                                 const Credentials* local);

inline constexpr int kRoleConflict = 487;

struct CheckResponse {
  bool success = false;
  stun::Endpoint mapped;   // success: our address as the peer saw it
  stun::ErrorCode error;   // error responses
  bool authenticated = false;
};

// Checks a response to our check `id`: same transaction, Binding success or error class,
// FINGERPRINT, and MESSAGE-INTEGRITY with the remote pwd. A success or 487 without valid
// integrity is refused; a 400/401 without it is returned unauthenticated.
Result<CheckResponse> decode_check_response(const stun::Message& message, const stun::TransactionId& id,
                                            const Credentials& remote);

enum class ConflictAction : std::uint8_t {
  None,        // roles differ: no conflict
  SwitchRole,  // take the other role, recompute pair priorities, then answer the check
  Reject,      // keep the role and answer 487 Role Conflict
};

// Role conflict repair on a received check (RFC 8445 section 7.3.1.1): both controlling, the
// larger or equal tie-breaker keeps controlling; both controlled, it becomes controlling.
ConflictAction resolve_role_conflict(Role local_role, std::uint64_t local_tie_breaker, const CheckRequest& remote);

}  // namespace kavri::ice
