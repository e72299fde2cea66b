// The public calls. Each one takes the endpoint mutex; the waiting ones go through
// `lock_try_wait`: try under the mutex, park on the object's waiters until its state moved.
// Large stream writes and reads copy their bytes outside the mutex.
#include "kavri/quic/quic.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "endpoint.hpp"

namespace kavri::quic {


using detail::ConnHandle;
using detail::ConnImpl;
using detail::EndpointImpl;
using detail::StreamImpl;

// ---- streams ----

std::int64_t detail::StreamHandle::id() const { return s_ ? s_->id : -1; }

namespace {

// How a dropped half ends its stream: `end` runs under the endpoint mutex while the stream is
// still open on a live connection.
template <class End>
void end_if_open(const std::shared_ptr<StreamImpl>& s, End end) {
  if (!s) return;
  auto* c = s->conn;
  std::lock_guard lk(c->ep->mu);
  if (!s->closed && !c->is_closed()) end(s, *c);
}

// Asks the peer to stop sending with `code`; every byte received and not read goes back to it
// as connection credit.
void stop_reading(StreamImpl& s, ConnImpl& c, std::uint64_t code) {
  s.stopped = true;
  if (!s.closed) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
  std::uint64_t held = s.unreported;
  for (auto& ch : s.chunks) held += ch.size();
  held -= s.chunk_off;
  s.chunks.clear();
  s.unreported = 0;
  ngtcp2_conn_extend_max_offset(c.conn, held);
}

}  // namespace

SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept { return take_over(*this, std::move(o)); }
SendStream::~SendStream() {
  end_if_open(s_, [](const std::shared_ptr<StreamImpl>& s, ConnImpl& c) {
    if (s->fin_requested || s->reset_sent) return;
    s->fin_requested = true;
    c.schedule(s);
    c.flush();
  });
}

namespace {

// Copies up to this many bytes under the endpoint mutex; larger writes and reads copy outside
// it, so the receive loop is not held up behind a chunk-sized copy.
constexpr std::size_t kCopyUnderLock = 64 * 1024;

// Why a write cannot take bytes now (an error), or nothing when it only has to wait or go on.
std::optional<Result<std::size_t>> write_refused(const StreamImpl& s, const ConnImpl& c) {
  if (c.is_closed()) return fail("{}", c.error_text());
  // On a unidirectional stream the code arrives with its close, one round trip after the
  // stop; a bidirectional one closes only when both halves end, so it is not awaited.
  if (s.peer_stopped && (s.stop_code || s.closed || s.has_recv)) return fail("{}", s.stop_text());
  if (s.reset_sent) return fail("stream was reset");
  if (s.fin_requested) return fail("stream already finished");
  if (s.closed) return fail("stream closed");
  return std::nullopt;
}

// How many of `want` bytes the send window takes now: an error when the stream refuses
// writes, 0 for nothing asked, nothing when the window is full (the stream then waits for room).
std::optional<Result<std::size_t>> window_room(StreamImpl& s, ConnImpl& c, std::size_t want) {
  if (auto refused = write_refused(s, c)) return refused;
  if (want == 0) return 0;
  const std::uint64_t window = c.cfg.transport.send_window;
  if (s.peer_stopped || c.buffered >= window) {
    if (!s.peer_stopped) c.send_full = true;
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(want, window - c.buffered));
}

// Counts `n` more bytes written once their blocks are on the stream.
void commit_written(StreamImpl& s, std::size_t n) {
  // A block that was fully sent before new bytes arrived must be reconsidered.
  while (s.unsent_block < s.blocks.size()) {
    auto& b = s.blocks[s.unsent_block];
    if (s.sent < b.offset + b.len || s.unsent_block + 1 == s.blocks.size()) break;
    ++s.unsent_block;
  }
  s.written += n;
}

}  // namespace

Task<Result<std::size_t>> SendStream::write(std::span<const std::uint8_t> data) {
  auto s = s_;
  if (!s) co_return fail("stream not open");
  auto* c = s->conn;
  // Bytes past what fits the tail block go into fresh blocks, filled outside the mutex when
  // there are many of them; the window is reserved for them meanwhile.
  std::size_t tail = 0, rest = 0;
  std::vector<std::unique_ptr<std::uint8_t[]>> fresh;
  auto attempt = [s, c, data, &tail, &rest, &fresh]() -> std::optional<Result<std::size_t>> {
    auto room = window_room(*s, *c, data.size());
    if (!room || !*room || **room == 0) return room;
    const std::size_t n = **room;
    if (!s->blocks.empty() && s->blocks.back().growable()) {
      auto& b = s->blocks.back();
      tail = std::min(n, detail::kBlockSize - b.len);
      std::memcpy(b.data.get() + b.len, data.data(), tail);
      b.len += tail;
    }
    rest = n - tail;
    if (rest > kCopyUnderLock) {
      for (std::size_t k = 0; k < rest; k += detail::kBlockSize) fresh.push_back(c->ep->take_block());
      if (tail > 0) {
        commit_written(*s, tail);
        c->schedule(s);
        c->flush();
      }
      c->buffered += n;
      return Result<std::size_t>(0);  // with `fresh` filled: the rest is copied outside the mutex
    }
    for (std::size_t done = tail; done < n;) {
      detail::Block b;
      b.data = c->ep->take_block();
      b.offset = s->written + done;
      b.len = std::min(n - done, detail::kBlockSize);
      std::memcpy(b.data.get(), data.data() + done, b.len);
      done += b.len;
      s->blocks.push_back(std::move(b));
      if (s->blocks.size() == 1) s->unsent_block = 0;
    }
    rest = 0;
    commit_written(*s, n);
    c->buffered += n;
    c->schedule(s);
    c->flush();
    return n;
  };
  auto ready = [s, c] {
    if (s->peer_stopped) return c->is_closed() || s->closed || s->has_recv || s->stop_code.has_value();
    return c->is_closed() || s->closed || !c->send_full;
  };
  auto r = co_await detail::lock_try_wait<Result<std::size_t>>(c->ep->mu, s->w, attempt, ready);
  if (fresh.empty()) co_return r;

  // This stream's only writer is this call, so the bytes after `tail` start at the stream's
  // `written` once the rest is added below.
  const std::uint8_t* from = data.data() + tail;
  std::vector<std::size_t> lens;
  for (std::size_t done = 0, i = 0; done < rest; ++i) {
    std::size_t k = std::min(rest - done, detail::kBlockSize);
    std::memcpy(fresh[i].get(), from + done, k);
    lens.push_back(k);
    done += k;
  }
  {
    std::lock_guard lk(c->ep->mu);
    if (!write_refused(*s, *c) && !s->peer_stopped) {
      for (std::size_t i = 0, done = 0; i < fresh.size(); ++i) {
        detail::Block b;
        b.data = std::move(fresh[i]);
        b.offset = s->written + done;
        b.len = lens[i];
        done += lens[i];
        s->blocks.push_back(std::move(b));
        if (s->blocks.size() == 1) s->unsent_block = 0;
      }
      commit_written(*s, rest);
      c->schedule(s);
      c->flush();
      co_return tail + rest;
    }
    // Ended meanwhile: the reserved window goes back and only the tail counts as written.
    c->buffered -= std::min<std::uint64_t>(c->buffered, rest);
    for (auto& b : fresh) c->ep->recycle(std::move(b));
  }
  if (tail > 0) co_return tail;
  co_return co_await write(data);  // fails, or waits for the peer's stop code like any write
}

Task<Result<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return Result<void>{};
}

Task<Result<void>> SendStream::write_lent(std::span<const std::uint8_t> data, std::shared_ptr<const void> owner) {
  auto s = s_;
  if (!s) co_return fail("stream not open");
  auto* c = s->conn;
  // Each turn takes as much of the rest as the window has room for, as one lent block.
  auto attempt = [s, c, &data, &owner]() -> std::optional<Result<std::size_t>> {
    auto room = window_room(*s, *c, data.size());
    if (!room || !*room || **room == 0) return room;
    const std::size_t n = **room;
    detail::Block b;
    b.lent = data.data();
    b.owner = n == data.size() ? std::move(owner) : owner;
    b.offset = s->written;
    b.len = n;
    s->blocks.push_back(std::move(b));
    if (s->blocks.size() == 1) s->unsent_block = 0;
    commit_written(*s, n);
    c->buffered += n;
    c->schedule(s);
    c->flush();
    data = data.subspan(n);
    return n;
  };
  auto ready = [s, c] {
    if (s->peer_stopped) return c->is_closed() || s->closed || s->has_recv || s->stop_code.has_value();
    return c->is_closed() || s->closed || !c->send_full;
  };
  while (!data.empty()) {
    auto r = co_await detail::lock_try_wait<Result<std::size_t>>(c->ep->mu, s->w, attempt, ready);
    if (!r) co_return std::unexpected(r.error());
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
  auto attempt = [s, c]() -> std::optional<Result<void>> {
    // On a unidirectional stream the code arrives with its close, one round trip after the
    // stop; a bidirectional one closes only when both halves end, so it is not awaited.
    if (s->peer_stopped && (s->stop_code || s->closed || s->has_recv)) return fail("{}", s->stop_text());
    if (s->reset_sent) return fail("stream was reset");
    if (s->fin_sent && s->acked >= s->written) return Result<void>{};
    if (s->closed) return Result<void>{};
    if (c->is_closed()) return fail("{}", c->error_text());
    return std::nullopt;
  };
  auto ready = [s, c] {
    return c->is_closed() || s->closed || s->stop_code.has_value() || (s->peer_stopped && s->has_recv) ||
           (s->fin_sent && s->acked >= s->written);
  };
  co_return co_await detail::lock_try_wait<Result<void>>(c->ep->mu, s->w, attempt, ready);
}

std::uint64_t SendStream::unacked() const {
  if (!s_) return 0;
  std::lock_guard lk(s_->conn->ep->mu);
  return s_->written - std::min(s_->written, s_->acked);
}

Task<Result<void>> SendStream::unacked_at_most(std::uint64_t n) {
  auto s = s_;
  if (!s) co_return fail("stream not open");
  auto* c = s->conn;
  auto held = [s] { return s->written - std::min(s->written, s->acked); };
  auto attempt = [s, c, n, held]() -> std::optional<Result<void>> {
    if (held() <= n) return Result<void>{};
    if (c->is_closed()) return fail("{}", c->error_text());
    if (s->peer_stopped && (s->stop_code || s->closed || s->has_recv)) return fail("{}", s->stop_text());
    if (s->reset_sent) return fail("stream was reset");
    if (s->closed) return fail("stream closed");
    s->unacked_wake = std::min(s->unacked_wake.value_or(n), n);
    return std::nullopt;
  };
  auto ready = [s, c, n, held] {
    return held() <= n || c->is_closed() || s->closed || s->reset_sent || s->stop_code.has_value() ||
           (s->peer_stopped && s->has_recv);
  };
  co_return co_await detail::lock_try_wait<Result<void>>(c->ep->mu, s->w, attempt, ready);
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
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept { return take_over(*this, std::move(o)); }
RecvStream::~RecvStream() {
  end_if_open(s_, [](const std::shared_ptr<StreamImpl>& s, ConnImpl& c) {
    if (s->recv_done()) return;
    stop_reading(*s, c, 0);
    c.flush();
  });
}

namespace {

// Gives consumed bytes back as flow-control credit, in slices so the peer's window never runs
// dry, without an update per small read.
void credit_read(StreamImpl& s, ConnImpl& c, std::size_t done) {
  if (c.is_closed() || s.closed) return;
  s.unreported += done;
  if (s.unreported >= c.cfg.transport.stream_receive_window / 16 || s.chunks.empty()) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, s.unreported);
    ngtcp2_conn_extend_max_offset(c.conn, s.unreported);
    s.unreported = 0;
    c.flush();
  }
}

}  // namespace

Task<Result<std::size_t>> RecvStream::read(std::span<std::uint8_t> buf) {
  auto s = s_;
  if (!s) co_return fail("stream not open");
  auto* c = s->conn;
  // A large read takes whole chunks off the stream and copies them outside the mutex; this
  // stream's only reader is this call, and the receive loop only ever appends new chunks.
  // With nothing buffered it lends `buf` to the receive loop while it waits.
  std::deque<Bytes> taken;
  std::size_t taken_off = 0;
  bool lent = false;
  auto attempt = [s, c, buf, &taken, &taken_off, &lent]() -> std::optional<Result<std::size_t>> {
    if (lent) {
      lent = false;
      std::size_t done = s->direct_len;
      s->direct = {};
      s->direct_len = 0;
      if (done > 0) {
        credit_read(*s, *c, done);
        return done;
      }
    }
    if (!s->chunks.empty()) {
      std::size_t avail = s->chunks.front().size() - s->chunk_off;
      for (std::size_t i = 1; i < s->chunks.size() && avail < buf.size(); ++i) avail += s->chunks[i].size();
      if (std::min(avail, buf.size()) > kCopyUnderLock) {
        taken_off = s->chunk_off;
        s->chunk_off = 0;
        for (std::size_t got = 0; got < buf.size() && !s->chunks.empty();) {
          got += s->chunks.front().size() - (taken.empty() ? taken_off : 0);
          taken.push_back(std::move(s->chunks.front()));
          s->chunks.pop_front();
        }
        return Result<std::size_t>(0);  // with `taken` filled: copied below
      }
      std::size_t done = 0;
      while (done < buf.size() && !s->chunks.empty()) {
        auto& ch = s->chunks.front();
        std::size_t k = std::min(buf.size() - done, ch.size() - s->chunk_off);
        std::memcpy(buf.data() + done, ch.data() + s->chunk_off, k);
        done += k;
        s->chunk_off += k;
        if (s->chunk_off == ch.size()) {
          c->ep->recycle_recv(std::move(ch));
          s->chunks.pop_front();
          s->chunk_off = 0;
        }
      }
      credit_read(*s, *c, done);
      return done;
    }
    if (s->reset_code) return fail("stream reset by peer (code {})", *s->reset_code);
    if (s->recv_fin || buf.empty()) return 0;
    if (s->stopped) return fail("stream stopped");
    if (c->is_closed()) return fail("{}", c->error_text());
    if (buf.size() > kCopyUnderLock) {
      s->direct = buf;
      s->direct_len = 0;
      lent = true;
    }
    return std::nullopt;
  };
  auto ready = [s, c] { return s->direct_len > 0 || !s->chunks.empty() || s->recv_done() || c->is_closed(); };
  // The buffer is taken back however the wait ends. Cancelled, the bytes already in it go back
  // to the stream; a wait destroyed without resuming (its runtime going away) only takes it back.
  struct TakeBack {
    StreamImpl& s;
    std::mutex& mu;
    bool& lent;
    ~TakeBack() {
      if (!lent) return;
      std::lock_guard lk(mu);
      s.direct = {};
      s.direct_len = 0;
    }
  } take_back{*s, c->ep->mu, lent};
  std::optional<Result<std::size_t>> r;
  try {
    r = co_await detail::lock_try_wait<Result<std::size_t>>(c->ep->mu, s->rw, attempt, ready);
  } catch (...) {
    std::lock_guard lk(c->ep->mu);
    if (lent && s->direct_len > 0) {
      s->chunks.push_front(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(s->direct_len)));
      s->chunk_off = 0;
    }
    s->direct = {};
    s->direct_len = 0;
    lent = false;
    throw;
  }
  if (taken.empty()) co_return std::move(*r);

  std::size_t done = 0;
  std::size_t off = taken_off;
  std::size_t used = 0;  // chunks read to their end
  for (auto& ch : taken) {
    std::size_t k = std::min(buf.size() - done, ch.size() - off);
    std::memcpy(buf.data() + done, ch.data() + off, k);
    done += k;
    if (off + k < ch.size()) {
      off += k;
      break;
    }
    off = 0;
    ++used;
  }
  std::lock_guard lk(c->ep->mu);
  if (used < taken.size()) {
    // The part of the last chunk not read goes back in front of whatever arrived meanwhile.
    s->chunks.push_front(std::move(taken[used]));
    s->chunk_off = off;
  }
  for (std::size_t i = 0; i < used; ++i) c->ep->recycle_recv(std::move(taken[i]));
  credit_read(*s, *c, done);
  co_return done;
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
  stop_reading(*s_, *c, code);
  s_->rw.notify_all_locked();
  c->flush();
  return {};
}

// ---- connection ----

namespace {
template <class Out>
constexpr bool kBidi = std::is_same_v<Out, BiStream>;
}  // namespace

template <class Out>
Out Connection::hand_out(std::shared_ptr<StreamImpl> s, const std::shared_ptr<ConnHandle>& h) {
  Out out;
  if constexpr (kBidi<Out>) {
    out.send.s_ = s;
    out.send.conn_ = h;
    out.recv.s_ = std::move(s);
    out.recv.conn_ = h;
  } else {
    out.s_ = std::move(s);
    out.conn_ = h;
  }
  return out;
}

template <class Out>
Task<Result<Out>> Connection::open_stream() {
  auto h = h_;
  if (!h) co_return fail("connection not open");
  auto* c = h->c.get();
  auto attempt = [h, c]() -> std::optional<Result<Out>> {
    if (c->is_closed()) return fail("{}", c->error_text());
    std::int64_t id = -1;
    int rv = kBidi<Out> ? ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
    if (rv != 0) return fail("open stream: {}", ngtcp2_strerror(rv));
    auto s = std::make_shared<StreamImpl>(c->ep->mu, c, id, true, kBidi<Out>);
    c->streams.emplace(id, s);
    return Result<Out>(hand_out<Out>(std::move(s), h));
  };
  auto ready = [c] {
    return c->is_closed() ||
           (kBidi<Out> ? ngtcp2_conn_get_streams_bidi_left(c->conn) : ngtcp2_conn_get_streams_uni_left(c->conn)) > 0;
  };
  co_return co_await detail::lock_try_wait<Result<Out>>(c->ep->mu, c->w, attempt, ready);
}

template <class Out>
Task<Result<Out>> Connection::accept_stream() {
  auto h = h_;
  if (!h) co_return fail("connection not open");
  auto* c = h->c.get();
  auto* incoming = kBidi<Out> ? &c->incoming_bi : &c->incoming_uni;
  auto attempt = [h, c, incoming]() -> std::optional<Result<Out>> {
    if (!incoming->empty()) {
      std::shared_ptr<StreamImpl> s = std::move(incoming->front());
      incoming->pop_front();
      return Result<Out>(hand_out<Out>(std::move(s), h));
    }
    if (c->is_closed()) return fail("{}", c->error_text());
    return std::nullopt;
  };
  auto ready = [c, incoming] { return c->is_closed() || !incoming->empty(); };
  co_return co_await detail::lock_try_wait<Result<Out>>(c->ep->mu, c->w, attempt, ready);
}

Task<Result<BiStream>> Connection::open_bi() { return open_stream<BiStream>(); }
Task<Result<SendStream>> Connection::open_uni() { return open_stream<SendStream>(); }
Task<Result<BiStream>> Connection::accept_bi() { return accept_stream<BiStream>(); }
Task<Result<RecvStream>> Connection::accept_uni() { return accept_stream<RecvStream>(); }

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
  auto attempt = [c]() -> std::optional<Result<Bytes>> {
    if (!c->dgram_in.empty()) {
      Bytes d = std::move(c->dgram_in.front());
      c->dgram_in.pop_front();
      c->dgram_in_bytes -= d.size();
      return Result<Bytes>(std::move(d));
    }
    if (c->is_closed()) return fail("{}", c->error_text());
    return std::nullopt;
  };
  auto ready = [c] { return c->is_closed() || !c->dgram_in.empty(); };
  co_return co_await detail::lock_try_wait<Result<Bytes>>(c->ep->mu, c->w, attempt, ready);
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
  auto attempt = [c]() -> std::optional<bool> {
    if (c->is_closed()) return true;
    return std::nullopt;
  };
  auto ready = [c] { return c->is_closed(); };
  (void)co_await detail::lock_try_wait<bool>(c->ep->mu, c->w, attempt, ready);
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

std::optional<runtime::Strand> Connection::strand() const {
  if (!h_) return std::nullopt;
  return h_->c->ep->loop_strand;  // set before the endpoint is handed out, never changed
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
  out.path_mtu = c->pm.mtu();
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
  // The three take the endpoint mutex for nearly all they do: on one strand they never queue
  // on it behind each other, and a timer that expires while the receive loop works runs after
  // it on the same thread instead of putting a second thread to sleep on the mutex.
  // A socket whose receive queue is filled on a strand of its own lends it: what it queues
  // is taken there without a change of thread.
  auto strand = cfg.strand ? *cfg.strand
                           : socket->strand().value_or(boost::asio::make_strand(runtime::detail::context_of(ex)));
  impl->loop_strand = strand;
  impl->tasks.push_back(runtime::spawn_on(strand, detail::recv_loop(impl)));
  impl->tasks.push_back(runtime::spawn_on(strand, detail::timer_loop(impl)));
  impl->tasks.push_back(runtime::spawn_on(strand, detail::send_loop(impl)));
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
  auto attempt = [raw = c.get()]() -> std::optional<Result<void>> {
    if (raw->state == ConnImpl::State::kHandshake) return std::nullopt;  // woken by another event
    if (raw->state != ConnImpl::State::kEstablished) return fail("{}", raw->error_text());
    return Result<void>{};
  };
  auto ready = [raw = c.get()] { return raw->state != ConnImpl::State::kHandshake; };
  auto r = co_await detail::lock_try_wait<Result<void>>(ep->mu, c->w, attempt, ready);
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(handle);
}

Task<Result<Connection>> Endpoint::accept() {
  auto user = h_;
  if (!user) co_return fail("endpoint not open");
  auto* ep = user->impl.get();
  if (!ep->server) co_return fail("endpoint does not accept connections");
  auto attempt = [user, ep]() -> std::optional<Result<Connection>> {
    while (!ep->accept_q.empty()) {
      auto c = ep->accept_q.front();
      ep->accept_q.pop_front();
      if (c->is_closed()) continue;
      c->handles = 1;
      auto handle = std::make_shared<ConnHandle>();
      handle->c = c;
      handle->ep_user = user;
      return Result<Connection>(Connection(handle));
    }
    if (ep->stopped) return fail("endpoint closed");
    return std::nullopt;
  };
  auto ready = [ep] { return ep->stopped || !ep->accept_q.empty(); };
  co_return co_await detail::lock_try_wait<Result<Connection>>(ep->mu, ep->accept_w, attempt, ready);
}

UdpEndpoint Endpoint::local_address() const {
  if (!h_) return {};
  return h_->impl->sock->local_address();
}

void Endpoint::close() {
  if (h_) h_->impl->shutdown();
}

}  // namespace kavri::quic
