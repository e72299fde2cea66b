// One QUIC connection: its ngtcp2 and GnuTLS state, its streams and datagram queues, the
// library's callbacks, packet writing, and the close states (closing, draining, closed).
// Every member is guarded by the endpoint's mutex.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common.hpp"
#include "path_mtu.hpp"

namespace kavri::quic::detail {

struct EndpointImpl;
struct EndpointUser;
struct ConnImpl;

// A piece of a stream's send buffer, never moved while ngtcp2 may keep pointers into it (until
// its bytes are acknowledged): either a fixed-capacity block of copied bytes (`data`), filled
// up by later writes, or bytes lent by the writer in place (`lent`, held alive by `owner`),
// which never grow.
struct Block {
  std::unique_ptr<std::uint8_t[]> data;
  const std::uint8_t* lent = nullptr;
  std::shared_ptr<const void> owner;
  std::uint64_t offset = 0;  // stream offset of the first byte
  std::size_t len = 0;
  const std::uint8_t* bytes() const { return data ? data.get() : lent; }
  bool growable() const { return data && len < kBlockSize; }
};

struct StreamImpl {
  StreamImpl(std::mutex& mu, ConnImpl* c, std::int64_t sid, bool send, bool recv)
      : conn(c), id(sid), w(mu), rw(mu), has_send(send), has_recv(recv) {}
  ConnImpl* conn;
  std::int64_t id;
  // Writers (write, finished) and the reader park apart, so acknowledgements do not wake a
  // reader and arriving data does not wake a writer. Both are woken when the stream or its
  // connection ends.
  Waiters w;
  Waiters rw;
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
  // A caller of `unacked_at_most` waits for the unacknowledged bytes to come down to this.
  std::optional<std::uint64_t> unacked_wake;
  void note_acked() {
    if (unacked_wake && written - std::min(written, acked) <= *unacked_wake) {
      unacked_wake.reset();
      w.notify_all_locked();
    }
  }

  // Receive side.
  bool has_recv;
  std::deque<Bytes> chunks;
  std::size_t chunk_off = 0;
  // A large read parked with nothing buffered lends its buffer: arriving bytes go straight
  // into it (`direct_len` so far), and only what does not fit into `chunks`.
  std::span<std::uint8_t> direct;
  std::size_t direct_len = 0;
  std::uint64_t unreported = 0;  // consumed bytes not yet given back as flow-control credit
  bool arrival_noted = false;    // in the endpoint's `data_arrived` of the current receive batch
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
  // Our close found the socket full: it goes out as soon as the socket drains (flush).
  bool close_unsent = false;
  Waiters w;
  std::map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
  // Peer-opened streams not yet accepted. They hold the stream itself, so one the peer
  // finished (or ngtcp2 forgot) before anyone accepted it keeps its data and FIN.
  std::deque<std::shared_ptr<StreamImpl>> incoming_bi, incoming_uni;
  std::deque<std::shared_ptr<StreamImpl>> ready;
  std::uint64_t buffered = 0;  // unacknowledged bytes over all streams
  bool send_full = false;
  bool writers_due = false;  // the window opened during a receive batch: wake writers at its end
  std::deque<Bytes> dgram_out, dgram_in;
  std::size_t dgram_out_bytes = 0, dgram_in_bytes = 0;
  std::vector<std::string> cids;
  std::optional<Bytes> peer_cert;
  std::uint64_t bytes_sent = 0, bytes_received = 0, packets_sent = 0, packets_received = 0;
  bool accepted_queued = false;
  std::size_t handles = 0;

  // Path-MTU discovery; `pm.mtu()` is the validated UDP payload size every packet is cut to.
  PathMtuDiscovery pm;
  void pmtud_probe(ngtcp2_tstamp now, std::size_t target);

  bool is_closed() const { return state >= State::kClosing; }
  std::string error_text() const { return close ? close->message : std::string("connection closed"); }

  void notify_all_locked() {
    w.notify_all_locked();
    for (auto& [id, s] : streams) {
      s->w.notify_all_locked();
      s->rw.notify_all_locked();
    }
  }
  // Blocked writers of every stream: woken once the send window has room again (`after_this`:
  // by the receive loop at a batch's end, see Waiters::notify_all_after_this_locked).
  void wake_writers(bool after_this = false) {
    for (auto& [id, s] : streams) {
      if (after_this) {
        s->w.notify_all_after_this_locked();
      } else {
        s->w.notify_all_locked();
      }
    }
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
  void send_close();  // our close packet, now or once the socket drains
  void enter_draining(CloseInfo info);
  void finish_closed(CloseInfo info);
  void local_close(std::uint64_t code, std::span<const std::uint8_t> reason);
  void fatal(int liberr);
  void on_read_error(int rv);
  // `now`: when the datagram holding the packet was received (one clock read per datagram).
  void read_packet(const SockAddr& from, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp now);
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
  std::shared_ptr<EndpointUser> ep_user;
  ~ConnHandle();
};

}  // namespace kavri::quic::detail
