// Live catalog, folder walk, hashing against b3sum, catalog body and catalog updates.
#include <kavri/agent/catalog_path.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <kavri/agent/catalog.hpp>
#include <kavri/agent/catalog_writer.hpp>
#include <kavri/core/manifest.hpp>
#include <kavri/runtime/text.hpp>
#include <kavri/test/bytes.hpp>
#include <kavri/test/temp_dir.hpp>

#include "send_fake_conn.hpp"
#include "test_manifest.hpp"
#include "wait_until.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;

namespace {

using test::TempDir;

// Creates the parent folders first, so tests can name nested paths directly. The stream is a
// temporary that closes at the end of the statement, so the data is written out before the next
// step reads it.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

using test::random_string;

// Asks the b3sum tool for the file's hash as an independent reference. If the tool can't run or
// prints nothing, the result is empty and the caller's comparison fails. The buffer has room for
// the 64 hex digits and the newline, which is then stripped.
std::string b3sum(const fs::path& p) {
  std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out;
  if (f && std::fgets(buf, sizeof buf, f)) out = buf;
  if (f) ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(CatalogWalk, OrderSkipsAndEmptyFolders) {
  TempDir t;
  auto root = t.path / "pick";
  // Created out of order on purpose. The walk must return byte order, where "B" (0x42) sorts
  // before "a" (0x61), and "a" before the longer "aa".
  for (auto n : {"b", "a", "B", "aa"}) write_file(root / n, "x");
  fs::create_directories(root / "docs");
  // The link is the only thing in docs, so the folder counts as empty while the link itself is
  // listed as skipped.
  fs::create_symlink("/etc/hostname", root / "docs" / "x");
  // Only the innermost folder is expected in the empty list; outer has a child, so it isn't
  // reported itself.
  fs::create_directories(root / "outer" / "inner");
  // A right-to-left override here and a control character in the next name: both are valid on this
  // disk but refused for the receiver.
  write_file(root / "bad\u202Ename", "x");
  write_file(root / "ctl\x01name", "x");
  WalkLists lists;
  ASSERT_TRUE(catalog_dir_walk(root.string(), "pick", lists));
  std::vector<std::string> rels;
  for (auto& [p, r] : lists.files) rels.push_back(r);
  EXPECT_EQ(rels, (std::vector<std::string>{"pick/B", "pick/a", "pick/aa", "pick/b"}));
  EXPECT_EQ(lists.files[0].first, (root / "B").string());
  EXPECT_EQ(lists.empty_dirs, (std::vector<std::string>{"pick/docs", "pick/outer/inner"}));
  std::vector<std::string> want_skipped{"pick/bad\u202Ename (name not usable on the receiver)",
                                        "pick/ctl\x01name (name not usable on the receiver)", "pick/docs/x (symlink)"};
  EXPECT_EQ(lists.skipped, want_skipped);
}

TEST(CatalogWalk, EmptyFolderAloneAndPathLimit) {
  TempDir t;
  fs::create_directories(t.path / "empty");
  WalkLists lists;
  ASSERT_TRUE(catalog_dir_walk((t.path / "empty").string(), "empty", lists));
  EXPECT_TRUE(lists.files.empty());
  EXPECT_EQ(lists.empty_dirs, std::vector<std::string>{"empty"});

  // A rel of 4094 bytes plus "/" and a 1-byte name is exactly 4096; a 2-byte name is 4097.
  fs::create_directories(t.path / "d");
  write_file(t.path / "d" / "y", "1");
  write_file(t.path / "d" / "zz", "2");
  // The rel prefix is only text handed to the walk and needn't match the folder on disk, so the
  // limit is reached without creating a path that long.
  std::string rel(4094, 'r');
  WalkLists l2;
  ASSERT_TRUE(catalog_dir_walk((t.path / "d").string(), rel, l2));
  ASSERT_EQ(l2.files.size(), 1u);
  EXPECT_EQ(l2.files[0].second.size(), 4096u);
  ASSERT_EQ(l2.skipped.size(), 1u);
  EXPECT_EQ(l2.skipped[0], rel + "/zz (path too long)");

  WalkLists l3;
  // A folder that doesn't exist is a failure, not an empty walk.
  EXPECT_FALSE(catalog_dir_walk((t.path / "missing").string(), "missing", l3));
}

TEST(CatalogChunks, SizeRuleAndManifestCheck) {
  // The rows sit on both sides of each step. 4 MiB chunks last until 2^44 bytes, which is 2^22
  // chunks, and one byte more doubles the chunk size. From 16 MiB chunks on, the rows allow 2^28
  // chunks: 2^52 bytes still use 16 MiB, and 2^54 bytes need 64 MiB.
  struct Row {
    std::uint64_t size, chunk;
  } rows[] = {{0, 4u << 20},
              {1ull << 44, 4u << 20},
              {(1ull << 44) + 1, 8u << 20},
              {1ull << 45, 8u << 20},
              {(1ull << 45) + 1, 16u << 20},
              {1ull << 52, 16u << 20},
              {(1ull << 52) + 1, 32u << 20},
              {1ull << 54, 64u << 20}};
  for (auto r : rows) {
    EXPECT_EQ(chunk_size_for(r.size), r.chunk) << r.size;
    if (r.size == 0) continue;
    // Every size above 16 TiB that catalog building offers passes the receiver's check.
    core::FileManifest m;
    m.name = "big.bin";
    m.size = static_cast<std::int64_t>(r.size);
    m.chunk_size = static_cast<std::int64_t>(r.chunk);
    m.chunk_count = static_cast<std::int64_t>(chunk_count_for(r.size, r.chunk));
    m.root_hash = core::Hash32{};
    // validate_manifest returns a value when it objects, so an empty result means the manifest is
    // accepted.
    EXPECT_FALSE(core::validate_manifest(m).has_value()) << r.size;
  }
  EXPECT_EQ(chunk_count_for(0, 4u << 20), 0u);
  // The count rounds up: one byte past a whole chunk needs a second chunk.
  EXPECT_EQ(chunk_count_for((4u << 20) + 1, 4u << 20), 2u);
}

// Follows files from pending entries through the scan to ready ones, then compares root hashes
// with b3sum and the kept chaining values with the chunks read back.
TEST(CatalogHashing, ReadyEntriesMatchB3sum) {
  TempDir t;
  std::vector<std::pair<std::string, std::string>> files{
      {"empty.bin", ""}, {"one.bin", "a"}, {"five.bin", random_string((5u << 20) + 17, 1)},
      // One whole chunk, one byte past it, and more chunks than hashing threads.
      {"four.bin", random_string(4u << 20, 2)}, {"four1.bin", random_string((4u << 20) + 1, 3)},
      {"nine.bin", random_string((9u << 22) + 3, 4)}};
  auto cat = live_catalog_new();
  std::vector<HashJob> jobs;
  for (auto& [name, data] : files) {
    write_file(t.path / name, data);
    auto job = live_catalog_add_file(*cat, (t.path / name).string(), "");
    ASSERT_TRUE(job);
    jobs.push_back(*job);
  }
  // Before the scan an entry already shows its size, but its root hash is still the default value
  // and the body marks it as pending.
  auto pending = live_catalog_manifests(*cat);
  ASSERT_EQ(pending.size(), files.size());
  EXPECT_TRUE(pending[2].pending);
  EXPECT_EQ(pending[2].root_hash, core::Hash32{});
  EXPECT_EQ(pending[2].size, static_cast<std::int64_t>(files[2].second.size()));
  EXPECT_NE(text(catalog_json("t", pending, {})).find("\"pending\":true"), std::string::npos);

  // Taken after the files were added, so the rise checked below can only come from the scan
  // turning entries ready.
  const auto v0 = cat->version();
  // The scan returns the number of workers it used, which must follow the same rule that
  // scan_worker_count applies to this machine.
  EXPECT_EQ(run_catalog_scan(jobs, cat), scan_worker_count(files.size(), std::thread::hardware_concurrency()));
  EXPECT_GT(cat->version(), v0);
  auto ready = live_catalog_manifests(*cat);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(ready[i].pending);
    EXPECT_EQ(ready[i].chunk_size, 4 << 20);
    // The root must equal the plain BLAKE3 hash of the whole file, however many chunks it was
    // hashed in.
    EXPECT_EQ(core::hash_hex(*ready[i].root_hash), b3sum(t.path / files[i].first)) << files[i].first;
  }
  EXPECT_EQ(ready[0].chunk_count, 0);
  EXPECT_EQ(ready[2].chunk_count, 2);
  EXPECT_EQ(ready[3].chunk_count, 1);
  EXPECT_EQ(ready[4].chunk_count, 2);
  // 9u << 22 is 36 MiB, nine whole chunks, and the 3 extra bytes make the tenth.
  EXPECT_EQ(ready[5].chunk_count, 10);
  auto entry = live_catalog_ready_at(*cat, 2);
  ASSERT_TRUE(entry && entry->source);
  auto chunk1 = core::read_chunk(*entry->source, 1);
  ASSERT_TRUE(chunk1);
  // The file has 5 MiB + 17 bytes; after the first 4 MiB chunk, 1 MiB + 17 bytes are left.
  EXPECT_EQ(chunk1->size(), 17u + (1u << 20));
  // The chunks' chaining values are kept beside the source, each that of its chunk's bytes;
  // a file hashed as a whole (one chunk) keeps none.
  for (std::size_t f : {2u, 4u, 5u}) {
    auto e = live_catalog_ready_at(*cat, f);
    ASSERT_TRUE(e && e->source);
    ASSERT_EQ(e->source->chunk_cvs.size(), static_cast<std::size_t>(ready[f].chunk_count)) << files[f].first;
    for (std::int64_t i = 0; i < ready[f].chunk_count; ++i) {
      auto bytes = core::read_chunk(*e->source, i);
      ASSERT_TRUE(bytes);
      // The chunk's byte offset is part of the check, since equal bytes elsewhere in the file have
      // another chaining value.
      EXPECT_TRUE(core::chunk_cv_matches(*bytes, static_cast<std::uint64_t>(i) * (4u << 20), 4 << 20,
                                         e->source->chunk_cvs[static_cast<std::size_t>(i)]))
          << files[f].first << " chunk " << i;
    }
  }
  auto whole = live_catalog_ready_at(*cat, 3);
  ASSERT_TRUE(whole && whole->source);
  EXPECT_TRUE(whole->source->chunk_cvs.empty());
}

// The file disappears between being added and being scanned. The entry must leave the catalog
// rather than stay pending, and the reason must be kept in the failure list.
TEST(CatalogHashing, FailedFileIsRemovedAndReported) {
  TempDir t;
  write_file(t.path / "gone.bin", "abc");
  auto cat = live_catalog_new();
  auto job = live_catalog_add_file(*cat, (t.path / "gone.bin").string(), "");
  ASSERT_TRUE(job);
  fs::remove(t.path / "gone.bin");
  run_catalog_scan({*job}, cat);
  EXPECT_TRUE(live_catalog_manifests(*cat).empty());
  auto failures = live_catalog_failures(*cat);
  ASSERT_EQ(failures.size(), 1u);
  // rfind with position 0 tests for a prefix, so the rest of the message may vary with the
  // system's error text.
  EXPECT_EQ(failures[0].rfind("manifest ", 0), 0u);
}

// There are no more workers than files or hardware threads: 1 file gives 1, and 20 files on 8
// threads give 8. A thread count of 0, which the standard library returns when it doesn't know,
// falls back to 4 here.
TEST(CatalogScan, WorkerCounts) {
  EXPECT_EQ(scan_worker_count(0, 8), 0u);
  EXPECT_EQ(scan_worker_count(1, 8), 1u);
  EXPECT_EQ(scan_worker_count(20, 8), 8u);
  EXPECT_EQ(scan_worker_count(20, 0), 4u);
  EXPECT_EQ(run_catalog_scan({}, live_catalog_new()), 0u);
}

TEST(CatalogList, RemoveOversizedKeepsLimitAndOrder) {
  TempDir t;
  auto cat = live_catalog_new();
  write_file(t.path / "a", std::string(10, 'a'));
  write_file(t.path / "b", std::string(11, 'b'));
  write_file(t.path / "c", std::string(5, 'c'));
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(live_catalog_add_file(*cat, (t.path / n).string(), ""));
  // The limit is inclusive: the 10-byte file stays and the 11-byte one goes. The removed entries
  // come back with name and size, and the remaining ones keep their order.
  auto removed = live_catalog_remove_oversized(*cat, 10);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], (std::pair<std::string, std::uint64_t>{"b", 11}));
  auto snap = live_catalog_snapshot(*cat);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].name, "a");
  EXPECT_EQ(snap[1].name, "c");
  // A folder given twice is kept once, in the order of first appearance.
  live_catalog_add_empty_dirs(*cat, {"x/y", "x/y", "z"});
  EXPECT_EQ(live_catalog_empty_dirs(*cat), (std::vector<std::string>{"x/y", "z"}));
}

TEST(CatalogBody, ExactBytes) {
  auto a = test::file_manifest("a.txt", 3, 4194304);
  (*a.root_hash)[0] = 0xab;
  // The first byte is written as "ab", so 62 zeros complete the 64 hex digits of a 32-byte hash.
  std::string zeros(62, '0');
  // Compares the whole body, so the order of keys, the spacing and the omission of unset fields
  // are all fixed. A ready file carries neither "pending" nor "relPath".
  EXPECT_EQ(text(catalog_json("T1", {a}, {})),
            "{\"transferId\":\"T1\",\"files\":[{\"name\":\"a.txt\",\"size\":3,\"chunkSize\":4194304,"
            "\"chunkCount\":1,\"rootHash\":\"ab" + zeros + "\"}],\"features\":[\"redial\",\"st-invite\"]}");

  core::FileManifest p = a;
  p.pending = true;
  p.root_hash = core::Hash32{};
  p.rel_path = "d/a.txt";
  auto body = text(catalog_json("T1", {p}, {"e"}));
  EXPECT_NE(body.find("\"rootHash\":\"" + std::string(64, '0') + "\",\"pending\":true,\"relPath\":\"d/a.txt\"}"),
            std::string::npos);
  EXPECT_EQ(body.find("hashEtaMs"), std::string::npos);
  EXPECT_NE(body.find("\"emptyDirs\":[\"e\"]}"), std::string::npos);

  core::FileManifest b = a;
  b.name = "b.txt";
  // The map is shared by the whole process, so it has to be cleared at the end of the test or
  // later catalog bodies would contain web seeds too.
  set_webseed_map(std::map<std::string, std::string>{{"a.txt", "https://seed/a"}});
  // The list has one slot per file in the order of the files, with an empty string for a file that
  // has no seed, so positions keep matching.
  EXPECT_NE(text(catalog_json("T", {a, b}, {})).find("\"webSeeds\":[\"https://seed/a\",\"\"]}"), std::string::npos);
  // With no files the key is left out altogether, although a map is set.
  EXPECT_EQ(text(catalog_json("T", {}, {})).find("webSeeds"), std::string::npos);
  set_webseed_map(std::nullopt);
  EXPECT_EQ(text(catalog_json("T", {a}, {})).find("webSeeds"), std::string::npos);
}

TEST(CatalogBody, WebSeedsAreFoundByThePathInTheCatalog) {
  // Two files named readme in different folders, and one offered on its own under that name.
  auto a = test::file_manifest("readme", 3, 4194304);
  a.rel_path = "docs/a/readme";
  auto b = a;
  b.rel_path = "docs/b/readme";
  auto lone = test::file_manifest("readme", 3, 4194304);
  EXPECT_EQ(catalog_path(a), "docs/a/readme");
  EXPECT_EQ(catalog_path(lone), "readme");
  set_webseed_map(std::map<std::string, std::string>{
      {"docs/a/readme", "https://seed/a"}, {"docs/b/readme", "https://seed/b"}, {"readme", "https://seed/r"}});
  EXPECT_NE(text(catalog_json("T", {a, b, lone}, {})).find(R"("webSeeds":["https://seed/a","https://seed/b","https://seed/r"]})"),
            std::string::npos);
  set_webseed_map(std::map<std::string, std::string>{{"docs/b/readme", "https://seed/b"}});
  // The seed for docs/b/readme must not leak to the other two files, which share only its last
  // name. Their slots stay empty.
  EXPECT_NE(text(catalog_json("T", {a, b, lone}, {})).find(R"("webSeeds":["","https://seed/b",""]})"), std::string::npos);
  EXPECT_EQ(webseed_url_for("docs/b/readme"), "https://seed/b");
  EXPECT_EQ(webseed_url_for("readme"), std::nullopt);
  set_webseed_map(std::nullopt);
}

TEST(CatalogBody, DisabledFeatures) {
  std::vector<std::string> words{"redial", "st-invite"};
  EXPECT_EQ(drop_disabled_features(words, {"st-invite"}), std::vector<std::string>{"redial"});
  EXPECT_TRUE(drop_disabled_features(words, {"redial", "st-invite", "zzz"}).empty());
  // Only whole words are dropped: "st" is merely the start of "st-invite" and removes nothing.
  EXPECT_EQ(drop_disabled_features(words, {"st"}), words);
  // The comparison covers the order of the words as well as their presence.
  EXPECT_EQ(local_features(),
            (std::vector<std::string>{"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite", "fec-paths"}));
}

TEST(CatalogPeerText, ClipAndPeerError) {
  // The override character is dropped before counting, so the limit of 3 is filled by a, b and c.
  EXPECT_EQ(clip_name_chars("ab\u202E" "cd", 3), "abc");
  EXPECT_EQ(clip_name_chars("\x01x\u200By\u00e9z", 10), "xy\u00e9z");
  // The JSON escape is decoded first and the resulting control character is then dropped from the
  // message. Without a message, or when the text doesn't parse, only the bare "peer error" is
  // left.
  EXPECT_EQ(parse_peer_error("{\"code\":\"bad_manifest\",\"message\":\"no\\u0007pe\"}"), "peer error: bad_manifest nope");
  EXPECT_EQ(parse_peer_error("{\"code\":\"x\"}"), "peer error");
  EXPECT_EQ(parse_peer_error("not json"), "peer error");
}

// Clipping counts whole code points; bytes that are not UTF-8 come out as U+FFFD (one for each
// longest valid start of a sequence), so a clipped text is always valid UTF-8.
TEST(CatalogPeerText, ClipKeepsWholeCodePoints) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  };
  const std::string r = "\uFFFD";
  // The malformed rows show how replacements are counted. F0 9F 98 is the valid start of one
  // sequence and gives one U+FFFD. In ED A0 80 the second byte can't follow ED, so each of the
  // three bytes gives its own. A replacement uses up one place of the limit, as the row with FF
  // and a limit of 1 shows.
  const std::vector<Case> cases{
      {"plain.txt", 64, "plain.txt"},
      {"\u00e9\u00e9\u20ac", 2, "\u00e9\u00e9"},
      {"a\U0001F600b", 2, "a\U0001F600"},
      {"\u4e2d\u6587\u540d.txt", 3, "\u4e2d\u6587\u540d"},
      {"x\u200B\u200Fy\uFEFFz", 2, "xy"},
      {"\x80", 5, r},
      {"a\xE2\x82", 5, "a" + r},
      {"a\xE2\x82" "b", 5, "a" + r + "b"},
      {"\xC0\xAF", 5, r + r},
      {"\xED\xA0\x80", 5, r + r + r},
      {"\xF5\x80\x80\x80", 5, r + r + r + r},
      {"\xF0\x9F\x98", 5, r},
      {"\x80\x80x", 2, r + r},
      {"\xFF\u00e9", 1, r},
      {"ok\xE2\x82\xAC\xE2\x82", 3, "ok\u20ac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_name_chars(c.in, c.n), c.out) << testing::PrintToString(c.in) << " n=" << c.n;
  }
  // Every two-byte text after a lead-in clips to valid UTF-8, and a valid text without dropped
  // characters comes back as it is.
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      std::string s = "n";
      s.push_back(static_cast<char>(a));
      s.push_back(static_cast<char>(b));
      // The text has at most three code points, so the limit of 8 never cuts it, and a difference
      // can only come from dropped or replaced characters.
      const std::string out = clip_name_chars(s, 8);
      ASSERT_TRUE(runtime::valid_utf8(out)) << testing::PrintToString(s);
      // Leaves out the ASCII control characters and everything led by C2. That lead byte encodes
      // U+0080 to U+00BF, a range that includes the C1 control characters, so such texts may
      // legitimately change. The search begins at 1, just after the "n".
      if (a >= 0x20 && b >= 0x20 && a != 0x7F && b != 0x7F && runtime::valid_utf8(s) &&
          s.find("\xC2", 1) == std::string::npos) {
        EXPECT_EQ(out, s) << testing::PrintToString(s);
      }
    }
  }
}

// Compares the manifest m with the catalog entry c, first while c is pending and then when it is
// ready. The two start with different root hashes, which may only matter in the second state.
TEST(CatalogPeerText, SameCatalogEntry) {
  core::FileManifest c;
  c.name = "f.bin";
  c.size = 5 << 20;
  c.chunk_size = 4 << 20;
  c.chunk_count = 2;
  c.root_hash = core::Hash32{};
  c.pending = true;
  core::FileManifest m = c;
  m.pending = false;
  m.root_hash = core::Hash32{1};
  EXPECT_TRUE(same_catalog_entry(m, c));  // pending entry: name, relPath, size
  c.pending = false;
  EXPECT_FALSE(same_catalog_entry(m, c));  // root hashes differ now
  c.root_hash = m.root_hash;
  EXPECT_TRUE(same_catalog_entry(m, c));
  // 5 MiB in 4 MiB chunks makes 2 chunks, so a count of 3 contradicts the manifest's own size.
  m.chunk_count = 3;  // fails the manifest check
  EXPECT_FALSE(same_catalog_entry(m, c));
}

namespace {

// The connection's streams once the task's one stream is finished (or, if it never is, after
// the wait's bound).
std::vector<std::shared_ptr<fake::FakeStream>> once_one_stream_finished(fake::FakeConn& conn) {
  (void)test::wait_until([&] {
    auto s = conn.streams();
    return s.size() == 1 && s[0]->finished;
  });
  // The wait's outcome is dropped and the list is read afresh; callers check the number of streams
  // themselves.
  return conn.streams();
}

// The names of the files in a Catalog frame (5-byte header, then the body); nullopt when the
// body does not parse.
std::optional<std::vector<std::string>> catalog_names(const std::vector<std::uint8_t>& frame) {
  // A frame with nothing after its header has no body to parse, and this test also keeps the
  // subspan in range.
  if (frame.size() <= 5) return std::nullopt;
  auto parsed = core::deserialize_catalog(core::ByteView(std::span<const std::uint8_t>(frame).subspan(5)));
  if (!parsed) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& f : parsed->files) names.push_back(f.name);
  return names;
}

// Kept as an optional, so it can be compared directly with catalog_names and a body that didn't
// parse shows up as a mismatch instead of a bad dereference.
const std::optional<std::vector<std::string>> kAAndB = std::vector<std::string>{"a", "b"};

// Files "a" and "b" on disk, a live catalog holding "a" only, and a one-link connection.
class CatalogTask : public ::testing::Test {
 protected:
  // Runs after the members below are constructed, so the catalog already exists. "b" is only
  // written to disk here; each test adds it when its change is due.
  void SetUp() override {
    write_file(t.path / "a", "1");
    write_file(t.path / "b", "22");
    ASSERT_TRUE(live_catalog_add_file(*cat, (t.path / "a").string(), ""));
  }
  TempDir t;
  LiveCatalogPtr cat = live_catalog_new();
  std::shared_ptr<fake::FakeConn> conn = std::make_shared<fake::FakeConn>(1);
  // Declared last and so destroyed first, while the connection, catalog and folder that its tasks
  // use still exist.
  runtime::Runtime rt{2, 2};
};

}  // namespace

TEST_F(CatalogTask, ResendsWholeCatalogOnChange) {
  auto task = rt.spawn(catalog_task("T", conn, cat));  // changes before this are not re-sent
  // The change comes once the task waits for one (it has subscribed by then), whatever the load.
  ASSERT_TRUE(test::wait_until([&] { return conn->close_waits() > 0; }));
  ASSERT_TRUE(live_catalog_add_file(*cat, (t.path / "b").string(), ""));
  auto streams = once_one_stream_finished(*conn);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_TRUE(streams[0]->uni);
  auto bytes = streams[0]->copy();
  // Must hold before the first byte is read, and it ensures there is a body behind the header.
  ASSERT_GT(bytes.size(), 5u);
  EXPECT_EQ(bytes[0], 6);  // a Catalog frame
  EXPECT_EQ(catalog_names(bytes), kAAndB);
  // The task goes on waiting for changes while the connection is open, so it has to be closed
  // before the task is waited for.
  conn->set_closed();
  EXPECT_TRUE(task.wait());
}

// A file added after the first catalog was taken but before the task subscribed is sent at
// once, not held back until the next change.
TEST_F(CatalogTask, ChangeBeforeTheTaskStartsIsSentAtOnce) {
  // Read before "b" is added, so the catalog is already ahead of this version when the task
  // starts. Passing it on is what tells the task that something is unsent.
  const std::uint64_t sent = cat->version();  // the catalog that went out held "a" only
  ASSERT_TRUE(live_catalog_add_file(*cat, (t.path / "b").string(), ""));
  auto task = rt.spawn(catalog_task("T", conn, cat, sent));
  auto streams = once_one_stream_finished(*conn);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(catalog_names(streams[0]->copy()), kAAndB);
  conn->set_closed();
  EXPECT_TRUE(task.wait());
}

TEST(CatalogList, AddPathsWalksFoldersAndScans) {
  TempDir t;
  write_file(t.path / "pick" / "sub" / "x.txt", "xyz");
  fs::create_directories(t.path / "pick" / "hollow");
  write_file(t.path / "solo.txt", "solo");
  auto cat = live_catalog_new();
  // The trailing slash on the folder must not change the names: paths still begin with "pick". The
  // file in sub and the single file give two jobs, while hollow gives only an empty-folder entry.
  auto added = live_catalog_add_paths(*cat, {(t.path / "pick").string() + "/", (t.path / "solo.txt").string()});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->jobs.size(), 2u);
  EXPECT_EQ(live_catalog_empty_dirs(*cat), std::vector<std::string>{"pick/hollow"});
  // This returns without waiting for the hashes, so the entries are polled below.
  start_catalog_scan(added->jobs, cat);
  // The scan ends by itself; the bound only stops a scan that never ends, whatever the load.
  for (int i = 0; i < 12000; ++i) {
    auto m = live_catalog_manifests(*cat);
    if (!m[0].pending && !m[1].pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Read again after the loop, so a scan that ran out of time fails the checks below instead of
  // passing unnoticed.
  auto m = live_catalog_manifests(*cat);
  EXPECT_EQ(m[0].rel_path, "pick/sub/x.txt");
  EXPECT_EQ(m[0].name, "x.txt");
  EXPECT_FALSE(m[0].pending);
  EXPECT_EQ(core::hash_hex(*m[1].root_hash), b3sum(t.path / "solo.txt"));
  EXPECT_FALSE(live_catalog_add_paths(*cat, {(t.path / "missing").string()}));
}
