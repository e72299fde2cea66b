// The security-code gate and its process-wide state.
#include "kavri/agent/sas_gate.hpp"

#include <atomic>
#include <random>
#include <shared_mutex>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include <kavri/runtime/slot.hpp>

namespace kavri::agent {
namespace {

struct Key {
  std::string code;
  std::string role_word;
  std::string fingerprint;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    // std::hash of strings is not seeded; mix the three with a per-process random salt so
    // peers cannot aim collisions at the set.
    static const std::size_t salt = [] {
      std::random_device rd;
      return (static_cast<std::size_t>(rd()) << 32) ^ rd();
    }();
    std::hash<std::string> h;
    std::size_t v = salt;
    for (const auto* s : {&k.code, &k.role_word, &k.fingerprint}) {
      v ^= h(*s) + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2);
    }
    return v;
  }
};

runtime::Slot<std::uint8_t> level_v;  // Standard until set
std::atomic<std::uint8_t> enforce_v{0};
runtime::Slot<std::shared_ptr<const SasConfirmHandler>> handler_v;
std::shared_mutex confirmed_m;
std::unordered_set<Key, KeyHash> confirmed_v;

const char* role_word(std::uint8_t role) { return role == 0 ? "sending" : "receiving"; }

}  // namespace

void set_security_level(std::uint8_t level) { level_v.set(level); }
std::uint8_t security_level() { return level_v.get().value_or(static_cast<std::uint8_t>(SecurityLevel::Standard)); }
void set_enforce_verification(bool on) { enforce_v.store(on ? 1 : 0, std::memory_order_relaxed); }
bool enforce_verification() { return enforce_v.load(std::memory_order_relaxed) != 0; }

void set_sas_confirm_handler(SasConfirmHandler handler) {
  std::shared_ptr<const SasConfirmHandler> h;
  if (handler) h = std::make_shared<const SasConfirmHandler>(std::move(handler));
  handler_v.set(std::move(h));
}
bool has_sas_confirm_handler() { return handler_v.get().value_or(nullptr) != nullptr; }

bool verification_required() {
  return enforce_verification() || security_level() >= static_cast<std::uint8_t>(SecurityLevel::Paranoid);
}

bool sas_question_due(bool enforce, std::uint8_t level, bool peer_requires, std::string_view code) {
  if (enforce) return true;
  if (level == static_cast<std::uint8_t>(SecurityLevel::Simple)) {
    // tag-service transfers are always asked
  } else if (level == static_cast<std::uint8_t>(SecurityLevel::Standard)) {
    if (peer_requires) return true;
  } else {
    return true;
  }
  return code.size() >= 2 && code[0] == 't' && code[1] == '#';
}

runtime::Task<bool> confirm_sas(SasRequest req) {
  if (!sas_question_due(enforce_verification(), security_level(), req.peer_requires_verification != 0,
                        req.transfer_code)) {
    co_return true;
  }
  Key key{req.transfer_code, role_word(req.role), req.peer_fingerprint};
  {
    std::shared_lock lk(confirmed_m);
    if (confirmed_v.contains(key)) co_return true;
  }
  const std::shared_ptr<const SasConfirmHandler> handler = handler_v.get().value_or(nullptr);
  if (!handler) co_return false;
  // The handler creates its pending answer; no lock is held while it is awaited.
  auto pending = (*handler)(std::move(req));
  bool ok = co_await std::move(pending);
  if (!ok) co_return false;
  {
    std::unique_lock lk(confirmed_m);
    confirmed_v.insert(std::move(key));
  }
  co_return true;
}

std::string sas_abort_message(std::uint8_t role) {
  const char* word = role == 0 ? "send" : "receive";
  if (has_sas_confirm_handler()) {
    return fmt::format(
        "aborted {}: the security code (SAS) was not confirmed — if the two codes differ, a "
        "man-in-the-middle is relaying your transfer",
        word);
  }
  return fmt::format(
      "aborted {}: no SAS confirmation handler is configured, so the security code could not be "
      "verified — refusing to transfer (this is a fail-closed safety check)",
      word);
}

void clear_confirmed_sas_for_tests() {
  std::unique_lock lk(confirmed_m);
  confirmed_v.clear();
}

}  // namespace kavri::agent
