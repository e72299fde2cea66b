// The connection core: set-up of ngtcp2 and GnuTLS, the library's callbacks, stream
// bookkeeping, path-MTU probes and packet writing. The close states are in close.cpp.
#include <algorithm>
#include <array>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "connection.hpp"
#include "endpoint.hpp"

namespace kavri::quic::detail {

// Builds the credentials that the sessions share. An empty `cert_der` gives a credentials object
// with no certificate of our own, which is enough for a client that does not identify itself. On
// each failing return the destructor of `c` frees what was allocated, and it skips the free when
// the allocation itself left `cred` null.
Result<std::shared_ptr<Creds>> Creds::make(const TlsConfig& tls) {
  auto c = std::make_shared<Creds>();
  int rv = gnutls_certificate_allocate_credentials(&c->cred);
  if (rv < 0) return fail("tls credentials: {}", gnutls_strerror(rv));
  if (!tls.cert_der.empty()) {
    gnutls_datum_t cert{const_cast<unsigned char*>(tls.cert_der.data()),
                        static_cast<unsigned>(tls.cert_der.size())};
    // GnuTLS takes non-const pointers in its datum type, hence the casts; both certificate and key
    // must be DER, as the format argument covers the two together.
    gnutls_datum_t key{const_cast<unsigned char*>(tls.key_der.data()), static_cast<unsigned>(tls.key_der.size())};
    rv = gnutls_certificate_set_x509_key_mem2(c->cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                              GNUTLS_PKCS_PLAIN);
    if (rv < 0) return fail("tls certificate: {}", gnutls_strerror(rv));
  }
  return c;
}

// The last handle to go closes the connection with code 0 and no reason. The count is changed
// under the endpoint mutex, so two handles dropped at once cannot both see zero or both miss it. A
// null `c` owns no share of the count.
ConnHandle::~ConnHandle() {
  if (!c) return;
  std::lock_guard lk(c->ep->mu);
  if (--c->handles == 0 && !c->is_closed()) {
    c->local_close(0, {});
  }
}

namespace {

// The library's callbacks: called under the endpoint mutex, from inside ngtcp2 calls.

ConnImpl* conn_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

// ngtcp2 asks here for an ID to advertise to the peer. It is entered in the endpoint's table
// before the callback returns, so that a datagram sent to the new ID can already be matched to
// this connection.
int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = conn_of(ud);
  fill_random(cid->data, cidlen);
  cid->datalen = cidlen;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c->ep->register_cid(c, cid->data, cid->datalen);
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = conn_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  auto it = c->ep->by_cid.find(key);
  // Erase only an entry that still points at this connection: if the same key has since been given
  // to another one, that mapping must stay.
  if (it != c->ep->by_cid.end() && it->second == c) c->ep->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

// ngtcp2 calls this when the TLS handshake is complete on this side. A failing return makes the
// ngtcp2 call that got us here fail too, and `tls_error` keeps the readable cause. With no ALPN
// configured, no protocol is demanded.
int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  if (c->cfg.tls.alpn.size() > 0) {
    gnutls_datum_t sel{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &sel) != 0) {
      c->tls_error = "no common application protocol";
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  // A client counts as connected only once the server confirms the handshake (after it
  // checked our certificate), so a refused client certificate fails `connect`.
  if (!c->is_server) return 0;
  c->state = ConnImpl::State::kEstablished;
  // The flag keeps a connection from entering the accept queue twice. The queue gets an owning
  // pointer, so the connection lives there until somebody takes it.
  if (!c->accepted_queued) {
    c->accepted_queued = true;
    c->ep->accept_q.push_back(c->shared_from_this());
    c->ep->accept_w.notify_one_locked();
  }
  c->w.notify_all_locked();
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto* c = conn_of(ud);
  // Only a client that is still in its handshake may move on here. Without the state test, a
  // confirmation processed after a close had begun would bring the connection back to established.
  if (c->is_server || c->state != ConnImpl::State::kHandshake) return 0;
  c->state = ConnImpl::State::kEstablished;
  c->w.notify_all_locked();
  return 0;
}

// The peer's stream may become known here or through its first data or reset; `stream_for` returns
// the existing entry on later calls, so the order does not matter and the result can be ignored.
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = conn_of(ud);
  (void)c->stream_for(id, true);
  return 0;
}

// Bytes go first to a reader's own buffer, then to the stream's chunks, and the reader is woken
// last. For data that is kept, no flow-control credit is returned here, so a stream nobody reads
// holds the peer back once its window is used up.
int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto* c = conn_of(ud);
  // The stream map holds the stream: a plain pointer here, since copying the shared pointer
  // for every packet is an atomic on a cache line the stream's reader uses too.
  auto it = c->streams.find(id);
  if (it == c->streams.end()) {
    // Null means an ID of our own that has left the stream map; such a stream is not created
    // again.
    if (!c->stream_for(id, true)) return 0;
    it = c->streams.find(id);
  }
  StreamImpl* s = it->second.get();
  c->bytes_received += len;
  if (s->stopped || s->reset_code) {
    // Nobody reads any more: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  } else {
    // Straight into a parked reader's buffer first (nothing is buffered before it then).
    if (s->direct_len < s->direct.size()) {
      // With 1000 bytes free in the reader's buffer and a 1200-byte frame, 1000 are copied there
      // and `data` and `len` move on, leaving 200 for the chunks below.
      std::size_t k = std::min(len, s->direct.size() - s->direct_len);
      std::memcpy(s->direct.data() + s->direct_len, data, k);
      s->direct_len += k;
      data += k;
      len -= k;
    }
    if (len > 0) {
      // Coalesce frames into large chunks: one allocation per 64 KiB, not per packet.
      if (s->chunks.empty() || s->chunks.back().capacity() - s->chunks.back().size() < len)
        s->chunks.push_back(c->ep->take_recv_chunk(len));
      // The capacity test above means this insert never reallocates a chunk that already holds
      // data. If a chunk of 65536 bytes holds 65000, its 536 free bytes cannot take a 1200-byte
      // frame, so the whole frame goes into a new chunk.
      s->chunks.back().insert(s->chunks.back().end(), data, data + len);
    }
  }
  // Outside the length test because the end of a stream may arrive in a frame with no data.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  if (c->ep->in_recv_batch) {
    // Noted once per batch however the streams' packets interleave.
    if (!s->arrival_noted) {
      // The flag keeps the list free of duplicates, and the list holds a shared pointer, so the
      // stream survives until the batch ends even if a later packet in it closes the stream.
      s->arrival_noted = true;
      c->ep->data_arrived.push_back(it->second);
    }
  } else {
    s->rw.notify_all_locked();
  }
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                                void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  // Only progress past `acked` counts. With `acked` at 1000, a report of offset 1000 and length
  // 500 gives an end of 1500 and frees 500 bytes. After `release_send_buffer` has set `acked` to
  // `written`, a late report frees nothing, so `buffered` is not reduced twice for the same bytes.
  std::uint64_t end = offset + len;
  if (end > s.acked) {
    std::uint64_t delta = end - s.acked;
    s.acked = end;
    // The minimum keeps the unsigned counter from wrapping below zero.
    c->buffered -= std::min(c->buffered, delta);
    c->free_acked(s);
    s.note_acked();
  }
  // Only `finished` waits for acknowledgements as such; a blocked writer waits for the window.
  if (s.fin_sent && s.acked >= s.written) s.w.notify_all_locked();
  // Wake blocked writers once an eighth of the window is free, not at every acknowledgement;
  // inside a batch of received datagrams, once at its end.
  if (c->send_full && c->buffered <= c->cfg.transport.send_window - c->cfg.transport.send_window / 8) {
    // With a window of 8 MiB this point is reached at 7 MiB buffered. Clearing the flag first
    // means further acknowledgements wake nobody until it is set again.
    c->send_full = false;
    if (c->ep->in_recv_batch) {
      c->writers_due = true;
    } else {
      c->wake_writers();
    }
  }
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t app_error_code, void* ud,
                    void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  // A copy of the shared pointer, since the map entry is erased below while the stream is still in
  // use.
  auto s = it->second;
  s->closed = true;
  // A send side that was neither finished and acknowledged nor reset by us was stopped by the
  // peer; the close carries its code.
  bool finished_ok = s->fin_sent && s->acked >= s->written;
  // `finished_ok` has to be worked out before the send buffer is released, because releasing sets
  // `acked` to `written` and would make an aborted stream look fully acknowledged.
  if (s->has_send && !s->reset_sent && !finished_ok && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    s->peer_stopped = true;
    s->stop_code = app_error_code;
  }
  c->release_send_buffer(*s);
  // No more data can come after the close, so an unfinished receive side is marked as ended;
  // otherwise its reader would go on waiting.
  if (s->has_recv && !s->recv_done()) s->recv_fin = true;
  s->w.notify_all_locked();
  s->rw.notify_all_locked();
  c->streams.erase(it);
  // Each closed stream of the peer's allows it one new stream of the same kind, which keeps the
  // number open at once constant. Bit 1 of the ID marks a one-way stream: 5 (binary 101) is
  // bidirectional, 7 (binary 111) is not.
  if (!ngtcp2_conn_is_local_stream(c->conn, id)) {
    bool bidi = (id & 0x2) == 0;
    if (bidi) {
      ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(c->conn, 1);
    }
  }
  return 0;
}

// A reset may be the first sign of a stream, so it can create one. Once `recv_fin` is set, all the
// data has already been delivered, and a later reset must not turn a complete stream into a failed
// one.
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = c->stream_for(id, true);
  if (!s) return 0;
  if (!s->recv_fin) s->reset_code = code;
  s->rw.notify_all_locked();
  return 0;
}

// The counterpart of the blocked case in `write_one`, which takes the stream off the ready queue:
// clear the mark first, then queue it again. A queued stream that is still marked would just be
// dropped from the queue.
int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  it->second->data_blocked = false;
  c->schedule(it->second);
  return 0;
}

int cb_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  // Serves both kinds of local stream. Callers waiting on `w` for other reasons wake as well, test
  // their condition and wait again.
  conn_of(ud)->w.notify_all_locked();
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* c = conn_of(ud);
  if (len >= sizeof(kProbeTag) && std::memcmp(data, kProbeTag, sizeof(kProbeTag)) == 0) return 0;
  std::size_t cap = c->cfg.transport.datagram_receive_buffer;
  // The oldest datagrams make room for the newest. With a cap of 1000 and 400 and 500 bytes
  // queued, a new one of 300 pushes out the 400 and leaves 800 bytes in total.
  while (!c->dgram_in.empty() && c->dgram_in_bytes + len > cap) {
    c->dgram_in_bytes -= c->dgram_in.front().size();
    c->dgram_in.pop_front();
  }
  // The loop also ends on an empty queue, so a datagram larger than the whole buffer can get this
  // far; it is dropped.
  if (len > cap) return 0;
  c->dgram_in.emplace_back(data, data + len);
  c->dgram_in_bytes += len;
  c->bytes_received += len;
  c->w.notify_all_locked();
  return 0;
}

// Only path-MTU probes ask for the fate of a datagram.
void datagram_fate(void* ud, std::uint64_t id, bool acked) {
  auto* c = conn_of(ud);
  ngtcp2_tstamp now = now_ts();
  // A packet cannot be written from inside an ngtcp2 callback, so when the report calls for action
  // the endpoint's timer is set to `now` instead.
  if (c->pm.report(id, acked, now)) c->ep->kick_timer(now);
}

int cb_ack_datagram(ngtcp2_conn*, std::uint64_t id, void* ud) {
  datagram_fate(ud, id, true);
  return 0;
}

int cb_lost_datagram(ngtcp2_conn*, std::uint64_t id, void* ud) {
  datagram_fate(ud, id, false);
  return 0;
}

// The peer has lost its state for this connection, so a close packet would be pointless: the
// connection goes straight to closed without the closing or draining period.
int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  auto* c = conn_of(ud);
  CloseInfo info;
  info.kind = CloseInfo::Kind::kStatelessReset;
  info.message = "connection reset by peer";
  c->finish_closed(std::move(info));
  return 0;
}

ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->conn; }

// GnuTLS calls this during the handshake, and a nonzero return fails it. The decision rests on the
// configured `verify_peer` function; `tls_error` carries its message out, and `peer_cert` is set
// only after it has accepted.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = conn_of(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    // A server that does not require a client certificate accepts a client without one.
    if (c->is_server && !c->cfg.tls.require_client_cert) return 0;
    c->tls_error = "peer presented no certificate";
    return -1;
  }
  // Without a check function the peer is refused, so a forgotten setting fails the handshake
  // rather than letting every certificate through.
  if (!c->cfg.tls.verify_peer) {
    c->tls_error = "no certificate check configured";
    return -1;
  }
  // Entry 0 is the peer's own certificate. Any further certificates it sent are not passed on, so
  // the check function must be able to decide from this one.
  auto r = c->cfg.tls.verify_peer(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!r) {
    c->tls_error = r.error().message;
    return -1;
  }
  c->peer_cert = Bytes(certs[0].data, certs[0].data + certs[0].size);
  return 0;
}

// The two roles differ only in how the first packets are handled. Packet protection and TLS
// messages go to ngtcp2's own crypto helpers. Optional callbacks not set here stay null and ngtcp2
// skips them.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_max_streams;
  cb.extend_max_local_streams_uni = cb_extend_max_streams;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.recv_datagram = cb_recv_datagram;
  cb.ack_datagram = cb_ack_datagram;
  cb.lost_datagram = cb_lost_datagram;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  return cb;
}

ngtcp2_cc_algo cc_algo(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::kReno: return NGTCP2_CC_ALGO_RENO;
    case CongestionControl::kBbr: return NGTCP2_CC_ALGO_BBR;
    case CongestionControl::kBbr2: return NGTCP2_CC_ALGO_BBR2;
    case CongestionControl::kCubic: break;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

}  // namespace

// Sets up the ngtcp2 connection and then TLS, which must follow because it attaches its session to
// `conn`. `ep`, `local`, `remote` and `creds` must be set before the call. ngtcp2 keeps `this` as
// its user data, so the object has to stay at the same address.
Result<void> ConnImpl::init(const Config& c, bool server, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                            const ngtcp2_cid* odcid, std::uint32_t version) {
  cfg = c;
  is_server = server;
  const auto& t = cfg.transport;
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  // Must come from the same clock as the timestamps of later calls, since ngtcp2 works with
  // differences between them.
  s.initial_ts = now_ts();
  s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
  s.cc_algo = cc_algo(t.congestion);
  // Our own discovery sizes the packets (the library's probes stop below 1500 bytes): it
  // writes packets of exactly the buffer size given, up to the ceiling.
  pm = PathMtuDiscovery(t.mtu_discovery && t.datagram_receive_buffer > 0 && !ep->sock->can_fragment(),
                        t.mtu_ceiling);
  // Discovery needs DATAGRAM support, as its probes are DATAGRAM frames, and a socket that does
  // not fragment, as a fragmented probe would arrive and prove nothing about the path. Without it
  // packets stay at the minimum size.
  s.max_tx_udp_payload_size = pm.on() ? pm.ceiling() : PathMtuDiscovery::kMinMtu;
  s.no_pmtud = 1;
  s.no_tx_udp_payload_size_shaping = 1;
  s.ack_thresh = t.ack_eliciting_threshold;
  s.handshake_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.handshake_timeout).count());
  s.rand_ctx.native_handle = nullptr;

  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_streams_bidi;
  p.initial_max_streams_uni = t.max_streams_uni;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.max_idle_timeout).count());
  p.max_udp_payload_size = ep->ecfg.max_udp_payload;
  // 65535 accepts any DATAGRAM frame that fits in a packet; 0 tells the peer not to send them at
  // all.
  p.max_datagram_frame_size = t.datagram_receive_buffer > 0 ? 65535 : 0;
  if (server) {
    // Must be the destination ID from the client's first packet: the client compares the two and
    // ends the handshake if they differ. `odcid` must therefore not be null on a server, while a
    // client never reads it.
    p.original_dcid = *odcid;
    p.stateless_reset_token_present = 1;
    fill_random(p.stateless_reset_token, sizeof(p.stateless_reset_token));
  }

  ngtcp2_path path{local.addr(), remote.addr(), nullptr};
  ngtcp2_callbacks cb = make_callbacks(server);
  int rv = server ? ngtcp2_conn_server_new(&conn, dcid, scid, &path, version, &cb, &s, &p, nullptr, this)
                  : ngtcp2_conn_client_new(&conn, dcid, scid, &path, version, &cb, &s, &p, nullptr, this);
  if (rv != 0) return fail("quic connection: {}", ngtcp2_strerror(rv));
  if (t.keep_alive) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*t.keep_alive).count()));
  }
  return init_tls();
}

Result<void> ConnImpl::init_tls() {
  // QUIC does not use TLS's EndOfEarlyData message, so it is turned off. Without session tickets
  // each connection does a full handshake.
  unsigned flags = (is_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  int rv = gnutls_init(&tls, flags);
  if (rv < 0) return fail("tls session: {}", gnutls_strerror(rv));
  rv = is_server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                 : ngtcp2_crypto_gnutls_configure_client_session(tls);
  if (rv != 0) return fail("tls session: quic set-up failed");
  const char* errpos = nullptr;
  rv = gnutls_priority_set_direct(tls, cfg.tls.priority.c_str(), &errpos);
  if (rv < 0) return fail("tls priority \"{}\": {}", cfg.tls.priority, gnutls_strerror(rv));
  rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, creds->cred);
  if (rv < 0) return fail("tls credentials: {}", gnutls_strerror(rv));
  if (is_server) {
    // REQUIRE makes GnuTLS itself refuse a client without a certificate. REQUEST only asks, and
    // `verify_peer_cb` then lets such a client in.
    gnutls_certificate_server_set_request(tls, cfg.tls.require_client_cert ? GNUTLS_CERT_REQUIRE
                                                                          : GNUTLS_CERT_REQUEST);
  } else if (!cfg.tls.server_name.empty()) {
    gnutls_server_name_set(tls, GNUTLS_NAME_DNS, cfg.tls.server_name.data(), cfg.tls.server_name.size());
  }
  gnutls_session_set_verify_function(tls, verify_peer_cb);
  if (!cfg.tls.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (auto& a : cfg.tls.alpn) {
      protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                      static_cast<unsigned>(a.size())});
    }
    // The entries point into the strings in `cfg`, and GnuTLS copies the names during this call,
    // so the vector can be local.
    rv = gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    if (rv < 0) return fail("tls alpn: {}", gnutls_strerror(rv));
  }
  ref.get_conn = cb_get_conn;
  ref.user_data = this;
  // The session stores the address of the member `ref`, through which the crypto helpers and
  // `verify_peer_cb` find this connection. It must be in place before the first handshake message
  // is handled.
  gnutls_session_set_ptr(tls, &ref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return {};
}

// Returns null for an unknown stream if it is ours or if `create_remote` is false. A new stream of
// the peer's enters both the map and the incoming queue for its kind, so it waits there to be
// accepted while its data is already being collected.
std::shared_ptr<StreamImpl> ConnImpl::stream_for(std::int64_t id, bool create_remote) {
  auto it = streams.find(id);
  if (it != streams.end()) return it->second;
  if (!create_remote || ngtcp2_conn_is_local_stream(conn, id)) return nullptr;
  bool bidi = (id & 0x2) == 0;
  auto s = std::make_shared<StreamImpl>(ep->mu, this, id, bidi, true);
  streams.emplace(id, s);
  (bidi ? incoming_bi : incoming_uni).push_back(s);
  w.notify_all_locked();
  return s;
}

std::size_t ConnImpl::max_datagram_size() const {
  if (state != State::kEstablished || cfg.transport.datagram_receive_buffer == 0) return 0;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn);
  // No parameters yet, or a limit of 0, means the peer takes no datagrams.
  if (rp == nullptr || rp->max_datagram_frame_size == 0) return 0;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  (void)st;
  std::size_t mtu = pm.mtu();
  // Short header (1 + connection ID + up to 4 packet-number bytes), AEAD tag (16) and the
  // DATAGRAM frame's type and length (up to 1 + 4) leave the rest for the payload.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 5;
  // At an MTU of 1200 with a 16-byte connection ID the overhead is 1 + 16 + 4 + 16 + 5 = 42, which
  // leaves 1158. A peer limit of 65535 allows 65530, so the result is 1158. The tests for both
  // subtractions keep them from wrapping.
  std::size_t room = mtu > overhead ? mtu - overhead : 0;
  std::size_t frame_max = rp->max_datagram_frame_size > 5 ? rp->max_datagram_frame_size - 5 : 0;
  return std::min(room, frame_max);
}

// Sends one padded DATAGRAM of about `target` bytes. Its ID comes back through the ack or loss
// callback, which tells the discovery whether that size gets through.
void ConnImpl::pmtud_probe(ngtcp2_tstamp now, std::size_t target) {
  if (target > ep->txbuf.size()) {
    pm.give_up(now);
    return;
  }
  // Short header, AEAD tag and DATAGRAM frame header; the packet comes out at most `target`.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 1 + 2;
  if (target <= overhead + sizeof(kProbeTag)) return;
  // For a target of 1400 and a 16-byte connection ID the overhead is 40, so the payload is 1360
  // bytes: the tag, then zeros as padding.
  Bytes payload(target - overhead, 0);
  std::memcpy(payload.data(), kProbeTag, sizeof(kProbeTag));
  ngtcp2_vec v{payload.data(), payload.size()};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int accepted = 0;
  std::uint64_t id = pm.next_probe_id();
  std::uint8_t* buf = ep->txbuf.data();
  ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, target, &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, id, &v, 1, now);
  if (n < 0) {
    // The connection cannot carry a datagram like this, for instance because the peer does not
    // accept them. That is no reason to close it, so only the discovery is switched off.
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
      pm.disable();
      return;
    }
    fatal(static_cast<int>(n));
    return;
  }
  if (n == 0) return;  // congestion or pacing: try again at the next flush
  // ngtcp2 may fill the packet with other frames and leave the probe out. The packet still has to
  // be sent, but only an accepted probe is recorded, with the size it really had.
  if (accepted) pm.probe_sent(static_cast<std::size_t>(n));
  ++packets_sent;
  ep->send_batch(remote, buf, static_cast<std::size_t>(n), 0);
}

// Frees blocks from the front, and only whole ones. With blocks covering 0 to 4096 and 4096 to
// 8192 and `acked` at 5000, the first goes and the second stays.
void ConnImpl::free_acked(StreamImpl& s) {
  while (!s.blocks.empty()) {
    auto& b = s.blocks.front();
    if (b.offset + b.len > s.acked) break;
    // The block the next bytes go to stays while it can take more; a lent one cannot, and
    // goes (with its owner) as soon as it is acknowledged.
    if (s.unsent_block == 0 && (s.blocks.size() > 1 || b.growable())) break;
    ep->recycle(std::move(b.data));
    s.blocks.pop_front();  // a lent block gives its owner back here
    // The index counts from the front, so it moves down with each block removed and goes on naming
    // the same block.
    if (s.unsent_block > 0) --s.unsent_block;
  }
}

// Gives up all the stream's unacknowledged bytes. With 9000 written and 6000 acknowledged, 3000
// come off the connection's `buffered`. As `acked` then equals `written`, a second call subtracts
// nothing.
void ConnImpl::release_send_buffer(StreamImpl& s) {
  std::uint64_t held = s.written - std::min(s.written, s.acked);
  buffered -= std::min(buffered, held);
  s.acked = s.written;
  s.note_acked();
  for (auto& b : s.blocks) ep->recycle(std::move(b.data));
  s.blocks.clear();
  s.unsent_block = 0;
  // Writers are woken here at any room below the window, without waiting for an eighth of it to be
  // free.
  if (send_full && buffered < cfg.transport.send_window) {
    send_full = false;
    wake_writers();
  }
}


void ConnImpl::read_packet(const SockAddr& from, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp now) {
  if (state == State::kClosing) {
    ngtcp2_tstamp ts = now;
    // Answer a peer that still sends with our close, at most every 50 ms.
    if (!close_pkt.empty() && ts - last_close_resend > 50'000'000) {
      last_close_resend = ts;
      send_close();
    }
    // While closing, datagrams no longer reach ngtcp2. In the draining state below, not even the
    // close is repeated, because a draining endpoint must not send.
    return;
  }
  if (state == State::kDraining || state == State::kClosed) return;
  ++packets_received;
  SockAddr src = from;
  ngtcp2_path path{local.addr(), src.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  // The callbacks above run inside this call, so streams and `state` may have changed by the time
  // it returns.
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now);
  if (rv != 0) on_read_error(rv);
}

// The next time `on_expiry` has work to do; UINT64_MAX means never. The discovery's own wake-up
// counts only once established, since `flush` sends no probes before that.
ngtcp2_tstamp ConnImpl::expiry() const {
  if (state == State::kClosing || state == State::kDraining) return close_deadline;
  if (state == State::kClosed) return UINT64_MAX;
  ngtcp2_tstamp e = ngtcp2_conn_get_expiry(conn);
  if (state == State::kEstablished) e = std::min(e, pm.wakeup());
  return e;
}

void ConnImpl::on_expiry(ngtcp2_tstamp now) {
  if (state == State::kClosing || state == State::kDraining) {
    // The reason was stored when the close began and is reported only now that the closing period
    // is over.
    if (now >= close_deadline) finish_closed(*close);
    return;
  }
  if (state == State::kClosed) return;
  if (ngtcp2_conn_get_expiry(conn) > now) {
    flush();  // a path-MTU probe may be due
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  // An idle connection ends without a packet to the peer, as both sides run this timeout for
  // themselves.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    CloseInfo info;
    info.kind = CloseInfo::Kind::kIdleTimeout;
    info.message = "idle timeout";
    finish_closed(std::move(info));
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    CloseInfo info;
    info.kind = CloseInfo::Kind::kHandshakeTimeout;
    info.message = "handshake timed out";
    finish_closed(std::move(info));
    return;
  }
  if (rv != 0) {
    fatal(rv);
    return;
  }
  if (pm.on()) {
    // Probe time-outs in a row after the size grew may mean the path shrank.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    pm.on_timeouts(st.pto_count, now);
  }
  // Handling the expiry only marks what is due, such as a lost packet to resend; the writing is
  // done here.
  flush();
}

// Writes one packet into buf: queued datagrams first, then stream data in round-robin order.
ngtcp2_ssize ConnImpl::write_one(std::uint8_t* buf, std::size_t destlen, ngtcp2_tstamp ts) {
  // Returns the packet's size, 0 when nothing can be sent now, or a negative error that ends the
  // connection.
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t rotations = 0;
  // WRITE_MORE means the packet has room and ngtcp2 is holding it open. The loop must then call
  // again with the same buffer until the packet is finished, which is how several datagrams and
  // streams share one packet.
  for (;;) {
    if (!dgram_out.empty() && state == State::kEstablished) {
      auto& d = dgram_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, destlen, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      // This datagram can never be sent, for instance because it is too large for the peer, so it
      // is dropped to keep it from blocking those behind it.
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        dgram_out_bytes -= d.size();
        dgram_out.pop_front();
        continue;
      }
      // `accepted`, not `n`, tells whether the datagram went into the packet. Its size is read
      // before the pop, because `d` refers to the front element.
      if (accepted) {
        bytes_sent += d.size();
        dgram_out_bytes -= d.size();
        dgram_out.pop_front();
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n < 0) return n;
      if (n > 0) return n;
      if (!accepted) return 0;  // blocked by congestion control or pacing
      continue;
    }
    // The ready queue holds the stream while it is in front: plain pointers here (a shared
    // pointer copied per packet is an atomic on a cache line the stream's writer uses too).
    StreamImpl* s = nullptr;
    while (!ready.empty() && !s) {
      StreamImpl* f = ready.front().get();
      if (f->send_pending() && !f->data_blocked) {
        s = f;
      } else {
        // Streams with nothing to send leave the queue only when they reach the front. Clearing
        // the flag lets them be queued again later.
        f->in_ready = false;
        ready.pop_front();
      }
    }
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nv = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // Bounds the turns in one packet. A single stream that stays ready is offered at 0 and 1
    // rotations; at 2 the call goes out with stream -1, which tells ngtcp2 to finish the packet.
    if (s && rotations <= ready.size()) {
      sid = s->id;
      std::uint64_t off = s->sent;
      std::size_t bi = s->unsent_block;
      while (nv < vecs.size() && bi < s->blocks.size()) {
        auto& b = s->blocks[bi];
        std::uint64_t end = b.offset + b.len;
        if (off < end) {
          // With 5000 bytes sent and a block covering 4096 to 8192, the first 904 bytes are
          // skipped and 3192 are offered. A last block that is already fully sent fails the test
          // above and adds nothing.
          std::size_t skip = static_cast<std::size_t>(off - b.offset);
          vecs[nv++] = ngtcp2_vec{const_cast<std::uint8_t*>(b.bytes()) + skip, b.len - skip};
          off = end;
        }
        ++bi;
      }
      // If the 16 vectors run out first, `off` stops short of `written` and the end of the stream
      // waits for a later turn.
      if (s->fin_requested && off == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, destlen, &ndatalen, flags, sid,
                                               nv ? vecs.data() : nullptr, nv, ts);
    std::shared_ptr<StreamImpl> front;  // a stream taken off the queue lives to the end of this turn
    // -1 means no stream frame was written. 0 still counts, as a frame may carry only the end of
    // the stream.
    if (sid >= 0 && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      bytes_sent += static_cast<std::uint64_t>(ndatalen);
      while (s->unsent_block < s->blocks.size()) {
        auto& b = s->blocks[s->unsent_block];
        if (s->sent < b.offset + b.len) break;
        // Keep the index on the last block while it can still grow.
        if (s->unsent_block + 1 == s->blocks.size()) break;
        ++s->unsent_block;
      }
      // ngtcp2 may take fewer bytes than offered and then leaves the FIN out, so having asked for
      // it is not enough.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      // Round robin: the stream goes to the back once it has had its turn in a packet.
      front = std::move(ready.front());
      ready.pop_front();
      front->in_ready = false;
      if (front->send_pending() && !front->data_blocked) {
        front->in_ready = true;
        ready.push_back(std::move(front));
      }
      ++rotations;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      // A refused call leaves `ndatalen` at -1, so the stream has not been rotated and is still at
      // the front. It stays off the queue until `cb_extend_max_stream_data` puts it back.
      s->data_blocked = true;
      s->in_ready = false;
      ready.pop_front();
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->reset_sent) {
        s->peer_stopped = true;  // ngtcp2 reset the stream in answer to STOP_SENDING
        release_send_buffer(*s);
        s->w.notify_all_locked();
      }
      // Cleared before the pop, since the queue may hold the last reference to the stream.
      s->in_ready = false;
      ready.pop_front();
      continue;
    }
    return n;
  }
}

// Sends what is due in order: a close that could not go out earlier, a path-MTU probe, then data
// in batches until the quantum, the data or the socket's room runs out.
void ConnImpl::flush() {
  if (state == State::kClosing && close_unsent && !ep->send_blocked && !ep->stopped) send_close();
  if (state != State::kHandshake && state != State::kEstablished) return;
  if (ep->send_blocked || ep->stopped) return;
  ngtcp2_tstamp ts = now_ts();
  if (pm.on() && state == State::kEstablished) {
    if (!pm.started()) {
      const auto* rp = ngtcp2_conn_get_remote_transport_params(conn);
      pm.start(ts, rp ? rp->max_datagram_frame_size : 0, rp ? rp->max_udp_payload_size : 0);
    }
    if (auto target = pm.due(ts)) pmtud_probe(ts, *target);
    // Tested again because the probe may have filled the socket or, through `fatal`, ended the
    // connection.
    if (ep->send_blocked || !(state == State::kEstablished)) return;
  }
  std::size_t pkt_max = pm.mtu();
  // At 1200 bytes a packet, 65000 allows 54 segments, subject to the endpoint's own limit. The
  // lower bound of 1 keeps the loop able to send.
  std::size_t segs_cap = std::min(ep->max_segments, std::max<std::size_t>(1, kMaxGsoBytes / pkt_max));
  if (!cfg.transport.gso) segs_cap = 1;
  // The send quantum is what congestion control allows in one burst. It is raised to at least one
  // packet, so a very small value cannot stop sending.
  std::size_t quantum =
      whole_batch_quantum(std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn), pkt_max), segs_cap, pkt_max);
  std::size_t total = 0;
  for (;;) {
    std::uint8_t* buf = ep->txbuf.data();
    std::size_t off = 0, nseg = 0, seg = 0;
    bool short_pkt = false;
    // The first packet of a batch sets the segment size and later ones may not exceed it, because
    // segmentation offload cuts the buffer at equal steps and only the last piece may be shorter.
    // After sizes of 1400, 1400 and 600 the batch must end.
    while (nseg < segs_cap && off + (nseg ? seg : pkt_max) <= ep->txbuf.size()) {
      std::size_t destlen = nseg ? seg : pkt_max;
      ngtcp2_ssize n = write_one(buf + off, destlen, ts);
      if (n < 0) {
        // ngtcp2 already counts the earlier packets as sent, so they go out before the connection
        // is ended.
        if (off > 0) ep->send_batch(remote, buf, off, seg);
        fatal(static_cast<int>(n));
        return;
      }
      if (n == 0) {
        short_pkt = true;
        break;
      }
      if (nseg == 0) seg = static_cast<std::size_t>(n);
      off += static_cast<std::size_t>(n);
      ++nseg;
      ++packets_sent;
      if (static_cast<std::size_t>(n) < seg) {
        short_pkt = true;
        break;
      }
      if (total + off >= quantum) break;
    }
    if (off == 0) break;
    total += off;
    // A single packet is passed with segment size 0, meaning no segmentation. A false result stops
    // the burst.
    if (!ep->send_batch(remote, buf, off, nseg > 1 ? seg : 0)) break;
    if (total >= quantum || short_pkt) break;
  }
  // Tells ngtcp2 the burst is over, so that pacing can set the time of the next one. This has to
  // come before `expiry()` is read, or the timer would miss that time.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  ep->kick_timer(expiry());
}

}  // namespace kavri::quic::detail
