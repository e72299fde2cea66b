// How a connection ends: closing (our CONNECTION_CLOSE sent and repeated to a peer that
// still sends), draining (the peer's close received), closed (forgotten by the endpoint), and
// the texts the connection's errors carry from then on.
#include "connection.hpp"
#include "endpoint.hpp"

namespace kavri::quic::detail {

namespace {

// Turns the events that end a connection into one stored CloseInfo and a state change. A local
// close or a local error builds a close frame and goes through enter_closing, a close from the
// peer goes through enter_draining, and finish_closed is the last step. Whichever comes first sets
// the stored reason, and later ones leave it alone. All three release the streams' send buffers,
// empty the ready list and wake the waiters, so tasks blocked on the connection see the end at
// once and not after the closing period.
std::string tls_alert_text(std::uint64_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return fmt::format("tls alert {} ({})", alert, name ? name : "unknown");
}

// Codes 0x100 to 0x1ff carry a TLS alert in their low byte: 0x12a is alert 42. The table is
// indexed by the code itself, so its order must stay; it ends at 0x10, and 0x11 reads "transport
// error 0x11".
std::string transport_error_text(std::uint64_t code) {
  if (code >= 0x100 && code <= 0x1ff) return tls_alert_text(code - 0x100);
  static const char* names[] = {"no error",          "internal error",         "connection refused",
                                "flow control error", "stream limit error",     "stream state error",
                                "final size error",  "frame encoding error",   "transport parameter error",
                                "connection id limit error", "protocol violation", "invalid token",
                                "application error", "crypto buffer exceeded", "key update error",
                                "aead limit reached", "no viable path"};
  if (code < std::size(names)) return names[code];
  return fmt::format("transport error 0x{:x}", code);
}

// Makes the peer's reason fit for a one-line message: "a\nb" becomes "a?b". The cast matters where
// char is signed, since bytes from 0x80 up, as in UTF-8 text, would otherwise be negative and be
// replaced too.
std::string printable(const Bytes& b) {
  std::string s(b.begin(), b.end());
  for (char& ch : s) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return s;
}

}  // namespace

// Ends the connection without sending anything. Leaving the endpoint comes last, after the waiters
// are notified, and no member is touched after that call.
void ConnImpl::finish_closed(CloseInfo info) {
  if (!close) close = std::move(info);
  state = State::kClosed;
  for (auto& [id, s] : streams) release_send_buffer(*s);
  ready.clear();
  notify_all_locked();
  ep->remove_conn(this);
}

void ConnImpl::enter_closing(CloseInfo info, const ngtcp2_connection_close_error& ccerr) {
  if (is_closed()) return;
  // Must be set before the waiters wake, and before the path below that reads *close.
  if (!close) close = std::move(info);
  ngtcp2_tstamp ts = now_ts();
  // Room for the largest packet expected; cut down below to the bytes written. The packet is kept
  // so that it can be sent again without being rebuilt.
  close_pkt.resize(1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_pkt.data(), close_pkt.size(),
                                                      &ccerr, ts);
  if (n > 0) {
    close_pkt.resize(static_cast<std::size_t>(n));
    // A full socket would drop the close, and the peer would learn of it only at its idle
    // time-out: it waits for the socket to drain instead.
    send_close();
  } else {
    close_pkt.clear();
  }
  state = State::kClosing;
  // Three probe time-outs, the period RFC 9000 asks for, leave time to answer packets still on
  // their way: a PTO of 100 ms gives 300 ms.
  close_deadline = ts + 3 * ngtcp2_conn_get_pto(conn);
  for (auto& [id, s] : streams) release_send_buffer(*s);
  ready.clear();
  notify_all_locked();
  // Without a packet there is nothing to repeat to the peer, so the closing period is skipped. The
  // reason passed is a copy of the one already stored.
  if (close_pkt.empty()) {
    finish_closed(*close);
    return;
  }
  ep->kick_timer(close_deadline);
}

void ConnImpl::send_close() {
  if (close_pkt.empty()) return;
  // While the endpoint's sending is blocked, only a mark is left, and the packet stays in
  // close_pkt.
  if (ep->send_blocked) {
    close_unsent = true;
    return;
  }
  close_unsent = false;
  ep->send_batch(remote, close_pkt.data(), close_pkt.size(), 0);  // kept by the endpoint if the socket is full now
}

// Unlike enter_closing it builds no packet: the peer has already closed, and a draining side must
// stay silent. The state is held for the same three probe time-outs, so late packets still find
// the connection.
void ConnImpl::enter_draining(CloseInfo info) {
  if (is_closed()) return;
  if (!close) close = std::move(info);
  state = State::kDraining;
  close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
  for (auto& [id, s] : streams) release_send_buffer(*s);
  ready.clear();
  notify_all_locked();
  ep->kick_timer(close_deadline);
}

// The code and reason go both into the frame for the peer and into the local CloseInfo, while
// errors on this side carry the fixed text. The frame refers to the caller's reason bytes, which
// must last until enter_closing has written the packet.
void ConnImpl::local_close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  CloseInfo info;
  info.kind = CloseInfo::Kind::kLocal;
  info.code = code;
  info.reason.assign(reason.begin(), reason.end());
  info.message = kLocalCloseText;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reason.data(), reason.size());
  enter_closing(std::move(info), ccerr);
}

// Errors here show ngtcp2's text; the peer gets the matching transport error code and no reason.
void ConnImpl::fatal(int liberr) {
  CloseInfo info;
  info.kind = CloseInfo::Kind::kTransportError;
  info.message = fmt::format("quic error: {}", ngtcp2_strerror(liberr));
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  enter_closing(std::move(info), ccerr);
}

// Sorts the error by who ended the connection, and so by whether a close still has to be sent.
void ConnImpl::on_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      CloseInfo info;
      info.code = ccerr.error_code;
      // Copied, because the bytes belong to the ngtcp2 connection.
      if (ccerr.reason && ccerr.reasonlen) info.reason.assign(ccerr.reason, ccerr.reason + ccerr.reasonlen);
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        info.kind = CloseInfo::Kind::kPeerApplication;
        info.message = info.reason.empty()
                           ? fmt::format("closed by peer: code {}", info.code)
                           : fmt::format("closed by peer: code {}: {}", info.code, printable(info.reason));
      } else {
        info.kind = CloseInfo::Kind::kPeerTransport;
        // Read before enter_draining overwrites the state. It separates a refused handshake from a
        // later close.
        bool in_handshake = state == State::kHandshake;
        std::string what = transport_error_text(info.code);
        if (!info.reason.empty()) what += ": " + printable(info.reason);
        info.message = in_handshake ? fmt::format("peer refused the handshake: {}", what)
                                    : fmt::format("closed by peer: {}", what);
        // Code 0 after the handshake is an ordinary close, so the message leaves out "no error"
        // and any reason; info.reason still holds the bytes.
        if (info.code == 0 && !in_handshake) info.message = "closed by peer";
      }
      enter_draining(std::move(info));
      return;
    }
    case NGTCP2_ERR_CLOSING:
      return;
    // ngtcp2 asks here for the connection to be dropped silently, so there is no close packet and
    // no waiting period.
    case NGTCP2_ERR_DROP_CONN: {
      CloseInfo info;
      info.kind = CloseInfo::Kind::kTransportError;
      info.message = "connection dropped";
      finish_closed(std::move(info));
      return;
    }
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      CloseInfo info;
      info.kind = CloseInfo::Kind::kTransportError;
      // The recorded text comes first as the most specific, then the GnuTLS error, then the name
      // of the alert.
      if (!tls_error.empty()) {
        info.message = tls_error;
      } else {
        int te = ngtcp2_conn_get_tls_error(conn);
        info.message = fmt::format("tls handshake failed: {}", te != 0 ? gnutls_strerror(te) : tls_alert_text(alert).c_str());
      }
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      enter_closing(std::move(info), ccerr);
      return;
    }
    default:
      // A recorded TLS failure can also surface under another error code. Its text is kept, and
      // the peer gets alert 42 (bad_certificate), sent as code 0x12a.
      if (!tls_error.empty()) {
        CloseInfo info;
        info.kind = CloseInfo::Kind::kTransportError;
        info.message = tls_error;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 42, nullptr, 0);
        enter_closing(std::move(info), ccerr);
        return;
      }
      fatal(rv);
  }
}


}  // namespace kavri::quic::detail
