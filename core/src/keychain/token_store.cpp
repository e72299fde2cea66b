// The sign-in session's keychain store (service "kavri.auth"), through the deadline calls.
#include <kavri/core/token_store.hpp>

#include <fmt/format.h>

namespace kavri::core {

std::string token_timeout_error(std::string_view op, const KeychainTimeout& t) {
  return fmt::format(
      "keychain {}: {}\nThe OS keychain is waiting on a permission dialog nobody answered. On Linux this "
      "usually means the login keyring is locked, or no Secret Service (gnome-keyring, KWallet) is running "
      "on the session bus: unlock or start it, then try again. KAVRI_KEYCHAIN_TIMEOUT_MS raises the wait. "
      "kavri will not fall back to storing tokens on disk.",
      op, keychain_timeout_text(t));
}

namespace {

template <class T>
T run_token_op(std::string_view op, std::string_view account,
               KeychainOp<T> (*make)(KeychainEntry)) {
  auto entry = KeychainEntry::open(std::string(kAuthKeychainService), std::string(account));
  if (!entry) return fail("{}", keychain_op_error("open", entry.error().message));
  auto r = keychain_call<T>(kAuthKeychainService, make(std::move(*entry)));
  if (!r) return fail("{}", token_timeout_error(op, r.error()));
  return std::move(*r);
}

}  // namespace

KeychainRead KeychainTokenStore::read(std::string_view account) {
  return run_token_op<KeychainRead>("read", account, &token_read_op);
}

KeychainDone KeychainTokenStore::write(std::string_view account, std::string_view value) {
  auto entry = KeychainEntry::open(std::string(kAuthKeychainService), std::string(account));
  if (!entry) return fail("{}", keychain_op_error("open", entry.error().message));
  auto r = keychain_call<KeychainDone>(kAuthKeychainService, token_write_op(std::move(*entry), std::string(value)));
  if (!r) return fail("{}", token_timeout_error("write", r.error()));
  return std::move(*r);
}

KeychainDone KeychainTokenStore::remove(std::string_view account) {
  return run_token_op<KeychainDone>("delete", account, &token_delete_op);
}

std::shared_ptr<TokenStore> token_store() {
  static const std::shared_ptr<TokenStore> store = std::make_shared<KeychainTokenStore>();
  return store;
}

}  // namespace kavri::core
