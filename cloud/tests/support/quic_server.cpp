// The cloud double's QUIC upload server (see the header).
#include "quic_server.hpp"

#include <dlfcn.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <kavri/net/udp_socket.hpp>
#include <kavri/runtime/task_clock.hpp>
#include <kavri/test/cloud_service.hpp>

namespace {

// While set, the next server credentials skip GnuTLS's check that the key belongs to the
// certificate: the server then presents one certificate and signs with another key, which a
// client must refuse even though the certificate is the pinned one.
std::atomic<bool> g_skip_key_match{false};

// Guards g_offered_alpn, which the handshake hook writes on a server's runtime thread while a test
// reads it through last_offered_alpn().
std::mutex g_hello_m;
std::vector<std::string> g_offered_alpn;

// The ALPN names a ClientHello offers (the handshake message with or without its 4-byte head).
std::optional<std::vector<std::string>> alpn_of_hello(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  // u8 and u16 read without a check of their own, so each need() must cover a field's body plus
  // the length bytes that follow it.
  auto need = [&](std::size_t k) { return i + k <= n; };
  auto u8 = [&] { return p[i++]; };
  auto u16 = [&] {
    std::size_t v = (std::size_t(p[i]) << 8) | p[i + 1];
    i += 2;
    return v;
  };
  if (!need(2 + 32 + 1)) return std::nullopt;
  i += 2 + 32;
  std::size_t sid = u8();
  if (!need(sid + 2)) return std::nullopt;
  i += sid;
  std::size_t suites = u16();
  if (!need(suites + 1)) return std::nullopt;
  i += suites;
  std::size_t comp = u8();
  if (!need(comp + 2)) return std::nullopt;
  i += comp;
  std::size_t ext_end = i + 2 + ((std::size_t(p[i]) << 8) | p[i + 1]);
  i += 2;
  // The extensions must end exactly with the message. This also lets hello_hook tell the two
  // framings apart, because a wrong starting offset shifts the lengths and is unlikely to land on
  // n.
  if (ext_end != n) return std::nullopt;
  std::vector<std::string> out;
  while (i + 4 <= ext_end) {
    std::size_t type = u16(), len = u16();
    if (i + len > ext_end) return std::nullopt;
    // Extension 16 is ALPN. Its first two bytes are the length of the name list and are skipped,
    // since len already bounds it. Each name follows its own length byte, so kavri-cloud/1 comes
    // as 13 and then 13 characters.
    if (type == 16) {
      std::size_t j = i + 2, end = i + len;
      while (j < end) {
        std::size_t l = p[j++];
        if (j + l > end) return std::nullopt;
        out.emplace_back(reinterpret_cast<const char*>(p + j), l);
        j += l;
      }
    }
    i += len;
  }
  return out;
}

// Client sessions of the process can carry this hook too, hence the test of incoming. The message
// is tried as a bare body first, then without its 4-byte head. The result is 0 in each case, so a
// hello it cannot read does not stop the handshake.
int hello_hook(gnutls_session_t, unsigned int, unsigned, unsigned int incoming, const gnutls_datum_t* msg) {
  if (!incoming || msg == nullptr) return 0;
  auto got = alpn_of_hello(msg->data, msg->size);
  if (!got && msg->size > 4) got = alpn_of_hello(msg->data + 4, msg->size - 4);
  std::lock_guard lk(g_hello_m);
  g_offered_alpn = got.value_or(std::vector<std::string>{"<unreadable ClientHello>"});
  return 0;
}

// The server's socket with a switch that drops every datagram both ways.
class DeafSocket final : public kavri::net::DatagramSocket {
 public:
  DeafSocket(kavri::net::DatagramSocketPtr inner, std::shared_ptr<std::atomic<bool>> deaf)
      : inner_(std::move(inner)), deaf_(std::move(deaf)) {}
  std::string describe() const override { return inner_->describe(); }
  kavri::net::UdpEndpoint local_address() const override { return inner_->local_address(); }
  kavri::Result<kavri::net::SendStatus> try_send(const kavri::net::Transmit& t) override {
    // Reporting the datagram as sent makes the loss look like a dead path to the QUIC layer and
    // not like a socket error.
    if (deaf_->load()) return kavri::net::SendStatus::kSent;
    return inner_->try_send(t);
  }
  kavri::runtime::Task<kavri::Result<void>> writable() override { return inner_->writable(); }
  kavri::runtime::Task<kavri::Result<std::size_t>> recv(std::span<const std::span<std::uint8_t>> bufs,
                                                        std::span<kavri::net::RecvMeta> meta) override {
    for (;;) {
      auto n = co_await inner_->recv(bufs, meta);
      // An error is passed on even while deaf, otherwise a failing socket would keep this loop
      // turning. The flag is read after the receive, so a batch that arrives once the switch is on
      // is dropped whole.
      if (!n || !deaf_->load()) co_return n;
    }
  }
  std::size_t max_send_segments() const override { return inner_->max_send_segments(); }
  bool coalesces_receives() const override { return inner_->coalesces_receives(); }
  bool can_fragment() const override { return inner_->can_fragment(); }
  void close() override { inner_->close(); }
  std::optional<kavri::runtime::Strand> strand() const override { return inner_->strand(); }

 private:
  kavri::net::DatagramSocketPtr inner_;
  std::shared_ptr<std::atomic<bool>> deaf_;
};

}  // namespace

// Every TLS session of the layer sets its verify function once: the server's sessions also get
// a hook that reads the ALPN list of the ClientHello they receive.
extern "C" void gnutls_session_set_verify_function(gnutls_session_t session, gnutls_certificate_verify_function* func) {
  using Fn = void (*)(gnutls_session_t, gnutls_certificate_verify_function*);
  // This definition takes the place of the library's symbol, and RTLD_NEXT finds the library's own
  // behind it. Calling the function by its name here would recurse without end.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gnutls_session_set_verify_function"));
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, hello_hook);
  real(session, func);
}

extern "C" int gnutls_certificate_set_x509_key_mem2(gnutls_certificate_credentials_t res, const gnutls_datum_t* cert,
                                                    const gnutls_datum_t* key, gnutls_x509_crt_fmt_t type,
                                                    const char* pass, unsigned int flags) {
  using Fn = int (*)(gnutls_certificate_credentials_t, const gnutls_datum_t*, const gnutls_datum_t*,
                     gnutls_x509_crt_fmt_t, const char*, unsigned int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gnutls_certificate_set_x509_key_mem2"));
  // Must be set before the real call, which is where GnuTLS compares the key with the certificate.
  if (g_skip_key_match.load()) gnutls_certificate_set_flags(res, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  return real(res, cert, key, type, pass, flags);
}

namespace kavri::test {

using namespace std::chrono_literals;

QuicTestCert make_quic_test_cert(const char* cn, bool expired) {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[8];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
  // A DER integer with its top bit set is negative, and a certificate serial must be positive.
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
  auto n = static_cast<unsigned>(std::strlen(cn));
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, n);
  gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, n);
  gnutls_x509_crt_set_activation_time(crt, expired ? 946684800 : 0);      // 2000
  gnutls_x509_crt_set_expiration_time(crt, expired ? 978307200 : 4102444800);  // 2001 or 2100
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t d{};
  // GnuTLS allocates the buffer in d, so it is copied and given back with gnutls_free before d is
  // used again for the key.
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d);
  QuicTestCert out;
  out.cert.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d);
  out.key.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

Result<std::unique_ptr<CloudQuicServer>> CloudQuicServer::start(Options options, CloudService* tree) {
  std::unique_ptr<CloudQuicServer> s(new CloudQuicServer());
  s->opts_ = std::move(options);
  s->tree_ = tree;
  s->rt_ = std::make_unique<runtime::Runtime>(2, 2);
  auto sock = net::UdpSocket::bind(s->rt_->executor(), quic::UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                   net::UdpSocketOptions{.buffer_bytes = 16 << 20});  // as the lane sizes its own
  if (!sock) return std::unexpected(sock.error());
  quic::Config cfg;
  cfg.tls.cert_der = s->opts_.cert.cert;
  cfg.tls.key_der = s->opts_.signing_key_of ? s->opts_.signing_key_of->key : s->opts_.cert.key;
  cfg.tls.alpn = s->opts_.alpn;
  cfg.tls.verify_peer = [](std::span<const std::uint8_t>) -> Result<void> { return {}; };
  cfg.transport.congestion = quic::CongestionControl::kBbr;
  cfg.transport.max_streams_bidi = 100;
  // Raised just around Endpoint::create, to cover the credentials loaded there, and lowered before
  // the error check so that a failed start does not leave it set for the next server.
  g_skip_key_match.store(s->opts_.signing_key_of.has_value());
  auto ep = quic::Endpoint::create(s->rt_->executor(), std::make_shared<DeafSocket>(*sock, s->deaf_), cfg);
  g_skip_key_match.store(false);
  if (!ep) return std::unexpected(ep.error());
  s->endpoint_ = std::move(*ep);
  s->address_ = s->endpoint_.local_address();
  s->loop_ = s->rt_->spawn(s->accept_loop());
  return s;
}

CloudQuicServer::~CloudQuicServer() {
  // Every connection ends with the endpoint, so the serving tasks end and drop their shares of
  // it; the endpoint must be gone before its runtime.
  endpoint_.close();
  loop_.abort();
  endpoint_ = quic::Endpoint();
  // serve() uses members of this object, so its tasks get up to 500 waits of 10 ms, five seconds,
  // to end. One still held by set_hold() stays live until release_hold().
  for (int i = 0; i < 500 && rt_->live_tasks() > 0; ++i) std::this_thread::sleep_for(10ms);
  rt_.reset();
}

std::string CloudQuicServer::addr_text() const { return fmt::format("127.0.0.1:{}", address_.port()); }

std::string CloudQuicServer::cert_sha256() const {
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, opts_.cert.cert.data(), opts_.cert.cert.size(), digest);
  std::string out;
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

void CloudQuicServer::set_reply(std::optional<std::string> body) {
  std::lock_guard lk(m_);
  reply_ = std::move(body);
}

void CloudQuicServer::set_stall(bool on) {
  std::lock_guard lk(m_);
  stall_ = on;
}

void CloudQuicServer::set_hold(bool on) {
  std::lock_guard lk(m_);
  hold_ = on;
  // released_ stays true after release_hold(), letting later uploads through at once, until it is
  // cleared here.
  released_ = false;
}

void CloudQuicServer::release_hold() {
  std::lock_guard lk(m_);
  // No notification is needed: held replies poll this flag every 5 ms.
  released_ = true;
}

std::size_t CloudQuicServer::held() {
  std::lock_guard lk(m_);
  return held_;
}

bool CloudQuicServer::wait_held(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  // The count is tested before the first wait, so one reached earlier returns at once; false means
  // the limit passed.
  return cv_.wait_for(lk, limit, [&] { return held_ >= n; });
}

std::vector<QuicUpload> CloudQuicServer::uploads() {
  std::lock_guard lk(m_);
  return uploads_;
}

bool CloudQuicServer::wait_uploads(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limit, [&] { return uploads_.size() >= n; });
}

std::vector<std::string> CloudQuicServer::last_offered_alpn() {
  std::lock_guard lk(g_hello_m);
  return g_offered_alpn;
}

std::optional<std::string> CloudQuicServer::file(const std::string& path) {
  std::lock_guard lk(m_);
  // Newest first, so a path uploaded twice gives its later bytes.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it)
    if (it->first == path) return it->second;
  return std::nullopt;
}

runtime::Task<void> CloudQuicServer::accept_loop() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto c = co_await endpoint_.accept();
    if (!c) co_return;
    handshakes_.fetch_add(1);
    // A task for each connection keeps a stalled or held upload from blocking the next accept.
    runtime::spawn(ex, serve(std::move(*c)));
  }
}

namespace {

runtime::Task<Result<void>> read_exactly(quic::RecvStream& s, std::span<std::uint8_t> buf) {
  // read() may give fewer bytes than asked: a 4-byte length that comes as 1 and 3 takes two turns.
  // Zero bytes mean the stream has ended.
  while (!buf.empty()) {
    auto n = co_await s.read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return fail("stream ended early");
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

// The header as the lane must write it: exactly {"path":…,"size":…,"token":…}, compact.
Result<void> check_header(const std::string& text, QuicUpload& up) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fail("header is not a JSON object");
  if (v.size() != 3 || !v.contains("path") || !v.contains("size") || !v.contains("token"))
    return fail("header members are not path, size, token");
  if (!v["path"].is_string() || !v["size"].is_number_unsigned() || !v["token"].is_string())
    return fail("header member of the wrong type");
  // nlohmann's default object sorts its members and dump() without arguments adds no blanks, so
  // only compact text in the order path, size, token comes back unchanged. A repeated member also
  // fails here, since parsing keeps just one.
  if (v.dump() != text) return fail("header is not compact with sorted members");
  up.path = v["path"].get<std::string>();
  up.size = v["size"].get<std::uint64_t>();
  up.token = v["token"].get<std::string>();
  return {};
}

}  // namespace

runtime::Task<void> CloudQuicServer::serve(quic::Connection conn) {
  QuicUpload up;
  up.alpn = conn.negotiated_alpn();
  std::optional<std::string> reply;
  bool stall = false;
  bool hold = false;
  {
    // The switches are read once per connection, so a change does not touch an upload already
    // being served. The lock is gone before the first co_await.
    std::lock_guard lk(m_);
    reply = reply_;
    stall = stall_;
    hold = hold_;
  }
  auto bi = co_await conn.accept_bi();
  if (bi) {
    std::string answer = R"({"ok":true})";
    std::string data;
    bool zeros = true;
    // An inner coroutine gives each failure one way out, as an error that becomes layout_error. It
    // captures by reference and lives in the named closure body, which must outlast the task made
    // from it.
    auto body = [&]() -> runtime::Task<Result<void>> {
      std::uint8_t len[4];
      KAVRI_CO_TRY(co_await read_exactly(bi->recv, len));
      up.header_len = (std::uint32_t(len[0]) << 24) | (std::uint32_t(len[1]) << 16) | (std::uint32_t(len[2]) << 8) | len[3];
      // Checked before the resize, so a wrong length cannot ask for up to 4 GiB.
      if (up.header_len > 65536) co_return fail("header length {} too large", up.header_len);
      up.header.resize(up.header_len);
      KAVRI_CO_TRY(co_await read_exactly(bi->recv, std::span(reinterpret_cast<std::uint8_t*>(up.header.data()), up.header.size())));
      KAVRI_CO_TRY(check_header(up.header, up));
      std::vector<std::uint8_t> buf(1 << 20);
      while (up.received < up.size) {
        // Capped at what the header still promises, so surplus bytes stay for the tail read. With
        // full reads, 2.5 MiB is asked for as 1, 1 and 0.5 MiB.
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), up.size - up.received));
        auto n = co_await bi->recv.read(std::span(buf.data(), want));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return fail("stream ended after {} of {} bytes", up.received, up.size);
        if (zeros && !opts_.sink) zeros = std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n), [](auto b) { return b == 0; });
        if (!opts_.sink) data.append(reinterpret_cast<const char*>(buf.data()), *n);
        up.received += *n;
        bytes_.fetch_add(*n);
      }
      // Zero bytes here mean the client finished its side; a byte means it sent more than size.
      auto tail = co_await bi->recv.read(std::span(buf.data(), 1));
      if (!tail) co_return std::unexpected(tail.error());
      if (*tail != 0) co_return fail("more bytes than the header's size");
      co_return Result<void>{};
    };
    auto task = body();
    auto got = co_await std::move(task);
    if (!got) {
      up.layout_error = got.error().message;
      answer = nlohmann::json({{"ok", false}, {"status", 400}, {"error", up.layout_error}}).dump();
    } else if (tree_ && up.token != tree_->token()) {
      answer = R"({"ok":false,"status":401,"error":"invalid token"})";
    } else {
      // Reached with the right token or with no tree; a wrong token leaves layout_ok false and
      // layout_error empty.
      up.layout_ok = true;
      if (!opts_.sink) {
        // A fixed reply keeps the file out of the double's tree, but files_ still gets it.
        if (tree_ && !reply) {
          if (zeros) tree_->put_zeros(up.path, up.size);
          else tree_->put_file(up.path, data);
        }
        std::lock_guard lk(m_);
        files_.emplace_back(up.path, std::move(data));
      }
    }
    if (reply) answer = *reply;
    if (hold) {
      // The connection stays (the server's loop keeps answering the lane's keep-alives).
      {
        std::lock_guard lk(m_);
        ++held_;
      }
      cv_.notify_all();
      // Polling with a timed sleep gives the thread back to the runtime; waiting on cv_ would
      // block it.
      auto clock = runtime::machine_clock();
      auto released = [this] {
        std::lock_guard lk(m_);
        return released_;
      };
      while (!released()) co_await clock->sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lk(m_);
      --held_;
    }
    if (!stall) {
      (void)co_await bi->send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
      (void)bi->send.finish();
    }
  }
  // The upload is recorded after the connection ends, because the record includes close_info().
  // wait_uploads() therefore waits for the connection to close, and a connection on which no
  // stream was accepted is recorded too.
  co_await conn.closed();
  up.close = conn.close_info();
  {
    std::lock_guard lk(m_);
    uploads_.push_back(std::move(up));
  }
  cv_.notify_all();
}

}  // namespace kavri::test
