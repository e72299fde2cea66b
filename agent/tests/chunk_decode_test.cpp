/*
 * Feeds single chunks to decode_chunk and checks what reaches the partial file, the resume journal
 * and the table of committed chaining values. A fixture builds valid inputs from known data, and
 * each test alters one thing: the codec, the hash, the order of chunks or the file underneath. The
 * path under test runs from decompression and length check through the hash check to the write and
 * finally the journal mark. Recording and failing files stand in for the disk where the order of
 * calls or an error matters.
 */
#include "kavri/agent/chunk_decode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <unistd.h>
#include <zstd.h>

#include <random>

#include "kavri/blake3/blake3.hpp"
#include "recording_file.hpp"
#include "test_manifest.hpp"
#include <kavri/test/temp_dir.hpp>

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;

namespace {

// A small power of two that is still four BLAKE3 chunks of 1024 bytes, so each full test chunk is
// a complete subtree and has a chaining value.
constexpr std::int64_t kChunk = 4096;

// Holds the source data, its manifest, and the partial file and journal in a temporary folder. The
// order of members matters: dir is initialised from tmp, so tmp must come first.
struct Fixture {
  test::TempDir tmp{"decode"};
  fs::path dir = tmp.path;
  std::vector<std::uint8_t> data;
  core::FileManifest m;
  std::shared_ptr<core::PositionedFile> file;
  std::shared_ptr<ResumeJournal> journal;

  explicit Fixture(std::size_t size) {
    std::mt19937 rng(5);
    data.resize(size);
    // The seed is fixed, so every run sees the same bytes. Every third byte is random and the
    // others follow a cycle of seven letters.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 3 == 0 ? rng() : 'a' + i % 7);
    m = test::file_manifest("f", static_cast<std::int64_t>(size), kChunk, blake3::hash(blake3::Bytes(data)));
    file = std::shared_ptr<core::PositionedFile>(*core::FdPositionedFile::open(dir / "f.kavri", O_RDWR | O_CREAT));
    journal = load_resume_journal(dir / "f.kavri-resume", m);
  }

  // The last chunk is cut at the end of the data: with 5 * 4096 + 123 bytes, chunk 5 has 123.
  std::span<const std::uint8_t> chunk(std::int64_t i) const {
    auto off = static_cast<std::size_t>(i * kChunk);
    return std::span(data).subspan(off, std::min<std::size_t>(kChunk, data.size() - off));
  }

  // Builds an input that decodes without error: the body is uncompressed and the hash fits it.
  // With cv set, the hash is the chaining value for the chunk's offset and the table goes along;
  // otherwise it is the plain BLAKE3 hash and there is no table.
  DecodeInput input(std::int64_t i, bool cv, std::shared_ptr<CommittedValues> table) const {
    DecodeInput in;
    auto c = chunk(i);
    in.body.assign(c.begin(), c.end());
    in.index = i;
    in.expected_len = static_cast<std::int64_t>(c.size());
    in.hash = cv ? *core::chunk_chaining_value(c, static_cast<std::uint64_t>(i * kChunk), kChunk) : blake3::hash(blake3::Bytes(c));
    in.chunk_size = kChunk;
    in.file = file;
    in.journal = journal;
    in.table = cv ? std::move(table) : nullptr;
    return in;
  }

  // The same, written into `into` (with the file's shared writes record, when given).
  DecodeInput input_into(std::int64_t i, std::shared_ptr<core::PositionedFile> into,
                         std::shared_ptr<FileWrites> writes = nullptr, bool cv = false) const {
    // Each call gets a new table, so no earlier commit can conflict with this one.
    auto in = input(i, cv, cv ? std::make_shared<CommittedValues>(static_cast<std::size_t>(m.chunk_count)) : nullptr);
    in.file = std::move(into);
    in.writes = std::move(writes);
    return in;
  }

  // Stops at the first error or end of file and returns only what was read, so a file nothing was
  // written to gives an empty vector.
  std::vector<std::uint8_t> read_back() const {
    std::vector<std::uint8_t> out(data.size());
    std::size_t got = 0;
    while (got < out.size()) {
      auto r = file->read_at(std::span(out).subspan(got), got);
      if (!r || *r == 0) break;
      got += *r;
    }
    out.resize(got);
    return out;
  }
};

void expect_io_error(const DecodeResult& r, const std::string& message) {
  // Ends the helper if the decode succeeded, since there would be no error to look at.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io_error");
  EXPECT_EQ(r.error().message, message);
}

std::vector<std::uint8_t> zstd_of(std::span<const std::uint8_t> in) {
  // Sized for the worst case first, then cut to the length the compressor returns.
  std::vector<std::uint8_t> out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}
std::vector<std::uint8_t> lz4_of(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out(LZ4_compressBound(static_cast<int>(in.size())));
  out.resize(static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                           reinterpret_cast<char*>(out.data()),
                                                           static_cast<int>(in.size()), static_cast<int>(out.size()))));
  return out;
}

}  // namespace

TEST(DecodeChunk, RoundTripTable) {
  // 0 leaves the body as it is, 1 is zstd and 2 is lz4.
  for (std::uint8_t codec : {0, 1, 2}) {
    for (bool cv : {false, true}) {
      Fixture f(5 * kChunk + 123);
      auto table = std::make_shared<CommittedValues>(static_cast<std::size_t>(f.m.chunk_count));
      for (std::int64_t i = f.m.chunk_count - 1; i >= 0; --i) {  // out of order on purpose
        auto in = f.input(i, cv, table);
        in.codec = codec;
        if (codec == 1) { in.body = zstd_of(f.chunk(i)); in.compressed = true; }
        if (codec == 2) { in.body = lz4_of(f.chunk(i)); in.compressed = true; }
        auto r = decode_chunk(std::move(in));
        ASSERT_TRUE(r) << int(codec) << cv << " " << r.error().message;
      }
      EXPECT_EQ(f.read_back(), f.data);
      EXPECT_TRUE(f.journal->complete());
      if (cv) {
        // Every chunk was committed, so each slot holds a value and can be dereferenced. Joined in
        // index order they must give the root hash that the manifest took from the whole data,
        // although the chunks arrived last first.
        std::vector<core::ChainingValue> cvs;
        for (auto& v : table->values) cvs.push_back(*v);
        EXPECT_EQ(*core::root_from_cvs(cvs, kChunk), *f.m.root_hash);
      }
    }
  }
}

TEST(DecodeChunk, FailureTable) {
  Fixture f(3 * kChunk + 10);
  const std::int64_t last = f.m.chunk_count - 1;
  struct Case {
    std::string name;
    // Turns a valid input for chunk 0 into the faulty one; the final-chunk row also moves it to
    // the last index, where only 10 bytes are expected.
    std::function<void(DecodeInput&)> edit;
    bool cv;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {"zstd one byte short", [&](DecodeInput& in) {
         auto c = f.chunk(0);
         // The compressed stream itself is valid but unpacks to 4095 bytes, so it is the length
         // comparison that must refuse it.
         in.body = zstd_of(c.first(c.size() - 1)); in.compressed = true; in.codec = 1; },
       false, "bad_frame", "decompress chunk 0: decompress: got 4095 bytes, expected 4096"},
      {"lz4 garbage", [&](DecodeInput& in) { in.body = {0xFF, 0xFF, 0xFF}; in.compressed = true; in.codec = 2; },
       false, "bad_frame", ""},
      {"final chunk one byte long", [&](DecodeInput& in) { in.index = last; in.expected_len = 10; in.body.assign(11, 'x'); },
       false, "bad_frame", fmt::format("invalid frame index={} (bad length)", last)},
      {"wrong hash", [&](DecodeInput& in) { in.hash[0] ^= 1; }, false, "hash_mismatch", "chunk 0 hash mismatch"},
      {"plain hash in cv mode", [&](DecodeInput& in) { in.hash = blake3::hash(blake3::Bytes(f.chunk(0))); },
       true, "hash_mismatch", "chunk 0 hash mismatch"},
      {"corrupt byte", [&](DecodeInput& in) { in.body[100] ^= 0x40; }, true, "hash_mismatch", "chunk 0 hash mismatch"},
  };
  for (const auto& c : cases) {
    auto in = f.input(0, c.cv, std::make_shared<CommittedValues>(4));
    c.edit(in);
    auto r = decode_chunk(std::move(in));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    // An empty message in the table means that only the prefix is checked, because the rest is the
    // lz4 decoder's own wording.
    if (!c.message.empty()) EXPECT_EQ(r.error().message, c.message) << c.name;
    else EXPECT_EQ(r.error().message.rfind("decompress chunk 0: ", 0), 0u) << r.error().message;
  }
  // Nothing refused was written or journalled.
  EXPECT_EQ(f.journal->have_count(), 0);
  EXPECT_TRUE(f.read_back().empty());
}

TEST(DecodeChunk, UncompressedFlagTakesBodyAsIs) {
  Fixture f(2 * kChunk);
  auto in = f.input(1, false, nullptr);
  // The codec names zstd but the flag says uncompressed. The flag decides, so the plain body
  // passes its hash check and is marked.
  in.codec = 1;
  in.compressed = false;
  ASSERT_TRUE(decode_chunk(std::move(in)));
  EXPECT_TRUE(f.journal->is_marked(1));
}

TEST(DecodeChunk, CommittedTwiceWithDifferentContent) {
  Fixture f(2 * kChunk);
  auto table = std::make_shared<CommittedValues>(2);
  table->values[0] = core::ChainingValue{};  // an earlier commit whose mark failed
  // The slot holds a value other than the one this chunk carries, so the chunk is refused and
  // stays unmarked even though its own hash is right.
  auto r = decode_chunk(f.input(0, true, table));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "chunk 0 committed twice with different content");
  EXPECT_FALSE(f.journal->is_marked(0));
}

namespace {
// Every call but sync_data succeeds, so an error can only come from the flush made before the
// journal is written.
struct FailingSync final : core::PositionedFile {
  Result<std::size_t> read_at(std::span<std::uint8_t>, std::uint64_t) const override { return 0; }
  Result<std::size_t> write_at(std::span<const std::uint8_t> d, std::uint64_t) override { return d.size(); }
  Result<void> set_len(std::uint64_t) override { return {}; }
  Result<void> sync_all() override { return {}; }
  Result<void> sync_data() override { return fail("Input/output error"); }
};
}  // namespace

TEST(DecodeChunk, FailingSyncFailsTheMarkThatFlushes) {
  Fixture f(2 * kChunk);
  auto bad = std::make_shared<FailingSync>();
  f.journal = load_resume_journal(f.dir / "g.kavri-resume", f.m);
  // The hook syncs the data file before the journal goes to disk, so the journal can't claim
  // chunks whose data isn't there yet.
  f.journal->set_pre_write_hook(journal_sync_hook(bad));
  auto t = ResumeJournal::Clock::now() + std::chrono::seconds(10);  // past the 5 s rule
  f.journal->set_clock([t] { return t; });
  expect_io_error(decode_chunk(f.input_into(0, bad)), "journal mark 0: Input/output error");
  // The mark is kept in memory, but the failed sync stopped the journal file from being created.
  EXPECT_TRUE(f.journal->is_marked(0));
  EXPECT_FALSE(fs::exists(f.dir / "g.kavri-resume"));
}

using testing_files::RecordingFile;

TEST(DecodeChunk, KeptChunksAreDroppedOldestFirstAfterTheNextWrite) {
  Fixture f(5 * kChunk - 96);
  auto file = std::make_shared<RecordingFile>(kChunk);
  // Two written chunks may stay in the cache. Writing a third makes the oldest one due to be
  // dropped.
  auto writes = std::make_shared<FileWrites>(2);
  for (std::int64_t i : {0, 1, 2, 4, 3}) ASSERT_TRUE(decode_chunk(f.input_into(i, file, writes, true)));
  // Dropped in the order written (not by offset), each with its own length; the last two stay.
  EXPECT_EQ(file->calls, (std::vector<std::string>{"w0", "b0", "w1", "b1", "w2", "b2", "d0:4096", "w4", "b4",
                                                   "d1:4096", "w3", "b3", "d2:4096"}));
  EXPECT_EQ(writes->held.size(), 2u);
  // Chunk 4 was written before chunk 3, so it is at the front, with the 4000 bytes of the short
  // last chunk.
  EXPECT_EQ(writes->held.front(), (std::pair<std::uint64_t, std::uint64_t>{4 * kChunk, kChunk - 96}));
  EXPECT_TRUE(f.journal->complete());
  // 16 chunks of 4 MiB make 64 MiB; with 128 MiB chunks two are still kept.
  EXPECT_EQ(chunks_kept_in_cache(4 << 20), 16u);
  EXPECT_EQ(chunks_kept_in_cache(128 << 20), 2u);
}

TEST(DecodeChunk, FailedDropFailsTheChunkThatWaitedForIt) {
  Fixture f(4 * kChunk);
  auto file = std::make_shared<RecordingFile>(kChunk);
  file->fail_drop_of = 0;
  // With room for one, chunk 0 stays until chunk 1 is written. The failing drop then surfaces in
  // chunk 1, while chunk 0 keeps its mark.
  auto writes = std::make_shared<FileWrites>(1);
  ASSERT_TRUE(decode_chunk(f.input_into(0, file, writes)));
  expect_io_error(decode_chunk(f.input_into(1, file, writes)), "write chunk 1: Input/output error (os error 5)");
  EXPECT_TRUE(f.journal->is_marked(0));
  EXPECT_FALSE(f.journal->is_marked(1));
  // Shows that the error path released the lock; otherwise later chunks of this file would block.
  EXPECT_TRUE(writes->mu.try_lock());
  writes->mu.unlock();
}

// A system failure keeps its kind on the way out of a decode, so the window chooses its words
// by the kind and not by the text: the destination folder removed under the journal, and a
// full disk under the partial file.
TEST(DecodeChunk, SystemFailuresKeepTheirKind) {
  {
    Fixture f(2 * kChunk);
    fs::create_directory(f.dir / "gone");
    f.journal = load_resume_journal(f.dir / "gone" / "f.kavri-resume", f.m);
    // Removed only after the journal was loaded, so the failure comes from writing the mark and
    // not from loading.
    fs::remove(f.dir / "gone");
    auto t = ResumeJournal::Clock::now() + std::chrono::seconds(10);  // past the 5 s rule: the mark writes
    f.journal->set_clock([t] { return t; });
    auto r = decode_chunk(f.input(0, false, nullptr));
    expect_io_error(r, "journal mark 0: No such file or directory");
    EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
  }
  {
    Fixture f(2 * kChunk);
    // On Linux every write to this device fails with "no space left", which gives a full disk
    // without filling one.
    auto full = core::FdPositionedFile::open("/dev/full", O_WRONLY);
    ASSERT_TRUE(full) << full.error().message;
    auto r = decode_chunk(f.input_into(0, std::shared_ptr<core::PositionedFile>(std::move(*full))));
    expect_io_error(r, "write chunk 0: No space left on device (os error 28)");
    EXPECT_EQ(r.error().kind, ErrorKind::kNoSpace);
  }
}
