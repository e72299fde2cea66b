// The store through which the sign-in client keeps its session in the OS keychain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/core/keychain.hpp>

namespace kavri::core {

// Any thread may use the shared handle; operations block for at most the keychain deadline
// (plus the time to make the entry handle). Failure texts are complete, multi-line messages.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored text, or nullopt when the account holds none.
  virtual KeychainRead read(std::string_view account) = 0;
  // Stores value unchanged, replacing any old one.
  virtual KeychainDone write(std::string_view account, std::string_view value) = 0;
  // Deletes the account's entry; an absent entry counts as done.
  virtual KeychainDone remove(std::string_view account) = 0;
};

// The TokenStore kept in the keychain under service "kavri.auth". No fallback store on disk.
class KeychainTokenStore final : public TokenStore {
 public:
  KeychainRead read(std::string_view account) override;
  KeychainDone write(std::string_view account, std::string_view value) override;
  KeychainDone remove(std::string_view account) override;
};

// The process's TokenStore (a KeychainTokenStore). Never fails.
std::shared_ptr<TokenStore> token_store();

// The failure text of a token-store call that missed its deadline: "keychain <op>: <time-out
// text>", a newline, and the hint on the unanswered permission dialog.
std::string token_timeout_error(std::string_view op, const KeychainTimeout& t);

}  // namespace kavri::core
