// Web-seed pulls: the range workers, the verified chunk write and the start of one file's pull.
#include "kavri/agent/webseed_pull.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kavri/agent/chunk_decode.hpp"
#include "kavri/agent/webseed.hpp"
#include "kavri/runtime/log.hpp"

namespace kavri::agent {

using runtime::Task;
using Clock = runtime::TaskClock;

namespace {

// Indexed by the retries already made: 200 ms before the first retry, 2000 ms before the third.
// The worker checks retries only against kSeedMaxRetries before it indexes, so that limit must not
// exceed the entries here.
constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(800),
                                                 std::chrono::milliseconds(2000)};

// Cuts to whole milliseconds and turns a negative span into 0, so the result can be cast to
// unsigned.
std::int64_t ms_of(Clock::TimePoint::duration d) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One attempt's outcome.
struct Attempt {
  // kOk carries the whole range in `body`; kRetry lets the worker try again; kFinal ejects the
  // seed at once; kDeadline means the time for the whole pull is up and leaves `error` empty.
  enum class Kind { kOk, kRetry, kFinal, kDeadline } kind = Kind::kOk;
  std::string error;
  std::vector<std::uint8_t> body;
};

// What the reply's head and body pieces leave for the attempt (written on the HTTP client's
// thread, read once the exchange is over).
struct ReplyState {
  // Stays 0 until a head arrives, which is how attempt() tells no reply at all from a reply that
  // broke off.
  long status = 0;
  std::size_t want = 0;
  bool over = false;
  std::vector<std::uint8_t> body;
};

// Without a deadline in the context this is always false.
bool deadline_passed(const PullContext& ctx, Clock::TimePoint now) { return ctx.deadline && now >= *ctx.deadline; }

// Fetches one range and sorts the outcome into a Kind; it never retries by itself. `length` must
// be at least 1, because the last byte is offset + length - 1: offset 2000 and length 1000 ask for
// "bytes=2000-2999".
Task<Attempt> attempt(PullContext& ctx, std::uint64_t offset, std::uint64_t length, Clock::TimePoint range_deadline) {
  auto& clock = *ctx.clock;
  const auto now = clock.now();
  // The request gets the smaller of what is left of the range's budget and of the pull's deadline,
  // each floored at zero.
  auto limit = range_deadline > now ? range_deadline - now : Clock::TimePoint::duration::zero();
  if (ctx.deadline) limit = std::min(limit, *ctx.deadline > now ? *ctx.deadline - now : Clock::TimePoint::duration::zero());
  // Shared with both callbacks, which run on another thread and so must own the state they write.
  auto st = std::make_shared<ReplyState>();
  st->want = static_cast<std::size_t>(length);
  st->body.reserve(st->want);
  http::Request req;
  req.method = "GET";
  req.url = ctx.url;
  req.headers = {{"Range", fmt::format("bytes={}-{}", offset, offset + length - 1)}};
  req.follow_redirects = false;
  req.http1_only = true;
  req.pool = ctx.pool;
  req.connect_to = ctx.connect_to;
  // Room beyond the range, so that an overlong body reaches the sink (which tells it apart)
  // before the client's own cap.
  req.max_body = st->want + (1u << 20);
  // A limit that is already spent becomes 1 ms, so the client is never given a timeout of zero.
  req.timeout = std::chrono::milliseconds(std::max<std::int64_t>(1, ms_of(limit)));
  req.on_head = [st](long status, const http::Headers&, std::string_view) { st->status = status; };
  req.body_sink = [st](std::string_view piece) {
    if (st->status != 206) return false;  // nothing of another answer is wanted
    // Tested before the insert, so the buffer never outgrows the range: with 1000 wanted and 900
    // held, a piece of 200 is refused whole.
    if (st->body.size() + piece.size() > st->want) {
      st->over = true;
      return false;
    }
    st->body.insert(st->body.end(), piece.begin(), piece.end());
    return true;
  };
  http::Client client;
  auto sent = client.send(std::move(req));
  auto r = co_await std::move(sent);
  Attempt a;
  // Comes before the look at the client's result: the sink has cut the exchange short, and an
  // error from that would otherwise pass for a broken read and be retried.
  if (st->over) {
    a.kind = Attempt::Kind::kFinal;
    a.error = "body exceeds the requested range";
    co_return a;
  }
  // A status seen by on_head counts even if the exchange then failed, so a 404 whose body the sink
  // refused is reported as http 404 and not as a failed request.
  const long status = r ? r->status : st->status;
  if (!r && status == 0) {
    if (r.error().is(ErrorKind::kTimedOut)) {
      // The timeout was the smaller of two limits, so the clock has to tell which ran out: the
      // pull's deadline ends everything, the range's budget is only a retry.
      if (deadline_passed(ctx, clock.now())) {
        a.kind = Attempt::Kind::kDeadline;
      } else {
        a.kind = Attempt::Kind::kRetry;
        a.error = fmt::format("no complete answer within {} s", kSeedRangeBudget.count());
      }
      co_return a;
    }
    const std::string& msg = r.error().message;
    // No connection to the seed at all: a seed that cannot be reached is not worth retrying.
    a.kind = msg.starts_with("connect: ") ? Attempt::Kind::kFinal : Attempt::Kind::kRetry;
    a.error = fmt::format("request failed: {}", msg);
    co_return a;
  }
  if (status == 206) {
    if (!r) {
      if (r.error().is(ErrorKind::kTimedOut) && deadline_passed(ctx, clock.now())) {
        a.kind = Attempt::Kind::kDeadline;
      } else if (r.error().is(ErrorKind::kTimedOut)) {
        a.kind = Attempt::Kind::kRetry;
        a.error = fmt::format("no complete answer within {} s", kSeedRangeBudget.count());
      } else {
        a.kind = Attempt::Kind::kRetry;
        a.error = fmt::format("read failed mid-body: {}", r.error().message);
      }
      co_return a;
    }
    // The exchange ended cleanly but with too few bytes; the partial body is dropped and a retry
    // asks for the full range again.
    if (st->body.size() < st->want) {
      a.kind = Attempt::Kind::kRetry;
      a.error = fmt::format("short body {}/{}", st->body.size(), st->want);
      co_return a;
    }
    a.body = std::move(st->body);
    co_return a;
  }
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) {
    a.kind = Attempt::Kind::kRetry;
    a.error = fmt::format("http {}", status);
    co_return a;
  }
  // A plain 200 lands here as well: that server ignored the Range header and would send the whole
  // file for each chunk.
  a.kind = Attempt::Kind::kFinal;
  a.error = fmt::format("http {} (not a usable Range server)", status);
  co_return a;
}

// Marks the range slow against the recent durations, then keeps `d` among them.
bool note_duration(PullContext& ctx, std::uint64_t d) {
  std::lock_guard lk(ctx.durations_m);
  bool slow = false;
  // With fewer than four earlier durations nothing counts as slow. `d` is judged before it joins
  // the list, so it cannot shift its own yardstick.
  if (ctx.durations.size() >= 4) {
    std::vector<std::uint64_t> sorted(ctx.durations.begin(), ctx.durations.end());
    std::sort(sorted.begin(), sorted.end());
    // The middle value, the upper one for an even count. From 1000, 1200, 1400 and 2000 ms it is
    // 1400, so a range is slow above 5600 ms; with a middle value of 500 the floor of 5000 ms
    // applies.
    const std::uint64_t m = sorted[sorted.size() / 2];
    slow = d > std::max<std::uint64_t>(5000, 4 * m);
  }
  if (ctx.durations.size() >= kSeedRecentDurations) ctx.durations.pop_front();
  ctx.durations.push_back(d);
  return slow;
}

}  // namespace

// Stops all workers at their next check of `stop`. The first failure is kept, so later ones that
// follow from it do not hide the cause.
void record_seed_failure(PullContext& ctx, SeedFailure why) {
  ctx.stop.store(true);
  std::lock_guard lk(ctx.failure_m);
  if (!ctx.failure) ctx.failure = std::move(why);
}

// Layout: 8 bytes of head with the count big-endian in bytes 4 to 7, then 32 bytes per chunk.
// Three chunks need 8 + 96 = 104 bytes; any other length is refused.
Result<std::vector<core::ChainingValue>> parse_cv_layer(std::span<const std::uint8_t> body, std::uint64_t chunk_count) {
  if (body.size() < 8) return fail("web-seed: cv layer length does not match the manifest");
  std::uint64_t count = 0;
  for (std::size_t i = 4; i < 8; ++i) count = (count << 8) | body[i];
  // Checked before the allocation, so a wrong count cannot ask for more memory than the body
  // justifies. The count has 32 bits, so 32 * count cannot overflow here.
  if (count != chunk_count || body.size() != 8 + 32 * count)
    return fail("web-seed: cv layer length does not match the manifest");
  std::vector<core::ChainingValue> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < out.size(); ++i) std::copy_n(body.begin() + 8 + 32 * i, 32, out[i].begin());
  return out;
}

// Writes a chunk the worker has already checked against its hash; there is no check here. The gate
// is held throughout, so whoever closes it under the same mutex waits for a write in progress, and
// later calls return success without touching the file.
Result<void> webseed_write_chunk(PullContext& ctx, std::uint64_t index, std::span<const std::uint8_t> bytes) {
  LaneContext& lc = *ctx.lanes;
  std::lock_guard gate(ctx.gate->m);
  if (ctx.gate->closed) return {};
  if (!chunk_still_needed(*lc.claims, *lc.journal, index)) return {};  // the peer's
  // Drops the claim on every way out from here, failures included, so that a failed write does not
  // leave the chunk held. Declared after the check above, so a chunk that is not needed keeps its
  // claim untouched.
  struct Release {
    ChunkClaims& c;
    std::uint64_t i;
    ~Release() {
      std::lock_guard lk(c.mu);
      c.held.erase(i);
    }
  } release{*lc.claims, index};
  const std::uint64_t offset = index * ctx.chunk_size;
  if (auto w = write_chunk(*lc.file, lc.writes.get(), bytes, offset, static_cast<std::int64_t>(index)); !w)
    return fail("web-seed write chunk {}: {}", index, w.error().message);
  // A value already in the table is kept; an empty slot takes the one the bytes were checked
  // against.
  if (lc.table) {
    std::lock_guard lk(lc.table->mu);
    auto& slot = lc.table->values.at(static_cast<std::size_t>(index));
    if (!slot) slot = ctx.cvs[static_cast<std::size_t>(index)];
  }
  // Marked only after the write has succeeded: marked chunks are skipped by later pulls, so
  // marking first would leave a hole in the file if the write failed.
  if (auto m = lc.journal->mark(static_cast<std::int64_t>(index)); !m)
    return fail("web-seed journal mark {}: {}", index, m.error().message);
  if (auto* p = lc.progress.get()) {
    p->done_chunks += 1;
    p->done_bytes += bytes.size();
    p->disk_written_bytes += bytes.size();
    p->recv_bytes_extra += bytes.size();
  }
  ctx.pulled.fetch_add(1);
  return {};
}

// Takes chunks from the front of the shared list until it is empty, `stop` is set or a failure
// ends the pull. Outcomes go into the context, not the return value: seed faults through
// record_seed_failure, disk faults into write_failure.
Task<void> webseed_worker(std::shared_ptr<PullContext> ctx) {
  auto& clock = *ctx->clock;
  std::uint32_t consecutive = 0;
  for (;;) {
    if (ctx->stop.load()) co_return;
    std::uint64_t index = 0;
    {
      // The lock ends with this block, before any co_await, so no worker suspends while holding
      // the list.
      std::lock_guard lk(ctx->list_m);
      if (ctx->pull_list.empty()) co_return;
      index = ctx->pull_list.front();
      ctx->pull_list.pop_front();
    }
    auto& journal = *ctx->lanes->journal;
    // The chunk may have been marked by another route since the list was built. The range test
    // keeps the cast to signed valid.
    if (index <= static_cast<std::uint64_t>(INT64_MAX) && journal.is_marked(static_cast<std::int64_t>(index))) continue;
    const std::uint64_t offset = index * ctx->chunk_size;
    // The last chunk may be short: size 2500 with chunks of 1000 gives index 2 the offset 2000 and
    // length 500. An index or offset beyond the end gives 0.
    const std::uint64_t length =
        index >= ctx->chunk_count || offset >= ctx->size ? 0 : std::min(ctx->chunk_size, ctx->size - offset);
    // There is nothing to fetch and no Range header for zero bytes, so the chunk is marked as it
    // stands.
    if (length == 0) {
      if (index < ctx->chunk_count) (void)journal.mark(static_cast<std::int64_t>(index));
      continue;
    }
    std::uint32_t retries = 0;
    // One budget for all attempts at this chunk and the pauses between them.
    const auto range_deadline = clock.now() + kSeedRangeBudget;
    Attempt got;
    Clock::TimePoint started;
    for (;;) {
      if (deadline_passed(*ctx, clock.now())) {
        record_seed_failure(*ctx, {SeedFailure::Kind::kDeadline, {}});
        co_return;
      }
      // Set anew for each attempt, so the duration judged below covers the successful attempt
      // alone, without pauses or earlier failures.
      started = clock.now();
      got = co_await attempt(*ctx, offset, length, range_deadline);
      if (got.kind == Attempt::Kind::kOk) break;
      if (got.kind == Attempt::Kind::kDeadline) {
        record_seed_failure(*ctx, {SeedFailure::Kind::kDeadline, {}});
        co_return;
      }
      if (got.kind == Attempt::Kind::kFinal) {
        record_seed_failure(*ctx, {SeedFailure::Kind::kMessage, fmt::format("chunk {}: {}", index, got.error)});
        co_return;
      }
      if (retries >= kSeedMaxRetries) {
        record_seed_failure(*ctx, {SeedFailure::Kind::kMessage, fmt::format("chunk {}: {} ({} after {} retries)", index,
                                                                             got.error, "retries exhausted", retries)});
        co_return;
      }
      const auto pause = kPauses[retries];
      const auto now = clock.now();
      // Gives up now if the budget would be gone on waking: with 1500 ms left, a pause of 2000 ms
      // is not begun.
      if (range_deadline <= now + pause) {
        record_seed_failure(*ctx, {SeedFailure::Kind::kMessage, fmt::format("chunk {}: {} ({} after {} retries)", index,
                                                                             got.error, "range budget spent", retries)});
        co_return;
      }
      if (ctx->deadline && *ctx->deadline <= now + pause) {
        record_seed_failure(*ctx, {SeedFailure::Kind::kDeadline, {}});
        co_return;
      }
      ++retries;
      co_await clock.sleep_for(pause);
      // Another worker may have ended the pull during the pause.
      if (ctx->stop.load()) co_return;
    }
    const auto d = static_cast<std::uint64_t>(ms_of(clock.now() - started));
    const bool slow = note_duration(*ctx, d);
    // run_webseed_pulls has tied these values to the file's root hash, so a match proves the bytes
    // belong at this offset. A mismatch is not retried: the seed is ejected.
    if (!core::chunk_cv_matches(got.body, offset, static_cast<std::int64_t>(ctx->chunk_size),
                                ctx->cvs[static_cast<std::size_t>(index)])) {
      record_seed_failure(*ctx, {SeedFailure::Kind::kAuthentication,
                                 fmt::format("web-seed served chunk {} failing its authenticated hash — ejecting seed", index)});
      co_return;
    }
    // The job owns the context and the body, so both outlive this coroutine if it is aborted
    // during the write. Disk work goes to a blocking thread to keep the executor free.
    auto job = [ctx, index, body = std::move(got.body)]() { return webseed_write_chunk(*ctx, index, body); };
    std::optional<Result<void>> written;
    std::string task_failure;
    try {
      written = co_await runtime::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
      task_failure = e.what();
    }
    // `written` is empty if the job threw, and holds an error if the write failed. Either is kept
    // apart from `failure`, because a disk fault must not get the seed disabled.
    if (!written || !*written) {
      std::lock_guard lk(ctx->write_failure_m);
      ctx->write_failure = written ? written->error().message : fmt::format("web-seed io task: {}", task_failure);
      ctx->stop.store(true);
      co_return;
    }
    if (ctx->lanes->journal->complete()) ctx->lanes->wake->ring();
    // `consecutive` belongs to this worker, `troubled` to all of them, and one clean range resets
    // both. With four workers the limit is 8: three troubled ranges in a row on one worker end the
    // pull, and so do eight across workers with no clean one between.
    if (retries > 0 || slow) {
      ++consecutive;
      const auto troubled = ctx->troubled.fetch_add(1) + 1;
      if (consecutive >= 3 || troubled >= ctx->troubled_limit) {
        record_seed_failure(*ctx, {SeedFailure::Kind::kMessage,
                                   fmt::format("degraded seed: {} consecutive troubled range(s) on one worker, {} across the "
                                               "seed (last: chunk {}, {} retries, slow={})",
                                               consecutive, troubled, index, retries, slow ? "true" : "false")});
        co_return;
      }
    } else {
      consecutive = 0;
      ctx->troubled.store(0);
    }
  }
}

// Checks the chunk hashes first, then lists what is missing, resolves the seed, runs the workers
// and reports once all have ended. `s` is taken by value, so the references into it stay valid
// across each co_await.
Task<void> run_webseed_pulls(PullStart s) {
  const auto& m = s.manifest;
  const std::string key = seed_origin_key(s.url);
  // A seed ejected by an earlier pull that shares this set is skipped before anything is awaited.
  if (s.disabled) {
    std::lock_guard lk(s.disabled->mu);
    if (s.disabled->keys.contains(key)) co_return;
  }
  auto& clock = *s.lanes->clock;
  // The CvLayer follows the Hello on the control stream.
  auto next = s.cv_layer->recv();
  auto layer = co_await runtime::with_deadline(clock, kCvLayerWait, std::move(next));
  if (!layer) {
    runtime::log("receiver", "web-seed: no cv layer for {}: {}", m.name, layer.error().message);
    co_return;
  }
  const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0));
  auto cvs = parse_cv_layer(*layer, count);
  if (!cvs) {
    runtime::log("receiver", "{}", cvs.error().message);
    co_return;
  }
  // Values that do not make up the file's root hash would let the seed write chunks the
  // whole-file check then throws away.
  auto root = core::root_from_cvs(*cvs, m.chunk_size);
  // A manifest without a root hash also ends the pull, as nothing could then vouch for the values.
  if (!root || !m.root_hash || *root != *m.root_hash) {
    runtime::log("receiver", "web-seed: cv layer of {} does not match its root hash", m.name);
    co_return;
  }
  auto ctx = std::make_shared<PullContext>();
  ctx->url = s.url;
  ctx->size = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
  ctx->chunk_size = static_cast<std::uint64_t>(m.chunk_size);
  ctx->chunk_count = count;
  ctx->cvs = std::move(*cvs);
  ctx->lanes = s.lanes;
  ctx->gate = s.gate;
  ctx->clock = s.lanes->clock;
  // Chunks the journal already has are left out, so a resumed file pulls only the rest, and a full
  // one returns below before any name lookup.
  for (std::uint64_t i = 0; i < count; ++i)
    if (!s.lanes->journal->is_marked(static_cast<std::int64_t>(i))) ctx->pull_list.push_back(i);
  ctx->pull_total = ctx->pull_list.size();
  if (ctx->pull_list.empty()) co_return;
  // Resolved once, on a blocking thread, and handed to every request through connect_to.
  if (!webseed_allow_local()) {
    auto job = [url = s.url]() { return resolve_webseed(url); };
    auto resolved = co_await runtime::spawn_blocking(std::move(job));
    if (!resolved) {
      runtime::log("receiver", "{}", resolved.error().message);
      co_return;
    }
    ctx->connect_to = seed_connect_to(*resolved);
  }
  if (auto limit = webseed_pull_limit(webseed_pull_secs(), ctx->pull_total)) ctx->deadline = clock.now() + *limit;
  // The list is not empty here, so the lower bound matters for s.workers == 0. Eight workers for
  // three chunks become three.
  const std::size_t workers = std::clamp<std::size_t>(std::min(s.workers, ctx->pull_total), 1, kSeedMaxWorkers);
  ctx->troubled_limit = static_cast<std::uint32_t>(std::max<std::size_t>(3, 2 * workers));
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> running;
  // Declared after `running`, so it is destroyed first while the handles still exist. If this
  // coroutine is dropped during a join, no worker goes on without it.
  struct AbortAll {
    std::vector<runtime::JoinHandle<void>>& h;
    ~AbortAll() {
      for (auto& j : h) j.abort();
    }
  } abort_all{running};
  // The seed's state shows on the page (rows, progress): each change asks for a frame, so the
  // window does not wait for something else to move before it draws it.
  auto state_changed = [&s] {
    if (s.repaint) s.repaint();
  };
  for (std::size_t i = 0; i < workers; ++i) running.push_back(runtime::spawn(ex, webseed_worker(ctx)));
  state_changed();  // pulling
  // Results are dropped because workers report through the context, which is read only after the
  // last one has ended.
  for (auto& j : running) (void)co_await j.join();
  const auto pulled = ctx->pulled.load();
  std::optional<SeedFailure> failure;
  {
    std::lock_guard lk(ctx->failure_m);
    failure = ctx->failure;
  }
  std::optional<std::string> write_failure;
  {
    std::lock_guard lk(ctx->write_failure_m);
    write_failure = ctx->write_failure;
  }
  // A seed failure outranks a write failure, and a missed deadline counts as one: it too disables
  // the seed's key for later pulls.
  if (failure) {
    if (s.disabled) {
      std::lock_guard lk(s.disabled->mu);
      s.disabled->keys.insert(key);
    }
    runtime::log("receiver", "web-seed: ejecting seed after {}/{} chunk(s): {} — the sender delivers the rest", pulled,
                 ctx->pull_total, failure->describe());
  } else if (write_failure) {
    runtime::log("receiver", "web-seed: stopped after {}/{} chunk(s): {}", pulled, ctx->pull_total, *write_failure);
  } else {
    runtime::log("receiver", "web-seed: {}/{} chunk(s) of {} from the seed", pulled, ctx->pull_total, m.name);
  }
  state_changed();  // ejected, stopped or done
}

}  // namespace kavri::agent
