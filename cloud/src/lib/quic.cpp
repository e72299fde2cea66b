// The QUIC upload lane: its trust (the pinned certificate), its client configuration, and the
// upload of one file over one bidirectional stream.
#include "kavri/cloud/quic.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <kavri/net/udp_socket.hpp>

#include "kavri/cloud/request.hpp"

namespace kavri::cloud {

namespace {

void debug_if(bool on, const std::string& line) {
  if (on) std::fprintf(stderr, "%s\n", line.c_str());
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::size_t quic_read_block(std::uint64_t budget) {
  if (budget == 0) return kQuicReadBlock;
  const std::uint64_t eighth = budget / 8 / kQuicPiece * kQuicPiece;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(eighth, kQuicPiece, kQuicReadBlock));
}

std::uint64_t quic_unacked_limit(std::uint64_t budget, std::size_t read_block) {
  if (budget == 0) return 0;
  return std::max<std::uint64_t>(budget - std::min<std::uint64_t>(budget, 2 * read_block), kQuicPiece);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

PinServer::PinServer(std::string_view announced) : fp(ascii_lower(announced)) {}

Result<void> PinServer::verify(std::span<const std::uint8_t> end_entity_der) const {
  if (sha256_hex(end_entity_der) != fp) return fail("{}", kCloudQuicPinMismatch);
  return {};
}

bool offers_quic_initial_suite(const std::string& priority) {
  gnutls_priority_t prio = nullptr;
  if (gnutls_priority_init2(&prio, priority.c_str(), nullptr, 0) < 0) return false;
  const unsigned* list = nullptr;
  int n = gnutls_priority_cipher_list(prio, &list);
  bool aes128 = false;
  for (int i = 0; i < n; ++i)
    if (list[i] == GNUTLS_CIPHER_AES_128_GCM) aes128 = true;
  int nv = gnutls_priority_protocol_list(prio, &list);
  bool tls13 = false;
  for (int i = 0; i < nv; ++i)
    if (list[i] == GNUTLS_TLS1_3) tls13 = true;
  gnutls_priority_deinit(prio);
  return aes128 && tls13;
}

std::optional<quic::Config> quic_client_config(std::string_view announced_pin) {
  quic::Config cfg;
  cfg.tls.priority = kCloudQuicPriority;
  if (!offers_quic_initial_suite(cfg.tls.priority)) return std::nullopt;
  auto pin = std::make_shared<const PinServer>(announced_pin);
  // The pin replaces certificate authorities; the handshake signature is still checked by TLS
  // against the key of the certificate that passed here.
  cfg.tls.verify_peer = [pin](std::span<const std::uint8_t> der) { return pin->verify(der); };
  cfg.tls.alpn = {kCloudQuicAlpn};
  cfg.tls.server_name = kCloudQuicServerName;

  auto& t = cfg.transport;
  // The library offers no initial congestion window of its own choosing, nor the loss
  // thresholds, crypto buffer, spin bit or fairness switches: its fixed values (3 packets, 9/8
  // of the RTT, persistent congestion after 3 probe time-outs) are those the lane asks for.
  t.congestion = quic::CongestionControl::kBbr;
  t.max_idle_timeout = std::chrono::milliseconds(30'000);
  t.keep_alive = std::chrono::milliseconds(10'000);
  t.stream_receive_window = 16'777'216;
  t.receive_window = 67'108'864;
  t.send_window = kQuicSendWindow;
  t.max_streams_bidi = 100;
  t.max_streams_uni = 100;
  t.initial_rtt = std::chrono::milliseconds(333);
  t.mtu_discovery = true;  // from 1200 bytes, up to 1452, again every 600 s, 60 s after a black hole
  t.mtu_ceiling = 1452;
  t.datagram_receive_buffer = 1'250'000;
  t.datagram_send_buffer = 1'048'576;
  t.gso = true;
  t.handshake_timeout = std::chrono::milliseconds(30'000);
  return cfg;
}

Result<CloudQuicEndpoint> bind_cloud_quic_endpoint(runtime::Executor ex, const quic::UdpEndpoint& service) {
  bool v6 = service.address().is_v6();
  net::UdpSocketOptions opts;
  opts.v6_only = v6;
  // The kernel's default buffers (about 200 KiB) hold a few GSO batches: the sender would stop
  // at a full socket and the service's side drop a burst the lane's window allows.
  opts.buffer_bytes = kQuicSocketBuffer;
  auto local = v6 ? quic::UdpEndpoint(boost::asio::ip::address_v6::any(), 0)
                  : quic::UdpEndpoint(boost::asio::ip::address_v4::any(), 0);
  auto sock = net::UdpSocket::bind(ex, local, opts);
  if (!sock) return std::unexpected(sock.error());
  quic::EndpointConfig ecfg;
  // Called from the upload's own task: the endpoint's loops share its strand, so the upload's
  // writes and the acknowledgements that make room for them take turns on one thread.
  if (const auto* strand = ex.target<runtime::Strand>()) ecfg.strand = *strand;
  auto ep = quic::Endpoint::create(ex, *sock, std::nullopt, ecfg);
  if (!ep) return std::unexpected(ep.error());
  CloudQuicEndpoint out;
  out.endpoint = std::move(*ep);
  return out;
}

Result<runtime::Task<Result<quic::Connection>>> connect_cloud_quic(CloudQuicEndpoint& endpoint,
                                                                   const quic::UdpEndpoint& service) {
  if (!endpoint.default_client_config) return fail("no default client configuration");
  if (!endpoint.endpoint.valid()) return fail("endpoint not open");
  if (service.port() == 0) return fail("invalid remote address: {}", service.address().to_string());
  if (service.address().is_v6() != endpoint.endpoint.local_address().address().is_v6())
    return fail("invalid remote address for this endpoint: {}", service.address().to_string());
  quic::Config cfg = *endpoint.default_client_config;
  cfg.tls.server_name = kCloudQuicServerName;
  return endpoint.endpoint.connect(service, std::move(cfg));
}

Result<QuicInfo> decode_quic_info(const nlohmann::json& v) {
  if (!v.is_object()) return fail("quic-info: not an object");
  QuicInfo out;
  auto en = v.find("enabled");
  if (en == v.end()) return fail("quic-info: missing member enabled");
  if (!en->is_boolean()) return fail("quic-info: enabled is not a boolean");
  out.enabled = en->get<bool>();
  for (auto [name, target] : {std::pair{"addr", &out.addr}, std::pair{"certSha256", &out.cert_sha256}}) {
    auto it = v.find(name);
    if (it == v.end()) continue;
    if (!it->is_string()) return fail("quic-info: {} is not a string", name);
    *target = it->get<std::string>();
  }
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view addr) {
  std::string_view host, port;
  if (addr.starts_with("[")) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string quic_upload_preamble(std::string_view path, std::uint64_t size, std::string_view token) {
  // nlohmann's object keeps its members sorted by name: path, size, token.
  nlohmann::json header = {{"path", path}, {"size", size}, {"token", token}};
  std::string text = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto n = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  return out + text;
}

CloudResult<void> quic_reply_outcome(const nlohmann::json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return {};
  }
  std::uint16_t status = 500;
  std::string message = "upload failed";
  if (reply.is_object()) {
    auto s = reply.find("status");
    if (s != reply.end() && s->is_number_unsigned()) status = static_cast<std::uint16_t>(s->get<std::uint64_t>() % 65536);
    else if (s != reply.end() && s->is_number_integer() && s->get<std::int64_t>() >= 0)
      status = static_cast<std::uint16_t>(s->get<std::int64_t>() % 65536);
    auto e = reply.find("error");
    if (e != reply.end() && e->is_string()) message = e->get<std::string>();
  }
  switch (status) {
    case 401: return cloud_fail(CloudError::not_signed_in(message));
    case 429: return cloud_fail(CloudError::monthly_limit("traffic", 0, 0));
    case 507: return cloud_fail(CloudError::storage_quota(0, 0));
    default: return cloud_fail(CloudError::other(message));
  }
}

namespace {

runtime::Task<std::optional<quic::UdpEndpoint>> resolve_first(std::string host, std::uint16_t port) {
  auto job = [host, port]() -> std::optional<quic::UdpEndpoint> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
    std::optional<quic::UdpEndpoint> out;
    if (res->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out = quic::UdpEndpoint(boost::asio::ip::address_v4(b), port);
    } else if (res->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      out = quic::UdpEndpoint(boost::asio::ip::address_v6(b, sa->sin6_scope_id), port);
    }
    freeaddrinfo(res);
    return out;
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

// Everything of one attempt, released together; the endpoint is closed last.
struct LaneParts {
  CloudQuicEndpoint endpoint;
  quic::Connection conn;
  quic::BiStream stream;
  ~LaneParts() {
    stream = {};
    conn = {};
    if (endpoint.endpoint.valid()) endpoint.endpoint.close();
  }
};

}  // namespace

runtime::Task<CloudResult<QuicOutcome>> cloud_quic_upload(const CloudClient& client, UploadSource source,
                                                          std::string remote, std::uint64_t size, ProgressFn progress) {
  constexpr auto kUnavailable = QuicOutcome::kUnavailable;
  if (!client.token_source) co_return cloud_fail(CloudError::not_signed_in("no sign-in session"));
  auto token = co_await client.token_source();
  if (!token) co_return cloud_fail(token_error(token.error()));

  bool debug = env_flag("KAVRI_CLOUD_QUIC_DEBUG");
  CloudRequest info_req;
  info_req.url = client.base_url + "/quic-info";
  auto reply = co_await send_authorized(client, std::move(info_req));
  Result<QuicInfo> info = reply ? decode_quic_info(*reply) : Result<QuicInfo>(fail("{}", reply.error().text()));
  if (!info) {
    debug_if(debug, fmt::format("quic: quic-info fetch: {}", info.error().message));
    co_return kUnavailable;
  }
  if (!info->enabled || info->addr.empty() || info->cert_sha256.empty()) {
    debug_if(debug, fmt::format("quic: not enabled (enabled={} addr='{}')", info->enabled, info->addr));
    co_return kUnavailable;
  }
  auto hp = split_host_port(info->addr);
  if (!hp) co_return kUnavailable;
  auto address = co_await resolve_first(hp->first, hp->second);
  if (!address) co_return kUnavailable;

  debug = env_flag("KAVRI_CLOUD_QUIC_DEBUG");
  auto ex = co_await boost::asio::this_coro::executor;
  LaneParts parts;
  auto ep = bind_cloud_quic_endpoint(ex, *address);
  if (!ep) {
    debug_if(debug, fmt::format("quic: endpoint bind: {}", ep.error().message));
    co_return kUnavailable;
  }
  parts.endpoint = std::move(*ep);
  auto cfg = quic_client_config(info->cert_sha256);
  if (!cfg) {
    debug_if(debug, "quic: TLS provider config lacks a QUIC initial suite");
    co_return kUnavailable;
  }
  parts.endpoint.default_client_config = std::move(cfg);
  auto pending = connect_cloud_quic(parts.endpoint, *address);
  if (!pending) {
    debug_if(debug, fmt::format("quic: connect start: {}", pending.error().message));
    co_return kUnavailable;
  }
  auto conn = co_await std::move(*pending);
  if (!conn) {
    debug_if(debug, fmt::format("quic: handshake: {}", conn.error().message));
    co_return kUnavailable;
  }
  parts.conn = std::move(*conn);
  auto bi = co_await parts.conn.open_bi();
  if (!bi) co_return kUnavailable;
  parts.stream = std::move(*bi);

  const auto limit = client.quic_stall_limit;
  std::string head = quic_upload_preamble(remote, size, *token);
  {
    auto write = parts.stream.send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
    if (!co_await runtime::with_deadline(limit, std::move(write))) co_return kUnavailable;
  }
  // The file is read ahead in blocks on the blocking pool, the next block's read running while
  // the pieces of the one before go into the stream: one pool hop per block, not per piece.
  // What the upload holds of the file (both blocks and what the stream has not had
  // acknowledged) stays within the client's in-flight budget: before a piece goes into the
  // stream the lane waits for acknowledgements, down to an eighth of its share below the
  // limit, so that it is woken once per eighth and not per acknowledgement.
  const std::uint64_t budget = client.inflight_budget;
  const std::size_t read_block = quic_read_block(budget);
  const std::uint64_t unacked_limit = quic_unacked_limit(budget, read_block);
  std::array<std::shared_ptr<PageBuffer>, 2> blocks;
  const auto block_len = [size, read_block](std::uint64_t at) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(read_block, size - at));
  };
  const auto start_read = [&](std::size_t i, std::uint64_t at) {
    auto job = [source, buf = blocks[i], at, n = block_len(at)] {
      return read_exact(source, at, std::span(buf->data(), n));
    };
    return runtime::spawn(ex, runtime::spawn_blocking(std::move(job)));
  };
  runtime::JoinHandle<Result<void>> ahead;
  if (size > 0) {
    for (std::size_t i = 0; i < blocks.size(); ++i)
      blocks[i] = std::make_shared<PageBuffer>(static_cast<std::size_t>(std::min<std::uint64_t>(read_block, size)));
    if (!blocks[0]->ok() || !blocks[1]->ok()) co_return kUnavailable;
    ahead = start_read(0, 0);
  }
  for (std::uint64_t block_at = 0, k = 0; block_at < size; ++k) {
    auto got = co_await ahead.join();
    if (!got) co_return kUnavailable;
    const std::size_t len = block_len(block_at);
    const std::uint8_t* block = blocks[k % 2]->data();
    const std::uint64_t next_at = block_at + len;
    if (next_at < size) ahead = start_read((k + 1) % 2, next_at);
    for (std::size_t off = 0; off < len;) {
      auto n = std::min(kQuicPiece, len - off);
      if (unacked_limit > 0 && parts.stream.send.unacked() + n > unacked_limit) {
        const std::uint64_t room = unacked_limit - std::min<std::uint64_t>(unacked_limit, n);
        auto drained = parts.stream.send.unacked_at_most(room - std::min(room, unacked_limit / 8));
        if (!co_await runtime::with_deadline(limit, std::move(drained))) co_return kUnavailable;
      }
      auto write = parts.stream.send.write_all(std::span(block + off, n));
      // Within the budget, below the connection's send window (the stream is its only one), a
      // write takes its piece without waiting: no stall timer is armed and cancelled for it.
      if (unacked_limit > 0 && unacked_limit <= kQuicSendWindow) {
        if (!co_await std::move(write)) co_return kUnavailable;
      } else if (!co_await runtime::with_deadline(limit, std::move(write))) {
        co_return kUnavailable;
      }
      off += n;
      report(progress, block_at + off, size);
    }
    block_at = next_at;
  }
  if (!parts.stream.send.finish()) co_return kUnavailable;
  // Every byte is out: the service may take minutes to store the file, so its reply is awaited
  // for the completion wait (on the client's clock) while the connection lasts, not the stall
  // limit. A service that keeps the connection but never answers ends the upload: sending the
  // file again over HTTPS would send every byte twice. A connection that ends, or a reply the
  // lane cannot read, still leaves the lane for HTTPS.
  const auto clock = client.clock ? client.clock : runtime::machine_clock();
  auto read = parts.stream.recv.read_to_end(kQuicReplyLimit);
  auto answer = co_await runtime::with_deadline(*clock, client.completion_wait, std::move(read));
  if (!answer) {
    debug_if(debug, fmt::format("quic: no reply after the whole file: {}", answer.error().message));
    if (answer.error().is(ErrorKind::kTimedOut))
      co_return cloud_fail_other(
          fmt::format("upload: no answer within {} s after the whole file was sent", client.completion_wait.count()));
    co_return kUnavailable;
  }
  auto parsed = nlohmann::json::parse(answer->begin(), answer->end(), nullptr, false);
  if (parsed.is_discarded()) parsed = nullptr;

  parts.conn.close(0, "done");
  {
    auto conn_copy = parts.conn;
    auto wait_closed = [](quic::Connection c) -> runtime::Task<Result<void>> {
      co_await c.closed();
      co_return Result<void>{};
    };
    auto waited = wait_closed(std::move(conn_copy));
    (void)co_await runtime::with_deadline(kQuicDrain, std::move(waited));
  }

  auto outcome = quic_reply_outcome(parsed);
  if (!outcome) co_return cloud_fail(std::move(outcome.error()));
  report(progress, size, size);
  {
    std::lock_guard lk(client.transport->m);
    client.transport->label = kCloudQuicLabel;
  }
  co_return QuicOutcome::kDone;
}

namespace {

struct CloudQuicLane final : QuicLane {
  runtime::Task<CloudResult<QuicOutcome>> upload(const CloudClient& client, UploadSource source, std::string remote,
                                                 std::uint64_t size, ProgressFn progress) const override {
    return cloud_quic_upload(client, std::move(source), std::move(remote), size, std::move(progress));
  }
};

}  // namespace

std::shared_ptr<const QuicLane> cloud_quic_lane() {
  static const auto lane = std::make_shared<const CloudQuicLane>();
  return lane;
}

}  // namespace kavri::cloud
