// The endpoint's three tasks and what they call: the receive loop (datagrams in, packets
// out for the connections they touched), the timer loop (connection expiries: loss recovery,
// acks, pacing, idle, keep-alive, path-MTU probes and the end of the close states) and the
// send loop (resumes sending once a full socket drains).
#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <kavri/runtime/log.hpp>

#include "endpoint.hpp"

namespace kavri::quic::detail {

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

void EndpointImpl::handle_datagram(const SockAddr& from, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp now,
                                   std::vector<ConnImpl*>& touched) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  if (rv != 0) return;  // version negotiation and garbage are dropped
  std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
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
  c->read_packet(from, data, len, now);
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
  // Readers and writers woken at a batch's end run on this thread once the loop suspends
  // (normally at once: the socket is empty). While datagrams keep coming without a pause the
  // loop yields every few batches, so neither they nor the timer and send loops (on the same
  // strand) are held back behind it.
  constexpr unsigned kBatchesBeforeYield = 8;
  unsigned batches = 0;
  for (;;) {
    if (++batches > kBatchesBeforeYield) {
      batches = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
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
      ngtcp2_tstamp now = now_ts();
      for (std::size_t off = 0; off < meta[i].len; off += stride) {
        ep->handle_datagram(from, storage[i].data() + off, std::min(stride, meta[i].len - off), now, touched);
      }
    }
    ep->in_recv_batch = false;
    keep.clear();
    for (auto& c : ep->conns) {
      if (std::find(touched.begin(), touched.end(), c.get()) != touched.end()) keep.push_back(c);
    }
    ep->hold_kicks = true;
    for (auto& c : keep) c->flush();
    // Packets just sent that were few (acknowledgements, mostly) leave a pacing time that has
    // already passed: handled here rather than by waking the timer task for it.
    ngtcp2_tstamp due = now_ts();
    for (auto& c : keep) {
      if (c->expiry() <= due) c->on_expiry(due);
    }
    ep->hold_kicks = false;
    for (auto& c : keep) {
      ep->kick_timer(c->expiry());
      if (c->writers_due) {
        c->writers_due = false;
        c->wake_writers(true);
      }
    }
    keep.clear();
    ep->graveyard.clear();
    for (auto& st : ep->data_arrived) {
      st->arrival_noted = false;
      st->rw.notify_all_after_this_locked();
    }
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
    Transmit t{ep->pending_dest.endpoint(), ep->pending_tx, ep->pending_seg, 0, true};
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


}  // namespace kavri::quic::detail
