// Public address and location lookups for the peer speed-test window and the progress record.
#include "session/address_lookup.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <kavri/auth/session.hpp>
#include <kavri/http/http.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/signal/dial.hpp>

#include "format/format.hpp"
#include "shell/app.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::gui {

namespace {

using runtime::trim;


// Whether `host` (lower case, no brackets) may receive the bearer token.
bool token_host_allowed(std::string_view host, bool secure, const std::vector<std::string>& trusted) {
  // The name is matched as text because it would fail both address parses below.
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // The error code tells whether `host` is an IPv4 address at all. A DNS name fails this parse and
  // the IPv6 one, then goes on to the host lists.
  auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) {
    if ((v4.to_uint() >> 24) == 127) return true;
  } else {
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (!ec && v6.is_loopback()) return true;
  }
  if (!secure) return false;
  if (auto p = signal::primary_signal_host(); p && *p == host) return true;
  if (auto s = signal::secondary_signal_host(); s && *s == host) return true;
  // The comparison is exact, so a listed host does not admit its subdomains.
  for (const auto& t : trusted)
    if (t == host) return true;
  return false;
}

}  // namespace

std::optional<std::string> read_cell(const TextCell& c) {
  if (!c) return std::nullopt;
  // The lambda returns by value, so the copy is made inside the locked call and the caller never
  // holds a reference into the cell.
  return runtime::locked(c->m, [&] { return c->value; });
}

void write_cell(const TextCell& c, std::optional<std::string> v) {
  if (!c) return;
  // An empty `v` is stored like any other value and clears the cell.
  runtime::locked(c->m, [&] { c->value = std::move(v); });
}

std::optional<std::string> api_base_for(std::string_view signal_url, const std::vector<std::string>& trusted) {
  std::string_view u = trim(signal_url);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  auto host = signal_url_host(u);
  if (!host) return std::nullopt;
  const bool secure = u.starts_with("wss://");
  // `geo_lookup` attaches the token to whatever base it is given and does not look at the host
  // again, so a refused host must yield no base here.
  if (!token_host_allowed(*host, secure, trusted)) return std::nullopt;
  std::string base(u);
  if (base.ends_with("/ws")) base.resize(base.size() - 3);
  if (secure) {
    base.replace(0, 6, "https://");
  } else {
    base.replace(0, 5, "http://");
  }
  return base;
}

std::optional<std::string> api_base_from_signal_url(std::string_view signal_url) {
  return api_base_for(signal_url, signal::trusted_signal_hosts());
}

std::optional<std::string> parse_ip_text(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // A zone ("fe80::1%eth0") names a local interface, never a public address.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  // The result is the parser's own rendering, not the input: "2001:DB8:0:0:0:0:0:1" comes back as
  // "2001:db8::1".
  return a.to_string();
}

std::optional<std::string> geo_url(std::string_view api_base, std::string_view ip) {
  auto parsed = parse_ip_text(ip);
  if (!parsed) return std::nullopt;
  return std::string(api_base) + "/geo?ip=" + http::url_encode(*parsed);
}

std::optional<std::string> place_from_geo_body(std::string_view body) {
  // With exceptions switched off by the third argument, malformed JSON gives a discarded value,
  // which the next line turns into an empty result.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto country = j.find("country");
  if (country == j.end() || !country->is_string()) return std::nullopt;
  auto city = j.find("city");
  // A missing or non-string city is no failure: {"city": null, "country": "France"} gives
  // "France".
  if (city != j.end() && city->is_string())
    return city->get<std::string>() + ", " + country->get<std::string>();
  return country->get<std::string>();
}

runtime::Task<std::optional<std::string>> fetch_public_ip(std::string echo_url) {
  http::Request req;
  req.url = std::move(echo_url);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLookupTimeout);
  req.max_body = 64 * 1024;
  auto r = co_await http::Client().send(std::move(req));
  if (!r) co_return std::nullopt;
  // Only the body's form decides, not the status.
  std::string_view body = trim(r->body);
  // An error page or other text fails the parse and counts as no address. The text itself is
  // returned as received, only trimmed; `geo_url` normalises it later.
  if (!parse_ip_text(body)) co_return std::nullopt;
  co_return std::string(body);
}

runtime::Task<std::optional<std::string>> geo_lookup(std::optional<std::string> api_base, std::string ip) {
  if (!api_base) co_return std::nullopt;
  // The URL is built before a token is requested, so text that is no address ends the lookup
  // without touching the session.
  auto url = geo_url(*api_base, ip);
  if (!url) co_return std::nullopt;
  auto token = co_await auth::fresh_access_token();
  if (!token || token->empty()) co_return std::nullopt;
  http::Request req;
  req.url = std::move(*url);
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLookupTimeout);
  req.max_body = 64 * 1024;
  auto r = co_await http::Client().send(std::move(req));
  if (!r) co_return std::nullopt;
  // The status is not checked here either: an error answer yields nothing unless its body is an
  // object with a country string.
  co_return place_from_geo_body(r->body);
}

runtime::Task<void> address_lookup_task(std::optional<std::string> api_base, TextCell own_ip, TextCell own_place,
                                        TextCell peer_place, std::optional<std::string> peer_ip) {
  std::optional<std::string> own = read_cell(own_ip);
  // `start_ip_lookup` may have filled the cell from the progress record, which saves this request.
  if (!own) own = co_await fetch_public_ip();
  if (own) {
    // The address is stored before the location request starts, so a reader can have it while the
    // place is still pending or if it fails.
    write_cell(own_ip, own);
    if (auto place = co_await geo_lookup(api_base, *own)) write_cell(own_place, std::move(place));
  }
  // This step follows the own lookup in the same task but does not depend on its success.
  if (peer_ip) {
    if (auto place = co_await geo_lookup(api_base, *peer_ip)) write_cell(peer_place, std::move(place));
  }
}

runtime::Task<void> public_ip_task(agent::SharedProgress progress) {
  if (!progress) co_return;
  if (auto ip = co_await fetch_public_ip()) agent::progress_set_public_ip(*progress, std::move(ip));
}

void start_ip_lookup(SessionHost& host) {
  TransferState& t = host.transfer;
  // 1. The peer's address.
  std::optional<std::string> conn_ip;
  bool relayed = false;
  bool lan = false;
  if (t.session) {
    runtime::locked(t.session->m, [&] {
      relayed = t.session->relayed;
      lan = t.session->lan;
    });
    // The address on the path the session runs on, whatever carries it (QUIC over ICE, TLS
    // lanes, the LAN path).
    if (auto path = agent::session_path_info(*t.session); path && path->peer) conn_ip = path->peer->to_string();
  }
  std::optional<std::string> peer_ip;
  std::optional<std::string> reported = t.progress ? agent::progress_peer_ip(*t.progress) : std::nullopt;
  if (reported && !lan) {
    peer_ip = reported;
  } else if (conn_ip && !relayed) {
    peer_ip = conn_ip;
  }
  // 2.-3. The cells.
  PeerSpeedTest rec;
  rec.peer_ip = peer_ip;
  rec.started = SessionClock::now();
  // The record and the task share ownership of the cells, so a task still running after the record
  // is replaced writes into its own old cells.
  rec.own_ip = std::make_shared<SharedTextCell>();
  rec.own_place = std::make_shared<SharedTextCell>();
  rec.peer_place = std::make_shared<SharedTextCell>();
  if (t.progress) {
    write_cell(rec.own_ip, agent::progress_public_ip(*t.progress));
    rec.start_mark = static_cast<std::uint64_t>(t.progress->speedtest_rate.load());
  }
  // 4.-5. The API base and the task.
  runtime::spawn(host.rt.handle(), address_lookup_task(api_base_from_signal_url(host.settings.signal), rec.own_ip,
                                                      rec.own_place, rec.peer_place, peer_ip));
  // 6.
  t.control.peer_speed_test = std::move(rec);
}

}  // namespace kavri::gui
