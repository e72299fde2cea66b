// The per-file receive against a scripted bad sender over a real pinned QUIC connection on
// loopback: each fault must be refused with its protocol error, nothing may be written
// outside the destination folder, and no file may be left under its final name unless it
// matched its root hash.
#include "kavri/test/bad_peer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kavri/agent/receive_file.hpp"
#include "kavri/agent/receive_session.hpp"
#include "kavri/agent/resume.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/blake3/blake3.hpp"
#include "kavri/test/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::test;
using runtime::Task;

namespace {

std::optional<agent::StreamTag> parse_nonce(const std::string& hex) {
  if (hex.size() != 32) return std::nullopt;
  agent::StreamTag t{};
  for (std::size_t i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  return t;
}

// The receiving side of one file: takes the control stream, reads the Hello and hands the
// file to the per-file receive, as the receiver session does after its own checks.
Task<Result<std::string>> receive_one(transport::PeerConnPtr conn, fs::path dest) {
  auto ctl = co_await conn->accept_bi();
  if (!ctl) co_return fail(ctl.error().context("accept control"));
  agent::RecvReader reader(std::move(ctl->recv));
  auto args = std::make_shared<agent::ReceiveFileArgs>();
  args->control = std::make_shared<agent::ControlWriter>(std::move(ctl->send));
  auto f = co_await transport::read_frame(reader);
  if (!f) co_return fail(f.error().context("read hello"));
  if (f->type != static_cast<std::uint8_t>(transport::FrameType::Hello)) co_return fail("expected Hello");
  auto hello = core::deserialize_hello(core::ByteView(f->body));
  if (!hello) co_return fail("undecodable Hello");
  auto [ptx, prx] = runtime::bounded_channel<bool>(4);  // kept open: closing it would pause
  args->conn = conn;
  args->sink = std::make_shared<agent::FolderSink>(dest);
  args->manifest = hello->manifest;
  args->progress = agent::make_progress();
  args->pause = &prx;
  args->streams = static_cast<std::int64_t>(hello->streams);
  args->file_nonce = parse_nonce(hello->file_nonce);
  args->cv = hello->cv;
  auto r = co_await agent::receive_file(args);
  co_return r;
}

struct Outcome {
  Result<std::string> received;
  Result<BadPeerReport> report;
};

struct Folder {
  test::TempDir tmp{"badpeer"};
  fs::path root = tmp.path;
  fs::path dest = root / "a" / "b" / "c" / "in";  // deep enough that ../../../x stays inside root
  Folder() { fs::create_directories(dest); }
  // Every regular file under root, relative to it.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
    return out;
  }
};

// A bad peer running `script` on the dialing end of a fresh QUIC pair, against `receive` on
// the listening end (writing under `dest`): what the receiving side returned and what the
// peer reported.
template <class Out, class Receive>
Out against_bad_peer(const BadPeerScript& script, const fs::path& dest, Receive receive) {
  runtime::Runtime rt(4, 4);
  auto pair = rt.spawn(connect_quic_pair(rt.executor())).wait();
  if (!pair) return {fail(pair.error()), fail(pair.error())};
  auto peer = rt.spawn(run_bad_peer(pair->dialer, script));
  auto recv = rt.spawn(receive(pair->listener, dest));
  Out out{recv.wait(), fail("not run")};
  out.report = peer.wait();
  pair->dialer.reset();
  pair->listener.reset();
  return out;
}

Outcome run_case(const BadPeerScript& script, const fs::path& dest) {
  return against_bad_peer<Outcome>(script, dest, receive_one);
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return v;
}

BadPeerScript base_script() {
  BadPeerScript s;
  s.data = pattern(5 * 65536 + 123, 9);
  s.chunk_size = 65536;
  s.streams = 2;
  s.linger = std::chrono::milliseconds(5000);
  return s;
}

TEST(BadPeer, SoundSenderIsReceivedIntact) {
  Folder dir;
  auto s = base_script();
  auto out = run_case(s, dir.dest);
  ASSERT_TRUE(out.received) << out.received.error().message;
  ASSERT_TRUE(out.report) << out.report.error().message;
  EXPECT_EQ(fs::path(*out.received), dir.dest / "data.bin");
  ASSERT_TRUE(out.report->done);
  EXPECT_TRUE(out.report->done->ok);
  EXPECT_EQ(out.report->done->root_hash, blake3::hash(blake3::Bytes(s.data)));
  EXPECT_FALSE(out.report->first_error);
  std::ifstream in(dir.dest / "data.bin", std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, s.data);
  EXPECT_EQ(dir.files(), std::set<std::string>{"a/b/c/in/data.bin"});
}

struct EscapeCase {
  const char* label;
  const char* name;
  const char* rel_path;
  const char* error;
};

class PathEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(PathEscape, RefusedBeforeAnythingIsWritten) {
  const auto c = GetParam();
  Folder dir;
  auto s = base_script();
  s.name = c.name;
  s.rel_path = c.rel_path;
  auto out = run_case(s, dir.dest);
  ASSERT_FALSE(out.received);
  EXPECT_EQ(out.received.error().message, c.error);
  // The refusal sends no frame: the sender never gets a ResumeState.
  ASSERT_TRUE(out.report) << out.report.error().message;
  EXPECT_FALSE(out.report->resume);
  EXPECT_TRUE(out.report->frames.empty());
  EXPECT_TRUE(dir.files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Names, PathEscape,
    ::testing::Values(EscapeCase{"dotdot", "..", "", "bad_manifest: invalid file name"},
                      EscapeCase{"dotdotName", "../../../escape.bin", "", "bad_manifest: invalid relative path"},
                      EscapeCase{"relParent", "x.bin", "../../../x.bin", "bad_manifest: invalid relative path"},
                      EscapeCase{"relInner", "x.bin", "docs/../../../../x.bin", "bad_manifest: invalid relative path"},
                      EscapeCase{"relAbsolute", "x.bin", "/tmp/kavri-badpeer-abs.bin", "bad_manifest: invalid relative path"},
                      EscapeCase{"backslash", "..\\..\\x.bin", "", "bad_manifest: invalid file name"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BadPeer, WrongRootHashIsRefusedAndNothingKept) {
  Folder dir;
  auto s = base_script();
  s.fault = Fault::kWrongRootHash;
  auto out = run_case(s, dir.dest);
  ASSERT_FALSE(out.received);
  EXPECT_EQ(out.received.error().message, "whole-file root hash mismatch");
  ASSERT_TRUE(out.report) << out.report.error().message;
  ASSERT_TRUE(out.report->done);
  EXPECT_FALSE(out.report->done->ok);
  EXPECT_EQ(out.report->done->message, "root hash mismatch");
  EXPECT_EQ(out.report->done->root_hash, blake3::hash(blake3::Bytes(s.data)));  // what arrived
  ASSERT_TRUE(out.report->first_error);
  EXPECT_EQ(out.report->first_error->code, "hash_mismatch");
  EXPECT_EQ(out.report->first_error->message, "whole-file root hash mismatch");
  // Done comes first, then the error.
  ASSERT_GE(out.report->frames.size(), 2u);
  EXPECT_EQ(out.report->frames[out.report->frames.size() - 2].type, static_cast<std::uint8_t>(transport::FrameType::Done));
  EXPECT_TRUE(dir.files().empty()) << "partial, journal or final file left behind";
}

struct ChunkCase {
  const char* label;
  bool cv;
  bool tagged;
  std::int64_t bad;
};

class BadChunk : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(BadChunk, FailsItsHashAndLeavesNoFinalFile) {
  const auto c = GetParam();
  Folder dir;
  auto s = base_script();
  s.fault = Fault::kBadChunk;
  s.cv = c.cv;
  s.tagged = c.tagged;
  s.bad_chunk = c.bad;
  s.streams = 1;
  auto out = run_case(s, dir.dest);
  const std::string text = fmt::format("chunk {} hash mismatch", c.bad);
  ASSERT_FALSE(out.received);
  EXPECT_EQ(out.received.error().message, "hash_mismatch: " + text);
  ASSERT_TRUE(out.report) << out.report.error().message;
  ASSERT_TRUE(out.report->first_error);
  EXPECT_EQ(out.report->first_error->code, "hash_mismatch");
  EXPECT_EQ(out.report->first_error->message, text);
  EXPECT_FALSE(out.report->done);
  // Only the partial file and its journal may stay, for a later resume.
  for (const auto& f : dir.files()) {
    EXPECT_TRUE(f == "a/b/c/in/data.bin.kavri" || f == "a/b/c/in/data.bin.kavri-resume") << f;
  }
  EXPECT_FALSE(fs::exists(dir.dest / "data.bin"));
}

INSTANTIATE_TEST_SUITE_P(Chunks, BadChunk,
                         ::testing::Values(ChunkCase{"hashFirst", false, true, 0},
                                           ChunkCase{"hashLastDirect", false, false, 5},
                                           ChunkCase{"chainingValue", true, true, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(BadPeer, OversizedChunkRecordEndsTheFileIncomplete) {
  Folder dir;
  auto s = base_script();
  s.fault = Fault::kOversizedChunk;
  s.bad_chunk = 2;
  s.streams = 1;
  s.tagged = false;
  auto out = run_case(s, dir.dest);
  ASSERT_FALSE(out.received);
  EXPECT_EQ(out.received.error().message, "incomplete transfer");
  ASSERT_TRUE(out.report) << out.report.error().message;
  ASSERT_TRUE(out.report->first_error);
  EXPECT_EQ(out.report->first_error->code, "io_error");
  EXPECT_EQ(out.report->first_error->message, "incomplete transfer");
  EXPECT_FALSE(fs::exists(dir.dest / "data.bin"));
}

TEST(BadPeer, OversizedControlFrameIsRefusedUnread) {
  Folder dir;
  auto s = base_script();
  s.fault = Fault::kOversizedFrame;
  auto out = run_case(s, dir.dest);
  ASSERT_FALSE(out.received);
  EXPECT_EQ(out.received.error().message, "read hello: BodyTooLarge(16777217)");
  ASSERT_TRUE(out.report) << out.report.error().message;
  EXPECT_FALSE(out.report->resume);
  EXPECT_TRUE(dir.files().empty());
}

// ---- the same faults against the whole receiver session, which reads the Catalog first ----

// The receiver session as the transfer page drives it: every offered file is asked for.
Task<Result<void>> session_one(transport::PeerConnPtr conn, fs::path dest) {
  auto [rtx, rrx] = runtime::bounded_channel<agent::FileRequest>(16);
  auto [ctx, crx] = runtime::bounded_channel<bool>(8);  // kept open: closing it would pause
  auto requests = std::make_shared<runtime::Sender<agent::FileRequest>>(std::move(rtx));
  auto args = std::make_shared<agent::ReceiveSessionArgs>();
  args->sink = std::make_shared<agent::FolderSink>(dest);
  args->conn = conn;
  args->on_catalog_files = [requests](std::vector<core::FileManifest> files) {
    agent::FileRequest r;
    for (std::size_t i = 0; i < files.size(); ++i) r.indices.push_back(i);
    (void)requests->try_send(std::move(r));
  };
  args->requests.emplace(std::move(rrx));
  args->commands.emplace(std::move(crx));
  args->progress = agent::make_progress();
  auto r = co_await agent::receive_session(args);
  co_return r;
}

struct SessionOutcome {
  Result<void> session;
  Result<BadPeerReport> report;
};

SessionOutcome run_session_case(const BadPeerScript& script, const fs::path& dest) {
  return against_bad_peer<SessionOutcome>(script, dest, session_one);
}

struct SessionCase {
  const char* label;
  std::string name;
  std::string rel_path;
  Fault fault;
  bool catalog;
  std::string session_error;  // empty: the session ends with success
  std::string code;           // the ProtoError the sender gets; empty: none
  std::string message;
};

class SessionFaults : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionFaults, RefusedWithTheProtocolError) {
  const auto c = GetParam();
  Folder dir;
  auto s = base_script();
  s.name = c.name;
  s.rel_path = c.rel_path;
  s.fault = c.fault;
  s.catalog = c.catalog;
  s.bad_chunk = 1;
  s.streams = 1;
  s.linger = std::chrono::milliseconds(3000);
  auto out = run_session_case(s, dir.dest);
  if (c.session_error.empty()) {
    EXPECT_TRUE(out.session) << out.session.error().message;
  } else {
    ASSERT_FALSE(out.session);
    EXPECT_EQ(out.session.error().message, c.session_error);
  }
  ASSERT_TRUE(out.report) << out.report.error().message;
  if (c.code.empty()) {
    EXPECT_FALSE(out.report->first_error);
  } else {
    ASSERT_TRUE(out.report->first_error) << "no ProtoError reached the sender";
    EXPECT_EQ(out.report->first_error->code, c.code);
    EXPECT_EQ(out.report->first_error->message, c.message);
  }
  if (out.report->done) {
    EXPECT_FALSE(out.report->done->ok);
  }
  // Nothing outside the destination, nothing under the final name.
  for (const auto& f : dir.files()) {
    EXPECT_EQ(f.rfind("a/b/c/in/", 0), 0u) << f;
    EXPECT_TRUE(f.ends_with(".kavri") || f.ends_with(".kavri-resume")) << f;
  }
  EXPECT_FALSE(fs::exists(dir.dest / c.name));
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionFaults,
    ::testing::Values(
        SessionCase{"escapingName", "../../../escape.bin", "", Fault::kNone, true,
                    "bad catalog: file name not allowed: ../../../escape.bin", "bad_catalog",
                    "catalog rejected"},
        SessionCase{"escapingRelPath", "x.bin", "../../../x.bin", Fault::kNone, true,
                    "bad catalog: folder path not allowed: ../../../x.bin", "bad_catalog",
                    "catalog rejected"},
        SessionCase{"wrongRootHash", "data.bin", "", Fault::kWrongRootHash, true, "whole-file root hash mismatch",
                    "hash_mismatch", "whole-file root hash mismatch"},
        SessionCase{"badChunk", "data.bin", "", Fault::kBadChunk, true, "hash_mismatch: chunk 1 hash mismatch",
                    "hash_mismatch", "chunk 1 hash mismatch"},
        SessionCase{"helloBeforeCatalog", "data.bin", "", Fault::kNone, false, "expected Catalog", "bad_frame",
                    "expected catalog"},
        SessionCase{"oversizedFirstFrame", "data.bin", "", Fault::kOversizedFrame, false,
                    "read catalog: BodyTooLarge(16777217)", "", ""},
        // After the catalog, an unreadable control frame is a protocol error, not an end.
        SessionCase{"oversizedHello", "data.bin", "", Fault::kOversizedFrame, true,
                    "invalid frame on the control stream: BodyTooLarge(16777217)", "bad_frame",
                    "invalid control frame"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(BadPeerSession, SoundSenderThroughTheSession) {
  Folder dir;
  auto s = base_script();
  s.catalog = true;
  s.linger = std::chrono::milliseconds(1500);
  auto out = run_session_case(s, dir.dest);
  EXPECT_TRUE(out.session) << out.session.error().message;
  ASSERT_TRUE(out.report) << out.report.error().message;
  ASSERT_TRUE(out.report->done);
  EXPECT_TRUE(out.report->done->ok);
  std::ifstream in(dir.dest / "data.bin", std::ios::binary);
  std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, s.data);
}

// ---- names and leftovers across runs ----

std::set<std::string> names_in(const fs::path& d) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(d)) out.insert(e.path().filename().string());
  return out;
}

// A name of exactly 255 bytes, the most the checks accept, is received under that name; a
// receive stopped part-way leaves its partial and journal under names the disk takes, and
// the next receive finds them again and resumes.
TEST(BadPeerNames, LongestAcceptedNameIsReceivedAndResumed) {
  struct Case {
    const char* what;
    std::string name;
  };
  std::string euros;
  for (int i = 0; i < 84; ++i) euros += "\xe2\x82\xac";  // 252 bytes of 3-byte characters
  const std::vector<Case> cases = {
      {"ascii", std::string(251, 'n') + ".bin"},
      {"three-byte characters", euros + ".gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.name.size(), 255u);
    Folder dir;
    auto s = base_script();
    s.name = c.name;
    s.streams = 1;
    s.linger = std::chrono::milliseconds(1500);
    ::setenv("KAVRI_TEST_STOP_AFTER_CHUNKS", "2", 1);
    auto first = run_case(s, dir.dest);
    ::unsetenv("KAVRI_TEST_STOP_AFTER_CHUNKS");
    ASSERT_FALSE(first.received);
    EXPECT_EQ(names_in(dir.dest).size(), 2u) << "a partial and its journal";
    for (const auto& n : names_in(dir.dest)) EXPECT_LE(n.size(), 255u) << n;

    auto second = run_case(s, dir.dest);
    ASSERT_TRUE(second.received) << second.received.error().message;
    EXPECT_EQ(fs::path(*second.received), dir.dest / c.name);
    ASSERT_TRUE(second.report) << second.report.error().message;
    ASSERT_TRUE(second.report->resume);
    EXPECT_TRUE(second.report->resume->have_bitmap) << "the second receive did not find the first one's journal";
    std::ifstream in(dir.dest / c.name, std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, s.data);
    EXPECT_EQ(names_in(dir.dest), std::set<std::string>{c.name});
  }
}

// A run stopped between moving the verified file into place and dropping its journal: the
// next run, asked for the same file, recognises it instead of receiving it again as
// "data (1).bin", tells the sender it holds every chunk, and drops the journal.
TEST(BadPeerNames, FileMovedIntoPlaceBeforeItsJournalWentIsNotReceivedAgain) {
  Folder dir;
  auto s = base_script();
  s.linger = std::chrono::milliseconds(1500);
  auto first = run_case(s, dir.dest);
  ASSERT_TRUE(first.received) << first.received.error().message;
  // What the stopped run left: the journal of the whole file beside it.
  const auto m = script_manifest(s);
  auto journal = agent::load_resume_journal(dir.dest / "data.bin.kavri-resume", m);
  for (std::int64_t i = 0; i < m.chunk_count; ++i) ASSERT_TRUE(journal->mark(i));
  ASSERT_TRUE(journal->flush());
  journal.reset();

  auto again = run_case(s, dir.dest);
  ASSERT_TRUE(again.received) << again.received.error().message;
  EXPECT_EQ(fs::path(*again.received), dir.dest / "data.bin");
  ASSERT_TRUE(again.report) << again.report.error().message;
  ASSERT_TRUE(again.report->resume);
  ASSERT_TRUE(again.report->resume->have_bitmap);
  EXPECT_EQ(core::missing_chunks(*again.report->resume->have_bitmap, m.chunk_count).size(), 0u);
  ASSERT_TRUE(again.report->done);
  EXPECT_TRUE(again.report->done->ok);
  EXPECT_EQ(names_in(dir.dest), std::set<std::string>{"data.bin"});
}

}  // namespace
