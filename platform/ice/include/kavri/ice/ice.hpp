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

}  // namespace kavri::ice
