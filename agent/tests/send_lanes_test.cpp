// Send lanes over a fake multi-link connection: healthy links, a dead link, the test drop,
// a stalled link rescued through another link (with a nonce) or duplicated (without one);
// plus tables of depth, scheduling, records, lane counts, respawn and re-striping.
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <kavri/agent/send_lanes.hpp>
#include <kavri/blake3/blake3.hpp>
#include <kavri/test/temp_dir.hpp>

#include "send_fake_conn.hpp"
#include "test_manifest.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kChunk = 65536;
constexpr int kBlockingThreads = 4;  // of the runtime a run has

struct Collector : transport::ByteWriter {
  std::vector<std::uint8_t> bytes;
  transport::Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    co_return b.size();
  }
};

runtime::Task<Result<void>> write_plain(Collector& c, std::uint64_t index, core::Hash32 h, std::vector<std::uint8_t> body) {
  co_return co_await transport::write_chunk_frame(c, h, body, index);
}
runtime::Task<Result<void>> write_coded(Collector& c, std::uint64_t index, core::Hash32 h, std::vector<std::uint8_t> body) {
  co_return co_await write_chunk_record(c, index, true, h, body);
}

// One file on disk, a fake connection and the lane state, with an acknowledging receiver.
struct Harness {
  test::TempDir tmp{"lanes"};
  fs::path dir = tmp.path;
  std::string data;
  std::shared_ptr<fake::FakeConn> conn;
  LaneStatePtr st;
  EncodeContext enc;
  std::uint64_t chunks;
  std::map<std::uint64_t, int> delivered;
  std::map<const fake::FakeStream*, std::size_t> parsed;
  // Called with the run's runtime before the lanes start, and once they have ended.
  std::function<void(runtime::Runtime&)> on_start;
  std::function<void()> on_end;

  Harness(std::size_t links, std::uint64_t nchunks, bool nonce) : chunks(nchunks) {
    std::mt19937 g(5);
    data.resize(nchunks * kChunk - 100);
    for (auto& c : data) c = static_cast<char>(g());
    std::ofstream(dir / "f.bin", std::ios::binary) << data;
    auto m = test::file_manifest("f.bin", static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(kChunk), std::nullopt);
    auto src = core::open_file_for_chunks(dir / "f.bin", m);
    enc.source = std::make_shared<const core::ChunkSource>(std::move(*src));
    enc.codec = Codec::kNone;
    enc.progress = make_progress();
    conn = std::make_shared<fake::FakeConn>(links);
    std::optional<FileNonce> n;
    if (nonce) n = make_file_nonce();
    st = std::make_shared<LaneState>(kChunk, false, n, std::make_shared<LinkStatsList>(), enc.progress);
    std::vector<std::uint64_t> missing;
    for (std::uint64_t i = 0; i < nchunks; ++i) missing.push_back(i);
    st->set_missing(missing);
  }

  // Parses the complete records of every stream on a link that is not stalled, and acks them.
  std::atomic<bool> acking{true};  // off: ack_round acknowledges nothing

  void ack_round() {
    if (!acking.load()) return;
    for (auto& s : conn->streams()) {
      if (conn->link(s->link).stalled.load()) continue;
      auto b = s->copy();
      std::size_t& at = parsed[s.get()];
      if (at == 0 && st->nonce) {
        if (b.size() < 16) continue;
        EXPECT_TRUE(std::equal(st->nonce->begin(), st->nonce->end(), b.begin()));
        at = 16;
      }
      while (true) {
        std::size_t p = at;
        std::uint64_t len = 0;
        int shift = 0;
        bool ok = false;
        while (p < b.size()) {
          len |= std::uint64_t(b[p] & 0x7f) << shift;
          shift += 7;
          if (!(b[p++] & 0x80)) {
            ok = true;
            break;
          }
        }
        if (!ok || b.size() < p + 40 + len) break;
        std::uint64_t index = 0;
        for (int i = 0; i < 8; ++i) index = index << 8 | b[p + i];
        core::Hash32 h;
        std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(p + 8), 32, h.begin());
        std::span<const std::uint8_t> body(b.data() + p + 40, len);
        EXPECT_EQ(h, blake3::hash(body));
        EXPECT_EQ(std::string(body.begin(), body.end()), data.substr(index * kChunk, kChunk));
        ++delivered[index];
        on_chunk_acked(*st, index, len, LaneClock::now());
        at = p + 40 + len;
      }
      s->release_lent(at);
    }
  }

  // Runs `lanes` lanes until every chunk is acknowledged and the lanes that can end have.
  std::vector<LaneResult> run(std::size_t lanes, std::chrono::seconds limit, std::size_t expect_results) {
    runtime::Runtime rt(4, kBlockingThreads);
    if (on_start) on_start(rt);
    auto [tx, rx] = runtime::unbounded_channel<LaneResult>();
    std::vector<runtime::JoinHandle<void>> handles;
    for (std::size_t i = 0; i < lanes; ++i) handles.push_back(spawn_send_lane(rt.executor(), st, conn, enc, tx));
    { auto drop = std::move(tx); }
    std::vector<LaneResult> results;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      ack_round();
      while (auto r = rx.try_recv()) results.push_back(*r);
      if (st->remaining.load() == 0 && results.size() >= expect_results) break;
      std::this_thread::sleep_for(5ms);
    }
    if (on_end) on_end();
    for (auto& h : handles) h.abort();
    for (auto& h : handles) (void)h.wait();
    return results;
  }

  void expect_all_delivered_and_counts_settled() {
    EXPECT_EQ(st->remaining.load(), 0);
    for (std::uint64_t i = 0; i < chunks; ++i) EXPECT_GE(delivered[i], 1) << "chunk " << i;
    std::lock_guard lk(st->stats->m);
    for (std::size_t l = 0; l < st->stats->links.size(); ++l) EXPECT_EQ(st->stats->links[l].in_flight, 0) << "link " << l;
    std::lock_guard il(st->inflight_m);
    EXPECT_TRUE(st->inflight.empty());
  }
};

std::size_t count(const std::vector<LaneResult>& v, LaneResult x) { return static_cast<std::size_t>(std::count(v.begin(), v.end(), x)); }

}  // namespace

TEST(SendLanes, HealthyLinksDeliverEverything) {
  Harness h(2, 24, true);
  auto results = h.run(4, 30s, 4);
  h.expect_all_delivered_and_counts_settled();
  EXPECT_EQ(count(results, LaneResult::kDone), 4u);
  for (auto& s : h.conn->streams()) EXPECT_TRUE(s->finished);
  EXPECT_EQ(h.enc.progress->wire_bytes.load(), h.data.size());
}

// A small file's chunk is read, hashed and written by its lane without the blocking pool:
// that work costs less than handing it to the pool and back, which for many small files was
// most of each file's time. Every thread of the pool is held busy for the whole run here.
TEST(SendLanes, SmallFileIsSentWhileTheBlockingPoolIsBusy) {
  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    int busy = 0;
    bool open = false;
  };
  auto hold = std::make_shared<Hold>();
  auto occupy = [](std::shared_ptr<Hold> h) -> runtime::Task<void> {
    auto job = [h] {
      std::unique_lock lk(h->m);
      ++h->busy;
      h->cv.notify_all();
      h->cv.wait(lk, [&] { return h->open; });
    };
    co_await runtime::spawn_blocking(std::move(job));
  };
  Harness h(1, 1, true);  // one chunk of a file under 64 KiB
  std::vector<runtime::JoinHandle<void>> holders;
  h.on_start = [&](runtime::Runtime& rt) {
    for (int i = 0; i < kBlockingThreads; ++i) holders.push_back(rt.spawn(occupy(hold)));
    std::unique_lock lk(hold->m);
    hold->cv.wait(lk, [&] { return hold->busy == kBlockingThreads; });
  };
  h.on_end = [&] {
    std::lock_guard lk(hold->m);
    hold->open = true;
    hold->cv.notify_all();
  };
  auto results = h.run(1, 60s, 1);
  h.expect_all_delivered_and_counts_settled();
  EXPECT_EQ(count(results, LaneResult::kDone), 1u);
}

// Chunks lent to a stream stay held until the receiver acknowledges them; a lane takes a new
// chunk (to encode ahead or to send) only within the cap on held chunks. Nothing is
// acknowledged before the third lent write: by then a lane that kept reading ahead would hold
// four (three lent, one encoded ahead).
TEST(SendLanes, HeldChunksStayWithinTheCap) {
  Harness h(1, 24, false);
  h.st->held_cap = 3;
  h.acking = false;
  std::atomic<std::size_t> most{0}, writes{0};
  h.conn->link(0).keep_lent = true;
  h.conn->link(0).on_lent = [&] {
    std::size_t n = h.st->held.load(), m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    if (writes.fetch_add(1) + 1 == 3) h.acking = true;
  };
  auto results = h.run(1, 30s, 1);
  h.expect_all_delivered_and_counts_settled();
  EXPECT_GE(writes.load(), 24u);
  EXPECT_LE(most.load(), 3u);
  EXPECT_GE(most.load(), 3u);  // the cap was reached: the lane waited at it
  EXPECT_EQ(h.st->held.load(), 0u);
}

TEST(SendLanes, DeadLinkEndsItsLanes) {
  Harness h(2, 12, false);
  h.conn->link(1).dead = true;
  auto results = h.run(4, 30s, 4);
  h.expect_all_delivered_and_counts_settled();
  EXPECT_EQ(count(results, LaneResult::kStreamFailed), 2u);
  EXPECT_EQ(count(results, LaneResult::kDone), 2u);
}

TEST(SendLanes, TestDropFailsOneLaneOnce) {
  ::setenv("KAVRI_TEST_KILL_SUBFLOW_AFTER", "3", 1);
  Harness h(1, 12, false);
  ::unsetenv("KAVRI_TEST_KILL_SUBFLOW_AFTER");
  EXPECT_EQ(h.st->test_drop, 3);
  auto results = h.run(3, 30s, 3);
  h.expect_all_delivered_and_counts_settled();
  EXPECT_EQ(count(results, LaneResult::kStreamFailed), 1u);
  EXPECT_EQ(count(results, LaneResult::kDone), 2u);
}

TEST(SendLanes, StalledLinkIsRescuedAndCountsFollow) {
  Harness h(2, 8, true);
  h.conn->link(1).stall_from = 16;  // the nonce goes out, the first record hangs
  auto results = h.run(2, 30s, 1);  // the lane stuck on link 1 never reports
  h.expect_all_delivered_and_counts_settled();
  // One lane stream per lane, plus at least one rescue stream opened on link 0.
  auto streams = h.conn->streams();
  EXPECT_GE(streams.size(), 3u);
  std::lock_guard lk(h.st->stats->m);
  EXPECT_FALSE(h.st->stats->links[0].busy);
}

TEST(SendLanes, StalledLinkWithoutNonceGetsFallbackDuplicate) {
  Harness h(2, 8, false);
  h.conn->link(1).stalled = true;
  auto results = h.run(2, 30s, 1);
  h.expect_all_delivered_and_counts_settled();
  EXPECT_EQ(h.conn->streams().size(), 2u);  // duplicates travel on the lane's own stream
}

TEST(SendLaneTables, DepthAndScheduling) {
  const double c = 4 << 20;
  EXPECT_EQ(rated_depth(4 << 20, c), 3);
  EXPECT_EQ(rated_depth(100 << 20, c), 32);
  EXPECT_EQ(rated_depth(0, c), 1);
  EXPECT_EQ(link_depth(0, 0, c), INT64_MAX);
  EXPECT_EQ(link_depth(2, 0, c), 1);

  auto stats = std::make_shared<LinkStatsList>();
  LaneState st(4 << 20, false, std::nullopt, stats, nullptr);
  st.set_missing({0, 1, 2, 3});
  // No rate yet: one chunk at a time per link.
  EXPECT_TRUE(lane_may_take(st, 1));
  ASSERT_TRUE(reserve_chunk(st, 1, 0));
  EXPECT_FALSE(lane_may_take(st, 1));
  EXPECT_FALSE(reserve_chunk(st, 1, 1));  // given back at the front
  EXPECT_EQ(st.queue.front(), 1u);
  mark_written(st, 0, LaneClock::now());
  EXPECT_TRUE(on_chunk_acked(st, 0, 4 << 20, LaneClock::now()));
  EXPECT_FALSE(on_chunk_acked(st, 0, 4 << 20, LaneClock::now()));  // a repeated ack counts once
  EXPECT_TRUE(lane_may_take(st, 1));
  // Link 0 is not limited at reservation.
  for (std::uint64_t i = 10; i < 14; ++i) EXPECT_TRUE(reserve_chunk(st, 0, i));
  requeue_chunk(st, 12);
  EXPECT_EQ(stats->links[0].in_flight, 3);
  EXPECT_EQ(st.queue.front(), 12u);
  // A slow link stays out of the end game while a faster one exists.
  stats->links[0].rate = 100e6;
  stats->links[1].rate = 1e6;
  st.remaining = 1;
  EXPECT_FALSE(lane_may_take(st, 1));
  st.remaining = 1000;
  EXPECT_TRUE(lane_may_take(st, 1));
}

TEST(SendLaneTables, AckFeedsLinkRate) {
  auto stats = std::make_shared<LinkStatsList>();
  LaneState st(1000, false, std::nullopt, stats, nullptr);
  st.set_missing({});
  auto t0 = LaneClock::now();
  for (std::uint64_t i = 0; i < 3; ++i) {
    std::lock_guard lk(st.inflight_m);
    st.inflight[i] = InFlight{t0, 2, false, true};
  }
  stats->at(2).in_flight = 3;
  EXPECT_TRUE(on_chunk_acked(st, 0, 1000, t0));  // window starts 250 ms back
  EXPECT_EQ(stats->links[2].rate, 0);
  EXPECT_TRUE(on_chunk_acked(st, 1, 1000, t0 + 750ms));  // 2000 bytes over 1 s
  EXPECT_DOUBLE_EQ(stats->links[2].rate, 2000);
  EXPECT_EQ(stats->links[2].in_flight, 1);
}

// An Ack counts a chunk only between the start of its record and its first Ack; the clock
// of unanswered chunks runs from the first record the receiver owes an answer for.
TEST(SendLaneTables, AcksCountOnlyWrittenUnansweredChunks) {
  auto stats = std::make_shared<LinkStatsList>();
  LaneState st(1000, false, std::nullopt, stats, nullptr);
  st.set_missing({0, 1, 2, 3});
  const auto t0 = LaneClock::now();
  for (std::uint64_t i = 0; i < 3; ++i) {
    st.queue.pop_front();
    ASSERT_TRUE(reserve_chunk(st, 0, i));
  }
  EXPECT_FALSE(unanswered_since(st));
  struct Step {
    const char* name;
    char op;  // 'w' its record starts, 'a' an Ack, 'r' its send failed
    std::uint64_t chunk;
    int at_ms;
    bool counted;            // for 'a'
    std::optional<int> since_ms;  // the unanswered clock after the step
  };
  const std::vector<Step> steps = {
      {"Ack before the record went out", 'a', 0, 0, false, std::nullopt},
      {"Ack of a chunk never reserved", 'a', 3, 0, false, std::nullopt},
      {"Ack past the file", 'a', 99, 0, false, std::nullopt},
      {"chunk 0 goes out", 'w', 0, 10, false, 10},
      {"chunk 1 goes out", 'w', 1, 20, false, 10},
      {"chunk 0 acknowledged", 'a', 0, 30, true, 30},
      {"chunk 0 again", 'a', 0, 35, false, 30},
      {"chunk 1 acknowledged while its send fails", 'a', 1, 40, true, std::nullopt},
      {"its failed send is not queued again", 'r', 1, 45, false, std::nullopt},
      {"chunk 2 fails before it went out", 'r', 2, 50, false, std::nullopt},
  };
  std::int64_t remaining = 4;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const auto at = t0 + std::chrono::milliseconds(s.at_ms);
    if (s.op == 'w') mark_written(st, s.chunk, at);
    if (s.op == 'r') requeue_chunk(st, s.chunk);
    if (s.op == 'a') {
      EXPECT_EQ(on_chunk_acked(st, s.chunk, 1000, at), s.counted);
      if (s.counted) --remaining;
    }
    EXPECT_EQ(st.remaining.load(), remaining);
    auto since = unanswered_since(st);
    ASSERT_EQ(since.has_value(), s.since_ms.has_value());
    if (since) {
      EXPECT_EQ(*since, t0 + std::chrono::milliseconds(*s.since_ms));
    }
  }
  // Chunk 1 stays delivered; chunk 2 goes out again; nothing is left in flight.
  EXPECT_EQ(std::vector<std::uint64_t>(st.queue.begin(), st.queue.end()), (std::vector<std::uint64_t>{2, 3}));
  std::lock_guard lk(st.inflight_m);
  EXPECT_TRUE(st.inflight.empty());
  EXPECT_EQ(stats->links[0].in_flight, 0);
}

TEST(SendLaneTables, RecordBytes) {
  runtime::Runtime rt(1, 1);
  core::Hash32 h;
  h.fill(0x5a);
  Collector plain;
  ASSERT_TRUE(rt.spawn(write_plain(plain, 0, h, {0x42})).wait());
  ASSERT_EQ(plain.bytes.size(), 42u);
  EXPECT_EQ(plain.bytes[0], 1);
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(plain.bytes[i], 0);
  EXPECT_EQ(plain.bytes[9], 0x5a);
  EXPECT_EQ(plain.bytes[41], 0x42);

  Collector coded;
  ASSERT_TRUE(rt.spawn(write_coded(coded, 0x0102030405060708, h, std::vector<std::uint8_t>(300, 7))).wait());
  ASSERT_EQ(coded.bytes.size(), 2u + 8 + 1 + 32 + 300);
  EXPECT_EQ(coded.bytes[0], 0xAC);
  EXPECT_EQ(coded.bytes[1], 0x02);
  EXPECT_EQ(coded.bytes[2], 0x01);
  EXPECT_EQ(coded.bytes[9], 0x08);
  EXPECT_EQ(coded.bytes[10], 1);  // compressed flag
  std::array<std::uint8_t, 51> hdr{};
  EXPECT_EQ(encode_coded_header(UINT64_MAX, UINT64_MAX, false, h, hdr), 51u);
}

TEST(SendLaneTables, LaneCountsRespawnAndRestriping) {
  EXPECT_EQ(lane_cap(4 << 20), 32u);
  EXPECT_EQ(lane_cap(8 << 20), 16u);
  EXPECT_EQ(lane_cap(16 << 20), 8u);
  EXPECT_EQ(lane_cap(1ull << 62), 1u);
  EXPECT_EQ(lane_count(16 << 20, 4, 8), 8u);
  EXPECT_EQ(lane_count(4 << 20, 1, 8), 8u);
  EXPECT_EQ(lanes_within_budget(32, 4 << 20, std::nullopt), 32u);
  EXPECT_EQ(lanes_within_budget(32, 4 << 20, 64ull << 20), 8u);
  EXPECT_EQ(lanes_within_budget(32, 4 << 20, 1), 1u);

  ::setenv("KAVRI_STREAMS", "33", 1);
  EXPECT_EQ(streams_per_subflow(), 8u);
  ::setenv("KAVRI_STREAMS", "4", 1);
  EXPECT_EQ(streams_per_subflow(), 4u);
  ::unsetenv("KAVRI_STREAMS");

  std::size_t budget = 1;
  EXPECT_EQ(on_lane_exit(LaneResult::kStreamFailed, 3, 5, budget), LaneExitAction::kRespawn);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(on_lane_exit(LaneResult::kStreamFailed, 0, 5, budget), LaneExitAction::kFail);
  EXPECT_EQ(on_lane_exit(LaneResult::kDone, 0, 0, budget), LaneExitAction::kKeepWaiting);
  EXPECT_EQ(on_lane_exit(LaneResult::kDone, 2, 5, budget), LaneExitAction::kKeepWaiting);

  // A new subflow with enough outstanding chunks gets up to `streams` lanes, within the cap.
  EXPECT_EQ(restripe_lanes(1, 2, 8, 9, 32, 8), 8u);
  EXPECT_EQ(restripe_lanes(1, 2, 8, 8, 32, 8), 0u);
  EXPECT_EQ(restripe_lanes(1, 3, 8, 100, 20, 8), 12u);
  EXPECT_EQ(restripe_lanes(2, 2, 8, 100, 32, 8), 0u);
}
