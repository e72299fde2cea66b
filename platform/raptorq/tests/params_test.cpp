#include "params.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tables.hpp"

namespace kavri::raptorq::detail {
namespace {

TEST(Tables, MatchTheDataFile) {
  std::ifstream in(KAVRI_RAPTORQ_TABLES_JSON);
  ASSERT_TRUE(in) << KAVRI_RAPTORQ_TABLES_JSON;
  const auto j = nlohmann::json::parse(in);
  const std::uint32_t* v[] = {kV0, kV1, kV2, kV3};
  const char* names[] = {"V0", "V1", "V2", "V3"};
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(j[names[t]].size(), 256u);
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(v[t][i], j[names[t]][i].get<std::uint32_t>()) << names[t] << i;
  }
  ASSERT_EQ(j["table2"].size(), kTable2Rows);
  for (std::size_t i = 0; i < kTable2Rows; ++i) {
    const auto& row = j["table2"][i];
    const SystematicIndex& r = kTable2[i];
    ASSERT_EQ((std::array{r.k_prime, r.j, r.s, r.h, r.w}),
              (std::array{row[0].get<std::uint32_t>(), row[1].get<std::uint32_t>(), row[2].get<std::uint32_t>(),
                          row[3].get<std::uint32_t>(), row[4].get<std::uint32_t>()}))
        << "row " << i;
  }
  ASSERT_EQ(j["oct_exp"].size(), 510u);
  for (std::size_t i = 0; i < 510; ++i) ASSERT_EQ(kOctExp[i], j["oct_exp"][i].get<int>()) << i;
  ASSERT_EQ(j["oct_log"].size(), 256u);
  for (std::size_t i = 1; i < 256; ++i) ASSERT_EQ(kOctLog[i], j["oct_log"][i].get<int>()) << i;
  ASSERT_EQ(j["deg_f"].size(), 31u);
  for (std::size_t i = 0; i < 31; ++i) ASSERT_EQ(kDegF[i], j["deg_f"][i].get<std::uint32_t>()) << i;
}

TEST(Tables, ExpAndLogAreInverse) {
  for (unsigned i = 1; i < 256; ++i) EXPECT_EQ(kOctExp[kOctLog[i]], i);
  for (unsigned i = 0; i < 255; ++i) EXPECT_EQ(kOctExp[i + 255], kOctExp[i]);
}

TEST(BlockParams, LooksUpThePaddedSize) {
  struct Case {
    std::uint32_t k, k_prime, j, s, h, w, l, p, p1;
  };
  // From table 2: L = K'+S+H, P = L-W, P1 the next prime from P.
  const Case cases[] = {
      {1, 10, 254, 7, 10, 17, 27, 10, 11},
      {10, 10, 254, 7, 10, 17, 27, 10, 11},
      {11, 12, 630, 7, 10, 19, 29, 10, 11},
      {12, 12, 630, 7, 10, 19, 29, 10, 11},
      {512, 526, 923, 41, 10, 541, 577, 36, 37},
      {56403, 56403, 471, 907, 16, 56951, 57326, 375, 379},
  };
  for (const Case& c : cases) {
    const auto p = block_params(c.k);
    ASSERT_TRUE(p) << c.k;
    EXPECT_EQ(p->k_prime, c.k_prime) << c.k;
    EXPECT_EQ(p->j, c.j) << c.k;
    EXPECT_EQ(p->s, c.s) << c.k;
    EXPECT_EQ(p->h, c.h) << c.k;
    EXPECT_EQ(p->w, c.w) << c.k;
    EXPECT_EQ(p->l, c.l) << c.k;
    EXPECT_EQ(p->p, c.p) << c.k;
    EXPECT_EQ(p->p1, c.p1) << c.k;
    EXPECT_EQ(p->b, c.w - c.s) << c.k;
  }
  EXPECT_FALSE(block_params(0));
  EXPECT_FALSE(block_params(56404));
  // Every K' is its own padded size and K'+1 moves to the next row.
  for (std::uint32_t i = 0; i + 1 < kTable2Rows; ++i) {
    ASSERT_EQ(block_params(kTable2[i].k_prime)->k_prime, kTable2[i].k_prime);
    ASSERT_EQ(block_params(kTable2[i].k_prime + 1)->k_prime, kTable2[i + 1].k_prime);
  }
}

TEST(Rand, KnownValues) {
  // Rand[0,0,2^32) is V0[0]^V1[0]^V2[0]^V3[0].
  EXPECT_EQ(rand_value(0, 0, 0xffffffffu), (251291136u ^ 807385413u ^ 1629829892u ^ 1191369816u) % 0xffffffffu);
  EXPECT_EQ(rand_value(0, 0, 0xffffffffu), 415381529u);
  EXPECT_EQ(rand_value(0x01020304, 5, 1u << 20), 849616u);
  EXPECT_EQ(rand_value(0xffffffffu, 7, 1000), 20u);
}

TEST(Degree, FollowsTheDistributionTable) {
  EXPECT_EQ(degree(0, 100), 1u);
  EXPECT_EQ(degree(5242, 100), 1u);
  EXPECT_EQ(degree(5243, 100), 2u);
  EXPECT_EQ(degree(529530, 100), 2u);
  EXPECT_EQ(degree(529531, 100), 3u);
  EXPECT_EQ(degree(1017662, 100), 30u);
  EXPECT_EQ(degree((1u << 20) - 1, 100), 30u);
  EXPECT_EQ(degree((1u << 20) - 1, 17), 15u);  // capped at W-2
}

TEST(Tuple, KnownValues) {
  struct Case {
    std::uint32_t k, x;
    Tuple t;
  };
  // (d, a, b, d1, a1, b1) worked out from section 5.3.5.4.
  const Case cases[] = {
      {10, 0, {2, 4, 9, 2, 5, 1}},
      {10, 1, {7, 6, 12, 2, 1, 3}},
      {10, 2, {15, 6, 3, 2, 1, 0}},
      {10, 9, {6, 3, 16, 2, 6, 4}},
      {10, 10, {2, 15, 15, 2, 10, 7}},
      {10, 25, {2, 16, 14, 2, 8, 0}},
      {512, 0, {6, 165, 60, 2, 1, 15}},
      {512, 513, {1, 232, 293, 2, 30, 9}},
      {512, 100000, {4, 90, 98, 2, 20, 16}},
      {56403, 56402, {3, 19983, 39482, 2, 248, 298}},
      {56403, 16777215, {13, 15158, 38447, 2, 168, 69}},
  };
  for (const Case& c : cases) {
    const Tuple t = tuple(*block_params(c.k), c.x);
    EXPECT_EQ((std::array{t.d, t.a, t.b, t.d1, t.a1, t.b1}),
              (std::array{c.t.d, c.t.a, c.t.b, c.t.d1, c.t.a1, c.t.b1}))
        << "K=" << c.k << " X=" << c.x;
  }
}

TEST(Tuple, ColumnsFollowTheEncodingWalk) {
  // K'=10: W=17, P=10, P1=11. X=0 gives (2,4,9,2,5,1): LT columns 9, 13; PI walk b1=1, 6.
  const BlockParams p = *block_params(10);
  std::uint32_t cols[kMaxTupleColumns];
  ASSERT_EQ(tuple_columns(p, tuple(p, 0), cols), 4u);
  EXPECT_EQ((std::array{cols[0], cols[1], cols[2], cols[3]}), (std::array{9u, 13u, 17u + 1u, 17u + 6u}));
  // X=25 gives (2,16,14,2,8,0): LT 14, (14+16)%17=13; PI 0, 8.
  ASSERT_EQ(tuple_columns(p, tuple(p, 25), cols), 4u);
  EXPECT_EQ((std::array{cols[0], cols[1], cols[2], cols[3]}), (std::array{14u, 13u, 17u, 25u}));
  // X=10 gives (2,15,15,2,10,7): PI walk 7, (7+10)%11=6.
  ASSERT_EQ(tuple_columns(p, tuple(p, 10), cols), 4u);
  EXPECT_EQ((std::array{cols[0], cols[1], cols[2], cols[3]}), (std::array{15u, 13u, 24u, 23u}));
}

}  // namespace
}  // namespace kavri::raptorq::detail
