// The host's half of one verified peer session with one receiver. It passes the
// security-code gate, drops the files the account's plan does not allow, opens the control
// stream, sends the Catalog (and again on every change of the live catalog, through the
// catalog task), then serves the receiver's requests one at a time: each Select with the
// chosen files sent one after the other, each SpeedTest with the sending side of a peer
// speed test; a PeerInfo carries the receiver's address, a ProtoError ends the session.
// Between requests it sends its own public address once and a speed-test invitation
// whenever the user asks. It never writes a ProtoError itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kavri/agent/catalog.hpp>
#include <kavri/agent/chunk_encode.hpp>
#include <kavri/agent/progress.hpp>
#include <kavri/agent/session.hpp>
#include <kavri/core/proto.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::agent {

// The address that ends a plan-limit notice: the service's pricing page.
inline constexpr const char* kPricingPage = "https://kavri.app/pricing";
inline constexpr std::chrono::seconds kPendingFileWait{30};

// One notice per file the plan does not allow:
// "\"{name}\" ({size}) exceeds your {plan} plan limit ({limit}) — not shared. Upgrade at {page}".
std::vector<std::string> plan_limit_notices(const std::vector<std::pair<std::string, std::uint64_t>>& removed,
                                            std::string_view plan, std::uint64_t limit);

// What one Select negotiates.
struct SelectionFeatures {
  bool redial = false;
  bool cv = false;
  bool fec_allowed = false;
  // The receiver reads error-corrected datagrams on every subflow ("fec-paths"): they may
  // follow the direct upgrade to its path.
  bool fec_paths = false;
  // With KAVRI_FEC on but FEC not allowed: why, for the log line of each file.
  std::string fec_refusal;
  bool st_invite = false;
  Codec codec = Codec::kNone;
};
// `features`: the receiver's words, already without those the signalling server disabled.
SelectionFeatures negotiate_features(const std::vector<std::string>& features, std::uint8_t codec_setting,
                                     bool relayed, bool fec_switch);
// KAVRI_FEC: on when set and, trimmed, neither empty nor "0", "off" or "false" (any case).
bool fec_switch_from_text(std::optional<std::string_view> text);
bool fec_switch_on();

// The files a Select asks for in a catalog of `n`: all of them, or the listed indices once
// each, ascending; none when an index is n or more (the whole Select is then dropped).
std::optional<std::vector<std::uint64_t>> chosen_indices(const core::Select& sel, std::size_t n);

// A whole IPv4 or IPv6 address in text form (no port, no host name).
bool is_ip_address_text(std::string_view text);

struct ReadyFile {
  core::FileManifest manifest;
  std::shared_ptr<const core::ChunkSource> source;
  std::uint64_t entry_id = 0;  // the live catalog entry's id
};
// The ready entry at `index`, waiting while it is still hashed until `deadline` on `clock`;
// none when the entry is gone or the deadline passes.
runtime::Task<std::optional<ReadyFile>> wait_ready_entry(LiveCatalogPtr catalog, std::size_t index,
                                                         runtime::TaskClock& clock,
                                                         runtime::TaskClock::TimePoint deadline);

// Runs the session until the receiver goes away (success) or it fails (the error text).
// codec_setting: 0 none, 2 LZ4, any other zstd; level_index 0, 1 or 2. `peer_wait` bounds
// every wait on an answer the receiver owes (default_peer_wait() when none is given).
runtime::Task<Result<void>> send_session(PeerSession session, std::string session_code, LiveCatalogPtr catalog,
                                         SharedProgress progress, std::uint8_t codec_setting,
                                         std::uint8_t level_index,
                                         std::optional<std::chrono::milliseconds> peer_wait = std::nullopt);

}  // namespace kavri::agent
