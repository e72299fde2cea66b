/*
 * Checks chunked BLAKE3 hashing of files: bytes go into a temporary directory, are opened with a
 * manifest that fixes the cut into chunks, read back chunk by chunk, and turned into chaining
 * values that must merge into the hash of the whole input. Expected hashes are fixed b3sum values
 * or come from hashing the same bytes in one call. Refusals count as much: short files,
 * inconsistent manifests and cuts that are no whole subtrees must come back as errors, not as a
 * wrong hash. The last tests cover the file object underneath and the reuse of read buffers.
 */
#include "kavri/core/integrity.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kavri/blake3/blake3.hpp"
#include "kavri/core/buffer_pool.hpp"
#include "kavri/test/bytes.hpp"
#include "kavri/test/temp_dir.hpp"

namespace fs = std::filesystem;
namespace b3 = kavri::blake3;
using namespace kavri::core;

namespace {

using kavri::test::pattern_bytes;
using kavri::test::random_bytes;

// Derives the count by rounding up, so the last chunk may be short: 100000 bytes at 65536 give
// 165535 / 65536 = 2 chunks, and an empty file gives 0.
FileManifest manifest_for(std::int64_t size, std::int64_t chunk_size) {
  FileManifest m;
  m.name = "f";
  m.size = size;
  m.chunk_size = chunk_size;
  m.chunk_count = (size + chunk_size - 1) / chunk_size;
  return m;
}

class Integrity : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = dir_ / name;
    // The stream lives only for this statement, so the data is flushed and the file closed before
    // the path is returned to a caller that opens it. Writing the same name again replaces the old
    // content.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  ChunkSource open(const fs::path& p, FileManifest m) {
    auto s = open_file_for_chunks(p, std::move(m));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return std::move(*s);
  }

  kavri::test::TempDir tmp_{"integrity"};
  // Initialised from tmp_, so it has to stay declared after it: members are constructed in
  // declaration order.
  const fs::path dir_ = tmp_.path;
};

TEST_F(Integrity, ReadChunkGeometry) {
  const auto bytes = random_bytes(100000, 1);
  auto src = open(write("a", bytes), manifest_for(100000, 65536));
  ASSERT_EQ(src.manifest.chunk_count, 2);

  auto c0 = read_chunk(src, 0);
  auto c1 = read_chunk(src, 1);
  ASSERT_TRUE(c0 && c1);
  EXPECT_EQ(*c0, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 65536));
  EXPECT_EQ(*c1, std::vector<std::uint8_t>(bytes.begin() + 65536, bytes.end()));
  // 100000 - 65536 = 34464: the last chunk is cut to the file's end, not padded.
  EXPECT_EQ(c1->size(), 34464u);
  // An index outside the file is a success with no bytes, here below zero, just past the end and
  // far beyond it. fill_cvs_and_root treats such an index as an error instead.
  for (std::int64_t outside : {-1, 2, 1000}) {
    auto c = read_chunk(src, outside);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->empty());
  }
}

TEST_F(Integrity, FileShorterThanManifestIsShortChunkRead) {
  // The file ends 24464 bytes into chunk 1, where the manifest promises 34464. Chunk 0 is complete
  // and still reads.
  auto src = open(write("a", random_bytes(90000, 2)), manifest_for(100000, 65536));
  ASSERT_TRUE(read_chunk(src, 0));
  auto c = read_chunk(src, 1);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "short chunk read");
}

TEST_F(Integrity, OpenErrorsCarryTheSystemText) {
  auto s = open_file_for_chunks(dir_ / "missing", manifest_for(10, 65536));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("No such file or directory"), std::string::npos) << s.error().message;
}

TEST_F(Integrity, OpenedForReadingOnlyWithCloseOnExec) {
  auto src = open(write("a", pattern_bytes(10)), manifest_for(10, 65536));
  auto* fd_file = dynamic_cast<FdPositionedFile*>(src.file.get());
  ASSERT_NE(fd_file, nullptr);
  // F_GETFL also returns status flags such as O_APPEND, so the access mode has to be masked out
  // before comparing.
  EXPECT_EQ(::fcntl(fd_file->fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(::fcntl(fd_file->fd(), F_GETFD) & FD_CLOEXEC);
  const std::uint8_t x = 1;
  // The refusal must reach the caller as an error result, since the descriptor itself permits no
  // writing.
  EXPECT_FALSE(src.file->write_at(std::span(&x, 1), 0));
}

// A manifest whose size runs past its chunks must not make the reader allocate the excess.
TEST_F(Integrity, InconsistentManifestIsRefused) {
  auto m = manifest_for(10, 65536);
  // Only the size changes; chunk_count stays 1. Chunk 0 is then also the last chunk and would have
  // to hold all 2^40 bytes, far above the chunk size of 65536.
  m.size = std::int64_t{1} << 40;
  auto src = open(write("a", pattern_bytes(10)), m);
  auto c = read_chunk(src, 0);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("longer than the chunk size"), std::string::npos);
}

// Expected values from b3sum over bytes i % 251.
struct RootCase {
  std::size_t size;
  const char* b3sum;
};
// The sizes sit on and beside the boundaries: 1024 is one BLAKE3 chunk, 65536 the middle chunk
// size below, and 5242879 is one byte short of five chunks of 1 MiB.
constexpr RootCase kRootCases[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {65535, "de7d0f4c044c56f56e0c5f7ab247be9491c4520e8688f0f0d25406f46fdfbd03"},
    {65536, "68d647e619a930e7b1082f74f334b0c65a315725569bdc123f0ee11881717bfe"},
    {65537, "7c99f9840a73dfcb6e5bfe4ff6d1558acab7e015640790c26411818bdbe17eca"},
    {196607, "6bd4c063ff5b1e0a1fb6841e380d69210441e233208df1234aa3c9b40f0eb37f"},
    {3158073, "ce1148523b8586723c3fd8b1fe92fe16394888a360c96965bf3b1900421f3e19"},
    {5242879, "5da523926538ea1f0616411185e0d9940499cb1a949ed3b052c20a1db78e970b"},
};

TEST_F(Integrity, RootHashOfFilesMatchesB3sum) {
  for (const auto& c : kRootCases) {
    // The chunk size decides only where the tree is cut, so all three must give the same root. At
    // 1024 a chunk is a single BLAKE3 chunk, the smallest cut allowed.
    for (std::int64_t chunk : {1024, 65536, 1 << 20}) {
      SCOPED_TRACE(testing::Message() << c.size << " bytes, chunk " << chunk);
      auto src = open(write("f" + std::to_string(c.size), pattern_bytes(c.size)), manifest_for(c.size, chunk));
      auto root = file_root_hash(src);
      ASSERT_TRUE(root) << root.error().message;
      EXPECT_EQ(hash_hex(*root), c.b3sum);

      // The receiver's path: every value read back from the file.
      std::vector<std::int64_t> all;
      for (std::int64_t i = 0; i < src.manifest.chunk_count; ++i) all.push_back(i);
      // With no slot filled and every index listed, nothing but the file can supply the values.
      // For the empty file both lists are empty.
      auto filled = fill_cvs_and_root(src, std::vector<std::optional<ChainingValue>>(all.size()), all);
      ASSERT_TRUE(filled) << filled.error().message;
      EXPECT_EQ(hash_hex(*filled), c.b3sum);
    }
  }
}

// Gives the reference values, one per chunk, from bytes in memory. Each piece is hashed with its
// own offset, because BLAKE3 mixes the position into the value; the last piece may be shorter, and
// empty input gives no values.
std::vector<ChainingValue> chunk_cvs(const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
  std::vector<ChainingValue> cvs;
  for (std::size_t off = 0; off < bytes.size(); off += chunk) {
    auto cv = chunk_chaining_value(std::span(bytes).subspan(off, std::min(chunk, bytes.size() - off)), off,
                                   static_cast<std::int64_t>(chunk));
    EXPECT_TRUE(cv);
    cvs.push_back(*cv);
  }
  return cvs;
}

TEST(RootFromCvs, TreeShapeForTwoThreeAndFive) {
  // Four full chunks and one of 999 bytes, so five values, the last from a partial chunk.
  const auto bytes = random_bytes(4 * 65536 + 999, 3);
  const auto cvs = chunk_cvs(bytes, 65536);
  ASSERT_EQ(cvs.size(), 5u);

  auto two = root_from_cvs(std::span(cvs).first(2), 65536);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, b3::parent_root(cvs[0], cvs[1]));

  auto three = root_from_cvs(std::span(cvs).first(3), 65536);
  ASSERT_TRUE(three);
  // BLAKE3 gives the left side the largest power of two that leaves something for the right: three
  // values split 2 + 1, and five split 4 + 1 below. Only the topmost merge carries the ROOT flag,
  // hence parent_root outside and parent_cv inside.
  EXPECT_EQ(*three, b3::parent_root(b3::parent_cv(cvs[0], cvs[1]), cvs[2]));

  auto first4 = subtree_cv(std::span(cvs).first(4));
  auto five = subtree_cv(cvs);
  ASSERT_TRUE(first4 && five);
  EXPECT_EQ(*five, b3::parent_cv(*first4, cvs[4]));
  EXPECT_EQ(*first4, b3::parent_cv(b3::parent_cv(cvs[0], cvs[1]), b3::parent_cv(cvs[2], cvs[3])));
  // A single value is its own subtree, with no merge to do; root_from_cvs refuses the same input.
  EXPECT_EQ(*subtree_cv(std::span(cvs).first(1)), cvs[0]);

  // And with the chunk values of the whole input, the ordinary hash.
  EXPECT_EQ(*root_from_cvs(cvs, 65536), b3::hash(bytes));
}

// One chaining value cannot become a root: it was computed without the ROOT flag, and the flag
// belongs in the compression of the chunk's own bytes. A file of one chunk must therefore be
// hashed from its data.
TEST(RootFromCvs, TooFewValuesAreRefused) {
  std::vector<ChainingValue> one(1);
  auto r = root_from_cvs(one, 65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "root_from_cvs needs >= 2 chunks");
  EXPECT_FALSE(root_from_cvs({}, 65536));
  EXPECT_FALSE(subtree_cv({}));
}

TEST(ChunkCv, IsTheNonRootSubtreeAtItsOffset) {
  const auto bytes = random_bytes(65536, 4);
  // Not the plain hash of the chunk: the counter and the missing ROOT flag change it.
  auto at0 = chunk_chaining_value(bytes, 0, 65536);
  // Same bytes at another offset: only the counter differs, which is enough to change the value.
  auto at1 = chunk_chaining_value(bytes, 65536, 65536);
  ASSERT_TRUE(at0 && at1);
  EXPECT_NE(*at0, *at1);
  EXPECT_NE(*at0, b3::hash(bytes));
  EXPECT_TRUE(chunk_cv_matches(bytes, 65536, 65536, *at1));
  EXPECT_FALSE(chunk_cv_matches(bytes, 0, 65536, *at1));
  // 1000 is no multiple of 65536, so no chunk starts there.
  EXPECT_FALSE(chunk_chaining_value(bytes, 1000, 65536));
  EXPECT_FALSE(chunk_chaining_value({}, 0, 65536));
  // The match has no error to return, so a refused geometry reads as a mismatch.
  EXPECT_FALSE(chunk_cv_matches(bytes, 1000, 65536, *at1));
}

// Values merge into the file's hash only for chunks that are whole BLAKE3 subtrees: every
// other geometry is refused by the per-chunk value, by the match and by the root, just as the
// whole-file calls refuse it.
TEST(ChunkCv, GeometriesThatAreNoWholeSubtreeAreRefused) {
  // 9316 bytes: three pieces of 3072 and one of 100, or at 4096 two full pieces and one of 1124.
  const auto bytes = random_bytes(3 * 3072 + 100, 6);
  struct Case {
    const char* name;
    std::size_t offset, len;
    std::int64_t chunk_size;
  };
  const Case cases[] = {
      {"chunk size of three BLAKE3 chunks", 0, 3072, 3072},
      {"second chunk of that size", 3072, 3072, 3072},
      {"chunk size below one BLAKE3 chunk", 0, 512, 512},
      {"zero chunk size", 0, 1024, 0},
      {"negative chunk size", 0, 1024, -4096},
      {"offset inside a chunk", 1024, 2048, 2048},
      {"more bytes than the chunk size", 0, 4096, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto piece = std::span(bytes).subspan(c.offset, c.len);
    EXPECT_FALSE(chunk_chaining_value(piece, c.offset, c.chunk_size));
    EXPECT_FALSE(chunk_cv_matches(piece, c.offset, c.chunk_size, ChainingValue{}));
  }

  // A 3072-byte cut: the values of the pieces taken as subtrees do not merge into the hash of
  // the bytes, so the root refuses the size instead of giving a wrong answer.
  std::vector<ChainingValue> cvs;
  for (std::size_t off = 0; off < bytes.size(); off += 3072)
    cvs.push_back(b3::subtree_cv(std::span(bytes).subspan(off, std::min<std::size_t>(3072, bytes.size() - off)), off));
  // The 9316 bytes make ten BLAKE3 chunks, and the true tree splits them after eight, at byte
  // 8192. Four values of 3072-byte pieces split 2 + 2, at byte 6144, so the trees differ. This
  // assertion shows that the refusal below prevents a real error.
  ASSERT_NE(b3::root_from_cvs(cvs), b3::hash(bytes));
  auto r = root_from_cvs(cvs, 3072);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "chunk size 3072 is not a power of two of at least 1024 bytes");
  EXPECT_FALSE(root_from_cvs(cvs, 0));

  // The same bytes cut at a power of two merge into the hash.
  std::vector<ChainingValue> good;
  for (std::size_t off = 0; off < bytes.size(); off += 4096) {
    auto cv = chunk_chaining_value(std::span(bytes).subspan(off, std::min<std::size_t>(4096, bytes.size() - off)), off,
                                   4096);
    ASSERT_TRUE(cv) << cv.error().message;
    good.push_back(*cv);
  }
  EXPECT_EQ(*root_from_cvs(good, 4096), b3::hash(bytes));
}

TEST_F(Integrity, FillComputesListedSlotsOnly) {
  const auto bytes = random_bytes(5 * 65536 + 17, 5);
  auto src = open(write("a", bytes), manifest_for(static_cast<std::int64_t>(bytes.size()), 65536));
  const auto cvs = chunk_cvs(bytes, 65536);
  const auto want = b3::hash(bytes);

  // Chunks 1 and 4 still to hash; the rest already verified on arrival.
  std::vector<std::optional<ChainingValue>> slots(cvs.begin(), cvs.end());
  slots[1].reset();
  slots[4].reset();
  // The list must name each empty slot; the filled ones are used as they are and not read again.
  auto r = fill_cvs_and_root(src, slots, {1, 4});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, want);

  // All slots known: an empty list, or no file at all whatever the list.
  std::vector<std::optional<ChainingValue>> full(cvs.begin(), cvs.end());
  EXPECT_EQ(*fill_cvs_and_root(src, full, {}), want);
  // A null file is accepted as long as all slots are filled, even though the list names chunks.
  ChunkSource no_file{src.manifest, nullptr, {}};
  EXPECT_EQ(*fill_cvs_and_root(no_file, full, {0, 1, 2}), want);

  // A listed chunk overrides a wrong slot with the file's truth.
  auto wrong = full;
  wrong[2] = ChainingValue{};
  // Only listing the chunk makes the file win. The all-zero slot counts as a known value, so with
  // an empty list it would go into the root.
  EXPECT_EQ(*fill_cvs_and_root(src, wrong, {2}), want);
}

TEST_F(Integrity, FillErrors) {
  const auto bytes = random_bytes(3 * 65536, 6);
  auto m = manifest_for(static_cast<std::int64_t>(bytes.size()), 65536);
  // The manifest promises three full chunks, but the file holds chunk 0 and 100 bytes of chunk 1.
  auto src = open(write("short", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 65536 + 100)), m);
  const std::vector<std::optional<ChainingValue>> empty(3);

  auto r = fill_cvs_and_root(src, empty, {0, 1, 2});
  ASSERT_FALSE(r);
  // Chunk 2 is missing as well, yet the error names the lowest failing chunk.
  EXPECT_EQ(r.error().message, "cv read 1: short chunk read");

  // Chunk 0 reads correctly, but slots 1 and 2 are neither filled nor listed; the first gap is
  // reported.
  auto missing = fill_cvs_and_root(src, empty, {0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no chaining value for chunk 1");

  // With three chunks the valid indices are 0 to 2.
  auto range = fill_cvs_and_root(src, empty, {3});
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message, "cv read 3: chunk index out of range");

  auto odd = src.manifest;
  odd.chunk_size = 65536 + 1024;
  odd.chunk_count = 3;
  // No file, no values and nothing listed: the message about the chunk size must still come first,
  // so the geometry is checked before the slots.
  ChunkSource odd_src{odd, nullptr, {}};
  auto refused = fill_cvs_and_root(odd_src, empty, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not a power of two"), std::string::npos);
}

TEST_F(Integrity, ZeroAndOneChunkFiles) {
  const auto want_empty = b3::hash(std::span<const std::uint8_t>{});
  auto empty_src = open(write("e", {}), manifest_for(0, 65536));
  EXPECT_EQ(empty_src.manifest.chunk_count, 0);
  // No chunks means no values to merge; the root is the hash of empty input, not an error.
  EXPECT_EQ(*fill_cvs_and_root(empty_src, {}, {}), want_empty);
  EXPECT_EQ(*file_root_hash(empty_src), want_empty);

  const auto one = random_bytes(4000, 7);
  auto one_src = open(write("o", one), manifest_for(4000, 65536));
  EXPECT_EQ(*fill_cvs_and_root(one_src, std::vector<std::optional<ChainingValue>>(1), {0}), b3::hash(one));
  EXPECT_EQ(*file_root_hash(one_src), b3::hash(one));
  ChunkSource no_file{one_src.manifest, nullptr, {}};
  // With the slot empty and no file to read, a one-chunk root has no source, so the call must
  // fail.
  EXPECT_FALSE(fill_cvs_and_root(no_file, std::vector<std::optional<ChainingValue>>(1), {}));
}

TEST_F(Integrity, ConcurrentReadsOfOneSource) {
  const auto bytes = random_bytes(16 * 65536 + 5, 8);
  auto src = open(write("a", bytes), manifest_for(static_cast<std::int64_t>(bytes.size()), 65536));
  // int rather than bool: vector<bool> packs its elements into shared words, and threads setting
  // neighbouring ones would race. Each thread writes only its own element.
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // All threads walk the same chunks from last to first on one shared source, so the reads
      // must not depend on a common file position.
      for (std::int64_t i = src.manifest.chunk_count - 1; i >= 0; --i) {
        auto c = read_chunk(src, i);
        if (!c) return;
        const auto begin = bytes.begin() + i * 65536;
        // The check for empty is needed because std::equal is true for an empty range. An early
        // return leaves the thread's entry at 0, which the final comparison reports.
        if (!std::equal(c->begin(), c->end(), begin) || c->empty()) return;
      }
      ok[t] = 1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(8, 1));
}

TEST_F(Integrity, FileBackedWriteLengthAndSync) {
  auto f = FdPositionedFile::open(dir_ / "w", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f) << f.error().message;
  const std::vector<std::uint8_t> data = {1, 2, 3, 4};
  // Writing 4 bytes at offset 10 extends the new file to 14; the skipped bytes 0 to 9 read back as
  // zeros.
  ASSERT_EQ(*(*f)->write_at(data, 10), 4u);
  ASSERT_TRUE((*f)->sync_data());
  ASSERT_TRUE((*f)->sync_all());
  EXPECT_EQ(fs::file_size(dir_ / "w"), 14u);
  std::vector<std::uint8_t> back(14);
  ASSERT_EQ(*(*f)->read_at(back, 0), 14u);
  EXPECT_EQ(back[10], 1);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(*(*f)->read_at(back, 14), 0u);  // end of file
  // Changes the length both ways: cut to 3 bytes, then extended to 100.
  ASSERT_TRUE((*f)->set_len(3));
  EXPECT_EQ(fs::file_size(dir_ / "w"), 3u);
  ASSERT_TRUE((*f)->set_len(100));
  EXPECT_EQ(fs::file_size(dir_ / "w"), 100u);
  // O_EXCL together with O_CREAT refuses a file that already exists.
  EXPECT_FALSE(FdPositionedFile::open(dir_ / "w", O_RDWR | O_CREAT | O_EXCL));
}

TEST_F(Integrity, FlushAndDropKeepsTheBytes) {
  auto f = FdPositionedFile::open(dir_ / "d", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(f) << f.error().message;
  std::vector<std::uint8_t> data(3 * 8192);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The middle block goes first, so the file starts with a gap that the write at 0 fills
  // afterwards.
  for (std::uint64_t off : {8192u, 0u, 16384u}) {
    ASSERT_EQ(*(*f)->write_at(std::span(data).subspan(off, 8192), off), 8192u);
    (*f)->start_writeback(off, 8192);
  }
  // Dropping must follow the write to disk: cached pages that were discarded unwritten would lose
  // the data compared below.
  for (std::uint64_t off : {0u, 8192u, 16384u}) ASSERT_TRUE((*f)->flush_and_drop(off, 8192));
  ASSERT_TRUE((*f)->flush_and_drop(0, 0));
  std::vector<std::uint8_t> back(data.size());
  ASSERT_EQ(*(*f)->read_at(back, 0), back.size());
  EXPECT_EQ(back, data);
  ASSERT_TRUE((*f)->sync_all());
  // A descriptor with nothing to write back has nothing to drop.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  FdPositionedFile pipe_end(p[1]);
  EXPECT_TRUE(pipe_end.flush_and_drop(0, 4096));
}

}  // namespace

// Chunk reads hand out reused buffers: a chunk read after a longer or a shorter one has
// exactly its own bytes, whatever order the chunks are read in and however often.
TEST_F(Integrity, ChunkReadsInReusedBuffersHoldOnlyTheirOwnBytes) {
  const auto bytes = random_bytes(5 * 65536 + 1234, 7);
  auto src = open(write("a", bytes), manifest_for(static_cast<std::int64_t>(bytes.size()), 65536));
  ASSERT_EQ(src.manifest.chunk_count, 6);
  // Chunk 5 has 1234 bytes, the others 65536. The order goes from short to long, long to short and
  // short to short, so a length or tail left over from the previous read would show.
  for (std::int64_t i : {5, 0, 5, 3, 5, 5, 1, 2, 4, 0}) {
    auto c = read_chunk(src, i);
    ASSERT_TRUE(c) << c.error().message;
    const auto from = bytes.begin() + i * 65536;
    const auto to = i == 5 ? bytes.end() : from + 65536;
    EXPECT_EQ(*c, std::vector<std::uint8_t>(from, to)) << "chunk " << i;
    // Returning the buffer is what makes it available for a later read; c must not be used after
    // the move.
    chunk_buffers().give(std::move(*c));
  }
}
