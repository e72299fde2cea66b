// Send lanes: per-link depth, reservation, rescues and duplicates, chunk records.
#include "kavri/agent/send_lanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <kavri/agent/send_stream.hpp>
#include <kavri/core/plan.hpp>
#include <kavri/runtime/env.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::agent {

namespace {

using std::chrono::duration;

double secs(LaneClock::duration d) { return duration<double>(d).count(); }

// With inflight_m held.
bool any_written(const LaneState& st) {
  return std::any_of(st.inflight.begin(), st.inflight.end(), [](const auto& kv) { return kv.second.written; });
}

std::string rates_text(const std::vector<LinkStats>& links) {
  std::string s = "[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) s += ",";
    s += fmt::format("{}", links[i].rate);
  }
  return s + "]";
}

// The record's header is copied onto the stream; its body is handed over in place with the
// chunk itself, which the stream holds until the peer has acknowledged the body (its buffers
// go back to the pool only then).
runtime::Task<Result<void>> write_record(transport::SendHalf& half, const LaneState& st,
                                         std::shared_ptr<const EncodedChunk> c) {
  std::array<std::uint8_t, 51> header{};
  std::size_t n = 0;
  std::span<const std::uint8_t> body;
  if (st.coded) {
    body = c->body();
    n = encode_coded_header(body.size(), c->index, c->compressed.has_value(), c->hash, header);
  } else {
    body = c->plain;
    n = transport::encode_chunk_header(body.size(), c->index, c->hash, std::span(header).first<50>());
  }
  SendHalfWriter w(half);
  auto r = co_await transport::write_all(w, std::span<const std::uint8_t>(header.data(), n));
  if (!r || body.empty()) co_return r;
  co_return co_await half.write_lent(body, std::move(c));
}

// One of the chunks counted in `LaneState::held`, given back when the last copy is dropped
// (the lane's, or the stream's once the peer acknowledged the chunk); woken lanes may take
// the next chunk then.
using Hold = std::shared_ptr<void>;
Hold counted_hold(const LaneStatePtr& st) {
  // Points at the lane state (never null, so a hold tests true); owns nothing of it.
  return Hold(static_cast<void*>(st.get()), [st](void*) {
    st->held.fetch_sub(1);
    std::lock_guard lk(st->held_m);
    ++st->held_gen;
    st->held_wake.notify_one_locked();
  });
}

// A hold on one more chunk, or none at the cap (`force`: a duplicate of a stuck chunk, taken
// whatever is held).
Hold try_hold(const LaneStatePtr& st, bool force = false) {
  std::size_t n = st->held.load();
  do {
    if (n >= st->held_cap && !force) return nullptr;
  } while (!st->held.compare_exchange_weak(n, n + 1));
  return counted_hold(st);
}

// An encoded chunk as a stream holds it: its hold is declared first, so it is given back
// after the chunk's buffers went back to the pool (a lane it wakes finds them there).
struct HeldChunk {
  Hold hold;
  EncodedChunk chunk;
};

std::shared_ptr<const EncodedChunk> held_chunk(EncodedChunk&& c, Hold hold) {
  auto h = std::make_shared<HeldChunk>(HeldChunk{std::move(hold), std::move(c)});
  return std::shared_ptr<const EncodedChunk>(h, &h->chunk);
}

// A chunk being encoded: on the blocking pool, or, for a small file, already encoded here.
struct Slot {
  std::uint64_t index = 0;
  EncodeJob job;
  std::optional<Result<EncodedChunk>> ready;
  Hold hold;
};

// A small file's chunk is read, hashed and compressed right here: handing it to a task and the
// blocking pool and back costs more than that work, and for many small files those hand-offs
// are on the path of every file. A large file's chunks keep the pool.
constexpr std::int64_t kInlineFileBytes = 64 * 1024;

Slot encode_slot(const runtime::Executor& ex, const EncodeContext& enc, std::uint64_t index, Hold hold) {
  Slot s;
  s.index = index;
  s.hold = std::move(hold);
  if (enc.source && enc.source->manifest.size <= kInlineFileBytes) s.ready.emplace(encode_chunk(enc, index));
  else s.job = spawn_encode(ex, enc, index);
  return s;
}

runtime::Task<Result<EncodedChunk>> take_encoded(Slot& s) {
  if (s.ready) co_return std::move(*s.ready);
  co_return co_await s.job.join();
}

void give_back(LaneState& st, std::optional<Slot>& s) {
  if (!s) return;
  s->job.abort();
  requeue_chunk(st, s->index);
  s.reset();
}

std::optional<std::uint64_t> pop_front(LaneState& st) {
  std::lock_guard lk(st.queue_m);
  if (st.queue.empty()) return std::nullopt;
  auto c = st.queue.front();
  st.queue.pop_front();
  return c;
}

bool queue_empty(LaneState& st) {
  std::lock_guard lk(st.queue_m);
  return st.queue.empty();
}

std::uint64_t wake_generation(LaneState& st) {
  std::lock_guard lk(st.wake_m);
  return st.wake_gen;
}

runtime::Task<Result<void>> wake_after(LaneState* st, std::uint64_t seen) {
  auto changed = [st, seen] { return st->wake_gen != seen; };
  co_await st->wake.async_wait(changed, boost::asio::use_awaitable);
  co_return Result<void>{};
}

// An idle lane's pause: until what it waits for may have changed, or its time-out.
runtime::Task<void> idle_until(LaneState& st, std::uint64_t seen, LaneWakeAt when) {
  const auto left = when.at - LaneClock::now();
  if (left <= LaneClock::duration::zero()) co_return;
  (void)co_await runtime::with_deadline(left, wake_after(&st, seen));
}

// Encodes, waits for the limiter and sends `pick.chunk` on a new stream of the target link.
runtime::Task<void> rescue_send(LaneStatePtr st, transport::PeerConnPtr conn, EncodeContext enc, RescuePick pick) {
  auto ex = co_await boost::asio::this_coro::executor;
  bool ok = false;
  auto job = spawn_encode(ex, enc, pick.chunk);
  auto encoded = co_await job.join();
  if (encoded) {
    if (st->progress) co_await rate_limit_wait(*st->progress, encoded->body_size());
    auto stream = co_await runtime::with_deadline(st->peer_wait, conn->open_bi_on(pick.target));
    if (stream) {
      SendHalfWriter w(*stream->send);
      bool wrote = true;
      if (st->nonce) wrote = static_cast<bool>(co_await transport::write_all(w, *st->nonce));
      auto chunk = std::make_shared<const EncodedChunk>(std::move(*encoded));
      if (wrote) wrote = static_cast<bool>(co_await write_record(*stream->send, *st, std::move(chunk)));
      if (wrote) {
        ok = true;
        (void)co_await stream->send->finish();
      }
    }
  }
  {
    std::lock_guard lk(st->stats->m);
    st->stats->at(pick.target).busy = false;
    if (ok && pick.penalty) st->stats->at(pick.holder).rate /= 2;
    if (!ok) st->stats->at(pick.target).rate = 0;
  }
  st->notify_lanes();  // the target is free again and the rates moved
}

}  // namespace

LaneState::LaneState(std::uint64_t cs, bool coded_form, std::optional<FileNonce> n, std::shared_ptr<LinkStatsList> s,
                     SharedProgress p)
    : stats(std::move(s)),
      chunk_size(cs),
      chunk_size_f(static_cast<double>(cs)),
      coded(coded_form),
      nonce(n),
      progress(std::move(p)) {
  held_cap = held_chunk_cap(cs);
  if (!stats) stats = std::make_shared<LinkStatsList>();
  ack.last = LaneClock::now();
  test_drop = runtime::knob_i64(runtime::Knob::test_kill_subflow_after).value_or(0);
  debug_mc = mc_debug_on();
}

void LaneState::notify_lanes() {
  std::lock_guard lk(wake_m);
  ++wake_gen;
  wake.notify_all_locked();
}

void LaneState::note_local_error(const Error& e) {
  std::lock_guard lk(local_error_m);
  if (!local_error) local_error = e;
}

std::optional<Error> LaneState::first_local_error() {
  std::lock_guard lk(local_error_m);
  return local_error;
}

void LaneState::set_missing(const std::vector<std::uint64_t>& missing) {
  {
    std::lock_guard lk(queue_m);
    queue.assign(missing.begin(), missing.end());
  }
  remaining.store(static_cast<std::int64_t>(missing.size()));
}

std::int64_t rated_depth(double rate, double chunk_size) {
  if (rate <= 0) return 1;
  double d = std::ceil(3.0 * rate / std::max(chunk_size, 1.0));
  return static_cast<std::int64_t>(std::clamp(d, 1.0, 32.0));
}

std::int64_t link_depth(std::size_t link, double rate, double chunk_size) {
  if (link == 0) return INT64_MAX;
  return rated_depth(rate, chunk_size);
}

LaneClock::duration ack_stall_after(const AckClock& ack) {
  const double t = ack.has_estimate ? std::max(3.0, std::min(3.0 * ack.estimate_s, 6.0)) : 12.0;
  return std::chrono::duration_cast<LaneClock::duration>(duration<double>(t));
}

bool lane_may_take(LaneState& st, std::size_t link) {
  double r, sum = 0, fastest_other = 0;
  std::int64_t n;
  {
    std::lock_guard lk(st.stats->m);
    auto& me = st.stats->at(link);
    r = me.rate;
    n = me.in_flight;
    for (std::size_t i = 0; i < st.stats->links.size(); ++i) {
      sum += st.stats->links[i].rate;
      if (i != link) fastest_other = std::max(fastest_other, st.stats->links[i].rate);
    }
  }
  const double rem_chunks = static_cast<double>(std::max<std::int64_t>(0, st.remaining.load()));
  if (r <= 0) {
    if (n != 0) return false;
    if (sum <= 0) return true;
    {
      std::lock_guard lk(st.inflight_m);
      if (st.inflight.empty()) return true;
    }
    double work = rem_chunks * st.chunk_size_f;
    if (st.progress) {
      auto total = st.progress->total_bytes.load(), done = st.progress->done_bytes.load();
      work = std::max(work, total > done ? static_cast<double>(total - done) : 0.0);
    }
    return work / sum > 3.0;
  }
  if (n >= rated_depth(r, st.chunk_size_f)) return false;
  if (fastest_other > r) {
    return 0.25 * (rem_chunks * st.chunk_size_f / std::max(sum, 1.0)) >= st.chunk_size_f / r;
  }
  return true;
}

bool reserve_chunk(LaneState& st, std::size_t link, std::uint64_t chunk) {
  bool ok = false;
  {
    std::lock_guard lk(st.stats->m);
    auto& l = st.stats->at(link);
    if (l.in_flight < link_depth(link, l.rate, st.chunk_size_f)) {
      ++l.in_flight;
      ok = true;
    }
  }
  if (!ok) {
    {
      std::lock_guard lk(st.queue_m);
      st.queue.push_front(chunk);
    }
    // Lanes of other links that found the queue empty meanwhile may take it.
    st.notify_lanes();
    return false;
  }
  std::lock_guard lk(st.inflight_m);
  st.inflight[chunk] = InFlight{LaneClock::now(), link, false};
  return true;
}

void requeue_chunk(LaneState& st, std::uint64_t chunk) {
  std::lock_guard lk(st.inflight_m);
  auto it = st.inflight.find(chunk);
  // Not in flight: acknowledged while its send failed, so the receiver holds it.
  if (it == st.inflight.end()) return;
  std::size_t link = it->second.link;
  st.inflight.erase(it);
  if (!any_written(st)) st.unanswered_since.reset();
  {
    std::lock_guard sl(st.stats->m);
    --st.stats->at(link).in_flight;
  }
  {
    std::lock_guard ql(st.queue_m);
    st.queue.push_front(chunk);
  }
  st.notify_lanes();
}

void mark_written(LaneState& st, std::uint64_t chunk, LaneClock::time_point now) {
  std::lock_guard lk(st.inflight_m);
  auto it = st.inflight.find(chunk);
  if (it == st.inflight.end()) return;  // acknowledged meanwhile: a duplicate going out
  it->second.written = true;
  if (!st.unanswered_since) st.unanswered_since = now;
}

std::optional<LaneClock::time_point> unanswered_since(LaneState& st) {
  std::lock_guard lk(st.inflight_m);
  return st.unanswered_since;
}

bool on_chunk_acked(LaneState& st, std::uint64_t chunk, std::uint64_t len, LaneClock::time_point now) {
  std::lock_guard lk(st.inflight_m);
  auto it = st.inflight.find(chunk);
  if (it == st.inflight.end() || !it->second.written) return false;
  const InFlight e = it->second;
  st.inflight.erase(it);
  st.unanswered_since = any_written(st) ? std::optional(now) : std::nullopt;
  {
    std::lock_guard sl(st.stats->m);
    auto& l = st.stats->at(e.link);
    --l.in_flight;
    if (!(e.duplicate && l.rate > 0)) {
      if (!l.window_start || now - *l.window_start > std::chrono::seconds(5)) {
        auto back = std::max<LaneClock::duration>(now - e.sent, std::chrono::milliseconds(250));
        l.window_start = now - back;
        l.window_bytes = 0;
      }
      l.window_bytes += static_cast<double>(std::max<std::uint64_t>(len, 1));
      double span = secs(now - *l.window_start);
      if (span >= 1.0) {
        double r = l.window_bytes / span;
        l.rate = l.rate <= 0 ? r : 0.3 * r + 0.7 * l.rate;
        l.window_start = now;
        l.window_bytes = 0;
      }
    }
  }
  {
    std::lock_guard al(st.ack_m);
    double t = secs(now - st.ack.last);
    st.ack.estimate_s = st.ack.has_estimate && st.ack.estimate_s > 0 ? 0.3 * t + 0.7 * st.ack.estimate_s : t;
    st.ack.has_estimate = true;
    st.ack.last = now;
  }
  st.remaining.fetch_sub(1);
  st.notify_lanes();
  return true;
}

std::optional<RescuePick> select_rescue(LaneState& st, LaneClock::time_point now) {
  std::vector<LinkStats> copy;
  {
    std::lock_guard lk(st.stats->m);
    copy = st.stats->links;
  }
  std::optional<RescuePick> pick;
  std::vector<LinkStats> snapshot_for_log;
  {
    std::lock_guard lk(st.inflight_m);
    std::optional<LaneClock::time_point> best_sent;
    for (const auto& [c, e] : st.inflight) {
      if (!e.written) continue;  // still on this side: nothing is stuck on its link
      const std::size_t h = e.link;
      double expected = 3.0;
      if (h < copy.size() && copy[h].rate > 0) {
        double n = static_cast<double>(std::max<std::int64_t>(copy[h].in_flight, 1));
        expected = std::max(3.0, std::min(30.0, n * 2 * st.chunk_size_f / copy[h].rate));
      }
      if (secs(now - e.sent) <= expected) continue;
      std::optional<std::size_t> target;
      for (std::size_t k = 0; k < copy.size(); ++k) {
        if (k == h || copy[k].busy || !(k == 0 || copy[k].rate > 0)) continue;
        if (!target || copy[k].rate > copy[*target].rate) target = k;
      }
      if (!target) continue;
      if (!best_sent || e.sent < *best_sent) {
        best_sent = e.sent;
        bool penalty = h != 0 && h < copy.size() && copy[h].in_flight > rated_depth(copy[h].rate, st.chunk_size_f);
        pick = RescuePick{c, h, *target, penalty};
      }
    }
    if (!pick) return std::nullopt;
    st.inflight[pick->chunk] = InFlight{now, pick->target, true, true};
    // The in-flight count follows the entry, so an acknowledgement decrements the link that
    // holds it and the holder does not stay at depth.
    std::lock_guard sl(st.stats->m);
    --st.stats->at(pick->holder).in_flight;
    ++st.stats->at(pick->target).in_flight;
  }
  {
    std::lock_guard sl(st.stats->m);
    st.stats->at(pick->target).busy = true;
  }
  st.notify_lanes();  // the holder's lanes may take work again
  if (st.debug_mc) {
    runtime::log("mc-debug", "rescue chunk={} holder={} target={} rates={}", pick->chunk, pick->holder, pick->target,
                 rates_text(copy));
  }
  return pick;
}

std::optional<std::uint64_t> select_fallback_dup(LaneState& st, std::size_t via_link, LaneClock::time_point now) {
  std::optional<std::uint64_t> chunk;
  std::size_t holder = 0;
  {
    std::lock_guard lk(st.inflight_m);
    std::optional<LaneClock::time_point> best;
    for (const auto& [c, e] : st.inflight) {
      if (e.written && now - e.sent > std::chrono::seconds(3) && (!best || e.sent < *best)) {
        best = e.sent;
        chunk = c;
        holder = e.link;
      }
    }
    if (!chunk) return std::nullopt;
    st.inflight[*chunk] = InFlight{now, holder, true, true};
  }
  if (st.debug_mc) {
    std::vector<LinkStats> copy;
    {
      std::lock_guard lk(st.stats->m);
      copy = st.stats->links;
    }
    runtime::log("mc-debug", "fallback-dup chunk={} holder={} via-link={} rates={}", *chunk, holder, via_link,
                 rates_text(copy));
  }
  return chunk;
}

std::size_t encode_coded_header(std::uint64_t len, std::uint64_t index, bool compressed, const core::Hash32& hash,
                                std::span<std::uint8_t, 51> out) {
  std::array<std::uint8_t, transport::kMaxUvarintSize> v{};
  std::size_t n = transport::encode_uvarint(len, v);
  std::copy_n(v.begin(), n, out.begin());
  for (int s = 56; s >= 0; s -= 8) out[n++] = static_cast<std::uint8_t>(index >> s);
  out[n++] = compressed ? 1 : 0;
  std::copy(hash.begin(), hash.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
  return n + 32;
}

runtime::Task<Result<void>> write_chunk_record(transport::ByteWriter& w, std::uint64_t index, bool compressed,
                                               const core::Hash32& hash, std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, 51> header{};
  std::size_t n = encode_coded_header(body.size(), index, compressed, hash, header);
  auto r = co_await transport::write_all(w, std::span<const std::uint8_t>(header.data(), n));
  if (!r) co_return r;
  co_return co_await transport::write_all(w, body);
}

runtime::Task<void> send_lane_task(LaneStatePtr st, transport::PeerConnPtr conn, EncodeContext enc,
                                   runtime::Sender<LaneResult> results) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A peer that grants no stream must not hold the lane for ever.
  auto opened = co_await runtime::with_deadline(st->peer_wait, conn->open_bi_indexed());
  if (!opened) {
    (void)results.try_send(LaneResult::kStreamFailed);
    co_return;
  }
  const std::size_t link = opened->slot;
  SendHalfWriter writer(*opened->send);
  if (st->nonce) {
    if (!co_await transport::write_all(writer, *st->nonce)) {
      (void)results.try_send(LaneResult::kStreamFailed);
      co_return;
    }
  }
  std::optional<Slot> cur, pre;
  while (true) {
    // Take a chunk.
    if (pre) {
      cur = std::move(pre);
      pre.reset();
    } else {
      // At the cap, wait for a held chunk to be given back (this lane holds none now).
      Hold hold = try_hold(st);
      while (!hold && !queue_empty(*st)) {
        std::uint64_t seen;
        {
          std::lock_guard lk(st->held_m);
          seen = st->held_gen;
        }
        if ((hold = try_hold(st))) break;
        // Every hold given back wakes one waiting lane (and each is given back: once
        // acknowledged, or when its stream or connection ends), so no timer is needed.
        LaneState* s = st.get();
        auto given_back = [s, seen] { return s->held_gen != seen; };
        co_await st->held_wake.async_wait(given_back, boost::asio::use_awaitable);
        hold = try_hold(st);
        // Not taken after all (the queue emptied meanwhile): the next waiter may use it.
        if (hold && queue_empty(*st)) break;
      }
      while (hold && lane_may_take(*st, link)) {
        auto c = pop_front(*st);
        if (!c) break;
        if (reserve_chunk(*st, link, *c)) {
          cur = encode_slot(ex, enc, *c, std::move(hold));
          break;
        }
      }
    }
    if (!cur) {
      // Idle: finish when all is acknowledged, else look for a stuck chunk.
      const std::uint64_t seen = wake_generation(*st);
      if (st->remaining.load() < 1) {
        (void)co_await opened->send->finish();
        (void)results.try_send(LaneResult::kDone);
        co_return;
      }
      auto now = LaneClock::now();
      LaneClock::time_point stall_at;
      {
        std::lock_guard lk(st->ack_m);
        stall_at = st->ack.last + ack_stall_after(st->ack);
      }
      if (now <= stall_at) {
        co_await idle_until(*st, seen, {stall_at + LaneClock::duration(1), LaneTimer::kAckStall});
        continue;
      }
      std::optional<LaneClock::time_point> pause_until;
      {
        std::lock_guard lk(st->rescue_m);
        if (now - st->last_rescue <= kRescuePause) pause_until = st->last_rescue + kRescuePause;
        else st->last_rescue = now;
      }
      if (pause_until) {
        co_await idle_until(*st, seen, {*pause_until + LaneClock::duration(1), LaneTimer::kRescuePause});
        continue;
      }
      bool any_inflight;
      {
        std::lock_guard lk(st->inflight_m);
        any_inflight = !st->inflight.empty();
      }
      if (st->nonce && any_inflight) {
        if (auto pick = select_rescue(*st, now)) {
          co_await rescue_send(st, conn, enc, *pick);
          continue;
        }
      } else if (auto dup = select_fallback_dup(*st, link, now)) {
        cur = encode_slot(ex, enc, *dup, try_hold(st, true));
      }
      if (!cur) {
        // Nothing stuck that can move yet: look again after the pause, or sooner when an
        // acknowledgement or a freed link changes the picture.
        co_await idle_until(*st, seen, {now + kRescuePause + LaneClock::duration(1), LaneTimer::kRescuePause});
        continue;
      }
    }
    // Prefetch one more.
    if (!pre && lane_may_take(*st, link)) {
      if (Hold hold = try_hold(st)) {
        if (auto c = pop_front(*st)) {
          if (reserve_chunk(*st, link, *c)) pre = encode_slot(ex, enc, *c, std::move(hold));
        }
      }
    }
    auto encoded = co_await take_encoded(*cur);
    if (!encoded) {
      st->note_local_error(encoded.error());
      requeue_chunk(*st, cur->index);
      cur.reset();
      give_back(*st, pre);
      (void)results.try_send(LaneResult::kDone);
      co_return;
    }
    const std::size_t body_size = encoded->body_size();
    auto chunk = held_chunk(std::move(*encoded), std::move(cur->hold));
    if (st->progress) co_await rate_limit_wait(*st->progress, body_size);
    const auto t_start = LaneClock::now();
    const std::uint64_t n = st->sent.fetch_add(1) + 1;
    bool failed = false;
    if (st->test_drop >= 1 && n >= static_cast<std::uint64_t>(st->test_drop) && !st->dropped.exchange(true)) {
      failed = true;  // the test knob fails this write once per file
    } else {
      mark_written(*st, cur->index, t_start);
      failed = !co_await write_record(*opened->send, *st, std::move(chunk));
    }
    if (failed) {
      requeue_chunk(*st, cur->index);
      cur.reset();
      {
        std::lock_guard lk(st->stats->m);
        st->stats->at(link).rate = 0;
      }
      give_back(*st, pre);
      (void)results.try_send(LaneResult::kStreamFailed);
      co_return;
    }
    if (st->progress) {
      st->progress->send_ns.fetch_add(
          static_cast<std::uint64_t>(std::chrono::nanoseconds(LaneClock::now() - t_start).count()));
      st->progress->wire_bytes.fetch_add(body_size);
    }
    cur.reset();
  }
}

runtime::JoinHandle<void> spawn_send_lane(const runtime::Executor& ex, LaneStatePtr st, transport::PeerConnPtr conn,
                                          EncodeContext enc, runtime::Sender<LaneResult> results) {
  // Over one QUIC connection the lanes run on the strand of its endpoint's loops: a lane that
  // the window or an acknowledgement unblocks resumes on the thread that took it, after it,
  // instead of another thread being woken for it (and the endpoint's mutex shared by threads).
  std::optional<runtime::Strand> strand;
  if (conn->subflow_count() == 1) {
    if (auto qc = conn->quic_connection()) strand = qc->strand();
  }
  auto task = send_lane_task(std::move(st), std::move(conn), std::move(enc), std::move(results));
  if (strand) return runtime::spawn_on(*strand, std::move(task));
  return runtime::spawn(ex, std::move(task));
}

std::size_t held_chunk_cap(std::uint64_t chunk_size) {
  if (chunk_size == 0) return 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(2, kHeldChunkBytes / chunk_size));
}

std::size_t lane_cap(std::uint64_t chunk_size) {
  std::uint64_t c = chunk_size < 2 ? 1 : chunk_size;
  std::uint64_t q = c >= (1ull << 62) ? 0 : 268435456ull / (2 * c);
  return static_cast<std::size_t>(std::min<std::uint64_t>(32, std::max<std::uint64_t>(1, q)));
}

std::size_t lane_count(std::uint64_t chunk_size, std::size_t subflows, std::size_t streams) {
  return std::min(lane_cap(chunk_size), std::max<std::size_t>(1, subflows) * streams);
}

std::size_t streams_from_text(std::optional<std::string_view> text) {
  if (!text) return 8;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 3) return 8;
  std::size_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 8;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  return v >= 1 && v <= 32 ? v : 8;
}

bool mc_debug_on() { return runtime::knob_set(runtime::Knob::debug_mc) || runtime::log_enabled(runtime::LogLevel::debug); }

std::size_t streams_per_subflow() {
  const auto v = runtime::knob(runtime::Knob::streams);
  return streams_from_text(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

std::size_t lanes_within_budget(std::size_t lanes, std::uint64_t chunk_size, std::optional<std::uint64_t> budget) {
  if (!budget || chunk_size == 0) return lanes;
  std::uint64_t fit = *budget / (2 * chunk_size);
  return std::max<std::size_t>(1, std::min<std::uint64_t>(lanes, fit));
}

LaneExitAction on_lane_exit(LaneResult result, std::size_t active, std::int64_t outstanding, std::size_t& respawn_budget) {
  if (result == LaneResult::kStreamFailed && respawn_budget > 0 && outstanding > 0) {
    --respawn_budget;
    return LaneExitAction::kRespawn;
  }
  if (active == 0 && outstanding > 0) return LaneExitAction::kFail;
  return LaneExitAction::kKeepWaiting;
}

std::size_t restripe_lanes(std::size_t known, std::size_t now, std::size_t streams, std::int64_t outstanding,
                           std::size_t cap, std::size_t active) {
  if (now <= known) return 0;
  if (static_cast<std::int64_t>(streams) >= outstanding) return 0;
  std::size_t room = cap > active ? cap - active : 0;
  return std::min(room, streams * (now - known));
}

}  // namespace kavri::agent
