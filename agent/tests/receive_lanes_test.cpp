/*
 * Drives the receiving side of a chunked file transfer without a network: records built by hand go
 * through an in-memory pipe into receive_chunks_task, and the tests check the acks, journal, error
 * slot, claims and file that result. Rig owns the shared LaneContext and both pipes; record()
 * encodes one chunk and run() carries the bytes through a single lane. A run closes the pipes and
 * drops the control writer, so each run needs a new Rig. The remaining tests call the timeout
 * setting, the claims, the ack text and the stream router directly.
 */
#include "kavri/agent/receive_lanes.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "kavri/blake3/blake3.hpp"
#include "kavri/transport/frame_pipe.hpp"
#include "pipe_halves.hpp"
#include "test_manifest.hpp"
#include <kavri/test/env_cases.hpp>
#include <kavri/test/temp_dir.hpp>

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;
using runtime::Task;

namespace {

using test::PipeRecv;
using test::PipeSend;

// A file of 2 * kChunk + 100 bytes thus has three chunks: 0 and 1 are full and chunk 2 holds 100
// bytes.
constexpr std::int64_t kChunk = 4096;

struct Rig {
  test::TempDir tmp{"lanes"};
  fs::path dir = tmp.path;
  std::vector<std::uint8_t> data;
  std::shared_ptr<LaneContext> ctx = std::make_shared<LaneContext>();
  std::shared_ptr<transport::PipeWriter> data_w;
  std::shared_ptr<transport::PipeReader> data_r, ctl_r;
  std::shared_ptr<transport::PipeWriter> ctl_w;

  explicit Rig(std::size_t size) {
    data.resize(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
    auto m = test::file_manifest("f", static_cast<std::int64_t>(size), kChunk, blake3::hash(blake3::Bytes(data)));
    ctx->size = m.size;
    ctx->chunk_size = kChunk;
    ctx->chunk_count = m.chunk_count;
    ctx->journal = load_resume_journal(dir / "f.kavri-resume", m);
    ctx->file = std::shared_ptr<core::PositionedFile>(*core::FdPositionedFile::open(dir / "f.kavri", O_RDWR | O_CREAT));
    ctx->progress = make_progress();
    // Acks are read only after the lane has ended, and a lane may stop before it has read all its
    // input, so each pipe must hold everything written to it; 1 MiB is far above the four records
    // of the largest run.
    transport::PipeOptions big;
    big.capacity = 1 << 20;
    std::tie(data_w, data_r) = transport::memory_pipe(big);
    std::tie(ctl_w, ctl_r) = transport::memory_pipe(big);
    ctx->control = std::make_shared<ControlWriter>(std::make_unique<PipeSend>(ctl_w));
  }

  std::vector<std::uint8_t> record(std::uint64_t index, std::optional<std::size_t> len_override = {}) const {
    // Capping the index keeps the product from wrapping: index 2^64-1 gives offset 4,096,000,
    // which lies past the data and yields an empty body.
    auto off = static_cast<std::size_t>(std::min<std::uint64_t>(index, 1000) * kChunk);
    std::span<const std::uint8_t> c;
    if (off < data.size()) c = std::span(data).subspan(off, std::min<std::size_t>(kChunk, data.size() - off));
    std::vector<std::uint8_t> body(c.begin(), c.end());
    // The resize cuts the body or pads it with zeros before it is hashed, so a record of the wrong
    // length still carries a matching hash and can only be refused for its length.
    if (len_override) body.resize(*len_override);
    std::array<std::uint8_t, 32> h = blake3::hash(blake3::Bytes(body));
    std::array<std::uint8_t, transport::kMaxUvarintSize + 8 + 32> head{};
    auto n = transport::encode_chunk_header(body.size(), index, h, head);
    std::vector<std::uint8_t> out(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Runs one lane over `bytes`, then returns the Ack bodies written.
  std::vector<std::string> run(const std::vector<std::uint8_t>& bytes, bool* done_seen = nullptr) {
    runtime::Runtime rt(2, 2);
    auto [tx, rx] = runtime::unbounded_channel<bool>();
    // Pipe and bytes are taken by value so that they live in the coroutine's own frame while it is
    // suspended. Closing the pipe after the last byte gives the lane its end of stream.
    auto writer = [](std::shared_ptr<transport::PipeWriter> w, std::vector<std::uint8_t> b) -> Task<Result<void>> {
      auto r = co_await transport::write_all(*w, b);
      w->close();
      co_return r;
    };
    auto wh = rt.spawn(writer(data_w, bytes));
    auto lane = rt.spawn(receive_chunks_task(std::make_unique<PipeRecv>(data_r), ctx, std::move(tx)));
    (void)lane.wait();
    (void)wh.wait();
    // The lane has finished by now, so a missing message means it never signalled completion and
    // reads as false.
    if (done_seen) *done_seen = rx.try_recv().value_or(false);
    ctx->control.reset();
    // The reader below leaves its loop only when read_frame fails, so without this close it would
    // wait for another frame after the last ack.
    ctl_w->close();
    auto reader = [](std::shared_ptr<transport::PipeReader> r) -> Task<Result<std::vector<std::string>>> {
      std::vector<std::string> out;
      for (;;) {
        auto f = co_await transport::read_frame(*r);
        if (!f) break;
        out.emplace_back(f->body.begin(), f->body.end());
      }
      co_return out;
    };
    return *rt.spawn(reader(ctl_r)).wait();
  }
};

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Spaces around the number and a plus sign are accepted; zero, negative, empty and non-numeric
// values fall back to 90.
TEST(ChunkTimeout, EnvTable) {
  test::expect_env_cases<std::uint64_t>(
      "KAVRI_CHUNK_TIMEOUT_SECS",
      {{nullptr, 90}, {"0", 90}, {"abc", 90}, {"-5", 90}, {" 120 ", 120}, {"+30", 30}, {"", 90}},
      [] { return chunk_timeout_secs(); });
}

// The highWater value counts the chunks held, not the highest index: after 0 and 2 it is 2, the
// repeated 0 is acked again with 2 unchanged, and chunk 1 brings it to 3.
TEST(ReceiveLane, CommitsAcksDuplicatesAndSignalsDone) {
  Rig r(2 * kChunk + 100);
  bool done = false;
  auto acks = r.run(cat({r.record(0), r.record(2), r.record(0), r.record(1)}), &done);
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"index":0,"highWater":1})", R"({"index":2,"highWater":2})",
                                            R"({"index":0,"highWater":2})", R"({"index":1,"highWater":3})"}));
  EXPECT_TRUE(done);
  EXPECT_TRUE(r.ctx->journal->complete());
  EXPECT_FALSE(r.ctx->error->get());
  // Four records arrived, but the duplicate does not count as progress.
  EXPECT_EQ(r.ctx->progress->done_chunks.load(), 3u);
  std::vector<std::uint8_t> back(r.data.size());
  ASSERT_EQ(*r.ctx->file->read_at(back, 0), back.size());
  EXPECT_EQ(back, r.data);
}

TEST(ReceiveLane, RefusalsTable) {
  // An empty len keeps the chunk's natural length; an empty err means the lane ends without
  // leaving an error.
  struct Case { std::string name; std::uint64_t index; std::optional<std::size_t> len; std::optional<core::ProtoError> err; };
  const Case cases[] = {
      {"index = chunkCount", 3, {}, core::ProtoError{"bad_frame", "invalid frame index=3"}},
      {"index 2^64-1", ~0ull, {}, core::ProtoError{"bad_frame", "invalid frame index=-1"}},
      {"length over chunk size ends silently", 0, kChunk + 1, std::nullopt},
      {"short last chunk of wrong length", 2, 99, core::ProtoError{"bad_frame", "invalid frame index=2 (bad length)"}},
  };
  for (const auto& c : cases) {
    Rig r(2 * kChunk + 100);
    auto acks = r.run(r.record(c.index, c.len));
    EXPECT_TRUE(acks.empty()) << c.name;
    EXPECT_EQ(r.ctx->error->get(), c.err) << c.name;
    EXPECT_EQ(r.ctx->journal->have_count(), 0) << c.name;
  }
}

TEST(ReceiveLane, CorruptChunkIsRefusedAndNotCommitted) {
  Rig r(2 * kChunk);
  // The hook flips one bit of chunk 1 after record() has hashed it, so body and hash no longer
  // agree.
  r.ctx->tamper = [](std::int64_t i, std::vector<std::uint8_t>& b) { if (i == 1) b[7] ^= 0x10; };
  auto acks = r.run(cat({r.record(0), r.record(1)}));
  EXPECT_EQ(acks.size(), 1u);
  EXPECT_EQ(r.ctx->error->get(), (core::ProtoError{"hash_mismatch", "chunk 1 hash mismatch"}));
  EXPECT_FALSE(r.ctx->journal->is_marked(1));
  // The refused chunk must give its claim back too, since a claimed chunk is turned away when it
  // comes again.
  EXPECT_TRUE(r.ctx->claims->held.empty());
}

namespace {
// The real partial file, whose writes fail from one offset on (a full disk).
struct FullFrom final : core::PositionedFile {
  std::shared_ptr<core::PositionedFile> real;
  std::uint64_t full_at;
  FullFrom(std::shared_ptr<core::PositionedFile> f, std::uint64_t at) : real(std::move(f)), full_at(at) {}
  Result<std::size_t> read_at(std::span<std::uint8_t> b, std::uint64_t o) const override { return real->read_at(b, o); }
  Result<std::size_t> write_at(std::span<const std::uint8_t> d, std::uint64_t o) override {
    if (o >= full_at) return fail("No space left on device (os error 28)");
    // Writes only the part below full_at. With full_at 6144, chunk 1 (offset 4096) gets 2048 bytes
    // in, and the write of the rest at 6144 fails.
    return real->write_at(d.first(std::min<std::size_t>(d.size(), full_at - o)), o);
  }
  Result<void> set_len(std::uint64_t n) override { return real->set_len(n); }
  Result<void> sync_all() override { return real->sync_all(); }
  Result<void> sync_data() override { return real->sync_data(); }
};
}  // namespace

TEST(ReceiveLane, FailingWriteNamesItsChunkEndsTheLaneAndMarksNothingUnwritten) {
  // Full at chunk 1's start, and half-way into chunk 1 (a short write, then the failure).
  for (std::uint64_t full_at : {std::uint64_t{kChunk}, std::uint64_t{kChunk + kChunk / 2}}) {
    Rig r(3 * kChunk);
    // The wrapper takes its own reference to the real file before ctx->file is replaced, so the
    // file stays open beneath it.
    r.ctx->file = std::make_shared<FullFrom>(r.ctx->file, full_at);
    auto acks = r.run(cat({r.record(0), r.record(1), r.record(2)}));
    EXPECT_EQ(acks, (std::vector<std::string>{R"({"index":0,"highWater":1})"})) << full_at;
    EXPECT_EQ(r.ctx->error->get(),
              (core::ProtoError{"io_error", "write chunk 1: No space left on device (os error 28)"})) << full_at;
    EXPECT_TRUE(r.ctx->journal->is_marked(0));
    EXPECT_FALSE(r.ctx->journal->is_marked(1));
    EXPECT_FALSE(r.ctx->journal->is_marked(2)) << "the lane read on after its failure";
    EXPECT_EQ(r.ctx->journal->have_count(), 1);
    EXPECT_TRUE(r.ctx->claims->held.empty());
    // The lock of the file's writes is free again: the next write of the file goes through.
    EXPECT_TRUE(r.ctx->writes->mu.try_lock());
    // The try_lock above took the mutex, so it has to be released before the rig goes away.
    r.ctx->writes->mu.unlock();
  }
}

// The third chunk reaches the journal but the interruption comes before its ack: three chunks
// held, two acks, and the fourth record is not taken.
TEST(ReceiveLane, StopAfterCountInterrupts) {
  Rig r(5 * kChunk);
  r.ctx->stop_after = 3;
  auto acks = r.run(cat({r.record(0), r.record(1), r.record(2), r.record(3)}));
  EXPECT_EQ(acks.size(), 2u);
  EXPECT_EQ(r.ctx->error->get(), (core::ProtoError{"test_interrupt", "simulated interruption"}));
  EXPECT_EQ(r.ctx->journal->have_count(), 3);
}

TEST(ReceiveLane, StalledStreamIsDropped) {
  ::setenv("KAVRI_CHUNK_TIMEOUT_SECS", "1", 1);
  // The rig keeps data_w open and silent, so the lane meets a stall and not an end of stream.
  Rig r(2 * kChunk);
  runtime::Runtime rt(2, 1);
  auto [tx, rx] = runtime::unbounded_channel<bool>();
  auto lane = rt.spawn(receive_chunks_task(std::make_unique<PipeRecv>(r.data_r), r.ctx, std::move(tx)));
  (void)lane.wait();  // nothing is ever written: ends after the 1 s stall
  ::unsetenv("KAVRI_CHUNK_TIMEOUT_SECS");
  // A stall ends just this lane; it is not recorded as an error in the shared context.
  EXPECT_FALSE(r.ctx->error->get());
}

// Asking is also claiming: the first call for chunk 0 takes it, so the second is refused. Chunk 1
// was never claimed, but its journal mark is enough to refuse it.
TEST(ChunkClaims, ClaimOnceAndJournalTurnsAway) {
  Rig r(2 * kChunk);
  ChunkClaims c;
  EXPECT_TRUE(chunk_still_needed(c, *r.ctx->journal, 0));
  EXPECT_FALSE(chunk_still_needed(c, *r.ctx->journal, 0));
  ASSERT_TRUE(r.ctx->journal->mark(1));
  EXPECT_FALSE(chunk_still_needed(c, *r.ctx->journal, 1));
}

TEST(AckBody, RateOnlyAfterEnoughWritingAndSpaced) {
  auto p = make_progress();
  auto plain = compose_ack(p.get(), 5, 12);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), R"({"index":5,"highWater":12})");
  // 100,000,000 bytes over 1,000,000,000 ns, which is one second, give the dwBps of 100000000
  // expected below.
  p->disk_write_ns = 1'000'000'000;
  p->disk_written_bytes = 100'000'000;
  p->last_dwbps_ms = 0;
  auto first = compose_ack(p.get(), 1, 1);
  auto second = compose_ack(p.get(), 2, 2);
  const std::string a(first.begin(), first.end()), b(second.begin(), second.end());
  // With last_dwbps_ms at 0 the clock reading itself is the time since the last rate, so the rate
  // is expected only once that reaches 300 ms. The second ack follows at once and carries none.
  if (progress_monotonic_ms() >= 300) {
    EXPECT_EQ(a, R"({"index":1,"highWater":1,"dwBps":100000000})");
  }
  EXPECT_EQ(b, R"({"index":2,"highWater":2})");
}

TEST(StreamRouter, ParkedStreamsComeFirstInOrder) {
  runtime::Runtime rt(1, 1);
  StreamRouter router;
  StreamTag tag{};
  tag[0] = 9;
  // The router takes ownership of the streams, so raw pointers are kept purely to compare
  // identity.
  std::vector<transport::RecvHalf*> order;
  for (int i = 0; i < 2; ++i) {
    auto [w, rd] = transport::memory_pipe();
    auto s = std::make_unique<PipeRecv>(rd);
    order.push_back(s.get());
    router.route(tag, std::move(s));
  }
  // Two streams were routed before anyone registered the tag; registering must hand them over
  // ahead of the third, which is routed afterwards.
  auto rx = router.register_tag(tag);
  auto [w3, r3] = transport::memory_pipe();
  auto third = std::make_unique<PipeRecv>(r3);
  order.push_back(third.get());
  router.route(tag, std::move(third));
  for (int i = 0; i < 3; ++i) {
    // try_recv does not wait, so the streams must already be in the channel when route and
    // register_tag return.
    auto s = rx.try_recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->get(), order[static_cast<std::size_t>(i)]);
  }
}
