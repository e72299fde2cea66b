// CloudClient construction, the HTTPS lanes, the transport label and the environment flags.
#include "kavri/cloud/client.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include <fmt/format.h>

#include <kavri/auth/session.hpp>
#include <kavri/core/plan.hpp>
#include <kavri/runtime/text.hpp>

#include "kavri/cloud/quic.hpp"


namespace kavri::cloud {

namespace {

// Keeps an unset variable apart from an empty one. The view points into the environment itself, so
// it must be used before anything changes that variable.
std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// A text of nothing but slashes becomes empty, which cloud_base_url treats as no address.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view http_mode_text(HttpMode m) {
  switch (m) {
    case HttpMode::kAuto:
      return "auto";
    case HttpMode::kH2Adaptive:
      return "h2-adaptive";
    case HttpMode::kHttp1:
      return "http1";
  }
  return "http1";
}

// Empty text selects HTTP/1, while an unknown word gives no mode and leaves the choice to the
// caller. Case and outer spaces do not matter.
std::optional<HttpMode> parse_http_mode(std::string_view text) {
  std::string t = runtime::ascii_lower(runtime::trim(text));
  if (t.empty()) return HttpMode::kHttp1;
  if (t == "auto") return HttpMode::kAuto;
  if (t == "h2" || t == "http2" || t == "h2-adaptive" || t == "h2_adaptive" || t == "http2-adaptive")
    return HttpMode::kH2Adaptive;
  if (t == "h1" || t == "http1" || t == "http1.1" || t == "http/1.1" || t == "default") return HttpMode::kHttp1;
  return std::nullopt;
}

// Unset, malformed and unknown values all read as false; " Yes " reads as true.
bool env_flag_value(std::optional<std::string_view> value) {
  if (!value || !runtime::valid_utf8(*value)) return false;
  std::string t = runtime::ascii_lower(runtime::trim(*value));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool env_flag(const char* name) { return env_flag_value(env_value(name)); }

void CloudHttp::prepare(http::Request& req) const {
  req.connect_timeout = kConnectTimeout;
  req.timeout = std::chrono::milliseconds(0);  // no overall limit: a large transfer may take hours
  req.stall_timeout = stall_timeout;
  // libcurl keeps a large HTTP/2 window of its own; Auto and H2Adaptive both negotiate
  // HTTP/2 through ALPN.
  req.http1_only = mode == HttpMode::kHttp1;
  // Requests prepared by the same CloudHttp share this pool.
  req.pool = pool;
  if (roots_pem) req.roots_pem = roots_pem;
}

std::shared_ptr<const CloudHttp> build_cloud_http_client(HttpMode mode, std::optional<std::string> roots_pem) {
  auto h = std::make_shared<CloudHttp>();
  h->mode = mode;
  h->roots_pem = std::move(roots_pem);
  return h;
}

// The token is asked for on each call rather than captured once, so a long-lived client does not
// hold on to an old one.
TokenSource default_token_source() {
  return []() -> runtime::Task<Result<std::string>> { co_return co_await auth::fresh_access_token(); };
}

void CloudClient::set_http_mode(HttpMode mode) {
  // Both the client's field and the built lane must already agree; otherwise the lane is rebuilt.
  if (mode == http_mode && http && http->mode == mode) return;
  http_mode = mode;
  // The custom roots are carried over, or a mode switch would silently drop them.
  http = build_cloud_http_client(mode, http ? http->roots_pem : std::nullopt);
  std::lock_guard lk(transport->m);
  // The old label describes the lane just replaced; it stays empty until record_http_transport
  // sets the next one.
  transport->label.reset();
}

std::string cloud_base_url(std::optional<std::string_view> cloud_url_env, std::string_view signalling_address) {
  if (cloud_url_env && runtime::valid_utf8(*cloud_url_env)) {
    auto v = strip_trailing_slashes(runtime::trim(*cloud_url_env));
    // A blank value or one of slashes alone falls through to the signalling address.
    if (!v.empty()) return std::string(v);
  }
  std::string_view s = strip_trailing_slashes(runtime::trim(signalling_address));
  if (s.size() >= 3 && s.ends_with("/ws")) s.remove_suffix(3);
  std::string out;
  if (s.starts_with("wss://")) {
    out = "https://" + std::string(s.substr(6));
  } else if (s.starts_with("ws://")) {
    out = "http://" + std::string(s.substr(5));
  } else {
    out = std::string(s);
  }
  return out + "/storage";
}

CloudClient cloud_client_new(std::string_view signalling_address) {
  CloudClient c;
  c.base_url = cloud_base_url(env_value("KAVRI_CLOUD_URL"), signalling_address);
  auto mode_env = env_value("KAVRI_CLOUD_HTTP");
  std::optional<HttpMode> mode;
  // A malformed value is treated like an unset one; both, and an unknown word, end as HTTP/1 on
  // the next line.
  if (mode_env && runtime::valid_utf8(*mode_env)) mode = parse_http_mode(*mode_env);
  c.http_mode = mode.value_or(HttpMode::kHttp1);
  c.http = build_cloud_http_client(c.http_mode);
  // The 64 MiB apply only when no budget is given; a budget of 0 is kept as 0.
  c.inflight_budget = core::inflight_budget_bytes().value_or(67'108'864);
  c.quic_enabled = env_flag("KAVRI_CLOUD_QUIC");
  c.quic_forced = env_flag("KAVRI_CLOUD_QUIC_FORCE");
  c.token_source = default_token_source();
  c.quic_lane = cloud_quic_lane();
  return c;
}

std::string transport_label_text(std::string_view base_url, std::string_view v, HttpMode mode) {
  std::string_view scheme = base_url.size() > 4 && base_url.starts_with("https") ? "HTTPS" : "HTTP";
  std::string version = v == "3"     ? "HTTP/3 (QUIC)"
                        : v == "2"   ? "HTTP/2"
                        : v == "1.0" ? "HTTP/1.0"
                        : v == "0.9" ? "HTTP/0.9"
                                     : "HTTP/1.1";
  std::string_view lane = mode == HttpMode::kAuto ? "" : mode == HttpMode::kH2Adaptive ? " [h2-adaptive]" : " [http1]";
  return fmt::format("{} \u00b7 {}{}", scheme, version, lane);
}

void record_http_transport(const CloudClient& client, std::string_view http_version) {
  // Formatted before the lock is taken, so the lock covers only the move.
  auto label = transport_label_text(client.base_url, http_version, client.http_mode);
  std::lock_guard lk(client.transport->m);
  client.transport->label = std::move(label);
}

// Returns a copy made under the lock, as another thread may replace the label at any time.
std::optional<std::string> transport_label(const CloudClient& client) {
  std::lock_guard lk(client.transport->m);
  return client.transport->label;
}

Result<void> check_token_transport(std::string_view base_url) {
  auto sep = base_url.find("://");
  if (sep == std::string_view::npos) return fail("cloud address \"{}\" is not an http or https address", base_url);
  std::string scheme = runtime::ascii_lower(base_url.substr(0, sep));
  if (scheme == "https") return {};
  if (scheme != "http") return fail("cloud address \"{}\" is not an http or https address", base_url);
  std::string_view authority = base_url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("cloud address \"{}\" has a malformed host", base_url);
    // "[::1]:8080" gives "::1"; the port plays no part in the decision.
    host = std::string(authority.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6)) return {};
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127) return {};
  }
  return fail("refusing to send the sign-in token to {} over plain http: the cloud service must be reached over https",
              host);
}

bool is_web_link(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = runtime::ascii_lower(url.substr(0, sep));
  return (scheme == "https" || scheme == "http") && url.size() > sep + 3;
}

}  // namespace kavri::cloud
