// The signed-in session: the access-token cache of the process, the session record kept in
// the keychain, the checks on the ID token that name the account, and the bearer token that
// every authenticated request uses (refreshed with the refresh_token grant when it lapsed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <kavri/auth/oidc.hpp>
#include <kavri/core/token_store.hpp>
#include <kavri/http/http.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::auth {

inline constexpr const char* kSessionAccount = "tokens";
inline constexpr const char* kNotSignedIn = "not signed in — sign in from the account menu";

struct SignedInAccount {
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  bool operator==(const SignedInAccount&) const = default;
};

// The session record, JSON in the keychain service "kavri.auth" under the account "tokens".
struct Stored {
  std::string refresh_token;
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  std::string issuer;     // without trailing slashes
  std::string client_id;  // in force at sign-in
  bool operator==(const Stored&) const = default;
};

std::string encode_stored(const Stored& s);
Result<Stored> decode_stored(std::string_view json);

// What a sign-in or refresh hands to store_session; the refresh fills the first two.
struct SignInContext {
  std::string issuer;
  std::string client_id;
  std::string token_endpoint;
  std::string redirect_uri;
  std::string code_verifier;
  std::string state;
};

// Wall-clock seconds since the Unix epoch.
std::int64_t now_seconds();
// The cache expiry of a token obtained at `now`: 30 s before the stated lifetime (the whole
// lifetime when it is 30 s or less), 270 s when none is stated.
std::int64_t access_token_expiry(std::int64_t now, std::optional<std::uint64_t> expires_in);
// The cached token while the current second is strictly below its expiry.
std::optional<std::string> cached_access_token();
void cache_access_token(std::string token, std::int64_t expiry);
void clear_access_token_cache();

// The account named by an ID token whose `iss` is the issuer, whose `aud` holds the client id
// and whose `exp` lies after `now`. The token comes straight from the token endpoint over
// TLS, so its signature is not checked here.
Result<SignedInAccount> account_from_id_token(std::string_view id_token, std::string_view issuer,
                                              std::string_view client_id, std::int64_t now);

// The account's profile claims: subject ("sub", else empty), user name (preferred_username
// when not empty, else email, else the subject), email and picture when strings, plan when a
// non-empty string or the first string of an array.
SignedInAccount account_from_claims(const nlohmann::json& claims);
SignedInAccount account_from_stored(const Stored& s);
// "{username} <{email}>" when the e-mail address is present, not empty and not the user name.
std::string account_display_name(const SignedInAccount& a);

// Makes the signed-in account current: its per-user folder, and the one-time move of a
// profile from before accounts existed (core::adopt_legacy_profile unless a test hook is set).
using AccountActivation = std::function<void(std::string_view subject)>;
void set_account_activation(AccountActivation hook);
void activate_account(std::string_view subject);

// The stored account, activated; none (and no current user) when nobody is signed in.
Result<std::optional<SignedInAccount>> restore_session();
// Clears the current user and the cached token, then deletes the stored session.
Result<void> sign_out();

// The store that keeps the session (the keychain's; tests put their own in its place).
std::shared_ptr<core::TokenStore> session_store();
void set_session_store(std::shared_ptr<core::TokenStore> store);

Result<std::optional<Stored>> load_stored_session();
// Caches the access token, checks the ID token, and writes the session record. Without an
// ID token in the reply (a refresh may omit it) the previous session's account is kept.
Result<SignedInAccount> store_session(const TokenResponse& reply, const SignInContext& ctx,
                                      const std::optional<Stored>& previous);

Result<http::Client> auth_http_client();

// A valid access token: the cached one, else one from the refresh_token grant.
runtime::Task<Result<std::string>> fresh_access_token();

}  // namespace kavri::auth
