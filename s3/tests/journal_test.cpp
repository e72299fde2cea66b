/*
 * Checks the record that lets an interrupted multipart upload be resumed: its JSON text, what the
 * reader refuses, and where it lies on disk. A record is written under a path made from the
 * integration and the key, read back, and then matched against the file's size and modification
 * time to decide whether it still applies. The last test covers how many parts may be in flight
 * under a byte budget.
 */
#include <gtest/gtest.h>

#include "kavri/s3/multipart.hpp"
#include "kavri/test/scoped_env.hpp"
#include "kavri/test/temp_dir.hpp"

namespace kavri::s3 {
namespace {

TEST(Journal, WritesCompactJsonAndReadsItBack) {
  // 2^70 does not fit in 64 bits, so the modification time has to pass through the JSON as a whole
  // integer without being cut or rounded.
  MpJournal j{1, "https://e", "b", "k/\"x\"", "up-1", 123, kLanePartSize, static_cast<unsigned __int128>(1) << 70};
  auto text = journal_to_json(j);
  EXPECT_EQ(text, R"({"v":1,"endpoint":"https://e","bucket":"b","key":"k/\"x\"","upload_id":"up-1","size":123,"part_size":16777216,"mtime_ns":1180591620717411303424})");
  auto back = journal_from_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->key, j.key);
  EXPECT_TRUE(back->mtime_ns == j.mtime_ns);
  EXPECT_TRUE(journal_matches(*back, 123, j.mtime_ns));
  EXPECT_FALSE(journal_matches(*back, 124, j.mtime_ns));
  EXPECT_FALSE(journal_matches(*back, 123, 0));
  // The part size is the writer's to judge (a large file's parts are larger): it is kept, and
  // a journal of the same file matches whatever size it names.
  back->part_size = 32 * kLanePartSize;
  EXPECT_TRUE(journal_matches(*back, 123, j.mtime_ns));
}

TEST(Journal, RefusesWhatIsNotARecord) {
  // Left without its closing brace so that each check can add its own ending. An unknown field is
  // accepted, while a repeated field or text after the object is refused.
  const std::string good = R"({"v":1,"endpoint":"","bucket":"b","key":"k","upload_id":"u","size":1,"part_size":16777216,"mtime_ns":0)";
  EXPECT_TRUE(journal_from_json(good + ",\"extra\":true}"));
  EXPECT_EQ(journal_from_json(R"({"endpoint":"","bucket":"b","key":"k","upload_id":"u","size":1,"part_size":1,"mtime_ns":0})").error().message,
            "missing field `v`");
  EXPECT_EQ(journal_from_json(good + ",\"size\":2}").error().message, "duplicate field `size`");
  EXPECT_FALSE(journal_from_json(good + "} x"));
  EXPECT_FALSE(journal_from_json(R"({"v":1,"endpoint":"","bucket":"b","key":"k","upload_id":"u","size":1,"part_size":1,"mtime_ns":-1})"));
  EXPECT_FALSE(journal_from_json(R"({"v":1,"endpoint":"","bucket":"b","key":"k","upload_id":"u","size":-1,"part_size":1,"mtime_ns":0})"));
}

TEST(Journal, OneFilePerIntegrationAndKey) {
  test::TempDir root("s3-journal");
  // Journals go below this root, so the test stays out of the user's own configuration.
  test::ScopedEnv env("KAVRI_CONFIG_ROOT", root.path.c_str());
  auto a = journal_path("p1", "k");
  auto b = journal_path("p2", "k");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path().filename(), "s3_multipart");
  EXPECT_EQ(a->filename().string().size(), 64u + 5u);
  MpJournal j{1, "", "b", "k", "u", 5, kLanePartSize, 9};
  ASSERT_TRUE(write_journal(*a, j));
  auto r = read_journal(*a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->upload_id, "u");
  remove_journal(*a);
  EXPECT_FALSE(read_journal(*a));
  remove_journal(*a);  // already gone: nothing happens
}

TEST(Journal, PartsInFlightUnderTheBudget) {
  constexpr std::uint64_t MiB = 1 << 20;
  // The budget is divided by the 16 MiB part size and rounded down: 40 MiB allows 2 parts. 10 MiB
  // would allow none, so one is the floor. A budget of 0 means no limit, the same as none given,
  // and the count asked for is never exceeded.
  EXPECT_EQ(part_concurrency(8, 40 * MiB), 2u);
  EXPECT_EQ(part_concurrency(8, 10 * MiB), 1u);
  EXPECT_EQ(part_concurrency(8, 0), 8u);
  EXPECT_EQ(part_concurrency(8, std::nullopt), 8u);
  EXPECT_EQ(part_concurrency(0, std::nullopt), 1u);
  EXPECT_EQ(part_concurrency(3, 1000 * MiB), 3u);
}

}  // namespace
}  // namespace kavri::s3
