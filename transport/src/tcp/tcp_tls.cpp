// Pinned TLS 1.3 streams on TCP lanes: GnuTLS over memory buffers, ciphertext moved by Asio.
#include "kavri/transport/tcp_tls.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "kavri/transport/udp.hpp"

namespace kavri::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kSocketReadSize = 512 * 1024;
constexpr std::size_t kMaxWriteSome = 256 * 1024;

auto tuple_ec() { return asio::as_tuple(asio::use_awaitable); }

}  // namespace

Result<std::shared_ptr<const TlsSettings>> TlsSettings::make(PeerTlsConfig cfg) {
  auto creds = TlsCredentials::make(cfg);
  if (!creds) return std::unexpected(creds.error());
  auto s = std::make_shared<TlsSettings>();
  s->config = std::move(cfg);
  s->creds = std::move(*creds);
  return std::shared_ptr<const TlsSettings>(std::move(s));
}

TlsStream::TlsStream(tcp::socket sock) : sock_(std::move(sock)) {
  // User-level non-blocking mode set once up front: Asio then never rewrites the socket's
  // state flags, so the reading and the writing half may start operations from different
  // threads.
  error_code ec;
  sock_.non_blocking(true, ec);
}

TlsStream::~TlsStream() {
  if (session_) gnutls_deinit(session_);
}

ssize_t TlsStream::push_fn(gnutls_transport_ptr_t p, const giovec_t* iov, int iovcnt) {
  auto* self = static_cast<TlsStream*>(p);
  std::size_t total = 0;
  for (int i = 0; i < iovcnt; ++i) {
    auto* b = static_cast<const std::uint8_t*>(iov[i].iov_base);
    self->out_.insert(self->out_.end(), b, b + iov[i].iov_len);
    total += iov[i].iov_len;
  }
  return static_cast<ssize_t>(total);
}

ssize_t TlsStream::pull_fn(gnutls_transport_ptr_t p, void* data, size_t size) {
  auto* self = static_cast<TlsStream*>(p);
  std::size_t avail = self->in_end_ - self->in_begin_;
  if (avail == 0) {
    if (self->sock_eof_) return 0;
    gnutls_transport_set_errno(self->session_, EAGAIN);
    return -1;
  }
  std::size_t n = std::min(avail, size);
  std::memcpy(data, self->in_.get() + self->in_begin_, n);
  self->in_begin_ += n;
  if (self->in_begin_ == self->in_end_) self->in_begin_ = self->in_end_ = 0;
  return static_cast<ssize_t>(n);
}

std::string TlsStream::tls_error(int rv) {
  if (!pin_.error.empty()) return pin_.error;
  if (rv == GNUTLS_E_FATAL_ALERT_RECEIVED || rv == GNUTLS_E_WARNING_ALERT_RECEIVED) {
    const char* name = gnutls_alert_get_name(gnutls_alert_get(session_));
    return fmt::format("{} ({})", gnutls_strerror(rv), name ? name : "unknown alert");
  }
  if (rv == GNUTLS_E_PREMATURE_TERMINATION) return kTlsTruncated;
  return gnutls_strerror(rv);
}

// Reads more ciphertext into the reader's buffer. Called only by the reading side.
Task<Result<void>> TlsStream::read_socket() {
  if (read_failure_) co_return fail("{}", *read_failure_);
  if (!in_) in_.reset(new std::uint8_t[kSocketReadSize]);
  if (in_begin_ > 0 && kSocketReadSize - in_end_ < kSocketReadSize / 4) {
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  auto [ec, n] =
      co_await sock_.async_read_some(asio::buffer(in_.get() + in_end_, kSocketReadSize - in_end_), tuple_ec());
  in_end_ += n;
  if (ec == asio::error::eof) {
    sock_eof_ = true;
    co_return Result<void>{};
  }
  if (ec) {
    read_failure_ = ec.message();
    co_return fail("{}", *read_failure_);
  }
  co_return Result<void>{};
}

Task<Result<void>> TlsStream::flush() {
  // One flusher at a time keeps records in order; the lock is a plain one held only while
  // swapping buffers, never across the socket write.
  while (true) {
    if (write_failure_) co_return fail("{}", *write_failure_);
    {
      std::lock_guard lk(m_);
      if (out_.empty()) co_return Result<void>{};
      sending_.clear();
      std::swap(sending_, out_);
    }
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(sending_), tuple_ec());
    if (ec) write_failure_ = ec.message();
    else if (n == 0) write_failure_ = kWriteZero;
  }
}

Task<Result<std::shared_ptr<TlsStream>>> TlsStream::handshake(tcp::socket sock, TlsSettingsPtr settings,
                                                               std::string server_name) {
  std::shared_ptr<TlsStream> s(new TlsStream(std::move(sock)));
  s->settings_ = settings;
  const auto& cfg = settings->config;
  unsigned flags = (cfg.role == TlsRole::kServer ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS |
                   GNUTLS_NONBLOCK;
  int rv = gnutls_init(&s->session_, flags);
  if (rv < 0) co_return fail("{}", gnutls_strerror(rv));
  if (auto r = configure_tls_session(s->session_, cfg, *settings->creds, s->pin_); !r) co_return fail(r.error());
  if (cfg.role == TlsRole::kClient && !server_name.empty()) {
    error_code ec;
    asio::ip::make_address(server_name, ec);
    // SNI carries DNS names only; an address is not sent.
    if (ec) gnutls_server_name_set(s->session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  gnutls_transport_set_ptr(s->session_, s.get());
  gnutls_transport_set_vec_push_function(s->session_, &TlsStream::push_fn);
  gnutls_transport_set_pull_function(s->session_, &TlsStream::pull_fn);
  while (true) {
    {
      std::lock_guard lk(s->m_);
      rv = gnutls_handshake(s->session_);
    }
    if (rv == GNUTLS_E_SUCCESS) break;
    if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(rv)) {
      std::string err = s->tls_error(rv);
      if (!s->pin_.error.empty()) {
        // Tell the peer why before dropping the connection.
        std::lock_guard lk(s->m_);
        gnutls_alert_send(s->session_, GNUTLS_AL_FATAL, GNUTLS_A_BAD_CERTIFICATE);
      }
      (void)co_await s->flush();
      co_return fail("{}", err);
    }
    if (auto f = co_await s->flush(); !f) co_return fail(f.error());
    if (rv == GNUTLS_E_AGAIN) {
      if (s->sock_eof_) co_return fail("{}", kTlsTruncated);
      if (auto r = co_await s->read_socket(); !r) co_return fail(r.error());
    }
  }
  if (auto f = co_await s->flush(); !f) co_return fail(f.error());
  co_return s;
}

Task<Result<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  std::size_t got = 0;
  while (true) {
    ssize_t rv;
    {
      std::lock_guard lk(m_);
      if (read_eof_) co_return got;
      rv = gnutls_record_recv(session_, buf.data() + got, buf.size() - got);
      if (rv == 0) read_eof_ = true;
    }
    if (rv > 0) {
      got += static_cast<std::size_t>(rv);
      // Hand back what the buffered records hold without waiting for more.
      if (got == buf.size()) co_return got;
      continue;
    }
    if (rv == 0) co_return got;
    if (rv == GNUTLS_E_INTERRUPTED || rv == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
    if (rv == GNUTLS_E_AGAIN) {
      if (got > 0) co_return got;
      if (sock_eof_) co_return fail("{}", kTlsTruncated);
      if (auto r = co_await read_socket(); !r) co_return fail(r.error());
      continue;
    }
    if (got > 0) co_return got;
    std::string err;
    {
      std::lock_guard lk(m_);
      err = tls_error(static_cast<int>(rv));
    }
    co_return fail("{}", err);
  }
}

Task<Result<std::size_t>> TlsStream::write_some(std::span<const std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  std::size_t want = std::min(buf.size(), kMaxWriteSome);
  std::size_t done = 0;
  while (done < want) {
    ssize_t rv;
    {
      std::lock_guard lk(m_);
      if (wr_shut_) co_return fail("tls: write after the stream was finished");
      rv = gnutls_record_send(session_, buf.data() + done, want - done);
    }
    if (rv > 0) {
      done += static_cast<std::size_t>(rv);
      continue;
    }
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) continue;
    if (done > 0) break;
    std::string err;
    {
      std::lock_guard lk(m_);
      err = tls_error(static_cast<int>(rv));
    }
    co_return fail("{}", err);
  }
  if (auto f = co_await flush(); !f) co_return fail(f.error());
  co_return done;
}

Task<Result<void>> TlsStream::finish() {
  {
    std::lock_guard lk(m_);
    if (!wr_shut_) {
      gnutls_bye(session_, GNUTLS_SHUT_WR);
      wr_shut_ = true;
    }
  }
  if (auto f = co_await flush(); !f) co_return fail(f.error());
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return fail("{}", ec.message());
  co_return Result<void>{};
}

Result<core::Bytes32> TlsStream::export_sas_secret() {
  std::lock_guard lk(m_);
  auto r = export_sas_secret_tls(session_);
  if (!r) return fail("export keying material failed");
  core::Bytes32 out{};
  std::copy(r->begin(), r->end(), out.begin());
  return out;
}

std::optional<tcp::endpoint> TlsStream::peer_address() const {
  error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

std::optional<std::chrono::microseconds> TlsStream::tcp_rtt() {
  // The socket is closed only when the stream goes, so its descriptor is good here; the
  // kernel answers this from any thread.
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_rtt) + sizeof(info.tcpi_rtt) || info.tcpi_rtt == 0) return std::nullopt;
  return std::chrono::microseconds(info.tcpi_rtt);
}

std::string TlsStream::negotiated_suite() {
  std::lock_guard lk(m_);
  const char* n = gnutls_cipher_get_name(gnutls_cipher_get(session_));
  return n ? n : "";
}

Task<Result<void>> write_all_tls(TlsStream& s, std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = co_await s.write_some(buf);
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail("{}", kWriteZero);
    buf = buf.subspan(*n);
  }
  co_return Result<void>{};
}

Task<Result<std::size_t>> TlsSendHalf::write_vectored(std::span<const std::span<const std::uint8_t>> bufs) {
  for (auto b : bufs) {
    if (!b.empty()) co_return co_await s_->write_some(b);
  }
  co_return std::size_t{0};
}

StreamPair split_lane(TlsStreamPtr s) {
  StreamPair p;
  p.recv = std::make_unique<TlsRecvHalf>(s);
  p.send = std::make_unique<TlsSendHalf>(std::move(s));
  return p;
}

std::string link_label(const LaneInterface& iface) {
  if (iface.name) return *iface.name;
  return iface.address.to_string();
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void tune_tcp_socket(tcp::socket& sock, bool secondary_link) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  sock.set_option(asio::socket_base::send_buffer_size(secondary_link ? 1024 * 1024 : 4 * 1024 * 1024), ec);
}

Task<Result<tcp::socket>> tcp_socket_connect(tcp::endpoint target, std::optional<LaneInterface> iface) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  if (!iface || iface->address.is_v4() != target.address().is_v4()) {
    auto [ec] = co_await sock.async_connect(target, tuple_ec());
    if (ec) co_return fail("{}", ec.message());
    co_return std::move(sock);
  }
  int fam = target.address().is_v4() ? AF_INET : AF_INET6;
  int fd = ::socket(fam, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return fail("{}", std::strerror(errno));
  error_code ec;
  sock.assign(fam == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail("{}", ec.message());
  }
  if (iface->name) {
    const std::string& dev = *iface->name;
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.data(), static_cast<socklen_t>(dev.size())) != 0) {
      warn_egress_pin_failed(dev, std::strerror(errno));
    }
  }
  sock.bind(tcp::endpoint(iface->address, 0), ec);
  if (ec) co_return fail("{}", ec.message());
  auto [cec] = co_await sock.async_connect(target, tuple_ec());
  if (cec) co_return fail("{}", cec.message());
  co_return std::move(sock);
}

namespace {

bool valid_dns_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

Task<Result<TlsStreamPtr>> tls_client_connect(tcp::socket sock, std::string pin, std::string alpn,
                                              std::string server_name) {
  auto cfg = tls_client_config(pin, alpn);
  if (!cfg) co_return fail(cfg.error());
  auto settings = TlsSettings::make(std::move(*cfg));
  if (!settings) co_return fail(settings.error());
  error_code ec;
  asio::ip::make_address(server_name, ec);
  if (ec && !valid_dns_name(server_name)) co_return fail("bad SNI label '{}'", server_name);
  auto s = co_await TlsStream::handshake(std::move(sock), *settings, server_name);
  if (!s) co_return fail("tls: {}", s.error().message);
  co_return std::move(*s);
}

namespace {

Task<Result<TlsStreamPtr>> relay_dial_steps(tcp::endpoint relay, TlsSettingsPtr tls, std::string server_name,
                                            PairingToken token, std::uint8_t kind, std::uint16_t index) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(relay, tuple_ec());
  if (cec) co_return fail("https relay connect {}: {}", endpoint_text(relay), cec.message());
  tune_tcp_socket(sock, false);
  auto rp = encode_relay_preamble(kRelayRoleDialer, token);
  auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(rp), tuple_ec());
  if (wec) co_return fail("https relay preamble: {}", wec.message());
  if (wn == 0) co_return fail("https relay preamble: {}", kWriteZero);
  auto s = co_await TlsStream::handshake(std::move(sock), tls, server_name);
  if (!s) co_return fail("https relay tls: {}", s.error().message);
  auto lp = encode_lane_preamble(kind, index, token);
  if (auto w = co_await write_all_tls(**s, lp); !w) co_return fail("https relay stream preamble: {}", w.error().message);
  if (auto f = co_await (*s)->flush(); !f) co_return fail("https relay stream flush: {}", f.error().message);
  co_return std::move(*s);
}

}  // namespace

Task<Result<TlsStreamPtr>> relay_dial_lane(tcp::endpoint relay, TlsSettingsPtr tls, std::string server_name,
                                           PairingToken token, std::uint8_t kind, std::uint16_t index,
                                           runtime::Duration deadline) {
  auto r = co_await runtime::with_deadline(
      deadline, relay_dial_steps(relay, std::move(tls), std::move(server_name), token, kind, index));
  if (failed_with(r, ErrorKind::kTimedOut)) co_return fail("{}", kRelayNoPartner);
  co_return r;
}

}  // namespace kavri::transport
