#include "kavri/agent/resume.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kavri/blake3/blake3.hpp"
#include <kavri/test/temp_dir.hpp>

#include "test_manifest.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;

namespace {

using test::put;
using test::slurp;
using test::TempDir;

core::FileManifest manifest(std::int64_t size, std::int64_t chunk, std::uint8_t seed = 1) {
  return test::file_manifest("f.bin", size, chunk, test::filled_hash(seed));
}

}  // namespace

TEST(HaveBitmap, CanonicalTable) {
  struct Case { std::vector<std::uint8_t> bits; std::int64_t n; bool ok; };
  const Case cases[] = {
      {{}, 0, true}, {{}, 9, true}, {{0x00}, 0, false}, {{0xFF}, 8, true},
      {{0x80}, 8, true}, {{0xFF, 0x80}, 9, true}, {{0xFF, 0x81}, 9, false},
      {{0xFF}, 9, false}, {{0xFF, 0x00, 0x00}, 9, false}, {{0xE0}, 3, true}, {{0xF0}, 3, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(have_bitmap_is_canonical(c.bits, c.n), c.ok) << "n=" << c.n << " size=" << c.bits.size();
}

TEST(ResumeJournal, ThresholdTable) {
  EXPECT_EQ(mark_threshold(4 << 20), 16);
  EXPECT_EQ(mark_threshold(64 << 10), 1024);
  EXPECT_EQ(mark_threshold(64 << 20), 1);
  EXPECT_EQ(mark_threshold((64 << 20) + 1), 1);
  EXPECT_EQ(mark_threshold(1024), 8192);
  EXPECT_EQ(mark_threshold(0), 8192);
}

TEST(ResumeJournal, EmptyFileIsCompleteAndRefusesMarks) {
  TempDir d;
  auto j = load_resume_journal(d.path / "f.kavri-resume", manifest(0, 65536));
  EXPECT_TRUE(j->complete());
  EXPECT_FALSE(j->snapshot());
  auto r = j->mark(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "resume: mark index out of range");
  EXPECT_FALSE(j->mark(-1));
  ASSERT_TRUE(j->flush());
  EXPECT_NE(slurp(d.path / "f.kavri-resume").find("\"haveBitmap\":\"\""), std::string::npos);
}

TEST(ResumeJournal, NineChunksRoundTripAndFlushRules) {
  TempDir d;
  auto side = d.path / "f.kavri-resume";
  auto m = manifest(9 * 65536, 65536);
  auto j = load_resume_journal(side, m);
  EXPECT_FALSE(j->is_marked(8));
  ASSERT_TRUE(j->mark(8));
  ASSERT_TRUE(j->mark(8));  // again: no change
  EXPECT_EQ(j->have_count(), 1);
  EXPECT_FALSE(fs::exists(side));  // below threshold and within 5 s
  EXPECT_EQ((*j->snapshot()), (core::Bytes{0x00, 0x80}));
  ASSERT_TRUE(j->flush());
  auto text = slurp(side);
  EXPECT_EQ(text.rfind("{\"name\":\"f.bin\",\"size\":589824,\"chunkSize\":65536,\"chunkCount\":9,\"rootHash\":\"0101", 0), 0u) << text;

  auto k = load_resume_journal(side, m);
  EXPECT_TRUE(k->is_marked(8));
  EXPECT_FALSE(k->is_marked(0));
  EXPECT_FALSE(k->is_marked(9));
  EXPECT_EQ(k->have_count(), 1);
}

TEST(ResumeJournal, FiveSecondRuleWithInjectedClock) {
  TempDir d;
  auto side = d.path / "f.kavri-resume";
  auto j = load_resume_journal(side, manifest(100 * 65536, 65536));
  auto t = ResumeJournal::Clock::now();
  j->set_clock([&] { return t; });
  ASSERT_TRUE(j->flush());
  fs::remove(side);
  ASSERT_TRUE(j->mark(0));
  EXPECT_FALSE(fs::exists(side));
  t += std::chrono::seconds(5);
  ASSERT_TRUE(j->mark(1));
  EXPECT_TRUE(fs::exists(side));
}

TEST(ResumeJournal, SixteenthMarkFlushesAtFourMiB) {
  TempDir d;
  auto side = d.path / "f.kavri-resume";
  auto j = load_resume_journal(side, manifest(32ll << 22, 4 << 20));
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(j->mark(i));
  EXPECT_FALSE(fs::exists(side));
  ASSERT_TRUE(j->mark(15));
  EXPECT_TRUE(fs::exists(side));
}

TEST(ResumeJournal, RejectedSidecarsStartFresh) {
  auto m = manifest(9 * 65536, 65536);
  TempDir d;
  auto side = d.path / "f.kavri-resume";
  {
    auto j = load_resume_journal(side, m);
    ASSERT_TRUE(j->mark(0));
    ASSERT_TRUE(j->flush());
  }
  const std::string good = slurp(side);
  auto with = [&](std::string from, std::string to) {
    std::string s = good;
    auto p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) s.replace(p, from.size(), to);
    return s;
  };
  // haveBitmap "gAA=" holds 0x80 0x00.
  struct Case { std::string name; std::string text; std::int64_t have; };
  const Case cases[] = {
      {"good", good, 1},
      {"extra key", with("{\"name\"", "{\"extra\":[1,{\"a\":null}],\"name\""), 1},
      {"bit changed, mac not", with("\"gAA=\"", "\"wAA=\""), 0},
      {"size twice", with("\"size\":589824", "\"size\":589824,\"size\":589824"), 0},
      {"missing mac", with(",\"mac\":", ",\"nomac\":"), 0},
      {"negative size", with("\"size\":589824", "\"size\":-1"), 0},
      {"trailing junk", good + "x", 0},
      {"other size", with("\"size\":589824", "\"size\":589825"), 0},
      {"non canonical", with("\"gAA=\"", "\"gAE=\""), 0},
      {"null name", with("\"name\":\"f.bin\"", "\"name\":null"), 0},
  };
  for (const auto& c : cases) {
    put(side, c.text);
    EXPECT_EQ(load_resume_journal(side, m)->have_count(), c.have) << c.name;
  }
  // Array form of the same values is accepted.
  {
    put(side, good);
    auto text = good;
    // Build the array by dropping the keys.
    std::string arr = "[";
    core::JsonReader r{core::ByteView(text)};
    ASSERT_TRUE(r.begin_object());
    std::string key;
    bool first = true;
    while (*r.next_member(key)) {
      auto start = r.offset();
      ASSERT_TRUE(r.skip_value());
      if (!first) arr += ",";
      first = false;
      arr += text.substr(start, r.offset() - start);
    }
    arr += "]";
    put(side, arr);
    EXPECT_EQ(load_resume_journal(side, m)->have_count(), 1) << arr;
  }
  // Another root hash: fresh and silent; another chunk size: fresh.
  put(side, good);
  EXPECT_EQ(load_resume_journal(side, manifest(9 * 65536, 65536, 2))->have_count(), 0);
  EXPECT_EQ(load_resume_journal(side, manifest(9 * 65536, 131072))->have_count(), 0);
  put(side, good);
  EXPECT_TRUE(sidecar_belongs_to(*open_dir(d.path), "f.kavri-resume", m));
  EXPECT_FALSE(sidecar_belongs_to(*open_dir(d.path), "f.kavri-resume", manifest(9 * 65536, 65536, 2)));
}

TEST(ResumeJournal, SymlinkAtTmpPathFailsEveryFlush) {
  TempDir d;
  auto side = d.path / "f.kavri-resume";
  auto j = load_resume_journal(side, manifest(9 * 65536, 65536));
  ASSERT_TRUE(j->flush());
  const auto before = slurp(side);
  put(d.path / "victim", "keep");
  fs::create_symlink(d.path / "victim", d.path / "f.kavri-resume.tmp");
  ASSERT_TRUE(j->mark(3));
  auto r = j->flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refusing to follow a symlink in the destination: " + side.string() + ".tmp");
  EXPECT_EQ(slurp(side), before);
  EXPECT_EQ(slurp(d.path / "victim"), "keep");
}

TEST(ResumeJournal, FailedRenameLeavesNoTmpAndFailedHookWritesNothing) {
  TempDir d;
  auto side = d.path / "f.kavri-resume";
  fs::create_directories(side / "occupied");  // rename onto a non-empty folder fails
  auto j = load_resume_journal(side, manifest(9 * 65536, 65536));
  EXPECT_FALSE(j->flush());
  EXPECT_FALSE(fs::exists(d.path / "f.kavri-resume.tmp"));
  fs::remove_all(side);

  int calls = 0;
  j->set_pre_write_hook([&]() -> Result<void> { ++calls; return fail("sync failed"); });
  auto r = j->flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sync failed");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(side));
}

TEST(ResumeJournal, RemoveIfExistsAndRefuseSymlink) {
  TempDir d;
  EXPECT_TRUE(remove_if_exists(d.path / "nothing"));
  put(d.path / "a", "x");
  EXPECT_TRUE(remove_if_exists(d.path / "a"));
  EXPECT_FALSE(fs::exists(d.path / "a"));
  fs::create_symlink(d.path / "gone", d.path / "link");
  EXPECT_FALSE(refuse_symlink(d.path / "link"));
  EXPECT_TRUE(refuse_symlink(d.path / "missing"));
}
