// Session record, access-token cache and token refresh against the OpenID Connect provider.
#include "kavri/auth/session.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include <kavri/core/base64.hpp>
#include <kavri/core/strict_json.hpp>
#include <kavri/core/seed.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/slot.hpp>
#include <kavri/runtime/unix_time.hpp>

namespace kavri::auth {

namespace {

using nlohmann::json;

struct CachedToken {
  std::string token;
  std::int64_t expiry = 0;
};

runtime::Slot<CachedToken>& cache() {
  static runtime::Slot<CachedToken> c;
  return c;
}

runtime::Slot<std::shared_ptr<core::TokenStore>>& store_slot() {
  static runtime::Slot<std::shared_ptr<core::TokenStore>> s;
  return s;
}

Result<std::optional<std::string>> opt_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("field `{}` is not a string", key);
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> req_text(const json& j, const char* key) {
  auto v = KAVRI_TRY(opt_text(j, key));
  if (!v) return fail("missing field `{}`", key);
  return *v;
}

}  // namespace

std::string encode_stored(const Stored& s) {
  // Compact, every key in this order, absent optional values as null.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j;
  j["refresh_token"] = s.refresh_token;
  j["subject"] = s.subject;
  j["username"] = s.username;
  j["email"] = opt(s.email);
  j["picture"] = opt(s.picture);
  j["plan"] = opt(s.plan);
  j["issuer"] = s.issuer;
  j["client_id"] = s.client_id;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Stored> decode_stored(std::string_view text) {
  json j = KAVRI_TRY(core::parse_strict_json(text));
  if (!j.is_object()) return fail("not a JSON object");
  Stored s;
  s.refresh_token = KAVRI_TRY(core::req_string(j, "refresh_token"));
  s.subject = KAVRI_TRY(core::req_string(j, "subject"));
  s.username = KAVRI_TRY(core::req_string(j, "username"));
  s.email = KAVRI_TRY(core::nullable_string(j, "email"));
  s.picture = KAVRI_TRY(core::nullable_string(j, "picture"));
  s.plan = KAVRI_TRY(core::nullable_string(j, "plan"));
  s.issuer = KAVRI_TRY(core::req_string(j, "issuer"));
  s.client_id = KAVRI_TRY(core::req_string(j, "client_id"));
  return s;
}

std::int64_t now_seconds() { return runtime::unix_seconds(); }

std::int64_t access_token_expiry(std::int64_t now, std::optional<std::uint64_t> expires_in) {
  if (!expires_in) return now + 270;
  // Clamp absurd lifetimes so the sum cannot overflow.
  auto life = static_cast<std::int64_t>(std::min<std::uint64_t>(*expires_in, std::uint64_t{1} << 40));
  return life > 30 ? now + life - 30 : now + life;
}

std::optional<std::string> cached_access_token() {
  auto c = cache().get();
  if (c && now_seconds() < c->expiry) return c->token;
  return std::nullopt;
}

void cache_access_token(std::string token, std::int64_t expiry) { cache().set(CachedToken{std::move(token), expiry}); }

void clear_access_token_cache() { cache().set(std::nullopt); }

Result<SignedInAccount> account_from_id_token(std::string_view id_token, std::string_view issuer,
                                              std::string_view client_id, std::int64_t now) {
  auto dot1 = id_token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : id_token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || id_token.find('.', dot2 + 1) != std::string_view::npos)
    return fail("ID token: not a JWT");
  // JWT parts carry no padding; a padded part is not read.
  auto payload = core::base64url_decode(id_token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return fail(payload.error().context("ID token"));
  auto parsed =
      core::parse_strict_json(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!parsed) return fail(parsed.error().context("ID token"));
  const json& j = *parsed;
  if (!j.is_object()) return fail("ID token: payload is not a JSON object");
  auto iss = req_text(j, "iss");
  if (!iss) return fail(iss.error().context("ID token"));
  if (trim_issuer(*iss) != trim_issuer(issuer)) return fail("ID token: issued by \"{}\", expected \"{}\"", *iss, issuer);
  bool aud_ok = false;
  if (auto a = j.find("aud"); a != j.end()) {
    if (a->is_string()) aud_ok = a->get<std::string>() == client_id;
    if (a->is_array())
      for (const auto& x : *a) aud_ok = aud_ok || (x.is_string() && x.get<std::string>() == client_id);
  }
  if (!aud_ok) return fail("ID token: not issued for client \"{}\"", client_id);
  auto exp = j.find("exp");
  if (exp == j.end() || !exp->is_number()) return fail("ID token: missing field `exp`");
  if (exp->get<double>() <= static_cast<double>(now)) return fail("ID token: expired");
  auto sub = req_text(j, "sub");
  if (!sub) return fail(sub.error().context("ID token"));
  return account_from_claims(j);
}

SignedInAccount account_from_claims(const nlohmann::json& claims) {
  // A profile claim of an unexpected type is left out: odd claims never fail a sign-in.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = claims.find(key);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  SignedInAccount acc;
  acc.subject = text("sub").value_or("");
  acc.email = text("email");
  acc.picture = text("picture");
  if (auto u = text("preferred_username"); u && !u->empty()) {
    acc.username = *u;
  } else if (acc.email) {
    acc.username = *acc.email;
  } else {
    acc.username = acc.subject;
  }
  if (auto it = claims.find("plan"); it != claims.end()) {
    std::optional<std::string> plan;
    if (it->is_string()) plan = it->get<std::string>();
    if (it->is_array())
      for (const auto& e : *it)
        if (e.is_string()) {
          plan = e.get<std::string>();
          break;
        }
    if (plan && !plan->empty()) acc.plan = plan;
  }
  return acc;
}

std::shared_ptr<core::TokenStore> session_store() {
  return store_slot().update([](std::optional<std::shared_ptr<core::TokenStore>>& s) {
    if (!s || !*s) s = core::token_store();
    return *s;
  });
}

void set_session_store(std::shared_ptr<core::TokenStore> store) { store_slot().set(std::move(store)); }

Result<std::optional<Stored>> load_stored_session() {
  auto text = session_store()->read(kSessionAccount);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<Stored>();
  auto s = decode_stored(**text);
  if (!s) return fail("stored token parse: {}", s.error().message);
  return std::optional<Stored>(std::move(*s));
}

Result<SignedInAccount> store_session(const TokenResponse& reply, const SignInContext& ctx,
                                      const std::optional<Stored>& previous) {
  std::int64_t now = now_seconds();
  SignedInAccount acc;
  if (reply.id_token) {
    acc = KAVRI_TRY(account_from_id_token(*reply.id_token, ctx.issuer, ctx.client_id, now));
  } else if (previous && previous->issuer == ctx.issuer && previous->client_id == ctx.client_id) {
    acc = SignedInAccount{previous->subject, previous->username, previous->email, previous->picture, previous->plan};
  } else {
    return fail("no ID token in the token reply (need the openid scope)");
  }
  if (previous && reply.id_token && previous->subject != acc.subject)
    return fail("the refreshed session names another account");
  // Cached only once the ID token names this provider's account for this client; a failure
  // from here on leaves the new token in the cache.
  cache_access_token(reply.access_token, access_token_expiry(now, reply.expires_in));
  Stored s;
  if (reply.refresh_token) {
    s.refresh_token = *reply.refresh_token;
  } else if (previous) {
    s.refresh_token = previous->refresh_token;
  } else {
    return fail("no refresh token returned (need the offline_access scope)");
  }
  s.subject = acc.subject;
  s.username = acc.username;
  s.email = acc.email;
  s.picture = acc.picture;
  s.plan = acc.plan;
  s.issuer = ctx.issuer;
  s.client_id = ctx.client_id;
  KAVRI_TRY(session_store()->write(kSessionAccount, encode_stored(s)));
  activate_account(acc.subject);
  return acc;
}

namespace {
runtime::Slot<AccountActivation>& activation_slot() {
  static runtime::Slot<AccountActivation> s;
  return s;
}
}  // namespace

void set_account_activation(AccountActivation hook) { activation_slot().set(std::move(hook)); }

void activate_account(std::string_view subject) {
  const AccountActivation hook = activation_slot().get().value_or(AccountActivation{});
  if (hook) {
    hook(subject);
  } else {
    core::adopt_legacy_profile(subject);
  }
}

SignedInAccount account_from_stored(const Stored& s) {
  return SignedInAccount{s.subject, s.username, s.email, s.picture, s.plan};
}

Result<std::optional<SignedInAccount>> restore_session() {
  auto stored = load_stored_session();
  if (!stored) return fail(stored.error());
  if (!*stored) {
    core::set_current_user(std::nullopt);
    return std::optional<SignedInAccount>();
  }
  auto acc = account_from_stored(**stored);
  activate_account(acc.subject);
  return std::optional<SignedInAccount>(std::move(acc));
}

Result<void> sign_out() {
  core::set_current_user(std::nullopt);
  clear_access_token_cache();
  auto r = session_store()->remove(kSessionAccount);
  if (!r) return fail(r.error());
  return {};
}

std::string account_display_name(const SignedInAccount& a) {
  if (a.email && !a.email->empty() && *a.email != a.username) return fmt::format("{} <{}>", a.username, *a.email);
  return a.username;
}

Result<http::Client> auth_http_client() { return http::Client(); }

runtime::Task<Result<std::string>> fresh_access_token() {
  if (auto t = cached_access_token()) co_return *t;
  auto stored = load_stored_session();
  if (!stored) co_return fail(stored.error());
  if (!*stored) co_return fail(ErrorKind::kDenied, "{}", kNotSignedIn);
  const Stored& s = **stored;
  auto client = auth_http_client();
  if (!client) co_return fail(client.error());
  auto d = co_await oidc_discovery(s.issuer, *client);
  if (!d) co_return fail(d.error());
  Form form = {{"grant_type", "refresh_token"}, {"refresh_token", s.refresh_token}, {"client_id", s.client_id}};
  auto reply = co_await token_endpoint_request(*client, d->token_endpoint, form);
  if (!reply) {
    // An identity provider that cannot be reached ends nothing: the session stays for the next
    // try. Only its refusal of the refresh token (kDenied) means the session is over.
    if (reply.error().kind != ErrorKind::kDenied) co_return fail(reply.error().kind, "sign-in refresh: {}", reply.error().message);
    co_return fail(ErrorKind::kDenied, "session expired ({}) — sign in again from the application", reply.error().message);
  }
  SignInContext ctx;
  ctx.issuer = s.issuer;
  ctx.client_id = s.client_id;
  auto acc = store_session(*reply, ctx, *stored);
  if (!acc) co_return fail(acc.error());
  // The reply's own token, even when its lifetime is too short to cache.
  co_return reply->access_token;
}

}  // namespace kavri::auth
