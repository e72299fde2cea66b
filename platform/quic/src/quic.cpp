// QUIC endpoints and connections over ngtcp2 and its GnuTLS crypto helper.
//
// One mutex per endpoint guards ngtcp2 and GnuTLS state of every connection and stream of
// that endpoint. Three tasks drive an endpoint: the receive loop (datagrams in, packets out
// for the connections they touched), the timer loop (ngtcp2 expiries: loss recovery, acks,
// pacing, idle and keep-alive) and the send loop (resumes sending once a full socket
// drains). Application calls change state under the mutex and write packets at once.
#include "kavri/quic/quic.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <kavri/runtime/log.hpp>
#include <kavri/runtime/waiters.hpp>

namespace kavri::quic {
namespace detail {

namespace asio = boost::asio;
using runtime::Waiters;

constexpr std::size_t kCidLen = 16;
constexpr std::size_t kBlockSize = 256 * 1024;
constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvBufSize = 65536;
constexpr std::size_t kMaxGsoBytes = 65000;
constexpr std::size_t kMaxSegments = 64;
constexpr const char* kLocalCloseText = "connection closed locally";
constexpr std::size_t kMinMtu = 1200;
// Path-MTU probes are DATAGRAM frames that start with this tag; receivers drop them.
constexpr std::uint8_t kProbeTag[16] = {0, 'k', 'a', 'v', 'r', 'i', '-', 'p', 'm', 't', 'u', '-', 'v', '1', 0, 0};
constexpr std::uint64_t kProbeIdBit = 1ull << 63;
constexpr std::size_t kPmtuMinStep = 20;
constexpr ngtcp2_duration kPmtuReprobe = 600ull * 1'000'000'000;
constexpr int kPmtuMaxFails = 3;
constexpr ngtcp2_duration kPmtuBlackHoleCooldown = 60ull * 1'000'000'000;
constexpr std::size_t kPmtuBlackHolePtos = 3;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::chrono::steady_clock::time_point to_tp(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

void fill_random(std::uint8_t* p, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  static SockAddr from(const UdpEndpoint& ep) {
    SockAddr a;
    std::memcpy(&a.ss, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
  }
  UdpEndpoint endpoint() const {
    UdpEndpoint ep;
    std::memcpy(ep.data(), &ss, len);
    ep.resize(len);
    return ep;
  }
  ngtcp2_addr addr() { return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&ss), len}; }
};

std::string tls_alert_text(std::uint64_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return fmt::format("tls alert {} ({})", alert, name ? name : "unknown");
}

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

std::string printable(const Bytes& b) {
  std::string s(b.begin(), b.end());
  for (char& ch : s) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return s;
}

struct Creds {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Creds() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  static Result<std::shared_ptr<Creds>> make(const TlsConfig& tls) {
    auto c = std::make_shared<Creds>();
    int rv = gnutls_certificate_allocate_credentials(&c->cred);
    if (rv < 0) return fail("tls credentials: {}", gnutls_strerror(rv));
    if (!tls.cert_der.empty()) {
      gnutls_datum_t cert{const_cast<unsigned char*>(tls.cert_der.data()),
                          static_cast<unsigned>(tls.cert_der.size())};
      gnutls_datum_t key{const_cast<unsigned char*>(tls.key_der.data()), static_cast<unsigned>(tls.key_der.size())};
      rv = gnutls_certificate_set_x509_key_mem2(c->cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                GNUTLS_PKCS_PLAIN);
      if (rv < 0) return fail("tls certificate: {}", gnutls_strerror(rv));
    }
    return c;
  }
};

struct EndpointImpl;
struct ConnImpl;

// A fixed-capacity piece of a stream's send buffer; never reallocated, so ngtcp2 may keep
// pointers into it until the bytes are acknowledged.
struct Block {
  std::unique_ptr<std::uint8_t[]> data;
  std::uint64_t offset = 0;  // stream offset of data[0]
  std::size_t len = 0;
};

struct StreamImpl {
  StreamImpl(std::mutex& mu, ConnImpl* c, std::int64_t sid, bool send, bool recv)
      : conn(c), id(sid), w(mu), has_send(send), has_recv(recv) {}
  ConnImpl* conn;
  std::int64_t id;
  Waiters w;
  bool closed = false;  // ngtcp2 forgot the stream

  // Send side.
  bool has_send;
  std::deque<Block> blocks;  // bytes not yet acknowledged, in offset order
  std::size_t unsent_block = 0;
  std::uint64_t written = 0, sent = 0, acked = 0;
  bool fin_requested = false, fin_sent = false, reset_sent = false, data_blocked = false;
  // The peer asked us to stop sending (STOP_SENDING); the code is known once ngtcp2 reports it.
  bool peer_stopped = false;
  std::optional<std::uint64_t> stop_code;
  std::string stop_text() const {
    return stop_code ? fmt::format("stream stopped by peer (code {})", *stop_code) : "stream stopped by peer";
  }
  bool in_ready = false;

  // Receive side.
  bool has_recv;
  std::deque<Bytes> chunks;
  std::size_t chunk_off = 0;
  std::uint64_t unreported = 0;  // consumed bytes not yet given back as flow-control credit
  bool recv_fin = false, stopped = false;
  std::optional<std::uint64_t> reset_code;
  bool recv_done() const { return recv_fin || reset_code || stopped; }

  bool send_pending() const {
    return has_send && !reset_sent && !peer_stopped && !closed &&
           (sent < written || (fin_requested && !fin_sent));
  }
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  enum class State { kHandshake, kEstablished, kClosing, kDraining, kClosed };

  ConnImpl(EndpointImpl* e, std::mutex& mu) : ep(e), w(mu) {}
  ~ConnImpl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  EndpointImpl* ep;
  std::shared_ptr<EndpointImpl> ep_ref;
  Config cfg;
  std::shared_ptr<Creds> creds;
  bool is_server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  SockAddr local, remote;
  State state = State::kHandshake;
  std::optional<CloseInfo> close;
  std::string tls_error;
  Bytes close_pkt;
  ngtcp2_tstamp close_deadline = UINT64_MAX;
  ngtcp2_tstamp last_close_resend = 0;
  Waiters w;
  std::map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
  // Peer-opened streams not yet accepted. They hold the stream itself, so one the peer
  // finished (or ngtcp2 forgot) before anyone accepted it keeps its data and FIN.
  std::deque<std::shared_ptr<StreamImpl>> incoming_bi, incoming_uni;
  std::deque<std::shared_ptr<StreamImpl>> ready;
  std::uint64_t buffered = 0;  // unacknowledged bytes over all streams
  bool send_full = false;
  std::deque<Bytes> dgram_out, dgram_in;
  std::size_t dgram_out_bytes = 0, dgram_in_bytes = 0;
  std::vector<std::string> cids;
  std::optional<Bytes> peer_cert;
  std::uint64_t bytes_sent = 0, bytes_received = 0, packets_sent = 0, packets_received = 0;
  bool accepted_queued = false;
  std::size_t handles = 0;

  // Path-MTU discovery (RFC 8899 style, probes carried in DATAGRAM frames so that their
  // acknowledgement or loss is reported): `plpmtu` is the validated UDP payload size.
  std::size_t plpmtu = kMinMtu;
  struct Pmtud {
    bool on = false;
    bool started = false;
    bool done = false;
    bool in_flight = false;
    std::size_t ceiling = kMinMtu;
    std::size_t low = kMinMtu;   // largest size known to pass
    std::size_t high = 0;        // smallest size known to fail (ceiling + 1 before any)
    std::size_t target = 0;      // size being probed
    std::size_t sent_size = 0;   // bytes of the probe packet in flight
    int fails = 0;
    std::uint64_t seq = 0;
    ngtcp2_tstamp next_ts = 0;
  } pm;
  void pmtud_start(ngtcp2_tstamp now);
  void pmtud_next(ngtcp2_tstamp now);
  void pmtud_probe(ngtcp2_tstamp now);
  void pmtud_result(std::uint64_t id, bool acked);

  bool is_closed() const { return state >= State::kClosing; }
  std::string error_text() const { return close ? close->message : std::string("connection closed"); }

  void notify_all_locked() {
    w.notify_all_locked();
    for (auto& [id, s] : streams) s->w.notify_all_locked();
  }

  Result<void> init(const Config& c, bool server, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                    const ngtcp2_cid* odcid, std::uint32_t version);
  Result<void> init_tls();
  void schedule(const std::shared_ptr<StreamImpl>& s) {
    if (!s->in_ready && s->send_pending() && !s->data_blocked) {
      s->in_ready = true;
      ready.push_back(s);
    }
  }
  std::shared_ptr<StreamImpl> stream_for(std::int64_t id, bool create_remote);
  std::size_t max_datagram_size() const;
  void enter_closing(CloseInfo info, const ngtcp2_connection_close_error& ccerr);
  void enter_draining(CloseInfo info);
  void finish_closed(CloseInfo info);
  void local_close(std::uint64_t code, std::span<const std::uint8_t> reason);
  void fatal(int liberr);
  void on_read_error(int rv);
  void read_packet(const SockAddr& from, const std::uint8_t* data, std::size_t len);
  void on_expiry(ngtcp2_tstamp now);
  ngtcp2_tstamp expiry() const;
  void flush();
  ngtcp2_ssize write_one(std::uint8_t* buf, std::size_t destlen, ngtcp2_tstamp ts);
  void free_acked(StreamImpl& s);
  void release_send_buffer(StreamImpl& s);
};

// Handed to users: the last one dropped closes the connection.
struct ConnHandle {
  std::shared_ptr<ConnImpl> c;
  std::shared_ptr<struct EndpointUser> ep_user;
  ~ConnHandle();
};

struct EndpointImpl : std::enable_shared_from_this<EndpointImpl> {
  std::mutex mu;
  runtime::Executor ex;
  DatagramSocketPtr sock;
  SockAddr local;
  std::optional<Config> server;
  std::shared_ptr<Creds> server_creds;
  EndpointConfig ecfg;
  bool stopped = false;
  std::unordered_map<std::string, ConnImpl*> by_cid;
  std::list<std::shared_ptr<ConnImpl>> conns;
  std::vector<std::shared_ptr<ConnImpl>> graveyard;
  // While the receive loop works through a batch of datagrams, streams that got data are
  // noted here and their readers woken once, at the end of the batch: woken at each
  // packet, they would only queue up on this mutex while the batch is still held.
  bool in_recv_batch = false;
  std::vector<std::shared_ptr<StreamImpl>> data_arrived;
  std::deque<std::shared_ptr<ConnImpl>> accept_q;
  Waiters accept_w{mu};
  ngtcp2_tstamp armed = UINT64_MAX;
  // The timer lives on the timer task's strand; others move it by posting there.
  std::optional<runtime::Executor> timer_ex;
  std::weak_ptr<asio::steady_timer> timer;
  Waiters send_w{mu};
  bool send_blocked = false;
  Bytes pending_tx;
  std::size_t pending_seg = 0;
  SockAddr pending_dest;
  std::vector<std::uint8_t> txbuf;
  std::size_t max_segments = 1;
  std::vector<runtime::JoinHandle<void>> tasks;
  // Send-buffer blocks are reused: fresh ones of this size come from mmap, and faulting in
  // and clearing their pages costs more than the copy into them.
  std::vector<std::unique_ptr<std::uint8_t[]>> free_blocks;
  std::unique_ptr<std::uint8_t[]> take_block() {
    if (free_blocks.empty()) return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[kBlockSize]);
    auto b = std::move(free_blocks.back());
    free_blocks.pop_back();
    return b;
  }
  void recycle(std::unique_ptr<std::uint8_t[]> b) {
    if (b && free_blocks.size() < 128) free_blocks.push_back(std::move(b));
  }

  void kick_timer(ngtcp2_tstamp when) {
    // Posting wakes a runtime thread: skip it when the armed wake-up is at most a
    // millisecond later (acks arriving meanwhile send paced packets anyway).
    constexpr ngtcp2_tstamp kSlack = 1'000'000;
    if (!timer_ex || when >= armed || (armed != UINT64_MAX && armed - when < kSlack)) return;
    armed = when;
    asio::post(*timer_ex, [t = timer, when] {
      if (auto tm = t.lock()) tm->expires_at(to_tp(when));  // cancels the pending wait
    });
  }
  void stop_timer() {
    if (!timer_ex) return;
    asio::post(*timer_ex, [t = timer] {
      if (auto tm = t.lock()) tm->cancel();
    });
  }
  // Sends one batch; false when the socket is full (the batch is kept) or gone.
  bool send_batch(const SockAddr& dest, const std::uint8_t* data, std::size_t len, std::size_t seg) {
    if (send_blocked) return false;
    Transmit t{dest.endpoint(), std::span<const std::uint8_t>(data, len), seg > 0 && seg < len ? seg : 0, 0};
    auto r = sock->try_send(t);
    if (!r) {
      stopped_by_socket(r.error().message);
      return false;
    }
    if (*r == SendStatus::kWouldBlock) {
      pending_tx.assign(data, data + len);
      pending_seg = t.segment_size;
      pending_dest = dest;
      send_blocked = true;
      send_w.notify_one_locked();
      return false;
    }
    return true;
  }
  void stopped_by_socket(const std::string& why);
  void remove_conn(ConnImpl* c) {
    for (auto& cid : c->cids) {
      auto it = by_cid.find(cid);
      if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    c->cids.clear();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (it->get() == c) {
        // Freed later: the caller may be running inside this connection or inside ngtcp2.
        graveyard.push_back(std::move(*it));
        conns.erase(it);
        break;
      }
    }
  }
  void register_cid(ConnImpl* c, const std::uint8_t* data, std::size_t len) {
    std::string key(reinterpret_cast<const char*>(data), len);
    by_cid[key] = c;
    c->cids.push_back(std::move(key));
  }
  void handle_datagram(const SockAddr& from, const std::uint8_t* data, std::size_t len,
                       std::vector<ConnImpl*>& touched);
  void run_timers(ngtcp2_tstamp now);
  void shutdown();
  void flush_all() {
    for (auto& c : conns) c->flush();
  }
};

struct EndpointUser {
  std::shared_ptr<EndpointImpl> impl;
  ~EndpointUser() {
    if (impl) impl->shutdown();
  }
};

ConnHandle::~ConnHandle() {
  if (!c) return;
  std::lock_guard lk(c->ep->mu);
  if (--c->handles == 0 && !c->is_closed()) {
    c->local_close(0, {});
  }
}

ConnImpl* conn_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// ---- ngtcp2 callbacks (called under the endpoint mutex, from ngtcp2 calls) ----

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }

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
  if (it != c->ep->by_cid.end() && it->second == c) c->ep->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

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
  if (c->is_server || c->state != ConnImpl::State::kHandshake) return 0;
  c->state = ConnImpl::State::kEstablished;
  c->w.notify_all_locked();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = conn_of(ud);
  (void)c->stream_for(id, true);
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = c->stream_for(id, true);
  if (!s) return 0;
  c->bytes_received += len;
  if (s->stopped || s->reset_code) {
    // Nobody reads any more: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  } else if (len > 0) {
    // Coalesce frames into large chunks: one allocation per 64 KiB, not per packet.
    if (s->chunks.empty() || s->chunks.back().capacity() - s->chunks.back().size() < len) {
      Bytes b;
      b.reserve(std::max<std::size_t>(len, 64 * 1024));
      s->chunks.push_back(std::move(b));
    }
    s->chunks.back().insert(s->chunks.back().end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->recv_fin = true;
  if (c->ep->in_recv_batch) {
    if (c->ep->data_arrived.empty() || c->ep->data_arrived.back() != s) c->ep->data_arrived.push_back(s);
  } else {
    s->w.notify_all_locked();
  }
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
                                void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto& s = *it->second;
  std::uint64_t end = offset + len;
  if (end > s.acked) {
    std::uint64_t delta = end - s.acked;
    s.acked = end;
    c->buffered -= std::min(c->buffered, delta);
    c->free_acked(s);
  }
  s.w.notify_all_locked();
  // Wake blocked writers once an eighth of the window is free, not at every acknowledgement.
  if (c->send_full && c->buffered <= c->cfg.transport.send_window - c->cfg.transport.send_window / 8) {
    c->send_full = false;
    for (auto& [sid, st] : c->streams) st->w.notify_all_locked();
  }
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t app_error_code, void* ud,
                    void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  auto s = it->second;
  s->closed = true;
  // A send side that was neither finished and acknowledged nor reset by us was stopped by the
  // peer; the close carries its code.
  bool finished_ok = s->fin_sent && s->acked >= s->written;
  if (s->has_send && !s->reset_sent && !finished_ok && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
    s->peer_stopped = true;
    s->stop_code = app_error_code;
  }
  c->release_send_buffer(*s);
  if (s->has_recv && !s->recv_done()) s->recv_fin = true;
  s->w.notify_all_locked();
  c->streams.erase(it);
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

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = conn_of(ud);
  auto s = c->stream_for(id, true);
  if (!s) return 0;
  if (!s->recv_fin) s->reset_code = code;
  s->w.notify_all_locked();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  it->second->data_blocked = false;
  c->schedule(it->second);
  return 0;
}

int cb_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  conn_of(ud)->w.notify_all_locked();
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* c = conn_of(ud);
  if (len >= sizeof(kProbeTag) && std::memcmp(data, kProbeTag, sizeof(kProbeTag)) == 0) return 0;
  std::size_t cap = c->cfg.transport.datagram_receive_buffer;
  while (!c->dgram_in.empty() && c->dgram_in_bytes + len > cap) {
    c->dgram_in_bytes -= c->dgram_in.front().size();
    c->dgram_in.pop_front();
  }
  if (len > cap) return 0;
  c->dgram_in.emplace_back(data, data + len);
  c->dgram_in_bytes += len;
  c->bytes_received += len;
  c->w.notify_all_locked();
  return 0;
}

int cb_ack_datagram(ngtcp2_conn*, std::uint64_t id, void* ud) {
  conn_of(ud)->pmtud_result(id, true);
  return 0;
}

int cb_lost_datagram(ngtcp2_conn*, std::uint64_t id, void* ud) {
  conn_of(ud)->pmtud_result(id, false);
  return 0;
}

int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  auto* c = conn_of(ud);
  CloseInfo info;
  info.kind = CloseInfo::Kind::kStatelessReset;
  info.message = "connection reset by peer";
  c->finish_closed(std::move(info));
  return 0;
}

ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->conn; }

int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = conn_of(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    c->tls_error = "peer presented no certificate";
    return -1;
  }
  if (!c->cfg.tls.verify_peer) {
    c->tls_error = "no certificate check configured";
    return -1;
  }
  auto r = c->cfg.tls.verify_peer(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!r) {
    c->tls_error = r.error().message;
    return -1;
  }
  c->peer_cert = Bytes(certs[0].data, certs[0].data + certs[0].size);
  return 0;
}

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

// ---- connection ----

Result<void> ConnImpl::init(const Config& c, bool server, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                            const ngtcp2_cid* odcid, std::uint32_t version) {
  cfg = c;
  is_server = server;
  const auto& t = cfg.transport;
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.initial_rtt).count());
  s.cc_algo = cc_algo(t.congestion);
  // Our own discovery sizes the packets (the library's probes stop below 1500 bytes): it
  // writes packets of exactly the buffer size given, up to the ceiling.
  pm.on = t.mtu_discovery && t.datagram_receive_buffer > 0 && !ep->sock->can_fragment() &&
          t.mtu_ceiling > kMinMtu;
  pm.ceiling = std::max<std::size_t>(t.mtu_ceiling, kMinMtu);
  s.max_tx_udp_payload_size = pm.on ? pm.ceiling : kMinMtu;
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
  p.max_datagram_frame_size = t.datagram_receive_buffer > 0 ? 65535 : 0;
  if (server) {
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
    rv = gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    if (rv < 0) return fail("tls alpn: {}", gnutls_strerror(rv));
  }
  ref.get_conn = cb_get_conn;
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return {};
}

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
  if (rp == nullptr || rp->max_datagram_frame_size == 0) return 0;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  (void)st;
  std::size_t mtu = plpmtu;
  // Short header (1 + connection ID + up to 4 packet-number bytes), AEAD tag (16) and the
  // DATAGRAM frame's type and length (up to 1 + 4) leave the rest for the payload.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 5;
  std::size_t room = mtu > overhead ? mtu - overhead : 0;
  std::size_t frame_max = rp->max_datagram_frame_size > 5 ? rp->max_datagram_frame_size - 5 : 0;
  return std::min(room, frame_max);
}

void ConnImpl::pmtud_start(ngtcp2_tstamp now) {
  pm.started = true;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (rp == nullptr || rp->max_datagram_frame_size < 2000) {
    pm.on = false;  // the peer takes no datagrams big enough to probe with
    return;
  }
  pm.ceiling = std::min<std::size_t>(pm.ceiling, rp->max_udp_payload_size);
  pm.low = plpmtu;
  pm.high = pm.ceiling + 1;
  pm.target = 0;
  pmtud_next(now);
}

// Chooses the next size: the ceiling first (most paths that pass more than the minimum pass
// it all), then halving the interval between what passed and what failed.
void ConnImpl::pmtud_next(ngtcp2_tstamp now) {
  pm.fails = 0;
  if (pm.low >= pm.ceiling || pm.high - pm.low <= kPmtuMinStep) {
    pm.done = true;
    pm.next_ts = pm.low >= pm.ceiling ? UINT64_MAX : now + kPmtuReprobe;
    return;
  }
  pm.target = pm.high == pm.ceiling + 1 && pm.target == 0 ? pm.ceiling : (pm.low + pm.high) / 2;
  pm.next_ts = now;
}

void ConnImpl::pmtud_probe(ngtcp2_tstamp now) {
  if (pm.done) return;
  std::size_t target = pm.target;
  if (target <= plpmtu || target > ep->txbuf.size()) {
    pm.done = true;
    return;
  }
  // Short header, AEAD tag and DATAGRAM frame header; the packet comes out at most `target`.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 16 + 1 + 2;
  if (target <= overhead + sizeof(kProbeTag)) return;
  Bytes payload(target - overhead, 0);
  std::memcpy(payload.data(), kProbeTag, sizeof(kProbeTag));
  ngtcp2_vec v{payload.data(), payload.size()};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int accepted = 0;
  std::uint64_t id = kProbeIdBit | ++pm.seq;
  std::uint8_t* buf = ep->txbuf.data();
  ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, target, &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, id, &v, 1, now);
  if (n < 0) {
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
      pm.on = false;
      return;
    }
    fatal(static_cast<int>(n));
    return;
  }
  if (n == 0) return;  // congestion or pacing: try again at the next flush
  if (accepted) {
    pm.in_flight = true;
    pm.sent_size = static_cast<std::size_t>(n);
  }
  ++packets_sent;
  ep->send_batch(remote, buf, static_cast<std::size_t>(n), 0);
}

void ConnImpl::pmtud_result(std::uint64_t id, bool acked) {
  if ((id & kProbeIdBit) == 0 || id != (kProbeIdBit | pm.seq) || !pm.in_flight) return;
  pm.in_flight = false;
  ngtcp2_tstamp now = now_ts();
  if (acked) {
    plpmtu = std::max(plpmtu, pm.sent_size);
    pm.low = std::max(pm.low, pm.target);
    pmtud_next(now);
  } else if (++pm.fails >= kPmtuMaxFails) {
    pm.high = pm.target;
    pmtud_next(now);
  } else {
    pm.next_ts = now;
  }
  ep->kick_timer(now);
}

void ConnImpl::free_acked(StreamImpl& s) {
  while (!s.blocks.empty()) {
    auto& b = s.blocks.front();
    if (b.offset + b.len > s.acked || s.unsent_block == 0) break;
    ep->recycle(std::move(b.data));
    s.blocks.pop_front();
    --s.unsent_block;
  }
}

void ConnImpl::release_send_buffer(StreamImpl& s) {
  std::uint64_t held = s.written - std::min(s.written, s.acked);
  buffered -= std::min(buffered, held);
  s.acked = s.written;
  for (auto& b : s.blocks) ep->recycle(std::move(b.data));
  s.blocks.clear();
  s.unsent_block = 0;
  if (send_full && buffered < cfg.transport.send_window) {
    send_full = false;
    for (auto& [sid, st] : streams) st->w.notify_all_locked();
  }
}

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
  if (!close) close = std::move(info);
  ngtcp2_tstamp ts = now_ts();
  close_pkt.resize(1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, close_pkt.data(), close_pkt.size(),
                                                      &ccerr, ts);
  if (n > 0) {
    close_pkt.resize(static_cast<std::size_t>(n));
    ep->send_batch(remote, close_pkt.data(), close_pkt.size(), 0);
  } else {
    close_pkt.clear();
  }
  state = State::kClosing;
  close_deadline = ts + 3 * ngtcp2_conn_get_pto(conn);
  for (auto& [id, s] : streams) release_send_buffer(*s);
  ready.clear();
  notify_all_locked();
  if (close_pkt.empty()) {
    finish_closed(*close);
    return;
  }
  ep->kick_timer(close_deadline);
}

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

void ConnImpl::fatal(int liberr) {
  CloseInfo info;
  info.kind = CloseInfo::Kind::kTransportError;
  info.message = fmt::format("quic error: {}", ngtcp2_strerror(liberr));
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  enter_closing(std::move(info), ccerr);
}

void ConnImpl::on_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_conn_get_connection_close_error(conn, &ccerr);
      CloseInfo info;
      info.code = ccerr.error_code;
      if (ccerr.reason && ccerr.reasonlen) info.reason.assign(ccerr.reason, ccerr.reason + ccerr.reasonlen);
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        info.kind = CloseInfo::Kind::kPeerApplication;
        info.message = info.reason.empty()
                           ? fmt::format("closed by peer: code {}", info.code)
                           : fmt::format("closed by peer: code {}: {}", info.code, printable(info.reason));
      } else {
        info.kind = CloseInfo::Kind::kPeerTransport;
        bool in_handshake = state == State::kHandshake;
        std::string what = transport_error_text(info.code);
        if (!info.reason.empty()) what += ": " + printable(info.reason);
        info.message = in_handshake ? fmt::format("peer refused the handshake: {}", what)
                                    : fmt::format("closed by peer: {}", what);
        if (info.code == 0 && !in_handshake) info.message = "closed by peer";
      }
      enter_draining(std::move(info));
      return;
    }
    case NGTCP2_ERR_CLOSING:
      return;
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

void ConnImpl::read_packet(const SockAddr& from, const std::uint8_t* data, std::size_t len) {
  if (state == State::kClosing) {
    ngtcp2_tstamp ts = now_ts();
    // Answer a peer that still sends with our close, at most every 50 ms.
    if (!close_pkt.empty() && ts - last_close_resend > 50'000'000) {
      last_close_resend = ts;
      ep->send_batch(remote, close_pkt.data(), close_pkt.size(), 0);
    }
    return;
  }
  if (state == State::kDraining || state == State::kClosed) return;
  ++packets_received;
  SockAddr src = from;
  ngtcp2_path path{local.addr(), src.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv != 0) on_read_error(rv);
}

ngtcp2_tstamp ConnImpl::expiry() const {
  if (state == State::kClosing || state == State::kDraining) return close_deadline;
  if (state == State::kClosed) return UINT64_MAX;
  ngtcp2_tstamp e = ngtcp2_conn_get_expiry(conn);
  if (pm.on && state == State::kEstablished && !pm.in_flight) e = std::min(e, pm.next_ts);
  return e;
}

void ConnImpl::on_expiry(ngtcp2_tstamp now) {
  if (state == State::kClosing || state == State::kDraining) {
    if (now >= close_deadline) finish_closed(*close);
    return;
  }
  if (state == State::kClosed) return;
  if (ngtcp2_conn_get_expiry(conn) > now) {
    flush();  // a path-MTU probe may be due
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now);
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
  if (pm.on && plpmtu > kMinMtu) {
    // Several probe time-outs in a row after the size grew: the path may have shrunk (a black
    // hole). Fall back to the minimum and search again after a cool-down.
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.pto_count >= kPmtuBlackHolePtos) {
      plpmtu = kMinMtu;
      pm.in_flight = false;
      pm.done = true;
      pm.next_ts = now + kPmtuBlackHoleCooldown;
    }
  }
  flush();
}

// Writes one packet into buf: queued datagrams first, then stream data in round-robin order.
ngtcp2_ssize ConnImpl::write_one(std::uint8_t* buf, std::size_t destlen, ngtcp2_tstamp ts) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t rotations = 0;
  for (;;) {
    if (!dgram_out.empty() && state == State::kEstablished) {
      auto& d = dgram_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, destlen, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        dgram_out_bytes -= d.size();
        dgram_out.pop_front();
        continue;
      }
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
    std::shared_ptr<StreamImpl> s;
    while (!ready.empty() && !s) {
      auto& f = ready.front();
      if (f->send_pending() && !f->data_blocked) {
        s = f;
      } else {
        f->in_ready = false;
        ready.pop_front();
      }
    }
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nv = 0;
    std::int64_t sid = -1;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s && rotations <= ready.size()) {
      sid = s->id;
      std::uint64_t off = s->sent;
      std::size_t bi = s->unsent_block;
      while (nv < vecs.size() && bi < s->blocks.size()) {
        auto& b = s->blocks[bi];
        std::uint64_t end = b.offset + b.len;
        if (off < end) {
          std::size_t skip = static_cast<std::size_t>(off - b.offset);
          vecs[nv++] = ngtcp2_vec{b.data.get() + skip, b.len - skip};
          off = end;
        }
        ++bi;
      }
      if (s->fin_requested && off == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, destlen, &ndatalen, flags, sid,
                                               nv ? vecs.data() : nullptr, nv, ts);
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
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->written) s->fin_sent = true;
      // Round robin: the stream goes to the back once it has had its turn in a packet.
      ready.pop_front();
      s->in_ready = false;
      schedule(s);
      ++rotations;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      s->data_blocked = true;
      ready.pop_front();
      s->in_ready = false;
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      if (n == NGTCP2_ERR_STREAM_SHUT_WR && !s->reset_sent) {
        s->peer_stopped = true;  // ngtcp2 reset the stream in answer to STOP_SENDING
        release_send_buffer(*s);
        s->w.notify_all_locked();
      }
      ready.pop_front();
      s->in_ready = false;
      continue;
    }
    return n;
  }
}

void ConnImpl::flush() {
  if (state != State::kHandshake && state != State::kEstablished) return;
  if (ep->send_blocked || ep->stopped) return;
  ngtcp2_tstamp ts = now_ts();
  if (pm.on && state == State::kEstablished) {
    if (!pm.started) pmtud_start(ts);
    if (pm.on && pm.done && ts >= pm.next_ts) {
      // Paths change: look for a larger size again now and then.
      pm.done = false;
      pm.low = plpmtu;
      pm.high = pm.ceiling + 1;
      pm.target = 0;
      pmtud_next(ts);
    }
    if (!pm.in_flight && !pm.done && ts >= pm.next_ts) pmtud_probe(ts);
    if (ep->send_blocked || !(state == State::kEstablished)) return;
  }
  std::size_t pkt_max = plpmtu;
  std::size_t segs_cap = std::min(ep->max_segments, std::max<std::size_t>(1, kMaxGsoBytes / pkt_max));
  if (!cfg.transport.gso) segs_cap = 1;
  std::size_t quantum = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn), pkt_max);
  std::size_t total = 0;
  for (;;) {
    std::uint8_t* buf = ep->txbuf.data();
    std::size_t off = 0, nseg = 0, seg = 0;
    bool short_pkt = false;
    while (nseg < segs_cap && off + (nseg ? seg : pkt_max) <= ep->txbuf.size()) {
      std::size_t destlen = nseg ? seg : pkt_max;
      ngtcp2_ssize n = write_one(buf + off, destlen, ts);
      if (n < 0) {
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
    if (!ep->send_batch(remote, buf, off, nseg > 1 ? seg : 0)) break;
    if (total >= quantum || short_pkt) break;
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  ep->kick_timer(expiry());
}

// ---- endpoint ----

void EndpointImpl::stopped_by_socket(const std::string& why) {
  if (stopped) return;
  stopped = true;
  auto list = conns;
  for (auto& c : list) {
    CloseInfo info;
    info.kind = CloseInfo::Kind::kEndpointClosed;
    info.message = fmt::format("endpoint closed: {}", why);
    c->finish_closed(std::move(info));
  }
  for (auto& c : accept_q) c->notify_all_locked();
  accept_q.clear();
  accept_w.notify_all_locked();
  stop_timer();
  send_w.notify_all_locked();
}

void EndpointImpl::handle_datagram(const SockAddr& from, const std::uint8_t* data, std::size_t len,
                                   std::vector<ConnImpl*>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // version negotiation and garbage are dropped
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  ConnImpl* c = nullptr;
  if (auto it = by_cid.find(key); it != by_cid.end()) {
    c = it->second;
  } else {
    if (!server || stopped) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto nc = std::make_shared<ConnImpl>(this, mu);
    nc->ep_ref = shared_from_this();
    nc->creds = server_creds;
    nc->local = local;
    nc->remote = from;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    fill_random(scid.data, kCidLen);
    auto r = nc->init(*server, true, &hd.scid, &scid, &hd.dcid, hd.version);
    if (!r) {
      runtime::log("quic", "accept: {}", r.error().message);
      return;
    }
    conns.push_back(nc);
    register_cid(nc.get(), scid.data, scid.datalen);
    register_cid(nc.get(), hd.dcid.data, hd.dcid.datalen);
    c = nc.get();
  }
  c->read_packet(from, data, len);
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

void EndpointImpl::run_timers(ngtcp2_tstamp now) {
  std::vector<std::shared_ptr<ConnImpl>> due;
  for (auto& c : conns) {
    if (c->expiry() <= now) due.push_back(c);
  }
  for (auto& c : due) c->on_expiry(now);
}

void EndpointImpl::shutdown() {
  std::lock_guard lk(mu);
  if (stopped) return;
  auto list = conns;
  for (auto& c : list) {
    if (!c->is_closed()) c->local_close(0, {});
    CloseInfo info;
    info.kind = CloseInfo::Kind::kEndpointClosed;
    info.message = "endpoint closed";
    c->finish_closed(std::move(info));
  }
  stopped = true;
  accept_q.clear();
  accept_w.notify_all_locked();
  stop_timer();
  send_w.notify_all_locked();
  sock->close();
  // Nothing of ours runs inside these connections now; dropping them breaks the
  // connection-to-endpoint reference cycle.
  graveyard.clear();
}

Task<void> recv_loop(std::shared_ptr<EndpointImpl> ep) {
  std::vector<Bytes> storage(kRecvBatch, Bytes(kRecvBufSize));
  std::vector<std::span<std::uint8_t>> bufs;
  for (auto& b : storage) bufs.emplace_back(b.data(), b.size());
  std::vector<RecvMeta> meta(kRecvBatch);
  std::vector<ConnImpl*> touched;
  std::vector<std::shared_ptr<ConnImpl>> keep;
  for (;;) {
    auto r = co_await ep->sock->recv(bufs, meta);
    std::lock_guard lk(ep->mu);
    if (ep->stopped) co_return;
    if (!r) {
      ep->stopped_by_socket(r.error().message);
      ep->graveyard.clear();
      co_return;
    }
    touched.clear();
    ep->in_recv_batch = true;
    for (std::size_t i = 0; i < *r; ++i) {
      SockAddr from = SockAddr::from(meta[i].source);
      std::size_t stride = meta[i].stride ? meta[i].stride : meta[i].len;
      for (std::size_t off = 0; off < meta[i].len; off += stride) {
        ep->handle_datagram(from, storage[i].data() + off, std::min(stride, meta[i].len - off), touched);
      }
    }
    ep->in_recv_batch = false;
    keep.clear();
    for (auto& c : ep->conns) {
      if (std::find(touched.begin(), touched.end(), c.get()) != touched.end()) keep.push_back(c);
    }
    for (auto& c : keep) c->flush();
    for (auto& c : keep) ep->kick_timer(c->expiry());
    keep.clear();
    ep->graveyard.clear();
    for (auto& st : ep->data_arrived) st->w.notify_all_locked();
    ep->data_arrived.clear();
  }
}

Task<void> timer_loop(std::shared_ptr<EndpointImpl> ep) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard lk(ep->mu);
    ep->timer_ex = ex;
    ep->timer = timer;
  }
  // However the task ends (cancelled with the runtime included), nobody posts to it after.
  struct Forget {
    EndpointImpl* ep;
    ~Forget() {
      std::lock_guard lk(ep->mu);
      ep->timer_ex.reset();
    }
  } forget{ep.get()};
  for (;;) {
    {
      std::lock_guard lk(ep->mu);
      if (ep->stopped) co_return;
      ngtcp2_tstamp now = now_ts();
      ep->run_timers(now);
      ep->graveyard.clear();
      ngtcp2_tstamp next = UINT64_MAX;
      for (auto& c : ep->conns) next = std::min(next, c->expiry());
      ep->armed = next;
      timer->expires_at(to_tp(next));
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<void> send_loop(std::shared_ptr<EndpointImpl> ep) {
  for (;;) {
    {
      auto ready = [raw = ep.get()] { return raw->send_blocked || raw->stopped; };
      co_await ep->send_w.async_wait(ready, asio::use_awaitable);
      std::lock_guard lk(ep->mu);
      if (ep->stopped) co_return;
      if (!ep->send_blocked) continue;
    }
    auto w = co_await ep->sock->writable();
    std::lock_guard lk(ep->mu);
    if (ep->stopped) co_return;
    if (!w) {
      ep->stopped_by_socket(w.error().message);
      co_return;
    }
    Transmit t{ep->pending_dest.endpoint(), ep->pending_tx, ep->pending_seg, 0};
    auto r = ep->sock->try_send(t);
    if (!r) {
      ep->stopped_by_socket(r.error().message);
      co_return;
    }
    if (*r == SendStatus::kWouldBlock) continue;
    ep->send_blocked = false;
    ep->pending_tx.clear();
    ep->flush_all();
  }
}

}  // namespace detail

using detail::ConnHandle;
using detail::ConnImpl;
using detail::EndpointImpl;
using detail::StreamImpl;

// ---- streams ----

SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    SendStream tmp(std::move(*this));
    s_ = std::move(o.s_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
SendStream::~SendStream() {
  if (!s_) return;
  auto* c = s_->conn;
  std::lock_guard lk(c->ep->mu);
  if (!s_->fin_requested && !s_->reset_sent && !s_->closed && !c->is_closed()) {
    s_->fin_requested = true;
    c->schedule(s_);
    c->flush();
  }
}

std::int64_t SendStream::id() const { return s_ ? s_->id : -1; }

Task<Result<std::size_t>> SendStream::write(std::span<const std::uint8_t> data) {
  auto s = s_;
  if (!s) co_return fail("stream not open");
  auto* c = s->conn;
  for (;;) {
    {
      std::lock_guard lk(c->ep->mu);
      if (c->is_closed()) co_return fail("{}", c->error_text());
      // On a unidirectional stream the code arrives with its close, one round trip after the
      // stop; a bidirectional one closes only when both halves end, so it is not awaited.
      if (s->peer_stopped && (s->stop_code || s->closed || s->has_recv)) co_return fail("{}", s->stop_text());
      if (s->reset_sent) co_return fail("stream was reset");
      if (s->fin_requested) co_return fail("stream already finished");
      if (s->closed) co_return fail("stream closed");
      if (data.empty()) co_return 0;
      std::uint64_t window = c->cfg.transport.send_window;
      if (!s->peer_stopped && c->buffered < window) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), window - c->buffered));
        std::size_t done = 0;
        while (done < n) {
          if (s->blocks.empty() || s->blocks.back().len == detail::kBlockSize) {
            detail::Block b;
            b.data = c->ep->take_block();
            b.offset = s->written + done;
            s->blocks.push_back(std::move(b));
            if (s->blocks.size() == 1) s->unsent_block = 0;
          }
          auto& b = s->blocks.back();
          std::size_t k = std::min(n - done, detail::kBlockSize - b.len);
          std::memcpy(b.data.get() + b.len, data.data() + done, k);
          b.len += k;
          done += k;
        }
        // A block that was fully sent before new bytes arrived must be reconsidered.
        while (s->unsent_block < s->blocks.size()) {
          auto& b = s->blocks[s->unsent_block];
          if (s->sent < b.offset + b.len || s->unsent_block + 1 == s->blocks.size()) break;
          ++s->unsent_block;
        }
        s->written += n;
        c->buffered += n;
        c->schedule(s);
        c->flush();
        co_return n;
      }
      if (!s->peer_stopped) c->send_full = true;
    }
    auto ready = [s, c] {
      if (s->peer_stopped) return c->is_closed() || s->closed || s->has_recv || s->stop_code.has_value();
      return c->is_closed() || s->closed || !c->send_full;
    };
    co_await s->w.async_wait(ready, boost::asio::use_awaitable);
  }
}

Task<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return Result<void>{};
}

Result<void> SendStream::finish() {
  if (!s_) return fail("stream not open");
  auto* c = s_->conn;
  std::lock_guard lk(c->ep->mu);
  if (s_->fin_requested || s_->reset_sent) return fail("stream already finished");
  if (s_->peer_stopped) return fail("{}", s_->stop_text());
  if (c->is_closed()) return fail("{}", c->error_text());
  if (s_->closed) return fail("stream already finished");
  s_->fin_requested = true;
  c->schedule(s_);
  c->flush();
  return {};
}

Task<Result<void>> SendStream::finished() {
  auto s = s_;
  if (!s) co_return fail("stream not open");
  auto* c = s->conn;
  for (;;) {
    {
      std::lock_guard lk(c->ep->mu);
      // On a unidirectional stream the code arrives with its close, one round trip after the
      // stop; a bidirectional one closes only when both halves end, so it is not awaited.
      if (s->peer_stopped && (s->stop_code || s->closed || s->has_recv)) co_return fail("{}", s->stop_text());
      if (s->reset_sent) co_return fail("stream was reset");
      if (s->fin_sent && s->acked >= s->written) co_return Result<void>{};
      if (s->closed) co_return Result<void>{};
      if (c->is_closed()) co_return fail("{}", c->error_text());
    }
    auto ready = [s, c] {
      return c->is_closed() || s->closed || s->stop_code.has_value() || (s->peer_stopped && s->has_recv) ||
             (s->fin_sent && s->acked >= s->written);
    };
    co_await s->w.async_wait(ready, boost::asio::use_awaitable);
  }
}

Result<void> SendStream::reset(std::uint64_t code) {
  if (!s_) return fail("stream not open");
  auto* c = s_->conn;
  std::lock_guard lk(c->ep->mu);
  if (s_->reset_sent || (s_->fin_sent && s_->acked >= s_->written)) return fail("stream already finished");
  if (c->is_closed()) return fail("{}", c->error_text());
  s_->reset_sent = true;
  if (!s_->closed) ngtcp2_conn_shutdown_stream_write(c->conn, s_->id, code);
  c->release_send_buffer(*s_);
  s_->w.notify_all_locked();
  c->flush();
  return {};
}

RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    RecvStream tmp(std::move(*this));
    s_ = std::move(o.s_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (!s_) return;
  auto* c = s_->conn;
  std::lock_guard lk(c->ep->mu);
  if (!s_->recv_done() && !s_->closed && !c->is_closed()) {
    s_->stopped = true;
    ngtcp2_conn_shutdown_stream_read(c->conn, s_->id, 0);
    std::uint64_t held = 0;
    for (auto& ch : s_->chunks) held += ch.size();
    held -= s_->chunk_off;
    s_->chunks.clear();
    ngtcp2_conn_extend_max_offset(c->conn, held + s_->unreported);
    c->flush();
  }
}

std::int64_t RecvStream::id() const { return s_ ? s_->id : -1; }

Task<Result<std::size_t>> RecvStream::read(std::span<std::uint8_t> buf) {
  auto s = s_;
  if (!s) co_return fail("stream not open");
  auto* c = s->conn;
  for (;;) {
    {
      std::lock_guard lk(c->ep->mu);
      if (!s->chunks.empty()) {
        std::size_t done = 0;
        while (done < buf.size() && !s->chunks.empty()) {
          auto& ch = s->chunks.front();
          std::size_t k = std::min(buf.size() - done, ch.size() - s->chunk_off);
          std::memcpy(buf.data() + done, ch.data() + s->chunk_off, k);
          done += k;
          s->chunk_off += k;
          if (s->chunk_off == ch.size()) {
            s->chunks.pop_front();
            s->chunk_off = 0;
          }
        }
        if (!c->is_closed() && !s->closed) {
          s->unreported += done;
          // Give credit back in slices so the peer's window never runs dry, without an
          // update per small read.
          if (s->unreported >= c->cfg.transport.stream_receive_window / 16 || s->chunks.empty()) {
            ngtcp2_conn_extend_max_stream_offset(c->conn, s->id, s->unreported);
            ngtcp2_conn_extend_max_offset(c->conn, s->unreported);
            s->unreported = 0;
            c->flush();
          }
        }
        co_return done;
      }
      if (s->reset_code) co_return fail("stream reset by peer (code {})", *s->reset_code);
      if (s->recv_fin || buf.empty()) co_return 0;
      if (s->stopped) co_return fail("stream stopped");
      if (c->is_closed()) co_return fail("{}", c->error_text());
    }
    auto ready = [s, c] { return !s->chunks.empty() || s->recv_done() || c->is_closed(); };
    co_await s->w.async_wait(ready, boost::asio::use_awaitable);
  }
}

Task<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  Bytes out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    if (out.size() + *n > limit) co_return fail("stream too long (more than {} bytes)", limit);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

Result<void> RecvStream::stop(std::uint64_t code) {
  if (!s_) return fail("stream not open");
  auto* c = s_->conn;
  std::lock_guard lk(c->ep->mu);
  if (c->is_closed()) return fail("{}", c->error_text());
  if (s_->stopped) return fail("stream already stopped");
  s_->stopped = true;
  if (!s_->closed) ngtcp2_conn_shutdown_stream_read(c->conn, s_->id, code);
  std::uint64_t held = s_->unreported;
  for (auto& ch : s_->chunks) held += ch.size();
  held -= s_->chunk_off;
  s_->chunks.clear();
  s_->unreported = 0;
  ngtcp2_conn_extend_max_offset(c->conn, held);
  s_->w.notify_all_locked();
  c->flush();
  return {};
}

// ---- connection ----


Task<Result<BiStream>> Connection::open_bi() {
  auto h = h_;
  if (!h) co_return fail("connection not open");
  auto* c = h->c.get();
  for (;;) {
    {
      std::lock_guard lk(c->ep->mu);
      if (c->is_closed()) co_return fail("{}", c->error_text());
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamImpl>(c->ep->mu, c, id, true, true);
        c->streams.emplace(id, s);
        BiStream out;
        out.send.s_ = s;
        out.send.conn_ = h;
        out.recv.s_ = s;
        out.recv.conn_ = h;
        co_return out;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail("open stream: {}", ngtcp2_strerror(rv));
    }
    auto ready = [c] { return c->is_closed() || ngtcp2_conn_get_streams_bidi_left(c->conn) > 0; };
    co_await c->w.async_wait(ready, boost::asio::use_awaitable);
  }
}

Task<Result<SendStream>> Connection::open_uni() {
  auto h = h_;
  if (!h) co_return fail("connection not open");
  auto* c = h->c.get();
  for (;;) {
    {
      std::lock_guard lk(c->ep->mu);
      if (c->is_closed()) co_return fail("{}", c->error_text());
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamImpl>(c->ep->mu, c, id, true, false);
        c->streams.emplace(id, s);
        SendStream out;
        out.s_ = s;
        out.conn_ = h;
        co_return out;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail("open stream: {}", ngtcp2_strerror(rv));
    }
    auto ready = [c] { return c->is_closed() || ngtcp2_conn_get_streams_uni_left(c->conn) > 0; };
    co_await c->w.async_wait(ready, boost::asio::use_awaitable);
  }
}

Task<Result<BiStream>> Connection::accept_bi() {
  auto h = h_;
  if (!h) co_return fail("connection not open");
  auto* c = h->c.get();
  for (;;) {
    {
      std::lock_guard lk(c->ep->mu);
      while (!c->incoming_bi.empty()) {
        std::shared_ptr<StreamImpl> s = std::move(c->incoming_bi.front());
        c->incoming_bi.pop_front();
        BiStream out;
        out.send.s_ = s;
        out.send.conn_ = h;
        out.recv.s_ = s;
        out.recv.conn_ = h;
        co_return out;
      }
      if (c->is_closed()) co_return fail("{}", c->error_text());
    }
    auto ready = [c] { return c->is_closed() || !c->incoming_bi.empty(); };
    co_await c->w.async_wait(ready, boost::asio::use_awaitable);
  }
}

Task<Result<RecvStream>> Connection::accept_uni() {
  auto h = h_;
  if (!h) co_return fail("connection not open");
  auto* c = h->c.get();
  for (;;) {
    {
      std::lock_guard lk(c->ep->mu);
      while (!c->incoming_uni.empty()) {
        RecvStream out;
        out.s_ = std::move(c->incoming_uni.front());
        c->incoming_uni.pop_front();
        out.conn_ = h;
        co_return out;
      }
      if (c->is_closed()) co_return fail("{}", c->error_text());
    }
    auto ready = [c] { return c->is_closed() || !c->incoming_uni.empty(); };
    co_await c->w.async_wait(ready, boost::asio::use_awaitable);
  }
}

Result<void> Connection::send_datagram(std::span<const std::uint8_t> data) {
  if (!h_) return fail("connection not open");
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  if (c->is_closed()) return fail("{}", c->error_text());
  std::size_t max = c->max_datagram_size();
  if (max == 0) return fail("datagrams not supported by peer");
  if (data.size() > max) return fail("datagram too large ({} bytes, at most {})", data.size(), max);
  std::size_t cap = c->cfg.transport.datagram_send_buffer;
  while (!c->dgram_out.empty() && c->dgram_out_bytes + data.size() > cap) {
    c->dgram_out_bytes -= c->dgram_out.front().size();
    c->dgram_out.pop_front();
  }
  c->dgram_out.emplace_back(data.begin(), data.end());
  c->dgram_out_bytes += data.size();
  c->flush();
  return {};
}

Task<Result<Bytes>> Connection::read_datagram() {
  auto h = h_;
  if (!h) co_return fail("connection not open");
  auto* c = h->c.get();
  for (;;) {
    {
      std::lock_guard lk(c->ep->mu);
      if (!c->dgram_in.empty()) {
        Bytes d = std::move(c->dgram_in.front());
        c->dgram_in.pop_front();
        c->dgram_in_bytes -= d.size();
        co_return d;
      }
      if (c->is_closed()) co_return fail("{}", c->error_text());
    }
    auto ready = [c] { return c->is_closed() || !c->dgram_in.empty(); };
    co_await c->w.async_wait(ready, boost::asio::use_awaitable);
  }
}

std::size_t Connection::max_datagram_size() const {
  if (!h_) return 0;
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  return c->max_datagram_size();
}

void Connection::close(std::uint64_t code, std::span<const std::uint8_t> reason) {
  if (!h_) return;
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  if (!c->is_closed()) c->local_close(code, reason);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  close(code, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

Task<void> Connection::closed() const {
  auto h = h_;
  if (!h) co_return;
  auto* c = h->c.get();
  auto ready = [c] { return c->is_closed(); };
  for (;;) {
    co_await c->w.async_wait(ready, boost::asio::use_awaitable);
    std::lock_guard lk(c->ep->mu);
    if (c->is_closed()) co_return;
  }
}

std::optional<CloseInfo> Connection::close_info() const {
  if (!h_) return std::nullopt;
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  return c->close;
}

std::optional<Bytes> Connection::peer_certificate() const {
  if (!h_) return std::nullopt;
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  return c->peer_cert;
}

Result<Bytes> Connection::export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                                 std::size_t length) const {
  if (!h_) return fail("connection not open");
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  if (!ngtcp2_conn_get_handshake_completed(c->conn)) return fail("tls export: handshake not complete");
  Bytes out(length);
  int rv = gnutls_prf_rfc5705(c->tls, label.size(), label.data(), context.size(),
                              reinterpret_cast<const char*>(context.data()), length, reinterpret_cast<char*>(out.data()));
  if (rv < 0) return fail("tls export: {}", gnutls_strerror(rv));
  return out;
}

std::string Connection::negotiated_alpn() const {
  if (!h_) return {};
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  gnutls_datum_t sel{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &sel) != 0) return {};
  return std::string(reinterpret_cast<const char*>(sel.data), sel.size);
}

std::string Connection::cipher_suite() const {
  if (!h_) return {};
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  switch (gnutls_cipher_get(c->tls)) {
    case GNUTLS_CIPHER_AES_128_GCM: return "TLS_AES_128_GCM_SHA256";
    case GNUTLS_CIPHER_AES_256_GCM: return "TLS_AES_256_GCM_SHA384";
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return "TLS_CHACHA20_POLY1305_SHA256";
    default: return gnutls_cipher_get_name(gnutls_cipher_get(c->tls));
  }
}

UdpEndpoint Connection::remote_address() const {
  if (!h_) return {};
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  return c->remote.endpoint();
}

ConnStats Connection::stats() const {
  ConnStats out;
  if (!h_) return out;
  auto* c = h_->c.get();
  std::lock_guard lk(c->ep->mu);
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c->conn, &st);
  out.smoothed_rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  out.min_rtt = std::chrono::nanoseconds(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt);
  out.cwnd = st.cwnd;
  out.bytes_in_flight = st.bytes_in_flight;
  out.path_mtu = c->plpmtu;
  out.bytes_sent = c->bytes_sent;
  out.bytes_received = c->bytes_received;
  out.packets_sent = c->packets_sent;
  out.packets_received = c->packets_received;
  return out;
}

// ---- endpoint ----

Result<Endpoint> Endpoint::create(runtime::Executor ex, DatagramSocketPtr socket, std::optional<Config> server,
                                  EndpointConfig cfg) {
  if (!socket) return fail("quic endpoint: no socket");
  auto impl = std::make_shared<EndpointImpl>();
  impl->ex = ex;
  impl->sock = socket;
  impl->local = detail::SockAddr::from(socket->local_address());
  impl->ecfg = cfg;
  impl->max_segments = std::clamp<std::size_t>(socket->max_send_segments(), 1, detail::kMaxSegments);
  impl->txbuf.resize(std::max<std::size_t>(impl->max_segments * 9216, 9216 * 2));
  if (server) {
    if (!server->tls.verify_peer && server->tls.require_client_cert) {
      return fail("quic endpoint: a server that requires client certificates needs a certificate check");
    }
    auto creds = detail::Creds::make(server->tls);
    if (!creds) return std::unexpected(creds.error().context("quic endpoint"));
    impl->server_creds = *creds;
    impl->server = std::move(server);
  }
  impl->tasks.push_back(runtime::spawn(ex, detail::recv_loop(impl)));
  impl->tasks.push_back(runtime::spawn(ex, detail::timer_loop(impl)));
  impl->tasks.push_back(runtime::spawn(ex, detail::send_loop(impl)));
  Endpoint e;
  e.h_ = std::make_shared<detail::EndpointUser>();
  e.h_->impl = impl;
  return e;
}

Task<Result<Connection>> Endpoint::connect(UdpEndpoint remote, Config cfg) {
  auto user = h_;
  if (!user) co_return fail("endpoint not open");
  auto* ep = user->impl.get();
  if (!cfg.tls.verify_peer) co_return fail("connect: no certificate check configured");
  auto creds = detail::Creds::make(cfg.tls);
  if (!creds) co_return std::unexpected(creds.error().context("connect"));
  std::shared_ptr<ConnImpl> c;
  {
    std::lock_guard lk(ep->mu);
    if (ep->stopped) co_return fail("connect: endpoint closed");
    c = std::make_shared<ConnImpl>(ep, ep->mu);
    c->ep_ref = user->impl;
    c->creds = *creds;
    c->local = ep->local;
    // Sockets present IPv4 peers of a dual-stack socket as plain IPv4 and map them on send,
    // so the path keeps the peer's own family.
    c->remote = detail::SockAddr::from(remote);
    ngtcp2_cid dcid, scid;
    dcid.datalen = detail::kCidLen;
    detail::fill_random(dcid.data, dcid.datalen);
    scid.datalen = detail::kCidLen;
    detail::fill_random(scid.data, scid.datalen);
    auto r = c->init(cfg, false, &dcid, &scid, nullptr, NGTCP2_PROTO_VER_V1);
    if (!r) co_return std::unexpected(r.error().context("connect"));
    ep->conns.push_back(c);
    ep->register_cid(c.get(), scid.data, scid.datalen);
    c->handles = 1;
    c->flush();
  }
  auto handle = std::make_shared<ConnHandle>();
  handle->c = c;
  handle->ep_user = user;
  auto ready = [raw = c.get()] { return raw->state != ConnImpl::State::kHandshake; };
  for (;;) {
    co_await c->w.async_wait(ready, boost::asio::use_awaitable);
    std::lock_guard lk(ep->mu);
    if (c->state == ConnImpl::State::kHandshake) continue;  // woken by another event
    if (c->state != ConnImpl::State::kEstablished) co_return fail("{}", c->error_text());
    break;
  }
  co_return Connection(handle);
}

Task<Result<Connection>> Endpoint::accept() {
  auto user = h_;
  if (!user) co_return fail("endpoint not open");
  auto* ep = user->impl.get();
  if (!ep->server) co_return fail("endpoint does not accept connections");
  for (;;) {
    {
      std::lock_guard lk(ep->mu);
      while (!ep->accept_q.empty()) {
        auto c = ep->accept_q.front();
        ep->accept_q.pop_front();
        if (c->is_closed()) continue;
        c->handles = 1;
        auto handle = std::make_shared<ConnHandle>();
        handle->c = c;
        handle->ep_user = user;
        co_return Connection(handle);
      }
      if (ep->stopped) co_return fail("endpoint closed");
    }
    auto ready = [ep] { return ep->stopped || !ep->accept_q.empty(); };
    co_await ep->accept_w.async_wait(ready, boost::asio::use_awaitable);
  }
}

UdpEndpoint Endpoint::local_address() const {
  if (!h_) return {};
  return h_->impl->sock->local_address();
}

void Endpoint::close() {
  if (h_) h_->impl->shutdown();
}

}  // namespace kavri::quic
