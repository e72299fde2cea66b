#include "kavri/agent/sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <set>
#include <sstream>

#include "kavri/blake3/blake3.hpp"
#include "kavri/core/manifest.hpp"
#include <kavri/test/temp_dir.hpp>

#include "test_manifest.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;

namespace {

using test::put;
using test::slurp;
using test::TempDir;

core::FileManifest manifest(const std::string& name, std::uint8_t seed = 7, std::string rel = "") {
  auto m = test::file_manifest(name, 3, 65536, test::filled_hash(seed));
  m.rel_path = std::move(rel);
  return m;
}

std::string reserved_name(FolderSink& s, const core::FileManifest& m) {
  auto rel = rel_path_of(m);
  auto r = s.reserve_destination(rel, m);
  if (!r) return "error: " + r.error().message;
  return s.destination(rel)->filename().string();
}

}  // namespace

TEST(FolderSink, CollisionNamesTable) {
  struct Case { std::vector<std::string> present; std::string name; std::string want; };
  const Case cases[] = {
      {{"photo.jpg"}, "photo.jpg", "photo (1).jpg"},
      {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"README"}, "README", "README (1)"},
      {{".profile"}, ".profile", ".profile (1)"},
      {{"notes."}, "notes.", "notes (1)."},
      {{}, "free.txt", "free.txt"},
      // A user's own "x.kavri" is never adopted as the partial of a new x.
      {{"x.kavri"}, "x", "x (1)"},
      {{"y.kavri-resume"}, "y", "y (1)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& p : c.present) put(d.path / p, "mine");
    FolderSink s(d.path);
    EXPECT_EQ(reserved_name(s, manifest(c.name)), c.want) << c.name;
    for (const auto& p : c.present) EXPECT_EQ(slurp(d.path / p), "mine");
  }
}

TEST(FolderSink, DanglingLinkAndClaimedSiblings) {
  TempDir d;
  fs::create_symlink(d.path / "nowhere", d.path / "a.txt");
  FolderSink s(d.path);
  EXPECT_EQ(reserved_name(s, manifest("a.txt")), "a (1).txt");
  // x.kavri reserved first makes x become x (1); the reverse gives x (1).kavri.
  EXPECT_EQ(reserved_name(s, manifest("x.kavri", 1)), "x.kavri");
  EXPECT_EQ(reserved_name(s, manifest("x", 2)), "x (1)");
  EXPECT_EQ(reserved_name(s, manifest("y", 3)), "y");
  EXPECT_EQ(reserved_name(s, manifest("y.kavri", 4)), "y (1).kavri");
}

TEST(FolderSink, FolderComponentsTable) {
  TempDir d;
  fs::create_directories(d.path / "real");
  fs::create_symlink(d.path / "real", d.path / "link");
  put(d.path / "plain", "x");
  FolderSink s(d.path);
  struct Case { std::string rel; std::string want; };
  const Case cases[] = {
      {"link/f.txt", "error: bad_manifest: refusing to follow a symlink in the destination: " + (d.path / "link").string()},
      {"plain/f.txt", "error: bad_manifest: destination component exists and is not a directory: " + (d.path / "plain").string()},
      {"new/deeper/f.txt", "f.txt"},
      {"../f.txt", "error: bad_manifest: invalid relative path"},
  };
  for (const auto& c : cases) {
    auto m = manifest("f.txt", 9, c.rel);
    EXPECT_EQ(reserved_name(s, m), c.want) << c.rel;
  }
  EXPECT_TRUE(fs::is_directory(d.path / "new/deeper"));
  EXPECT_TRUE(fs::is_empty(d.path / "real"));
  EXPECT_EQ(reserved_name(s, manifest("..")), "error: bad_manifest: invalid file name");
}

TEST(FolderSink, MissingBaseIsCreatedAndProgramFolderRefused) {
  TempDir d;
  FolderSink s(d.path / "a" / "b");
  EXPECT_EQ(reserved_name(s, manifest("f")), "f");
  FolderSink p(d.path);
  p.set_program_folder_for_tests(fs::canonical(d.path));
  EXPECT_EQ(reserved_name(p, manifest("f")),
            "error: refusing to save into the folder kavri itself runs from — choose a different destination folder");
  EXPECT_EQ(reserved_name(p, manifest("f", 7, "sub/f")), "f");
  // The real program folder: the folder of this test binary.
  FolderSink own(*program_folder());
  EXPECT_EQ(reserved_name(own, manifest("never-saved")).rfind("error: refusing to save", 0), 0u);
}

TEST(FolderSink, ReuseResetAndAdoptionOfOwnPartial) {
  TempDir d;
  auto m = manifest("f.bin");
  auto rel = rel_path_of(m);
  {
    FolderSink s(d.path);
    ASSERT_TRUE(s.reserve_destination(rel, m));
    auto part = s.create_partial(rel, 3);
    ASSERT_TRUE(part);
    auto j = s.open_journal(rel, m);
    ASSERT_TRUE(j);
    ASSERT_TRUE((*j)->flush());
    // Same file again in this session while its partial exists: same destination.
    ASSERT_TRUE(s.reserve_destination(rel, m));
    EXPECT_EQ(s.destination(rel)->filename(), "f.bin");
    s.reset_reservations();
    EXPECT_EQ(s.open_partial(rel).error().message, "destination was not reserved");
    EXPECT_EQ(s.finalize(rel).error().message, "destination was not reserved");
    EXPECT_EQ(s.hash_partial(rel).error().message, "destination was not reserved");
    EXPECT_EQ(s.discard_partial(rel).error().message, "destination was not reserved");
    EXPECT_FALSE(s.open_journal(rel, m));
    // After a reset the partial with its own journal is adopted again.
    EXPECT_EQ(reserved_name(s, m), "f.bin");
  }
  // Another file of the same name must not adopt that partial.
  FolderSink fresh(d.path);
  EXPECT_EQ(reserved_name(fresh, manifest("f.bin", 8)), "f (1).bin");
}

TEST(FolderSink, FinalizeNeverReplacesAndRetryIsRecognised) {
  TempDir d;
  FolderSink s(d.path);
  auto m = manifest("doc.txt");
  auto rel = rel_path_of(m);
  ASSERT_TRUE(s.reserve_destination(rel, m));
  auto f = *s.create_partial(rel, 3);
  const std::string data = "abc";
  ASSERT_TRUE(f->write_at(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), 3), 0));
  put(d.path / "doc.txt", "appeared meanwhile");
  auto fin = s.finalize(rel);
  ASSERT_TRUE(fin) << fin.error().message;
  EXPECT_EQ(fin->filename(), "doc (1).txt");
  EXPECT_EQ(slurp(d.path / "doc.txt"), "appeared meanwhile");
  EXPECT_EQ(slurp(d.path / "doc (1).txt"), "abc");
  EXPECT_EQ(s.finished_destination(rel, m), *fin);
  EXPECT_FALSE(s.finished_destination(rel, manifest("doc.txt", 1)));
  // After finalize a new reservation of the same file gets the next free name.
  EXPECT_EQ(reserved_name(s, m), "doc (2).txt");
  // Discarding a partial that is already gone succeeds.
  EXPECT_TRUE(s.discard_partial(rel));
}

TEST(FolderSink, SymlinkedPartialIsRefused) {
  TempDir d;
  put(d.path / "victim", "keep");
  FolderSink s(d.path);
  auto m = manifest("v");
  auto rel = rel_path_of(m);
  ASSERT_TRUE(s.reserve_destination(rel, m));
  fs::create_symlink(d.path / "victim", d.path / "v.kavri");  // swapped in after the choice
  auto r = s.create_partial(rel, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refusing to follow a symlink in the destination: " + (d.path / "v.kavri").string());
  EXPECT_EQ(slurp(d.path / "victim"), "keep");
}

TEST(FolderSink, HashPartialBothSidesOfMapThreshold) {
  for (std::size_t n : {std::size_t{0}, std::size_t{16383}, std::size_t{16384}, std::size_t{200000}}) {
    TempDir d;
    FolderSink s(d.path);
    auto m = manifest("h");
    auto rel = rel_path_of(m);
    ASSERT_TRUE(s.reserve_destination(rel, m));
    auto f = *s.create_partial(rel, n);
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    if (n) {
      ASSERT_TRUE(f->write_at(bytes, 0));
    }
    auto h = s.hash_partial(rel);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, blake3::hash(blake3::Bytes(bytes))) << n;
    if (std::system("command -v b3sum >/dev/null 2>&1") == 0) {
      std::string cmd = "b3sum --no-names '" + (d.path / "h.kavri").string() + "' > '" + (d.path / "sum").string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      EXPECT_EQ(slurp(d.path / "sum").substr(0, 64), core::hash_hex(*h));
    }
  }
}

TEST(FolderSink, CreateEmptyDirs) {
  TempDir d;
  FolderSink s(d.path);
  auto msgs = s.create_empty_dirs({"x/y", "a//b", "z"});
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], "a//b: invalid path");
  EXPECT_TRUE(fs::is_directory(d.path / "x/y"));
  EXPECT_TRUE(fs::is_directory(d.path / "z"));
}

namespace {

// Partial and journal names: the usual ones wherever they fit in 255 bytes (so journals
// written before stay valid), a shortened form of the same length rules otherwise, one of
// its own per name, cut only between characters.
TEST(SinkNames, SiblingNamesFitAndStayApart) {
  EXPECT_EQ(sibling_name("a.bin", kPartialSuffix), "a.bin.kavri");
  EXPECT_EQ(sibling_name("a.bin", kJournalSuffix), "a.bin.kavri-resume");
  const std::string fits(238, 'f');  // 238 + ".kavri-resume.tmp" = 255
  EXPECT_EQ(sibling_name(fits, kJournalSuffix), fits + ".kavri-resume");

  std::string euros;
  for (int i = 0; i < 85; ++i) euros += "\xe2\x82\xac";
  const std::vector<std::string> longs = {std::string(239, 'f'), std::string(254, 'x') + "1",
                                          std::string(254, 'x') + "2", euros};
  std::set<std::string> seen;
  for (const auto& n : longs) {
    for (const char* suffix : {kPartialSuffix, kJournalSuffix, ".kavri-resume.tmp"}) {
      const std::string s = sibling_name(n, suffix);
      EXPECT_LE(s.size(), 255u) << n;
      EXPECT_TRUE(s.ends_with(suffix));
      EXPECT_TRUE(core::is_safe_file_name(s)) << s;  // a whole-character prefix
      EXPECT_TRUE(seen.insert(s).second) << "two names share " << s;
    }
    EXPECT_EQ(sibling_name(n, kJournalSuffix) + ".tmp", sibling_name(n, ".kavri-resume.tmp"));
  }
  EXPECT_EQ(collision_name("report", 1, ".pdf"), "report (1).pdf");
  EXPECT_EQ(collision_name(std::string(251, 's'), 12, ".pdf").size(), 255u);
}

}  // namespace

namespace {

enum class Odd { kFifo, kFolder, kLinkToDevice };

void make_odd(const fs::path& p, Odd kind) {
  switch (kind) {
    case Odd::kFifo: ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); break;
    case Odd::kFolder: fs::create_directory(p); break;
    case Odd::kLinkToDevice: fs::create_symlink("/dev/zero", p); break;
  }
}

// Runs `op` on a thread of its own; when it has not returned after a generous guard it is
// taken to be stuck in an open of the FIFO at `fifo`: the other end is opened to free it and
// the case fails. Returns the operation's error text, or "ok".
std::string unstuck(const std::function<std::string()>& op, const fs::path& fifo) {
  std::promise<std::string> done;
  auto result = done.get_future();
  std::thread t([&] { done.set_value(op()); });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Opening the other end wakes the waiting open (a FIFO's waiter sees the count of opens
    // change); closing it at once leaves the woken reader at the end of the data.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    t.join();
    return "blocked on " + fifo.string();
  }
  t.join();
  return result.get();
}

}  // namespace

// Whatever sits under a name the sink opens in the destination (a FIFO, a folder, a link to a
// device), the open neither waits on it nor uses it: the step fails, saying what it found.
TEST(FolderSink, NonRegularEntriesAreRefusedWithoutBlocking) {
  struct Step {
    const char* name;
    const char* suffix;
    std::function<std::string(FolderSink&, const RelPath&, const core::FileManifest&)> run;
  };
  auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message; };
  const Step steps[] = {
      {"open_journal", ".kavri-resume", [&](FolderSink& s, const RelPath& rel, const core::FileManifest& m) {
         return text(s.open_journal(rel, m));
       }},
      {"create_partial", ".kavri", [&](FolderSink& s, const RelPath& rel, const core::FileManifest&) {
         return text(s.create_partial(rel, 3));
       }},
      {"hash_partial", ".kavri", [&](FolderSink& s, const RelPath& rel, const core::FileManifest&) {
         return text(s.hash_partial(rel));
       }},
      {"journal flush", ".kavri-resume.tmp", [&](FolderSink& s, const RelPath& rel, const core::FileManifest& m) {
         auto j = s.open_journal(rel, m);
         if (!j) return "open_journal: " + j.error().message;
         return text((*j)->flush());
       }},
  };
  for (const auto& step : steps) {
    for (Odd kind : {Odd::kFifo, Odd::kFolder, Odd::kLinkToDevice}) {
      TempDir d;
      FolderSink s(d.path);
      auto m = manifest("x");
      auto rel = rel_path_of(m);
      ASSERT_TRUE(s.reserve_destination(rel, m));
      const fs::path odd = d.path / (std::string("x") + step.suffix);
      make_odd(odd, kind);  // appeared after the reservation chose the name
      const std::string got = unstuck([&] { return step.run(s, rel, m); }, odd);
      const std::string want = kind == Odd::kLinkToDevice
                                   ? "refusing to follow a symlink in the destination: " + odd.string()
                                   : "refusing a destination entry that is not a regular file: " + odd.string();
      EXPECT_EQ(got, want) << step.name << " with " << static_cast<int>(kind);
    }
  }
}

// Found before the reservation, such an entry beside the name makes the name taken: the file
// is saved under the next free name, and the entry is neither opened nor touched.
TEST(FolderSink, NonRegularSiblingsMakeTheNameTaken) {
  for (const char* suffix : {".kavri-resume", ".kavri", ".kavri-resume.tmp", ""}) {
    for (Odd kind : {Odd::kFifo, Odd::kFolder, Odd::kLinkToDevice}) {
      TempDir d;
      const fs::path odd = d.path / (std::string("x") + suffix);
      make_odd(odd, kind);
      FolderSink s(d.path);
      auto m = manifest("x");
      const std::string got = unstuck([&] { return reserved_name(s, m); }, odd);
      EXPECT_EQ(got, "x (1)") << suffix << " with " << static_cast<int>(kind);
      struct stat st {};
      EXPECT_EQ(::lstat(odd.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode));
    }
  }
}
