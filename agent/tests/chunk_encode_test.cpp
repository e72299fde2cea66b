// Chunk encoding: codec round trips over data kinds and gate states, the gate's probing and
// sniffing, chaining values, stage counters and the automatic zstd level.
#include <lz4.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <random>

// Designated initialisers leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <kavri/agent/chunk_encode.hpp>
#include <kavri/blake3/blake3.hpp>
#include <kavri/test/bytes.hpp>
#include <kavri/test/temp_dir.hpp>

#include "test_manifest.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;

namespace {

// Each test writes a real file, opens it as a chunk source against a manifest and encodes chunks
// by index through an EncodeContext. What comes back is the plain bytes, a hash and, when
// compression paid off, a smaller form, which the tests decode again and compare. The gate and the
// progress counters sit behind shared pointers in the context, so a call changes what later calls
// on that context do, and the order of indices matters. The last test leaves files aside and feeds
// hand-made timings to the level chooser.
constexpr std::uint64_t kChunk = 65536;

// One file in a folder of its own, removed at the end.
struct TempFile {
  // Must stay declared before path: members are initialised in declaration order, and path is
  // built from dir.path.
  test::TempDir dir{"enc"};
  fs::path path;
  explicit TempFile(const std::string& data, const std::string& name = "f.bin") : path(dir.path / name) {
    test::put(path, data);
  }
};

using test::random_string;

std::string prose(std::size_t n) {
  std::string s;
  const char* words[] = {"send ", "files ", "over ", "quic ", "lanes ", "chunk ", "hash "};
  // i * 7 is a multiple of 7, so the index is really (i / 3) % 7: i = 0..2 give "send ", 3..5 give
  // "files ", and at i = 21 the cycle starts again. Such regular text shrinks under both codecs,
  // even in a 4096-byte tail.
  for (std::size_t i = 0; s.size() < n; ++i) s += words[(i * 7 + i / 3) % 7];
  s.resize(n);
  return s;
}

// size is what the manifest claims, not what is on disk; ReadErrorFailsTheJob passes a larger
// figure to get a chunk with no bytes behind it.
std::shared_ptr<const core::ChunkSource> open_source(const fs::path& p, std::uint64_t size) {
  auto m = test::file_manifest(p.filename().string(), static_cast<std::int64_t>(size), static_cast<std::int64_t>(kChunk), std::nullopt);
  auto s = core::open_file_for_chunks(p, m);
  EXPECT_TRUE(s);
  return std::make_shared<const core::ChunkSource>(std::move(*s));
}

// Every call makes a new gate and new counters, so two contexts over the same source do not see
// each other's miss streak. With gate_on false the gate is built to let every chunk be tried.
EncodeContext context(std::shared_ptr<const core::ChunkSource> src, Codec codec, bool gate_on, bool cv = false) {
  EncodeContext c;
  c.source = std::move(src);
  c.codec = codec;
  c.cv_mode = cv;
  c.zstd_level = std::make_shared<std::atomic<std::uint8_t>>(3);
  c.gate = std::make_shared<core::CompressGate>(false, !gate_on);
  c.progress = make_progress();
  return c;
}

// plain_len has to come from the caller because an LZ4 block does not record its decoded size. A
// result shorter than that shrinks the vector, so the caller's comparison with the plain bytes
// fails too.
std::vector<std::uint8_t> decode(Codec codec, const std::vector<std::uint8_t>& in, std::size_t plain_len) {
  std::vector<std::uint8_t> out(plain_len);
  if (codec == Codec::kZstd) {
    auto n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(ZSTD_isError(n) ? 0 : n);
  } else {
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(in.size()), static_cast<int>(out.size()));
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// Each kind holds 3 * 65536 + 4096 = 200704 bytes, which makes three full chunks and a tail of
// 4096; the ZIP kind reaches the same size as 4 header bytes plus 3 * 65536 + 4092.
TEST(ChunkEncode, RoundTripsAcrossCodecDataAndGate) {
  const std::string zip_head = std::string("PK\x03\x04", 4);
  struct Kind {
    const char* name;
    std::string data;
    bool compresses;
  } kinds[] = {{"text", prose(3 * kChunk + 4096), true},
               {"random", random_string(3 * kChunk + 4096, 7), false},
               {"zip", zip_head + random_string(3 * kChunk + 4092, 8), false}};
  for (auto codec : {Codec::kNone, Codec::kZstd, Codec::kLz4}) {
    for (auto& kind : kinds) {
      for (bool gate_on : {true, false}) {
        SCOPED_TRACE(fmt::format("{} {} gate={}", codec_name(codec), kind.name, gate_on));
        TempFile f(kind.data);
        // File, gate and counters are new for every combination, otherwise misses on random data
        // would carry over into the next one and the totals below would not hold.
        auto ctx = context(open_source(f.path, kind.data.size()), codec, gate_on);
        std::size_t compressed = 0;
        for (std::uint64_t i = 0; i < 4; ++i) {
          auto e = encode_chunk(ctx, i);
          ASSERT_TRUE(e);
          // substr stops at the end of the data, so for i = 3 it starts at 196608 and gives the
          // 4096 bytes of the tail.
          std::string want = kind.data.substr(i * kChunk, kChunk);
          ASSERT_EQ(std::string(e->plain.begin(), e->plain.end()), want);
          EXPECT_EQ(e->hash, blake3::hash(e->plain));
          if (e->compressed) {
            ++compressed;
            // A compressed form must be strictly smaller than the plain bytes; when it is not, the
            // optional has to stay empty.
            EXPECT_LT(e->compressed->size(), e->plain.size());
            EXPECT_EQ(decode(codec, *e->compressed, e->plain.size()), e->plain);
          }
        }
        EXPECT_EQ(compressed, codec != Codec::kNone && kind.compresses ? 4u : 0u);
        EXPECT_EQ(ctx.progress->read_bytes.load(), kind.data.size());
        // The ZIP header makes the gate skip every passage but number 0.
        std::uint64_t tried = codec == Codec::kNone ? 0
                              : (gate_on && kind.name[0] == 'z') ? kChunk
                                                                 : kind.data.size();
        // This counter measures attempts, not successes. Random data with the gate on still
        // reaches 200704, since its four misses are too few to start skipping, while ZIP data
        // stops at the 65536 bytes of the first chunk.
        EXPECT_EQ(ctx.progress->compress_in_bytes.load(), tried);
      }
    }
  }
}

TEST(ChunkEncode, MissStreakAndRecovery) {
  // Ten random chunks then a text chunk: after more than 7 misses only every 64th passage
  // is tried, and with the gate off every chunk is.
  std::string data = random_string(10 * kChunk, 3) + prose(kChunk);
  TempFile f(data);
  auto src = open_source(f.path, data.size());
  auto gated = context(src, Codec::kZstd, true);
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_FALSE(encode_chunk(gated, i)->compressed);
  // Passage 7 raises the streak to 8, which is more than 7, so 8 and 9 are passed over. A skipped
  // passage leaves the streak as it is, hence 8 and not 10.
  EXPECT_EQ(gated.gate->miss_streak.load(), 8u);  // passages 0..7 tried, 8 and 9 skipped
  EXPECT_FALSE(encode_chunk(gated, 10)->compressed);  // skipped although it would compress
  // Same source, but a gate of its own: the streak collected above does not reach this context.
  auto open = context(src, Codec::kZstd, false);
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_FALSE(encode_chunk(open, i)->compressed);
  EXPECT_TRUE(encode_chunk(open, 10)->compressed);
  EXPECT_EQ(open.gate->miss_streak.load(), 0u);

  // A text file with one random chunk: the random chunk adds one miss, the next text chunk resets it.
  std::string mixed = prose(kChunk) + random_string(kChunk, 9) + prose(kChunk);
  TempFile g(mixed);
  // LZ4 is used here so that counting and resetting misses is checked for both codecs.
  auto ctx = context(open_source(g.path, mixed.size()), Codec::kLz4, true);
  EXPECT_TRUE(encode_chunk(ctx, 0)->compressed);
  EXPECT_FALSE(encode_chunk(ctx, 1)->compressed);
  EXPECT_EQ(ctx.gate->miss_streak.load(), 1u);
  EXPECT_TRUE(encode_chunk(ctx, 2)->compressed);
  EXPECT_EQ(ctx.gate->miss_streak.load(), 0u);
}

TEST(ChunkEncode, SniffRunsOncePerFile) {
  // The head says PNG while the bytes after it are prose that compresses well. The sniff and the
  // actual result therefore disagree, and the test can see which of them wins.
  std::string data = std::string("\x89PNG\r\n\x1a\n", 8) + prose(2 * kChunk);
  TempFile f(data);
  auto ctx = context(open_source(f.path, data.size()), Codec::kZstd, true);
  EXPECT_TRUE(encode_chunk(ctx, 0)->compressed);  // passage 0 is a probe, and it shrinks
  EXPECT_TRUE(ctx.gate->sniffed.load());
  EXPECT_FALSE(ctx.gate->skip.load());  // the success cleared it
  EXPECT_TRUE(encode_chunk(ctx, 0)->compressed);  // a rescue of chunk 0 sniffs no more
  EXPECT_FALSE(ctx.gate->skip.load());
}

TEST(ChunkEncode, SniffTable) {
  auto b = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Heads with zero bytes need the explicit length, as a plain literal would end at the first
  // zero: the ID3 rows would keep 5 bytes or fewer instead of 10. The ftyp literal is split in two
  // because "f" is a hex digit and would be read as part of \x20. The ID3 row with 0x80 fails
  // since ID3v2 size bytes use only seven bits.
  struct Row {
    std::string head;
    bool match;
  } rows[] = {{std::string("PK\x03\x04", 4), true},
              {std::string("\x1f\x8b\x08", 3), true},
              {std::string("\xff\xd8\xff", 3), true},
              {std::string("\x1f\x8b", 2), false},
              {"GIF89a", true},
              {"GIF90a", false},
              {std::string("ID3\x03\x00\x00\x00\x00\x00\x10", 10), true},
              {std::string("ID3\x05\x00\x00\x00\x00\x00\x10", 10), false},
              {std::string("ID3\x03\x00\x00\x80\x00\x00\x10", 10), false},
              {"BZh91AY&SY", true},
              {"BZh01AY&SY", false},
              {std::string("\0\0\0\x20" "ftypisom", 12), true},
              {std::string("RIFF\1\0\0\0WEBPVP8 ", 16), true},
              {std::string("RIFF\1\0\0\0WAVEfmt ", 16), false},
              {std::string("\x28\xb5\x2f\xfd", 4), true},
              {"plain text", false}};
  for (auto& r : rows) EXPECT_EQ(sniff_compressed(b(r.head)), r.match) << r.head;
}

TEST(ChunkEncode, ChainingValueMode) {
  std::string data = random_string(2 * kChunk + 5, 11);
  TempFile f(data);
  auto ctx = context(open_source(f.path, data.size()), Codec::kNone, true, true);
  std::vector<blake3::Cv> cvs;
  // The values must be collected in file order, because root_from_cvs joins them by position. The
  // third chunk is only 5 bytes long.
  for (std::uint64_t i = 0; i < 3; ++i) cvs.push_back(encode_chunk(ctx, i)->hash);
  auto chunk1 = encode_chunk(ctx, 1);
  // A BLAKE3 chaining value depends on the offset of the piece and is not finished as a root, so
  // it differs from the hash of the same bytes taken alone.
  EXPECT_NE(chunk1->hash, blake3::hash(chunk1->plain));
  std::vector<std::uint8_t> all(data.begin(), data.end());
  EXPECT_EQ(blake3::root_from_cvs(cvs), blake3::hash(all));
}

// A chunk whose chaining value was kept when the manifest was hashed goes out with that value,
// not one made again from what is read now: bytes changed since then fail the receiver's check
// instead of passing with a fresh value.
TEST(ChunkEncode, KeptChainingValueIsSentAsHashed) {
  std::string data = random_string(2 * kChunk + 5, 12);
  TempFile f(data);
  auto m = test::file_manifest("f.bin", static_cast<std::int64_t>(data.size()), static_cast<std::int64_t>(kChunk),
                               std::nullopt);
  // Opened directly and not through open_source, which returns a const source: chunk_cvs has to be
  // filled in first.
  auto src = core::open_file_for_chunks(f.path, m);
  ASSERT_TRUE(src);
  std::vector<std::uint8_t> all(data.begin(), data.end());
  for (std::uint64_t i = 0; i < 3; ++i) {
    // For i = 2 the offset is 131072 and min(65536, 5) takes the last 5 bytes; without the min,
    // subspan would reach past the end.
    auto piece = std::span(all).subspan(i * kChunk, std::min<std::size_t>(kChunk, all.size() - i * kChunk));
    // The second argument is the byte offset in the file, not the chunk number: 65536 for i = 1.
    src->chunk_cvs.push_back(blake3::subtree_cv(piece, i * kChunk));
  }
  // Copied now because src is moved from in the next statement.
  const auto kept = src->chunk_cvs;
  auto ctx = context(std::make_shared<const core::ChunkSource>(std::move(*src)), Codec::kNone, true, true);
  std::string changed = data;
  // Byte 7 of chunk 1. Flipping one bit is sure to change the byte and keeps the file's length, so
  // the read itself still succeeds.
  changed[kChunk + 7] = static_cast<char>(changed[kChunk + 7] ^ 0x40);
  test::put(f.path, changed);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto c = encode_chunk(ctx, i);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->hash, kept[i]) << i;
    // Only chunk 1 may fail against its kept value; chunks 0 and 2 were not touched and still
    // match.
    EXPECT_EQ(core::chunk_cv_matches(c->plain, i * kChunk, static_cast<std::int64_t>(kChunk), c->hash), i != 1) << i;
  }
}

namespace {
// The context is taken by value so that its shared pointers stay alive while the coroutine is
// suspended in join. An error from the job is passed on as the result.
runtime::Task<Result<std::size_t>> encode_first(EncodeContext c) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto job = spawn_encode(ex, c, 0);
  auto r = co_await job.join();
  if (!r) co_return fail(r.error());
  co_return r->plain.size();
}
}  // namespace

TEST(ChunkEncode, ReadErrorFailsTheJob) {
  std::string data = prose(kChunk);
  TempFile f(data);
  // The file has 65536 bytes and the manifest says 131072, so chunk 1 starts exactly at the end of
  // the file and must give an error. Chunk 0 is complete and must still go through as a job on the
  // same context.
  auto src = open_source(f.path, 2 * kChunk);  // the manifest claims more than the file holds
  auto ctx = context(src, Codec::kZstd, true);
  EXPECT_FALSE(encode_chunk(ctx, 1));
  runtime::Runtime rt(2, 2);
  auto ok = runtime::spawn(rt.executor(), encode_first(ctx)).wait();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, kChunk);
}

TEST(ChunkEncode, EnvSwitches) {
  EXPECT_TRUE(enabled_unless_zero(std::nullopt));
  // Surrounding blanks are ignored, but then the text must be exactly "0"; "00" is not read as a
  // number and leaves the switch on.
  EXPECT_FALSE(enabled_unless_zero(" 0 "));
  EXPECT_TRUE(enabled_unless_zero("00"));

  ::unsetenv("KAVRI_COMPRESS_GATE");
  EXPECT_TRUE(new_compress_gate("movie.MP4", Codec::kZstd)->skip.load());
  EXPECT_FALSE(new_compress_gate("notes.txt", Codec::kZstd)->skip.load());
  ::setenv("KAVRI_COMPRESS_GATE", "0", 1);
  // Switched off by the variable, the gate is forced open, and that outranks the file extension
  // that led to skipping above.
  auto g = new_compress_gate("movie.mp4", Codec::kZstd);
  EXPECT_FALSE(g->skip.load());
  EXPECT_TRUE(g->force.load());
  ::unsetenv("KAVRI_COMPRESS_GATE");
}

TEST(AutoLevel, DecisionTable) {
  // A processor-bound tick: compression is barely faster than the actual rate.
  LevelDeltas cpu{.read_bytes = 100e6, .read_s = 0.05, .compress_in = 100e6, .compress_s = 1.8,
                  .wire = 50e6, .send_s = 0.05, .wall_s = 2};
  // A network-bound tick with processor headroom and compressible data.
  LevelDeltas net{.read_bytes = 20e6, .read_s = 0.01, .compress_in = 20e6, .compress_s = 0.02,
                  .wire = 10e6, .send_s = 1.9, .wall_s = 2};
  // ticks = 2 lets the first tick decide at once. The cpu figures give 100e6 / 1.8 = 55.6e6
  // bytes/s of compression against 100e6 / 2 = 50e6 achieved, so the level drops 19, 15, 12. The
  // net figures give 20e6 / 0.02 = 1e9 against 10e6, so it climbs back to 15 after one waiting
  // tick.
  LevelState st{.ceiling = 19, .current = 19, .ticks = 2};
  EXPECT_EQ(autolevel_tick(st, cpu, 1), 15);
  EXPECT_EQ(autolevel_tick(st, cpu, 1), std::nullopt);  // the tick after a change waits
  EXPECT_EQ(autolevel_tick(st, cpu, 1), 12);
  EXPECT_EQ(autolevel_tick(st, net, 1), std::nullopt);
  EXPECT_EQ(autolevel_tick(st, net, 1), 15);

  LevelState capped{.ceiling = 1, .current = 1, .ticks = 2};
  EXPECT_EQ(autolevel_tick(capped, net, 1), std::nullopt);  // setting 0 never moves
  EXPECT_EQ(autolevel_tick(capped, cpu, 1), std::nullopt);  // no step below 1

  LevelDeltas small = net;
  small.wire = 500 * 1024;
  // Level 3 has room below the ceiling of 19 and no wait is pending, so each None below comes from
  // the one figure that was altered: bytes sent, tick length or ratio.
  LevelState s2{.ceiling = 19, .current = 3, .ticks = 2};
  EXPECT_EQ(autolevel_tick(s2, small, 1), std::nullopt);
  LevelDeltas short_tick = net;
  short_tick.wall_s = 0.9;
  EXPECT_EQ(autolevel_tick(s2, short_tick, 1), std::nullopt);
  LevelDeltas incompressible = net;
  incompressible.wire = incompressible.read_bytes;  // ratio 1
  EXPECT_EQ(autolevel_tick(s2, incompressible, 1), std::nullopt);
  EXPECT_EQ(zstd_level_for_index(0), 1);
  EXPECT_EQ(zstd_level_for_index(1), 3);
  EXPECT_EQ(zstd_level_for_index(2), 19);
}
