// The run: the server's description, the choice of plane and endpoint, connecting, the
// ping, the two phases and the result record; and the task the page spawns around it.
#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <kavri/agent/speedtest.hpp>
#include <kavri/http/http.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/unix_time.hpp>
#include <cstdlib>
#include <kavri/transport/quic_config.hpp>

namespace kavri::agent {

namespace asio = boost::asio;
using asio::ip::tcp;
using runtime::Clock;
using nlohmann::json;

namespace {

// Returns a view into the caller's text, so that text must outlive the result. The casts matter
// because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads the sequence length from the top bits of the lead byte, then wants 10 as the top bits of
// each following byte. For C3 A9, C3 >> 5 is 6, so the length is 2, and A9 >> 6 is 2, so it
// passes. A stray 80 matches no lead pattern, gets length 0 and fails.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Also catches a sequence cut off by the end of the text, before the loop below would read
    // past it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// A missing key and an explicit null both give nullopt. A value of another type throws, which
// parse_speedtest_info catches and turns into its error result.
std::optional<std::string> opt_string(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

// The address text when it parses as an IP address, in its standard form.
std::optional<std::string> ip_text(std::string_view s) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return a.to_string();
}

std::optional<std::string> env_text(runtime::Knob k) { return runtime::knob(k); }

// A null flag counts as not cancelled, so callers may pass none.
bool is_cancelled(const CancelFlag& c) { return c && c->load(); }

// An endpoint still in text form, resolved only when its turn comes, with the TLS server name that
// belongs to it.
struct Candidate {
  std::string endpoint;
  std::string server_name;
};

// Goes as far as a finished TLS handshake, sends no request, and drops the connection when the
// coroutine ends. Pin and name are taken by value so that they live in the coroutine frame across
// its suspensions.
runtime::Task<Result<void>> tls_probe(tcp::endpoint addr, SpeedLink link, std::string pin, std::string sni) {
  std::optional<transport::LaneInterface> iface;
  if (link) iface = transport::LaneInterface{link->name, link->index, link->addr};
  auto sock = co_await transport::tcp_socket_connect(addr, iface);
  if (!sock) co_return fail("connect: {}", sock.error().message);
  boost::system::error_code ec;
  // The error code is ignored: a socket that refuses the option can still serve as a probe.
  sock->set_option(tcp::no_delay(true), ec);
  auto tls = co_await transport::tls_client_connect(std::move(*sock), pin, std::string(kSpeedTlsAlpn), sni);
  if (!tls) co_return fail(tls.error());
  co_return Result<void>{};
}

// Reads the reply to an HTTPS ping. The caller looks at arrival and not at the value, so a 0 byte
// is a good answer, while a read of length 0 means the stream ended and is an error.
runtime::Task<Result<std::uint8_t>> read_one(transport::RecvHalf& r) {
  std::uint8_t b = 0;
  while (true) {
    auto n = co_await r.read(std::span(&b, 1));
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail("early eof");
    co_return b;
  }
}

// The same for a ping on a QUIC stream, which is read directly without a RecvHalf around it.
runtime::Task<Result<std::uint8_t>> read_one_quic(quic::RecvStream& r) {
  std::uint8_t b = 0;
  auto n = co_await r.read(std::span(&b, 1));
  if (!n) co_return fail(n.error());
  if (*n == 0) co_return fail("early eof");
  co_return b;
}

}  // namespace

// Only `enabled` is required here. The other fields stay empty when absent, and
// run_server_speedtest decides which of them it cannot do without. Unknown keys are ignored, and
// malformed JSON comes back as an error, not as an exception.
Result<SpeedtestInfo> parse_speedtest_info(std::string_view body) {
  try {
    auto j = json::parse(body);
    if (!j.is_object()) return fail("expected a JSON object");
    SpeedtestInfo i;
    auto en = j.find("enabled");
    if (en == j.end()) return fail("missing field `enabled`");
    if (!en->is_boolean()) return fail("invalid type for `enabled`: expected a boolean");
    i.enabled = en->get<bool>();
    i.name = opt_string(j, "name");
    i.quic = opt_string(j, "quic");
    i.tcp = opt_string(j, "tcp");
    i.quic_alt = opt_string(j, "quicAlt");
    i.tcp_alt = opt_string(j, "tcpAlt");
    i.tcp_alt_sni = opt_string(j, "tcpAltSni");
    i.cert_sha256 = opt_string(j, "certSha256");
    i.client_ip = opt_string(j, "clientIp");
    i.client_country = opt_string(j, "clientCountry");
    i.client_city = opt_string(j, "clientCity");
    i.server_location = opt_string(j, "serverLocation");
    return i;
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

std::string speedtest_base_url(std::string_view server, std::optional<std::string_view> env_url) {
  std::string_view base = server;
  // The override replaces the configured server only when it is valid UTF-8 and not blank, so a
  // variable set to spaces has no effect. Trailing slashes are then cut from whichever was chosen,
  // because the caller appends a path that begins with one.
  if (env_url && valid_utf8(*env_url) && !trim(*env_url).empty()) base = trim(*env_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

bool speedtest_url_allowed(std::string_view base) {
  if (base.starts_with("https://")) return true;
  if (!base.starts_with("http://")) return false;
  std::string_view rest = base.substr(7);
  auto end = rest.find_first_of("/?#");
  // With no path, query or fragment, end is npos and substr takes the whole rest.
  std::string_view hostport = rest.substr(0, end);
  std::string host;
  if (hostport.starts_with("[")) {
    // IPv6 hosts are bracketed in a URL, but make_address wants them bare: "[::1]:8080" gives
    // "::1". A bracket that is never closed is refused.
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostport.substr(1, close - 1));
  } else {
    host = std::string(hostport.substr(0, hostport.find(':')));
  }
  if (host == "localhost") return true;
  // Names are not looked up: anything but a numeric address sets ec and is refused.
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

// Gives "City, Country" when both are known and otherwise the one that is. With neither, the last
// return hands back the empty country.
std::optional<std::string> client_location(const SpeedtestInfo& info) {
  if (info.client_city && info.client_country) return *info.client_city + ", " + *info.client_country;
  if (info.client_city) return info.client_city;
  return info.client_country;
}

// Best effort: a failed request, a status outside 200 to 299 or an unfitting body gives nullopt,
// never an error. The text is not checked to be an address here; run_server_speedtest passes it
// through ip_text before it is stored.
runtime::Task<std::optional<std::string>> lookup_public_address(std::shared_ptr<http::Client> client,
                                                                std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.timeout = std::chrono::seconds(10);
  req.connect_timeout = std::chrono::seconds(10);
  req.max_body = 4096;
  auto r = co_await client->send(std::move(req));
  if (!r || r->status < 200 || r->status > 299) co_return std::nullopt;
  auto t = trim(r->body);
  // Accepts 1 to 63 characters after trimming, which turns away an error page sent with a success
  // status.
  if (t.empty() || t.size() >= 64) co_return std::nullopt;
  co_return std::string(t);
}

// Each step that the measurement depends on ends the run with its own error, while the ping and
// the address lookup may fail and just leave their field empty. The cancel flag is checked between
// steps, and a set flag returns kCancelled, which server_speedtest_task tells apart from a
// failure.
runtime::Task<Result<SpeedtestResult>> run_server_speedtest(SpeedtestParams p, SpeedLivePtr live, CancelFlag cancel,
                                                            SpeedtestOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // The reference stays valid across suspensions because opts is a by-value parameter and lives in
  // the coroutine frame.
  const SpeedTimeouts& to = opts.timeouts;
  // 1.
  std::uint64_t streams = p.streams == 0 ? 1 : std::min(p.streams, kSpeedMaxStreams);
  // Zero becomes 1 and larger values are capped, so a phase has a deadline at least one second
  // ahead.
  std::uint64_t seconds = p.seconds == 0 ? 1 : std::min(p.seconds, kSpeedMaxSeconds);
  // 2.
  auto env_url = env_text(runtime::Knob::speedtest_url);
  std::string base = speedtest_base_url(p.server, env_url ? std::optional<std::string_view>(*env_url) : std::nullopt);
  // The reply carries the certificate pin of both planes: only https (or loopback) may give it.
  if (!speedtest_url_allowed(base)) co_return fail("speedtest-info: the server URL must start with https://");
  std::string info_url = fmt::format("{}/storage/speedtest-info", base);
  // 3.
  auto client = std::make_shared<http::Client>();
  http::Request req;
  req.url = info_url;
  req.timeout = std::chrono::seconds(10);
  req.connect_timeout = std::chrono::seconds(10);
  auto resp = co_await client->send(std::move(req));
  if (!resp) co_return fail("speedtest-info: {}", resp.error().message);
  if (resp->status < 200 || resp->status > 299) co_return fail("speedtest-info: HTTP {}", resp->status);
  auto info = parse_speedtest_info(resp->body);
  if (!info) co_return fail("speedtest-info: {}", info.error().message);
  // 4.
  if (!info->enabled) co_return fail("this server has no speedtest service");
  // The probe, the pings and both phases hand this pin to the TLS layer, so the run stops before
  // it opens any test connection without one.
  if (!info->cert_sha256) co_return fail("speedtest-info: no certificate pin");
  std::string pin = *info->cert_sha256;
  // 5.-6.
  std::string label = info->name ? *info->name : base;
  {
    // The lock covers just this block. Holding a mutex over a co_await could block other threads,
    // or unlock it on a different thread than the one that locked it.
    std::lock_guard lk(live->m);
    live->v.server = label;
  }
  // 7.
  if (is_cancelled(cancel)) co_return fail(ErrorKind::kCancelled, "{}", kSpeedCancelled);
  // 8.
  auto lookup = runtime::spawn(ex, lookup_public_address(client, opts.address_echo_url));
  // 9.
  std::vector<SpeedLink> links;
  if (p.multiconnect) {
    // A caller may supply its own interface lookup through the options; otherwise the machine's
    // interfaces are searched for the given addresses.
    auto found = opts.interfaces ? opts.interfaces(p.local_addresses) : interfaces_for_addrs(p.local_addresses);
    for (auto& f : found) links.emplace_back(std::move(f));
  }
  // Keeps the list non-empty, which links.front() below relies on. The nullopt entry means no
  // binding to an interface, and also covers a multi-link run that found no interface.
  if (links.empty()) links.emplace_back(std::nullopt);
  // 10.
  auto alt_env = env_text(runtime::Knob::speedtest_force_alt);
  bool force_alt = alt_env && *alt_env == "1";
  // 11.
  if (p.https) streams = std::max<std::uint64_t>(streams, std::min<std::uint64_t>(links.size(), kSpeedMaxStreams));
  // 12.
  std::vector<Candidate> cands;
  // Order is preference: the main endpoint comes first and the alternative second, and the loop
  // below stops at the first that works. Only the HTTPS alternative can bring its own server name.
  if (p.https) {
    if (info->tcp) cands.push_back({*info->tcp, std::string(kSpeedServerName)});
    if (info->tcp_alt)
      cands.push_back({*info->tcp_alt, info->tcp_alt_sni ? *info->tcp_alt_sni : std::string(kSpeedServerName)});
  } else {
    if (info->quic) cands.push_back({*info->quic, std::string(kSpeedServerName)});
    if (info->quic_alt) cands.push_back({*info->quic_alt, std::string(kSpeedServerName)});
  }
  // Two candidates mean that both kinds exist, so the main one can go. A lone candidate stays,
  // even if it is the main one, so forcing the alternative cannot empty the list.
  if (force_alt && cands.size() == 2) cands.erase(cands.begin());
  if (cands.empty())
    co_return fail("{}", p.https ? "server does not offer an HTTPS speedtest plane"
                                 : "server does not offer a QUIC speedtest plane");
  SpeedPlane plane;
  plane.links = links;
  plane.pin = pin;
  plane.timeouts = to;
  std::string last;
  bool connected = false;
  if (!p.https) {
    // 13.
    auto tls = transport::tls_client_config(pin, kSpeedQuicAlpn);
    if (!tls) co_return fail(tls.error());
    plane.quic = true;
    plane.quic_config = transport::quic_config_from_tls(*tls, transport::quic_transport_config_mtu());
    // Set once for all candidates, as each QUIC candidate carries this same name.
    plane.quic_config.tls.server_name = std::string(kSpeedServerName);
  }
  // 13. and 14.: the first candidate that takes the QUIC links, or over HTTPS answers a TLS probe.
  for (const auto& c : cands) {
    if (is_cancelled(cancel)) co_return fail(ErrorKind::kCancelled, "{}", kSpeedCancelled);
    auto addr = co_await resolve_endpoint(c.endpoint, links);
    // A candidate that fails leaves its message in last and the loop moves on, so the final error
    // tells why the last one failed.
    if (!addr) {
      last = addr.error().message;
      continue;
    }
    if (!p.https) {
      auto q = co_await connect_quic_links(*addr, plane.quic_config, links, cancel, to);
      if (!q) {
        // Cancellation ends the run at once; treated like a failure, it would lead on to the next
        // candidate.
        if (q.error().is(ErrorKind::kCancelled)) co_return fail(ErrorKind::kCancelled, "{}", kSpeedCancelled);
        last = q.error().message;
        continue;
      }
      // These connections only prove that the endpoint answers. The ping and each phase open their
      // own.
      close_quic_links(*q);
    } else {
      SpeedLink first = links.front();
      // A socket bound to an IPv4 address cannot reach an IPv6 server, nor the reverse, so on a
      // mismatch the probe goes out unbound. first is a copy, and links keeps its entry.
      if (first && first->addr.is_v4() != addr->address().is_v4()) first.reset();
      // One deadline spans the TCP connect and the TLS handshake together.
      auto r = co_await runtime::with_deadline(to.connect, tls_probe(*addr, first, pin, c.server_name));
      if (!r) {
        last = r.error().is(ErrorKind::kTimedOut) ? std::string("connect: timeout") : r.error().message;
        continue;
      }
      plane.streams = streams;
    }
    plane.server = *addr;
    plane.server_name = c.server_name;
    connected = true;
    break;
  }
  // cands is not empty here, so the loop ran and last holds a message.
  if (!connected) co_return fail("{} \u2014 this network may be blocking the speedtest ports", last);
  // 15.
  if (is_cancelled(cancel)) co_return fail(ErrorKind::kCancelled, "{}", kSpeedCancelled);
  set_phase(*live, SpeedtestPhase::Ping);
  std::optional<double> ping;
  // Keeps the smallest sample, since queueing and scheduling can only lengthen a round trip: 12, 9
  // and 15 ms give 9.
  auto sample = [&](Clock::time_point from) {
    double ms = std::chrono::duration<double>(Clock::now() - from).count() * 1000.0;
    ping = ping ? std::min(*ping, ms) : ms;
  };
  if (p.https) {
    // 16.
    for (int i = 0; i < 3; ++i) {
      // Just leaves the loop; the check after the ping block returns the cancellation.
      if (is_cancelled(cancel)) break;
      auto s = co_await open_tls_stream(plane.server, pin, plane.server_name, "ping", links.front(), 0, to);
      // A failed try is skipped. If all three fail, ping stays empty and the run goes on.
      if (!s) continue;
      auto pair = transport::split_lane(s->stream);
      auto b = co_await runtime::with_deadline(to.status, read_one(*pair.recv));
      // Timed from the time point that open_tls_stream returns with the stream, not from before
      // the call, which would count connection set-up as latency.
      if (b) sample(s->flushed);
    }
  } else {
    // 17.
    auto q = co_await connect_quic_links(plane.server, plane.quic_config, links, cancel, to);
    // A failed connect here does not end the run: the ping stays empty and the download phase
    // tries again with its own connections.
    if (q) {
      for (int i = 0; i < 3; ++i) {
        if (is_cancelled(cancel)) break;
        // The connection is already up, so the clock can start before the stream is opened without
        // counting a handshake.
        auto t0 = Clock::now();
        auto s = co_await open_quic_stream(q->conns.front().first, "ping", 0);
        if (!s) continue;
        auto b = co_await runtime::with_deadline(to.status, read_one_quic(s->recv));
        if (b) sample(t0);
      }
      // With no reply at all, the transport's own smoothed round-trip estimate for the first
      // connection stands in, converted to milliseconds.
      if (!ping) {
        auto rtt = q->conns.front().first.stats().smoothed_rtt;
        ping = std::chrono::duration<double, std::milli>(rtt).count();
      }
      close_quic_links(*q);
    }
  }
  // 18.
  if (is_cancelled(cancel)) co_return fail(ErrorKind::kCancelled, "{}", kSpeedCancelled);
  set_phase(*live, SpeedtestPhase::Download);
  // The phases run one after the other, so upload and download do not compete for the line. The
  // plane is passed by value, and each phase connects anew.
  auto down = co_await run_speed_phase(plane, seconds, false, live, cancel);
  if (!down) co_return fail(down.error());
  if (is_cancelled(cancel)) co_return fail(ErrorKind::kCancelled, "{}", kSpeedCancelled);
  set_phase(*live, SpeedtestPhase::Upload);
  auto up = co_await run_speed_phase(plane, seconds, true, live, cancel);
  if (!up) co_return fail(up.error());
  if (is_cancelled(cancel)) co_return fail(ErrorKind::kCancelled, "{}", kSpeedCancelled);
  // 19.-20.
  SpeedtestResult res;
  // With a single link the totals already say everything, so the list stays empty.
  if (links.size() >= 2) {
    for (std::size_t i = 0; i < links.size(); ++i) {
      LinkResult lr;
      lr.label = speed_link_label(links[i]);
      // per_link follows the order of plane.links, a copy of links, so index i means the same link
      // in both. The bound check gives 0 for a missing entry.
      lr.download = i < down->per_link.size() ? down->per_link[i] : 0.0;
      lr.upload = i < up->per_link.size() ? up->per_link[i] : 0.0;
      res.links.push_back(std::move(lr));
    }
  }
  res.ping = ping;
  res.server = label;
  res.client_location = client_location(*info);
  res.server_location = info->server_location;
  res.https = p.https;
  // Over HTTPS this is the number of TLS streams; over QUIC, with one stream per connection, it is
  // the number of links.
  res.streams = p.https ? streams : std::max<std::uint64_t>(links.size(), 1);
  res.seconds = seconds;
  res.multiconnect = links.size() >= 2;
  res.download = down->rate;
  res.upload = up->rate;
  res.time_ms = static_cast<std::uint64_t>(runtime::unix_millis());
  // 21. Only an IP address is kept: the text comes from outside and lands in exports.
  if (info->client_ip) {
    // An address reported by the server settles it: if it does not parse, the field stays empty
    // and the lookup is not consulted.
    res.my_address = ip_text(*info->client_ip);
  } else {
    // The lookup has been running since before the connection attempts, so 300 ms more is enough
    // patience and a slow echo service cannot hold up the result. The handle goes in as a
    // parameter, not a capture, because the temporary lambda's captures would be gone once the
    // coroutine resumes.
    auto waited = co_await runtime::with_deadline(
        std::chrono::milliseconds(300), [](runtime::JoinHandle<std::optional<std::string>> h)
                                            -> runtime::Task<Result<std::optional<std::string>>> {
          co_return co_await h.join();
        }(lookup));
    // Passes only when the wait ended in time and the lookup found a text.
    if (waited && *waited) res.my_address = ip_text(**waited);
  }
  co_return res;
}

runtime::Task<void> server_speedtest_task(SpeedtestParams params, SpeedLivePtr live, CancelFlag cancel,
                                          SpeedHistoryPtr history, std::function<void()> repaint,
                                          SpeedtestOptions opts) {
  // The flag is shared between runs; one left set by an earlier cancel would end this run at its
  // first check.
  cancel->store(false);
  {
    std::lock_guard lk(live->m);
    // Replaces all values, so the error, links and rates of an earlier run do not show beside the
    // new one.
    live->v = SpeedLiveValues{};
    live->v.phase = SpeedtestPhase::Connecting;
  }
  auto r = co_await run_server_speedtest(std::move(params), live, cancel, std::move(opts));
  {
    // The phase and its figures change under one lock, so a reader that takes it cannot see Done
    // with old numbers.
    std::lock_guard lk(live->m);
    live->v.live_rate = 0;
    // Tested before the general failure, because a cancelled run also has no value. It returns the
    // page to Idle without an error message.
    if (failed_with(r, ErrorKind::kCancelled)) {
      live->v.phase = SpeedtestPhase::Idle;
    } else if (!r) {
      live->v.phase = SpeedtestPhase::Error;
      live->v.error = r.error().message;
    } else {
      live->v.phase = SpeedtestPhase::Done;
      live->v.ping = r->ping;
      live->v.download = r->download;
      live->v.upload = r->upload;
      live->v.links = r->links;
      live->v.server = r->server;
    }
  }
  if (r) {
    std::lock_guard lk(history->m);
    // Newest first. The history lock is taken after the live lock was released, so the two are not
    // held together and no lock order arises.
    history->runs.insert(history->runs.begin(), *r);
  }
  // Called with neither lock held, so the callback may lock live or history itself.
  if (repaint) repaint();
}

}  // namespace kavri::agent
