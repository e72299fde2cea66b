// Browser sign-in with OpenID Connect: the authorization code grant with PKCE (S256) and a
// loopback redirect to http://127.0.0.1:{port}/callback, ending in a stored session. The
// same flow carries the identity provider's account actions (for example CONFIGURE_TOTP).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <kavri/auth/session.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::auth {

inline constexpr const char* kDefaultIssuer = "https://id.kavri.app/realms/kavri";
inline constexpr const char* kDefaultClientId = "kavri-desktop";

// KAVRI_OIDC_ISSUER (trailing "/" removed) and KAVRI_OIDC_CLIENT_ID when set, valid UTF-8
// and not blank; else the built-in values. Read afresh on every attempt.
std::string oidc_issuer();
std::string oidc_client_id();

struct LoginOutcome {
  SignedInAccount account;
  std::optional<std::string> kc_action_status;
};

// Signs in, or performs an account action, through the default browser.
runtime::Task<Result<LoginOutcome>> interactive_login(std::optional<std::string> action, bool google_hint);
runtime::Task<Result<SignedInAccount>> login(bool google_hint);

// How the authorization URL reaches the browser: by default "xdg-open URL", run without a
// shell. Tests play the browser here.
using BrowserOpener = std::function<void(const std::string& url)>;
void set_browser_opener(BrowserOpener opener);

}  // namespace kavri::auth
