// One endpoint: the socket, the connections found by connection ID, the accept queue, the
// timer that wakes for the earliest connection expiry, and the packets a full socket holds
// back. Three tasks drive it (endpoint.cpp): the receive loop, the timer loop and the send
// loop. The mutex `mu` guards the endpoint and every connection and stream on it.
#pragma once

#include <list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "connection.hpp"

namespace kavri::quic::detail {

struct EndpointImpl : std::enable_shared_from_this<EndpointImpl> {
  std::mutex mu;
  runtime::Executor ex;
  DatagramSocketPtr sock;
  SockAddr local;
  std::optional<Config> server;
  std::shared_ptr<Creds> server_creds;
  EndpointConfig ecfg;
  bool stopped = false;
  // Looked up by a view of the packet's connection ID (no string built per packet).
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, ConnImpl*, CidHash, std::equal_to<>> by_cid;
  std::list<std::shared_ptr<ConnImpl>> conns;
  std::vector<std::shared_ptr<ConnImpl>> graveyard;
  // While the receive loop works through a batch of datagrams, streams that got data are
  // noted here and their readers woken once, at the end of the batch (writers whose window
  // opened likewise, through `ConnImpl::writers_due`): woken at each packet, they would only
  // queue up on this mutex while the batch is still held.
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
  std::optional<runtime::Strand> loop_strand;  // where the three loops run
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
  // Received stream data is held in chunks of kRecvChunk bytes, reused the same way once read
  // (a freed chunk's heap pages are given back to the kernel and fault in again).
  std::vector<Bytes> free_recv;
  Bytes take_recv_chunk(std::size_t want) {
    Bytes b;
    if (want <= kRecvChunk && !free_recv.empty()) {
      b = std::move(free_recv.back());
      free_recv.pop_back();
      b.clear();
    } else {
      b.reserve(std::max(want, kRecvChunk));
    }
    return b;
  }
  void recycle_recv(Bytes&& b) {
    if (b.capacity() == kRecvChunk && free_recv.size() < 256) free_recv.push_back(std::move(b));
  }

  // Set while the receive loop flushes a batch's connections: it handles what is already due
  // itself and moves the timer once for each connection afterwards.
  bool hold_kicks = false;
  void kick_timer(ngtcp2_tstamp when) {
    if (hold_kicks) return;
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
    // QUIC's loss recovery takes a datagram too large for the path (its path-MTU probes) as lost.
    Transmit t{dest.endpoint(), std::span<const std::uint8_t>(data, len), seg > 0 && seg < len ? seg : 0, 0, true};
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
  void handle_datagram(const SockAddr& from, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp now,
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

Task<void> recv_loop(std::shared_ptr<EndpointImpl> ep);
Task<void> timer_loop(std::shared_ptr<EndpointImpl> ep);
Task<void> send_loop(std::shared_ptr<EndpointImpl> ep);

}  // namespace kavri::quic::detail
