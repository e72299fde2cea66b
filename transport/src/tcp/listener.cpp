// Listener and pairing of TLS-over-TCP lanes: direct accepts and parked relay connections.
#include "kavri/transport/tcp_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <kavri/runtime/log.hpp>

namespace kavri::transport {

namespace asio = boost::asio;
using boost::system::error_code;

std::shared_ptr<Permits> Permits::make(std::size_t n) { return std::make_shared<Permits>(n); }

std::shared_ptr<void> Permits::try_acquire() {
  std::size_t cur = free_.load();
  while (cur > 0) {
    if (free_.compare_exchange_weak(cur, cur - 1)) {
      auto self = shared_from_this();
      return std::shared_ptr<void>(static_cast<void*>(this), [self](void*) { self->free_.fetch_add(1); });
    }
  }
  return nullptr;
}

PairingChannels pairing_channels() {
  auto [ctl_tx, ctl_rx] = runtime::bounded_channel<ControlHandoff>(kControlQueueCap);
  auto [bi_tx, bi_rx] = runtime::bounded_channel<StreamPair>(kDataQueueCap);
  auto [uni_tx, uni_rx] = runtime::bounded_channel<RecvHalfPtr>(kDataQueueCap);
  return PairingChannels{
      PairingSenders{std::move(ctl_tx), std::move(bi_tx), std::move(uni_tx), Permits::make(kLiveLaneCap)},
      PairingReceivers{std::move(ctl_rx), std::move(bi_rx), std::move(uni_rx)}};
}

namespace {

// close_notify, flush and write shutdown; any error is ignored.
Task<void> shut_quietly(TlsStreamPtr s) { (void)co_await s->finish(); }

Task<Result<void>> accept_steps(tcp::socket sock, TlsSettingsPtr tls, PairingSenders senders, PairingToken token) {
  auto s = co_await TlsStream::handshake(std::move(sock), tls);
  if (!s) co_return Result<void>{};  // dropped silently
  co_await handle_accepted_lane(std::move(*s), token, std::move(senders));
  co_return Result<void>{};
}

}  // namespace

Task<void> handle_accepted_lane(TlsStreamPtr stream, PairingToken token, PairingSenders senders) {
  LanePreambleBytes raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    auto n = co_await stream->read_some(std::span<std::uint8_t>(raw).subspan(got));
    if (!n || *n == 0) {
      runtime::log("https", "accepted connection closed before its preamble; dropping");
      co_return;
    }
    got += *n;
  }
  auto pre = check_lane_preamble(raw, token);
  if (!pre) {
    runtime::log("https", "dropping an accepted connection: {} (stale dial from an earlier pairing attempt?)",
                 pre.error().message);
    co_await shut_quietly(stream);
    co_return;
  }
  if (pre->is_control()) {
    auto secret = stream->export_sas_secret();
    if (!secret) {
      runtime::log("https", "control connection: keying-material export failed; dropping");
      co_return;
    }
    ControlHandoff h;
    h.sas_secret = *secret;
    h.peer_address = stream->peer_address();
    h.stream = split_lane(std::move(stream));
    auto sent = co_await senders.control.send(std::move(h));
    if (!sent) runtime::log("https", "a control connection arrived after its pairing phase ended; dropping");
    co_return;
  }
  if (pre->is_bidi()) {
    auto permit = senders.live_lanes->try_acquire();
    if (!permit) {
      runtime::log("https", "at the live data-connection cap ({}); dropping", senders.live_lanes->total());
      co_await shut_quietly(stream);
      co_return;
    }
    auto halves = split_lane(std::move(stream));
    StreamPair pair;
    pair.send = std::make_unique<ForwardingSendHalf>(std::move(halves.send), permit);
    pair.recv = std::make_unique<ForwardingRecvHalf>(std::move(halves.recv), permit);
    permit.reset();
    auto sent = co_await senders.bidi.send(std::move(pair));
    if (!sent) runtime::log("https", "a data connection arrived after its session ended; dropping");
    co_return;
  }
  // Any other kind is a unidirectional lane: only its reading half is kept.
  RecvHalfPtr recv = std::make_unique<TlsRecvHalf>(std::move(stream));
  (void)co_await senders.uni.send(std::move(recv));
}

Task<void> accepted_connection_task(tcp::socket sock, std::shared_ptr<void> slot, TlsSettingsPtr tls,
                                    PairingSenders senders, PairingToken token, runtime::Duration deadline) {
  (void)co_await runtime::with_deadline(deadline, accept_steps(std::move(sock), std::move(tls), std::move(senders),
                                                               token));
  slot.reset();
}

Task<void> https_accept_task(tcp::acceptor listener, TlsSettingsPtr tls, PairingSenders senders, PairingToken token,
                             runtime::Duration deadline) {
  auto slots = Permits::make(kHandshakeSlots);
  unsigned errors = 0;
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto [ec, sock] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (++errors > kMaxAcceptErrors - 1) co_return;
      co_await runtime::sleep(kAcceptErrorPause);
      continue;
    }
    errors = 0;
    auto slot = slots->try_acquire();
    if (!slot) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    tune_tcp_socket(sock, false);
    runtime::spawn(ex, accepted_connection_task(std::move(sock), std::move(slot), tls, senders, token, deadline));
  }
}

namespace {

Task<Result<void>> parked_steps(tcp::socket sock, TlsSettingsPtr tls, PairingSenders senders, PairingToken token,
                                bool* handshook) {
  auto s = co_await TlsStream::handshake(std::move(sock), tls);
  if (!s) co_return std::unexpected(s.error());
  *handshook = true;
  co_await handle_accepted_lane(std::move(*s), token, std::move(senders));
  co_return Result<void>{};
}

}  // namespace

Task<void> relay_park_task(tcp::endpoint relay, TlsSettingsPtr tls, PairingSenders senders, PairingToken token,
                           runtime::Duration deadline, runtime::Duration retry_pause) {
  auto ex = co_await asio::this_coro::executor;
  auto preamble = encode_relay_preamble(kRelayRoleParked, token);
  while (true) {
    tcp::socket sock(ex);
    auto [cec] = co_await sock.async_connect(relay, asio::as_tuple(asio::use_awaitable));
    if (cec) {
      co_await runtime::sleep(retry_pause);
      continue;
    }
    tune_tcp_socket(sock, false);
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(preamble), asio::as_tuple(asio::use_awaitable));
    if (wec || wn == 0) {
      co_await runtime::sleep(retry_pause);
      continue;
    }
    // Parked: wait without a deadline until the relay forwards a dialer's first bytes.
    auto [rec] = co_await sock.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      co_await runtime::sleep(retry_pause);
      continue;
    }
    bool handshook = false;
    auto r = co_await runtime::with_deadline(deadline, parked_steps(std::move(sock), tls, senders, token, &handshook));
    if (!handshook) co_await runtime::sleep(retry_pause);
    (void)r;
  }
}

}  // namespace kavri::transport
