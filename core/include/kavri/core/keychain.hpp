// Keychain calls with deadlines: every access of the desktop keychain (the Secret Service on
// the D-Bus session bus, through libsecret) runs on a short-lived detached worker thread while
// the caller waits at most a deadline. Accesses of one service are serialised by a per-service
// gate; once a call has abandoned a hung access, further calls for that service fail at once
// until the hung access returns, and its late answer is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <kavri/runtime/result.hpp>

namespace kavri::core {

// Result of a keychain read: the text, nullopt when no such entry exists, or a failure text.
using KeychainRead = Result<std::optional<std::string>>;
// Result of a keychain write or delete: done, or a failure text.
using KeychainDone = Result<void>;

// Handle to one keychain entry: one text secret identified by (service, account). Making it
// touches no bus; the accesses below block without deadline, so callers run them through
// keychain_call.
class KeychainEntry {
 public:
  // Fails when either name is empty or not valid UTF-8; the error text is the client's.
  static Result<KeychainEntry> open(std::string service, std::string account);

  const std::string& service() const noexcept { return service_; }
  const std::string& account() const noexcept { return account_; }

  // The stored text, nullopt when the entry does not exist, or the client's error text.
  KeychainRead read() const;
  // Stores value, replacing any old one.
  KeychainDone write(std::string_view value) const;
  // Deletes the entry: true when it existed, false when it was absent.
  Result<bool> remove() const;

 private:
  KeychainEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}
  std::string service_;
  std::string account_;
};

// The failure of a call that did not get its answer in time.
struct KeychainTimeout {
  std::chrono::nanoseconds elapsed{0};  // from the start of the call to giving up
  std::string service;
  bool earlier_call_pending = false;  // gave up without a worker of its own: an earlier one hangs
};

// "the OS secret store (<service>) did not answer within <ms> ms", plus
// " (an earlier call is still waiting on it)" when earlier_call_pending.
std::string keychain_timeout_text(const KeychainTimeout& t);

// The deadline: KAVRI_KEYCHAIN_TIMEOUT_MS (unsigned decimal, optional leading '+', non-zero),
// else 3 s. Computed once per process. Unsigned: the variable may name up to 2^64-1 ms.
using KeychainDeadline = std::chrono::duration<std::uint64_t, std::milli>;
KeychainDeadline keychain_timeout();

// A one-shot keychain access, movable to another thread.
template <class T>
using KeychainOp = std::move_only_function<T()>;

namespace detail {

// The deadline that a KAVRI_KEYCHAIN_TIMEOUT_MS value gives (nullptr: unset).
KeychainDeadline keychain_timeout_from(const char* value);

// Type-erased core of keychain_call. `work` runs the operation and stores its result where
// the typed wrapper reads it; it is run inline in interactive mode, else on a worker under the
// service's gate. Returns nullopt when work completed and its result may be read.
std::optional<KeychainTimeout> keychain_call_erased(std::string_view service,
                                                    std::move_only_function<void()> work);

// Per-thread interactive mode; see with_interactive_keychain.
class InteractiveKeychainScope {
 public:
  InteractiveKeychainScope();
  ~InteractiveKeychainScope();
  InteractiveKeychainScope(const InteractiveKeychainScope&) = delete;
  InteractiveKeychainScope& operator=(const InteractiveKeychainScope&) = delete;

 private:
  bool previous_;
};

}  // namespace detail

// Runs op on a detached worker thread (1 MiB stack) and waits at most keychain_timeout() for
// its result, which is returned unchanged. Inside with_interactive_keychain it runs inline
// with no gate, worker or deadline.
template <class T>
std::expected<T, KeychainTimeout> keychain_call(std::string_view service, KeychainOp<T> op) {
  auto slot = std::make_shared<std::optional<T>>();
  auto timeout = detail::keychain_call_erased(
      service, [op = std::move(op), slot]() mutable { slot->emplace(op()); });
  if (timeout) return std::unexpected(std::move(*timeout));
  return std::move(**slot);
}

// Runs work with the calling thread in interactive mode under the process-wide interactive
// lock: keychain calls on this thread then wait as long as the keychain takes (an unlock
// prompt can be answered). The previous mode is restored on return or unwinding.
template <class F>
decltype(auto) with_interactive_keychain(F&& work) {
  detail::InteractiveKeychainScope scope;
  return std::forward<F>(work)();
}

// Reads KAVRI_KEYCHAIN_INTERACTIVE once per process (later calls return at once); this
// platform keeps nothing from it. The first keychain call runs it too.
void keychain_interactive_init();

// Operations on an entry handle made by the caller, for keychain_call. A missing entry is
// absent for a read and done for a delete; other failures are worded as shown.
KeychainOp<KeychainRead> seed_read_op(KeychainEntry entry);   // "keychain read: {}"
KeychainOp<KeychainDone> seed_write_op(KeychainEntry entry, std::string value);  // "keychain write: {}"
KeychainOp<KeychainDone> seed_delete_op(KeychainEntry entry);  // "keychain delete: {}"

// Token-store operations: failures worded by keychain_op_error.
KeychainOp<KeychainRead> token_read_op(KeychainEntry entry);
KeychainOp<KeychainDone> token_write_op(KeychainEntry entry, std::string value);
KeychainOp<KeychainDone> token_delete_op(KeychainEntry entry);

// "keychain <op>: <client error>" followed by a newline and the hint that no usable OS
// keychain exists and tokens are never written to disk in plaintext.
std::string keychain_op_error(std::string_view op, std::string_view client_error);

// The client's failure text for an entry that exists in a locked keyring (its unlock prompt
// failed or nobody answered it): never an absent entry.
inline constexpr std::string_view kKeychainLockedText = "the keyring holding this entry is locked";

// What a keychain failure text (worded by the operations above, or a time-out text) says of the
// keychain: locked, not answering within its deadline, or otherwise unusable.
enum class KeychainTrouble { None, Locked, NoAnswer, Unavailable };
KeychainTrouble keychain_trouble_of(std::string_view failure_text);

// Services of the keychain entries the system keeps.
inline constexpr std::string_view kAuthKeychainService = "kavri.auth";
inline constexpr std::string_view kIdentityKeychainService = "kavri.id";

}  // namespace kavri::core
