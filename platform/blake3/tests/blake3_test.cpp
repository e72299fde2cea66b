#include "kavri/blake3/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavri/test/bytes.hpp"
#include "kavri/test/hex.hpp"

namespace b3 = kavri::blake3;

namespace {

using kavri::test::pattern_bytes;
using kavri::test::random_bytes;
using kavri::test::to_hex;

struct Vector {
  std::size_t len;
  const char* hash;
  const char* keyed;
  const char* derived;
};
struct LargeVector {
  std::size_t len;
  const char* hash;
};
#include "blake3_vectors.inc"

constexpr char kKey[] = "whats the Elvish word for friend";
constexpr char kContext[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";

b3::Key test_key() {
  b3::Key k;
  std::copy_n(kKey, 32, k.begin());
  return k;
}

b3::Bytes sub(const std::vector<std::uint8_t>& v, std::size_t off, std::size_t n) {
  return b3::Bytes(v).subspan(off, n);
}

const std::vector<b3::Backend> kAll = {b3::Backend::kPortable, b3::Backend::kSse41,
                                       b3::Backend::kAvx2, b3::Backend::kAvx512};

// Runs each test once per back end this processor supports, forced for the whole test.
class PerBackend : public ::testing::TestWithParam<b3::Backend> {
 protected:
  void SetUp() override {
    if (!b3::set_backend(GetParam())) GTEST_SKIP() << "processor lacks " << b3::backend_name(GetParam());
  }
  void TearDown() override { b3::set_backend(b3::best_backend()); }
};

std::string backend_label(const ::testing::TestParamInfo<b3::Backend>& info) {
  switch (info.param) {
    case b3::Backend::kPortable: return "portable";
    case b3::Backend::kSse41: return "sse41";
    case b3::Backend::kAvx2: return "avx2";
    case b3::Backend::kAvx512: return "avx512";
  }
  return "unknown";
}

TEST_P(PerBackend, PublishedVectorsAllModesWithExtendedOutput) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.len);
    const auto in = pattern_bytes(v.len);
    std::vector<std::uint8_t> out(131);

    b3::Hasher().update(in).finalize_xof(out);
    EXPECT_EQ(to_hex(out), v.hash);
    EXPECT_EQ(to_hex(b3::hash(in)), std::string(v.hash).substr(0, 64));

    b3::Hasher::keyed(test_key()).update(in).finalize_xof(out);
    EXPECT_EQ(to_hex(out), v.keyed);
    EXPECT_EQ(to_hex(b3::keyed_hash(test_key(), in)), std::string(v.keyed).substr(0, 64));

    b3::derive_key(kContext, in, out);
    EXPECT_EQ(to_hex(out), v.derived);
  }
}

TEST_P(PerBackend, LargeInputsMatchIndependentHasher) {
  for (const auto& v : kLargeVectors) {
    SCOPED_TRACE(v.len);
    const auto in = pattern_bytes(v.len);
    EXPECT_EQ(to_hex(b3::hash(in)), v.hash);
    EXPECT_EQ(to_hex(b3::hash_parallel(in, 4)), v.hash);
    EXPECT_EQ(to_hex(b3::Hasher().update(in).finalize()), v.hash);
    EXPECT_EQ(to_hex(b3::Hasher().update_parallel(in, 3).finalize()), v.hash);
  }
}

// The incremental hasher must not depend on how the input is cut, whatever the alignment
// of the pieces to chunks and to the subtrees it hashes in one go.
TEST_P(PerBackend, IncrementalSplitsGiveTheSameHash) {
  const auto in = random_bytes(300 * 1024 + 77, 1);
  const auto want = b3::hash(in);
  for (std::size_t piece : {1u, 63u, 64u, 65u, 1000u, 1023u, 1024u, 1025u, 4096u, 65537u, 200000u}) {
    SCOPED_TRACE(piece);
    b3::Hasher h;
    for (std::size_t off = 0; off < in.size(); off += piece)
      h.update(sub(in, off, std::min(piece, in.size() - off)));
    EXPECT_EQ(h.finalize(), want);
  }
}

TEST_P(PerBackend, ExtendedOutputSeek) {
  const auto in = pattern_bytes(5000);
  std::vector<std::uint8_t> whole(300), part(100);
  b3::Hasher h;
  h.update(in);
  h.finalize_xof(whole);
  h.finalize_xof(part, 77);
  EXPECT_EQ(to_hex(part), to_hex(b3::Bytes(whole).subspan(77, 100)));
}

INSTANTIATE_TEST_SUITE_P(Backends, PerBackend, ::testing::ValuesIn(kAll), backend_label);

// Every vector path against the portable one: lengths around the lane widths, chunk and
// batch edges, multiples of 64 KiB and odd sizes, in all three modes.
TEST(Backends, VectorPathsMatchPortable) {
  std::vector<std::size_t> lengths = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073,
                                      4 * 1024, 4 * 1024 + 1, 8 * 1024 - 1, 16 * 1024,
                                      16 * 1024 + 1, 17 * 1024, 31 * 1024 + 5, 255 * 1024,
                                      256 * 1024, 256 * 1024 + 1, 257 * 1024, 1234567};
  for (std::size_t k = 1; k <= 9; ++k) lengths.push_back(k * 65536);
  for (std::size_t k = 1; k <= 4; ++k) lengths.push_back(k * 65536 + 1);
  for (std::size_t k = 1; k <= 4; ++k) lengths.push_back(k * 65536 - 1);

  const auto data = random_bytes(1300000, 7);
  struct Want {
    b3::Digest plain, keyed;
    std::vector<std::uint8_t> derived;
    b3::Cv cv_at_offset;
  };
  auto run = [&](std::size_t n) {
    Want w{};
    const auto in = sub(data, 0, n);
    w.plain = b3::hash(in);
    w.keyed = b3::keyed_hash(test_key(), in);
    w.derived.resize(40);
    b3::derive_key("kavri-test-v1", in, w.derived);
    // A subtree somewhere far into a file: counter 2^32 + 64 exercises the high counter word.
    if (n > 0) w.cv_at_offset = b3::subtree_cv(in, ((std::uint64_t{1} << 32) + 64) * 1024);
    return w;
  };

  ASSERT_TRUE(b3::set_backend(b3::Backend::kPortable));
  std::vector<Want> want;
  for (auto n : lengths) want.push_back(run(n));

  for (auto backend : {b3::Backend::kSse41, b3::Backend::kAvx2, b3::Backend::kAvx512}) {
    if (!b3::set_backend(backend)) continue;
    SCOPED_TRACE(std::string(b3::backend_name(backend)));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      SCOPED_TRACE(lengths[i]);
      const auto got = run(lengths[i]);
      EXPECT_EQ(got.plain, want[i].plain);
      EXPECT_EQ(got.keyed, want[i].keyed);
      EXPECT_EQ(got.derived, want[i].derived);
      EXPECT_EQ(got.cv_at_offset, want[i].cv_at_offset);
    }
  }
  b3::set_backend(b3::best_backend());
}

TEST(Backends, BestIsSupportedAndActiveByDefault) {
  EXPECT_TRUE(b3::backend_supported(b3::best_backend()));
  EXPECT_TRUE(b3::backend_supported(b3::Backend::kPortable));
  EXPECT_EQ(b3::active_backend(), b3::best_backend());
}

// Chaining values of the subtrees of a file, merged by the tree rule, give the whole hash.
TEST(Tree, ChunkCvsOfAFileGiveItsHash) {
  const auto in = random_bytes(3 * 65536 - 100, 3);
  for (std::size_t chunk : {1024u, 4096u, 65536u}) {
    SCOPED_TRACE(chunk);
    std::vector<b3::Cv> cvs;
    for (std::size_t off = 0; off < in.size(); off += chunk)
      cvs.push_back(b3::subtree_cv(sub(in, off, std::min(chunk, in.size() - off)), off));
    ASSERT_GE(cvs.size(), 2u);
    EXPECT_EQ(b3::root_from_cvs(cvs), b3::hash(in));
  }
}

TEST(Tree, SplitsIntoTwoThreeAndFiveSubtrees) {
  constexpr std::size_t kPiece = 8192;
  for (std::size_t pieces : {2u, 3u, 5u}) {
    SCOPED_TRACE(pieces);
    const auto in = random_bytes((pieces - 1) * kPiece + 1500, 11);
    std::vector<b3::Cv> cvs;
    for (std::size_t i = 0; i < pieces; ++i)
      cvs.push_back(b3::subtree_cv(sub(in, i * kPiece, std::min(kPiece, in.size() - i * kPiece)),
                                   i * kPiece));
    EXPECT_EQ(b3::root_from_cvs(cvs), b3::hash(in));
  }
  // Five: the root is the parent of the first four merged and the fifth.
  const auto in = random_bytes(4 * kPiece + 10, 12);
  std::vector<b3::Cv> cvs;
  for (std::size_t i = 0; i < 5; ++i)
    cvs.push_back(b3::subtree_cv(sub(in, i * kPiece, std::min(kPiece, in.size() - i * kPiece)),
                                 i * kPiece));
  const auto left = b3::merge_cvs(std::span(cvs).first(4));
  EXPECT_EQ(left, b3::subtree_cv(sub(in, 0, 4 * kPiece), 0));
  EXPECT_EQ(b3::parent_root(left, cvs[4]), b3::hash(in));
  EXPECT_EQ(b3::merge_cvs(cvs), b3::parent_cv(left, cvs[4]));
  EXPECT_EQ(b3::merge_cvs(std::span(cvs).first(1)), cvs[0]);
}

TEST(Tree, LargeSubtreeCvParallelMatches) {
  const auto in = random_bytes(9 * 1048576 + 3, 5);
  const std::uint64_t off = std::uint64_t{16} << 20;
  EXPECT_EQ(b3::subtree_cv_parallel(in, off, 4), b3::subtree_cv(in, off));
  EXPECT_EQ(b3::hash_parallel(in, 8), b3::hash(in));
  EXPECT_EQ(b3::hash_parallel(in, 0), b3::hash(in));
}

TEST(Tree, RootNeedsTwoValues) {
  std::vector<b3::Cv> one(1);
  EXPECT_THROW((void)b3::root_from_cvs(one), std::invalid_argument);
  EXPECT_THROW((void)b3::merge_cvs({}), std::invalid_argument);
}

}  // namespace
