// Browser sign-in: store probe, loopback listener, discovery, PKCE, the authorization URL,
// the redirect and the code exchange.
#include "kavri/auth/signin.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <kavri/auth/loopback.hpp>
#include <kavri/auth/pkce.hpp>
#include <kavri/core/keychain.hpp>
#include "kavri/runtime/knobs.hpp"
#include <kavri/runtime/log.hpp>
#include <kavri/runtime/slot.hpp>
#include "kavri/runtime/text.hpp"

extern char** environ;

namespace kavri::auth {

namespace {

using runtime::valid_utf8;


void open_with_xdg(const std::string& url) {
  pid_t pid = 0;
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;  // the printed URL remains
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

runtime::Slot<BrowserOpener>& opener_slot() {
  static runtime::Slot<BrowserOpener> s;
  return s;
}

std::mutex& probe_lock() {
  static std::mutex m;
  return m;
}

// Refuses to sign in when the keychain cannot keep the session. Runs synchronously in the
// keychain's interactive mode so an unlock prompt can be answered.
Result<void> probe_store() {
  std::lock_guard lk(probe_lock());
  return core::with_interactive_keychain([]() -> Result<void> {
    auto store = session_store();
    KAVRI_TRY(store->write("store-probe", "kavri"));
    auto back = store->read("store-probe");
    (void)store->remove("store-probe");
    if (!back) return fail(back.error());
    if (!*back || **back != "kavri")
      return fail("the token store accepted a write but did not return it — refusing to sign in, the tokens would be lost");
    return {};
  });
}

}  // namespace

std::string oidc_issuer() { return trim_issuer(runtime::knob(runtime::Knob::oidc_issuer).value_or(kDefaultIssuer)); }
std::string oidc_client_id() { return runtime::knob(runtime::Knob::oidc_client_id).value_or(kDefaultClientId); }

void set_browser_opener(BrowserOpener opener) { opener_slot().set(std::move(opener)); }

runtime::Task<Result<LoginOutcome>> interactive_login(std::optional<std::string> action, bool google_hint) {
  if (auto p = probe_store(); !p) co_return fail(p.error());

  auto ex = co_await boost::asio::this_coro::executor;
  auto listener = LoopbackListener::open(ex);
  if (!listener) co_return fail(listener.error());
  std::string redirect_uri = (*listener)->redirect_uri();

  std::string issuer = oidc_issuer();
  std::string client_id = oidc_client_id();
  auto client = auth_http_client();
  if (!client) co_return fail(client.error());
  auto d = co_await oidc_discovery(issuer, *client);
  if (!d) co_return fail(d.error());

  auto pkce = make_pkce();
  if (!pkce) co_return fail(pkce.error());
  auto url = authorization_url(d->authorization_endpoint, client_id, redirect_uri, *pkce, action, google_hint);
  if (!url) co_return fail(url.error());

  runtime::log_raw(runtime::LogLevel::info,
                   fmt::format("{}\nIf it doesn't open, visit:\n  {}",
                               action ? "Opening your browser to continue in your account…" : "Opening your browser to sign in…",
                               *url));
  BrowserOpener opener = opener_slot().get().value_or(BrowserOpener{});
  if (opener) {
    opener(*url);
  } else {
    open_with_xdg(*url);
  }

  auto deadline = runtime::Clock::now() + kRedirectWait;
  auto redirect = co_await (*listener)->wait_for_redirect(deadline, pkce->state, action);
  (*listener)->close();
  if (!redirect) co_return fail(redirect.error());

  auto exchange_client = auth_http_client();
  if (!exchange_client) co_return fail(exchange_client.error());
  Form form = {{"grant_type", "authorization_code"},
               {"code", redirect->code},
               {"redirect_uri", redirect_uri},
               {"client_id", client_id},
               {"code_verifier", pkce->verifier}};
  auto reply = co_await token_endpoint_request(*exchange_client, d->token_endpoint, form);
  if (!reply) co_return fail(reply.error());

  SignInContext ctx{issuer, client_id, d->token_endpoint, redirect_uri, pkce->verifier, pkce->state};
  auto account = store_session(*reply, ctx, std::nullopt);
  if (!account) co_return fail(account.error());
  LoginOutcome out;
  out.account = std::move(*account);
  out.kc_action_status = redirect->kc_action_status;
  co_return out;
}

runtime::Task<Result<SignedInAccount>> login(bool google_hint) {
  auto r = co_await interactive_login(std::nullopt, google_hint);
  if (!r) co_return fail(r.error());
  co_return std::move(r->account);
}

}  // namespace kavri::auth
