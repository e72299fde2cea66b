// Plan tiers, the compression gate and the in-flight budget.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kavri/core/plan.hpp"

namespace kavri::core {
namespace {

TEST(PlanTier, NamesTrimmedAndLowered) {
  const PaidPlanNames names{"basic", "plus", "max"};
  EXPECT_EQ(plan_tier("basic", names), 1);
  EXPECT_EQ(plan_tier("PLUS ", names), 2);
  EXPECT_EQ(plan_tier("\xe3\x80\x80Max\t", names), 3);  // ideographic space is white space
  EXPECT_EQ(plan_tier("", names), 0);
  EXPECT_EQ(plan_tier("   ", names), 0);
  EXPECT_EQ(plan_tier("pl us", names), 0);
  EXPECT_EQ(plan_tier("free", names), 0);
  EXPECT_EQ(plan_tier("\xc3\x89" "basic", names), 0);

  set_paid_plan_names(names);
  EXPECT_EQ(plan_tier("Max"), 3);
  set_paid_plan_names({});
  EXPECT_EQ(plan_tier("max"), 0);
}

TEST(CompressGate, StartsSkippedForCompressedFormats) {
  struct Case {
    const char* name;
    bool skip;
  };
  const Case cases[] = {
      {"movie.MP4", true},      {"C:\\videos\\clip.mkv", true}, {"a/b/archive.tar.gz", true},
      {"notes.txt", false},     {"README", false},              {".gz", false},
      {"trailing.", false},     {"data.gz.part", false},        {"folder.zip/file", false},
      {"x.JAR", true},          {"photo.heic", true},           {"deck.pptx", true},
  };
  for (const auto& c : cases) {
    auto g = pick_codec_for_name(c.name, true);
    EXPECT_EQ(g.skip.load(), c.skip) << c.name;
    EXPECT_FALSE(g.force.load());
    EXPECT_FALSE(g.sniffed.load());
    EXPECT_FALSE(g.helped.load());
  }
  auto off = pick_codec_for_name("movie.mp4", false);
  EXPECT_TRUE(off.force.load());
  EXPECT_FALSE(off.skip.load());
}

TEST(CompressGate, EncoderProtocol) {
  auto g = pick_codec_for_name("a.zip", true);
  // Skipped: only chunks 0, 64, 128 are tried.
  int tried = 0;
  for (int i = 0; i < 130; ++i) tried += g.should_try() ? 1 : 0;
  EXPECT_EQ(tried, 3);
  g.record(true);
  EXPECT_FALSE(g.skip.load());
  EXPECT_TRUE(g.helped.load());
  EXPECT_TRUE(g.should_try());

  auto h = pick_codec_for_name("a.txt", true);
  for (int i = 0; i < 8; ++i) h.record(false);
  EXPECT_EQ(h.miss_streak.load(), 8u);
  h.should_try();  // chunk 0 is always tried
  EXPECT_FALSE(h.should_try());
  h.miss_streak.store(UINT32_MAX);
  h.record(false);
  EXPECT_EQ(h.miss_streak.load(), UINT32_MAX);  // saturates

  EXPECT_TRUE(h.claim_sniff());
  EXPECT_FALSE(h.claim_sniff());
}

TEST(InflightBudget, ParsesMebibytes) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"64", 67108864ULL},
      {"  +8 ", 8388608ULL},
      {"0", 0ULL},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"8M", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++8", std::nullopt},
      {"17592186044415", 17592186044415ULL * 1048576ULL},
      {"17592186044416", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"\xc2\xa0" "2\xe2\x80\x83", 2097152ULL},  // no-break space and em space trimmed
      {"\xff" "2", std::nullopt},                 // not valid Unicode
  };
  for (const auto& c : cases) EXPECT_EQ(parse_inflight_budget(c.value), c.bytes) << c.value;

  ::unsetenv("KAVRI_INFLIGHT_BUDGET_MB");
  EXPECT_EQ(inflight_budget_bytes(), std::nullopt);
  ::setenv("KAVRI_INFLIGHT_BUDGET_MB", " 3 ", 1);
  EXPECT_EQ(inflight_budget_bytes(), 3145728ULL);
  ::unsetenv("KAVRI_INFLIGHT_BUDGET_MB");
}

}  // namespace
}  // namespace kavri::core
