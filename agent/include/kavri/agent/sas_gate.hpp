// The security-code gate: decides per session whether the transfer may go on at once or must
// wait until the user has compared the 8-digit code with the peer's and confirmed it. Owns the
// process-wide security settings the GUI writes (level, enforce flag, confirmation handler)
// and the set of codes already confirmed, each behind its own read-write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kavri/runtime/runtime.hpp"

namespace kavri::agent {

enum class SecurityLevel : std::uint8_t { Simple = 0, Standard = 1, Paranoid = 2 };

struct SasRequest {
  std::string sas;
  std::string peer_fingerprint;
  std::string transfer_code;
  std::optional<std::string> peer_identity;
  std::uint8_t role = 0;  // 0 this side sends, 1 receives
  std::uint8_t relayed = 0;
  std::uint8_t peer_requires_verification = 0;
  std::uint8_t route_kind = 0;
};

// Called with the request; the returned task completes with true when the user confirmed
// that the codes match.
using SasConfirmHandler = std::function<runtime::Task<bool>(SasRequest)>;

// Process-wide settings. Any level byte above 2 counts as Paranoid.
void set_security_level(std::uint8_t level);
std::uint8_t security_level();
void set_enforce_verification(bool on);
bool enforce_verification();
// Registered once by the application at start-up; an empty function clears it.
void set_sas_confirm_handler(SasConfirmHandler handler);
bool has_sas_confirm_handler();

// True when the user must confirm the code before the transfer goes on (go on / stop).
runtime::Task<bool> confirm_sas(SasRequest req);
// Enforce flag on, or Paranoid: what this side sends as `require_verify`.
bool verification_required();
// The error text that ends a session after `confirm_sas` answered false.
std::string sas_abort_message(std::uint8_t role);
// Whether a question is due before the confirmed-set lookup (the gate's decision table).
bool sas_question_due(bool enforce, std::uint8_t level, bool peer_requires, std::string_view code);

// Application close of a refused session: code 0 and this reason.
inline constexpr std::string_view kSasNotConfirmed = "SAS not confirmed";

// Tests only: forgets every confirmed code.
void clear_confirmed_sas_for_tests();

}  // namespace kavri::agent
