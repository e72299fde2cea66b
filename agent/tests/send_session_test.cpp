// The send session: its decision tables (streams, FEC switch, features, chosen indices,
// addresses, plan notices, chunk bytes, speed-test split), the receiver-side control
// writers, and whole sessions over a real QUIC connection on loopback against a scripted
// receiver that receives its files with the real per-file receive.
#include "kavri/agent/send_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kavri/agent/catalog_writer.hpp"
#include "kavri/agent/control_frames.hpp"
#include "kavri/agent/receive_file.hpp"
#include "kavri/agent/sas_gate.hpp"
#include "kavri/agent/send_file.hpp"
#include "kavri/agent/send_lanes.hpp"
#include "kavri/agent/sink.hpp"
#include "kavri/agent/speed_test_send.hpp"
#include "kavri/signal/state.hpp"
#include "send_fake_conn.hpp"
#include "send_test_peer.hpp"
#include "step_clock.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace kavri::agent::send_test;
using transport::FrameType;

namespace {

// ---- decision tables ----

TEST(SendSessionRules, StreamsFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    std::size_t streams;
  };
  const std::vector<Case> cases = {{std::nullopt, 8}, {"+16", 16}, {"1", 1},  {"32", 32}, {" 16", 8},
                                   {"16 ", 8},        {"0", 8},    {"33", 8}, {"abc", 8}, {"+", 8},
                                   {"-4", 8},         {"0016", 8}, {"", 8}};
  for (const auto& c : cases) EXPECT_EQ(streams_from_text(c.text), c.streams) << (c.text ? *c.text : "unset");
}

TEST(SendSessionRules, FecSwitch) {
  struct Case {
    std::optional<std::string_view> text;
    bool on;
  };
  const std::vector<Case> cases = {{std::nullopt, false}, {"OFF", false}, {"  false ", false}, {"0", false},
                                   {"", false},           {"  ", false},  {"1", true},         {"yes", true},
                                   {"x", true},           {"2", true},    {"00", true}};
  for (const auto& c : cases) EXPECT_EQ(fec_switch_from_text(c.text), c.on) << (c.text ? *c.text : "unset");
}

TEST(SendSessionRules, FeaturesOfASelect) {
  using F = std::vector<std::string>;
  struct Case {
    F features;
    std::uint8_t codec_setting;
    bool relayed, fec_switch;
    Codec codec;
    bool redial, cv, fec, invite;
  };
  const std::vector<Case> cases = {
      {{"zstd", "lz4"}, 1, false, false, Codec::kZstd, false, false, false, false},
      {{"zstd"}, 2, false, false, Codec::kNone, false, false, false, false},  // LZ4 asked, not listed
      {{"lz4"}, 2, false, false, Codec::kLz4, false, false, false, false},
      {{"zstd", "lz4"}, 0, false, false, Codec::kNone, false, false, false, false},
      {{"lz4"}, 7, false, false, Codec::kNone, false, false, false, false},
      {{"redial", "cv", "st-invite"}, 1, false, false, Codec::kNone, true, true, false, true},
      {{"fec"}, 1, false, true, Codec::kNone, false, false, true, false},
      {{"fec"}, 1, true, true, Codec::kNone, false, false, false, false},  // relayed
      {{"fec"}, 1, false, false, Codec::kNone, false, false, false, false},
      {{}, 1, false, true, Codec::kNone, false, false, false, false},
      {{"Zstd", "CV"}, 1, false, false, Codec::kNone, false, false, false, false},  // exact words
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    auto f = negotiate_features(c.features, c.codec_setting, c.relayed, c.fec_switch);
    EXPECT_EQ(f.codec, c.codec);
    EXPECT_EQ(f.redial, c.redial);
    EXPECT_EQ(f.cv, c.cv);
    EXPECT_EQ(f.fec_allowed, c.fec);
    EXPECT_EQ(f.st_invite, c.invite);
  }
  // A capability the signalling server disabled counts as not listed.
  EXPECT_EQ(drop_disabled_features({"zstd", "fec", "cv"}, {"fec"}), (F{"zstd", "cv"}));
}

// With KAVRI_FEC on, a Select that cannot have error-corrected datagrams says why (each file
// then says it on standard error); a receiver reading datagrams on every subflow is told.
TEST(SendSessionRules, WhyKavriFecDidNotGiveFec) {
  using F = std::vector<std::string>;
  struct Case {
    F features;
    bool relayed, fec_switch;
    const char* refusal;
    bool paths;
  };
  const std::vector<Case> cases = {
      {{"fec", "fec-paths"}, false, true, "", true},
      {{"fec"}, true, true, "the session is relayed", false},
      {{"redial"}, false, true, "the receiver takes no error-corrected datagrams", false},
      {{"redial"}, false, false, "", false},  // not asked for: nothing to say
      {{"fec-paths"}, false, false, "", true},
  };
  for (const auto& c : cases) {
    auto f = negotiate_features(c.features, 1, c.relayed, c.fec_switch);
    EXPECT_EQ(f.fec_refusal, c.refusal);
    EXPECT_EQ(f.fec_paths, c.paths);
  }
}

TEST(SendSessionRules, ChosenIndices) {
  using V = std::vector<std::uint64_t>;
  struct Case {
    std::vector<std::int64_t> indices;
    bool all;
    std::size_t n;
    std::optional<V> chosen;
  };
  const std::vector<Case> cases = {
      {{3, 1, 3}, false, 5, V{1, 3}}, {{}, false, 5, V{}},       {{0, 9}, true, 3, V{0, 1, 2}},
      {{}, true, 0, V{}},             {{0, 5}, false, 5, std::nullopt}, {{-1}, false, 5, std::nullopt},
  };
  for (const auto& c : cases) {
    core::Select s;
    s.indices = c.indices;
    s.all = c.all;
    EXPECT_EQ(chosen_indices(s, c.n), c.chosen);
  }
}

TEST(SendSessionRules, AddressTexts) {
  for (auto ok : {"203.0.113.7", "2001:db8::1", "::1"}) EXPECT_TRUE(is_ip_address_text(ok)) << ok;
  for (auto bad : {"203.0.113.7:80", "example.com", "", "[2001:db8::1]", "203.0.113", " 203.0.113.7"}) {
    EXPECT_FALSE(is_ip_address_text(bad)) << bad;
  }
}

TEST(SendSessionRules, PlanLimitNotice) {
  auto n = plan_limit_notices({{"big.bin", 5u << 20}, {"b.iso", 2048}}, "basic", 1024);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0], "\"big.bin\" (5.0 MB) exceeds your basic plan limit (1.0 KB) — not shared. Upgrade at " +
                      std::string(kPricingPage));
  EXPECT_EQ(n[1].rfind("\"b.iso\" (2.0 KB) exceeds", 0), 0u);
}

TEST(SendSessionRules, ChunkBytes) {
  core::FileManifest m;
  m.size = 10;
  m.chunk_size = 4;
  m.chunk_count = 3;
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(chunk_bytes(V{0, 2}, m), 6u);
  EXPECT_EQ(chunk_bytes(V{2}, m), 2u);
  EXPECT_EQ(chunk_bytes(V{3}, m), 0u);
  EXPECT_EQ(chunk_bytes(V{}, m), 0u);
}

TEST(SendSessionRules, SpeedTestPlanAndRate) {
  struct Case {
    std::int64_t size, streams;
    std::vector<std::uint64_t> shares;
  };
  const std::vector<Case> cases = {
      {100, 3, {33, 33, 34}},
      {5ll << 30, 1, {1ull << 30}},
      {100, 0, {100}},
      {0, 2, {0, 0}},
      {-5, 1, {0}},
      {64, 64, std::vector<std::uint64_t>(15, 4)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    core::SpeedTest r;
    r.size = cases[i].size;
    r.streams = cases[i].streams;
    auto p = speed_test_plan(r);
    auto want = cases[i].shares;
    if (i == 5) want.push_back(4);  // 16 streams of 4 bytes
    EXPECT_EQ(p.shares, want) << i;
  }
  EXPECT_EQ(speed_test_rate(1000, 0.5), 2000);
  EXPECT_EQ(speed_test_rate(0, 0.0), 0);  // 0/0
  EXPECT_EQ(speed_test_rate(~0ull, 1e-12), std::numeric_limits<std::int64_t>::max());
}

TEST(SendSessionRules, FileModes) {
  core::FileManifest m;
  m.size = 40ll << 20;
  m.chunk_size = 4 << 20;
  m.chunk_count = 10;
  auto modes = decide_file_modes(m, true, true, true, 1200, Codec::kZstd, std::nullopt);
  EXPECT_TRUE(modes.cv);
  EXPECT_TRUE(modes.fec);
  EXPECT_EQ(modes.codec, Codec::kNone);  // FEC files go uncompressed
  EXPECT_FALSE(modes.cv_layer);
  EXPECT_FALSE(decide_file_modes(m, true, true, true, 1052, Codec::kZstd, std::nullopt).fec);
  EXPECT_FALSE(decide_file_modes(m, true, true, false, 1200, Codec::kZstd, std::nullopt).fec);  // no nonce
  EXPECT_FALSE(decide_file_modes(m, true, true, true, std::nullopt, Codec::kZstd, std::nullopt).fec);
  EXPECT_TRUE(decide_file_modes(m, true, false, true, 1200, Codec::kZstd, 10).cv_layer);
  EXPECT_FALSE(decide_file_modes(m, true, false, true, 1200, Codec::kZstd, 9).cv_layer);
  auto three = m;
  three.chunk_size = 3 << 20;  // not a power of two
  EXPECT_FALSE(decide_file_modes(three, true, false, true, 1200, Codec::kZstd, std::nullopt).cv);
  auto one = m;
  one.chunk_count = 1;
  EXPECT_FALSE(decide_file_modes(one, true, false, true, 1200, Codec::kZstd, std::nullopt).cv);
  auto big = m;
  big.chunk_size = 8 << 20;
  EXPECT_FALSE(decide_file_modes(big, false, true, true, 1200, Codec::kZstd, std::nullopt).fec);
  EXPECT_EQ(lane_count(16 << 20, 4, 8), 8u);
}

// ---- receiver-side control writers ----

struct RecordingWriter {
  std::vector<transport::Frame> frames;
  bool fail_writes = false;
  runtime::Task<Result<void>> write_frame(std::uint8_t type, std::vector<std::uint8_t> body) {
    if (fail_writes) co_return fail("stream closed");
    frames.push_back(transport::Frame{type, std::move(body)});
    co_return Result<void>{};
  }
};

Task<int> select_twice(RecordingWriter& w, std::deque<std::uint64_t>& q, std::atomic<bool>& stop, bool& sent,
                       std::optional<std::uint64_t>& last) {
  auto a = co_await send_select(q, stop, w, 5, sent, last);
  auto b = co_await send_select(q, stop, w, 5, sent, last);
  co_return static_cast<int>(a) * 10 + static_cast<int>(b);
}

TEST(ControlFrameWriters, SelectTakesTheNextValidIndex) {
  runtime::Runtime rt(2, 1);
  RecordingWriter w;
  std::deque<std::uint64_t> q{7, 2};
  std::atomic<bool> stop{false};
  bool sent = false;
  std::optional<std::uint64_t> last;
  EXPECT_EQ(*rt.spawn(select_twice(w, q, stop, sent, last)).wait(), 10);  // sent, then nothing
  ASSERT_EQ(w.frames.size(), 1u);
  EXPECT_EQ(w.frames[0].type, 7);
  auto sel = core::deserialize_select(w.frames[0].body);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->indices, std::vector<std::int64_t>{2});
  EXPECT_FALSE(sel->all);
  EXPECT_EQ(sel->features, local_features());
  EXPECT_TRUE(sent);
  EXPECT_EQ(last, 2u);

  // The stop flag leaves the queue alone; a failed write consumes the index, changes nothing else.
  q = {1, 3};
  stop = true;
  sent = false;
  last.reset();
  EXPECT_EQ(*rt.spawn(select_twice(w, q, stop, sent, last)).wait(), 0);
  EXPECT_EQ(q.size(), 2u);
  stop = false;
  w.fail_writes = true;
  EXPECT_EQ(*rt.spawn(select_twice(w, q, stop, sent, last)).wait(), 22);
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(sent);
  EXPECT_FALSE(last);
}

Task<void> peer_error_twice(RecordingWriter& w) {
  co_await send_peer_error(w, "paused", "paused by client");
  w.fail_writes = true;
  co_await send_peer_error(w, "bad_frame", "ignored");  // completes although the write fails
}

TEST(ControlFrameWriters, PeerErrorWritesOneFrameAndNeverFails) {
  runtime::Runtime rt(2, 1);
  RecordingWriter w;
  ASSERT_TRUE(rt.spawn(peer_error_twice(w)).wait());
  ASSERT_EQ(w.frames.size(), 1u);
  EXPECT_EQ(w.frames[0].type, 5);
  EXPECT_EQ(w.frames[0].body, core::serialize_proto_error("paused", "paused by client"));
}

// ---- whole sessions ----

struct Catalogued {
  std::string path;
  std::vector<std::uint8_t> data;
};

// Adds a file to the live catalog and hashes it as the catalog scan would.
Catalogued add_file(LiveCatalog& cat, const fs::path& dir, const std::string& name, std::vector<std::uint8_t> data) {
  Catalogued c{(dir / name).string(), std::move(data)};
  write_file(c.path, c.data);
  auto job = live_catalog_add_file(cat, c.path, name);
  EXPECT_TRUE(job) << job.error().message;
  if (job) hash_catalog_item(*job, cat);
  return c;
}

PeerSession session_of(transport::PeerConnPtr conn, bool mobile = false) {
  PeerSession s;
  s.conn = std::move(conn);
  s.sas = "12345678";
  s.peer_fingerprint = "ab";
  s.role = 0;
  s.peer_mobile = mobile;
  return s;
}

std::optional<StreamTag> nonce_of(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  StreamTag t{};
  for (std::size_t i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return t;
}

std::uint8_t codec_of(std::string_view c) { return c == "zstd" ? 1 : c == "lz4" ? 2 : 0; }

// The receiving side of one file, after its Hello: the real per-file receive.
Task<Result<std::string>> receive_one(transport::PeerConnPtr conn, Control& c, std::shared_ptr<FileSink> sink,
                                      const core::Hello& h, SharedProgress progress) {
  auto args = std::make_shared<ReceiveFileArgs>();
  args->conn = conn;
  args->control = c.writer;
  args->sink = std::move(sink);
  args->manifest = h.manifest;
  args->progress = std::move(progress);
  args->streams = static_cast<std::int64_t>(h.streams);
  args->file_nonce = nonce_of(h.file_nonce);
  args->codec = codec_of(h.codec);
  args->cv = h.cv;
  co_return co_await receive_file(args);
}

Task<Result<core::Catalog>> read_catalog(Control& c) {
  auto f = co_await c.read();
  if (!f) co_return std::unexpected(f.error());
  if (f->type != transport::type_of(transport::FrameType::Catalog)) co_return fail("first frame type {}", f->type);
  auto cat = core::deserialize_catalog(f->body);
  if (!cat) co_return fail("{}", cat.error().text());
  co_return *cat;
}

std::vector<std::uint8_t> select_body(std::vector<std::int64_t> indices, std::vector<std::string> features = local_features(),
                                      bool all = false) {
  core::Select s;
  s.indices = std::move(indices);
  s.all = all;
  s.features = std::move(features);
  return core::serialize_select(s);
}

// Asks for the files at these indices; the write's result is for the session under test to
// judge. (Indices as arguments, not a braced list: a list's array in a co_await expression
// does not build with g++.)
template <class... Index>
Task<void> ask_for(Control& c, Index... index) {
  auto body = select_body({static_cast<std::int64_t>(index)...});
  (void)co_await c.write(FrameType::Select, std::move(body));
}

// A Select that asks for no file, with or without the speed-test invitation feature.
Task<void> ask_for_invitations(Control& c, bool invite) {
  auto body = select_body({}, invite ? std::vector<std::string>{"st-invite"} : std::vector<std::string>{});
  (void)co_await c.write(FrameType::Select, std::move(body));
}

// The receiver's control stream once the session's first catalog has come.
Task<Result<Control>> control_past_catalog(transport::PeerConnPtr conn) {
  auto c = co_await accept_control(conn);
  if (!c) co_return std::unexpected(c.error());
  if (auto cat = co_await read_catalog(*c); !cat) co_return std::unexpected(cat.error());
  co_return std::move(*c);
}

struct SessionRun {
  runtime::Runtime rt{4, 4};
  TempDir dir;
  LiveCatalogPtr catalog = live_catalog_new();
  SharedProgress progress = make_progress();
  Result<QuicPair> pair = make_quic_pair(rt);
  std::optional<runtime::JoinHandle<Result<void>>> host;
  SessionClockPtr clock = system_session_clock();  // the opened session's

  void start(std::uint8_t codec = 1, bool mobile = false, std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345",
             std::optional<std::chrono::milliseconds> peer_wait = std::nullopt) {
    ASSERT_TRUE(pair) << pair.error().message;
    auto session = session_of(pair->sender, mobile);
    session.clock = clock;
    host = rt.spawn(runtime::with_deadline(std::chrono::seconds(90),
                                           send_session(std::move(session), code, catalog, progress, codec, 0, peer_wait)));
  }
  Result<void> host_result() { return host->wait(); }
};

struct FirstSession {
  core::Catalog first;
  core::Catalog update;
  std::vector<std::string> saved;
  std::vector<std::string> hello_names;
  std::vector<std::string> hello_codecs;
  std::uint64_t wire_after_first = 0;  // the host's bytes on the wire once the first file is in
};

Task<Result<FirstSession>> peer_first_session(transport::PeerConnPtr conn, LiveCatalogPtr cat, fs::path dir,
                                              SharedProgress host_progress) {
  FirstSession out;
  auto c = co_await accept_control(conn);
  if (!c) co_return std::unexpected(c.error());
  auto first = co_await read_catalog(*c);
  if (!first) co_return std::unexpected(first.error());
  out.first = *first;
  auto sink = std::make_shared<FolderSink>(dir / "in");
  auto progress = make_progress();
  // Duplicates and order do not matter: file 0, then file 1.
  co_await ask_for(*c, 1, 0, 1);
  for (int i = 0; i < 2; ++i) {
    auto hf = co_await c->read_type(FrameType::Hello);
    if (!hf) co_return fail("hello {}: {}", i, hf.error().message);
    auto h = core::deserialize_hello(hf->body);
    if (!h) co_return fail("{}", h.error().text());
    out.hello_names.push_back(h->manifest.name);
    out.hello_codecs.push_back(h->codec);
    auto saved = co_await receive_one(conn, *c, sink, *h, progress);
    if (!saved) co_return fail("receive {}: {}", h->manifest.name, saved.error().message);
    out.saved.push_back(*saved);
    if (i == 0) out.wire_after_first = host_progress->wire_bytes.load();
  }
  // A file added now reaches the receiver as a whole new catalog on a stream of its own.
  add_file(*cat, dir, "late.txt", bytes_of("added while the session ran"));
  auto uni = co_await conn->accept_uni();
  if (!uni) co_return std::unexpected(uni.error());
  RecvHalfReader r(**uni);
  auto f = co_await transport::read_frame(r);
  if (!f) co_return std::unexpected(f.error());
  auto update = core::deserialize_catalog(f->body);
  if (!update) co_return fail("{}", update.error().text());
  out.update = *update;
  {
    auto body = core::serialize_proto_error("bad_selection", "nope");
    (void)co_await c->write(FrameType::ProtoError, std::move(body));
  }
  co_return out;
}

TEST(SendSession, CatalogSelectionFilesAndCatalogUpdate) {
  for (std::uint8_t codec : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{0}}) {
    SCOPED_TRACE(int(codec));
    SessionRun s;
    auto a = add_file(*s.catalog, s.dir.path, "text.txt", test_bytes(9 << 20, 1, true));  // 3 chunks, compressible
    auto b = add_file(*s.catalog, s.dir.path, "noise.bin", test_bytes(300000, 2));
    s.start(codec);
    auto peer = s.rt.spawn(peer_first_session(s.pair->receiver, s.catalog, s.dir.path, s.progress)).wait();
    auto host = s.host_result();
    ASSERT_TRUE(peer) << peer.error().message;
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message, "peer error: bad_selection nope");

    EXPECT_EQ(peer->first.transfer_id.size(), 32u);
    EXPECT_EQ(peer->first.transfer_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(peer->first.files.size(), 2u);
    EXPECT_EQ(peer->first.files[0].name, "text.txt");
    EXPECT_EQ(peer->hello_names, (std::vector<std::string>{"text.txt", "noise.bin"}));
    ASSERT_EQ(peer->saved.size(), 2u);
    EXPECT_EQ(read_file(peer->saved[0]), a.data);
    EXPECT_EQ(read_file(peer->saved[1]), b.data);
    ASSERT_EQ(peer->update.files.size(), 3u);
    EXPECT_EQ(peer->update.transfer_id, peer->first.transfer_id);
    EXPECT_EQ(peer->update.files[2].name, "late.txt");
    EXPECT_EQ(s.progress->complete_deliveries.load(), 1u);
    const char* want = codec == 1 ? "zstd" : codec == 2 ? "lz4" : "";
    EXPECT_EQ(peer->hello_codecs, (std::vector<std::string>{want, want}));
    if (codec == 0) {
      EXPECT_GE(peer->wire_after_first, a.data.size());
    } else {
      EXPECT_LT(peer->wire_after_first, a.data.size() / 4);  // the repeated text packs well
    }
  }
}

struct QuietResult {
  std::vector<std::string> hellos;
  std::optional<std::string> peer_ip_seen;
};

// Selects that send nothing, a pause, addresses; every step is proven done by the Hello that follows it.
Task<Result<QuietResult>> peer_quiet_requests(transport::PeerConnPtr conn, SharedProgress progress) {
  QuietResult out;
  auto c = co_await control_past_catalog(conn);
  if (!c) co_return std::unexpected(c.error());
  co_await ask_for(*c, 0, 2);  // 2 is past the catalog: dropped whole
  {        // selects nothing
    auto body = bytes_of("{}");
    (void)co_await c->write(FrameType::Select, std::move(body));
  }
  {
    auto body = core::serialize_peer_info("203.0.113.7:80");
    (void)co_await c->write(FrameType::PeerInfo, std::move(body));
  }
  co_await ask_for(*c, 1);
  auto h = co_await c->read_type(FrameType::Hello);
  if (!h) co_return std::unexpected(h.error());
  out.hellos.push_back(core::deserialize_hello(h->body)->manifest.name);
  out.peer_ip_seen = progress_peer_ip(*progress);
  // A pause before the resume state ends the selection, not the session.
  {
    auto body = core::serialize_proto_error("paused", "paused by client");
    (void)co_await c->write(FrameType::ProtoError, std::move(body));
  }
  {
    auto body = core::serialize_proto_error("paused", "again, between requests");
    (void)co_await c->write(FrameType::ProtoError, std::move(body));
  }
  {
    auto body = core::serialize_peer_info("2001:db8::1");
    (void)co_await c->write(FrameType::PeerInfo, std::move(body));
  }
  co_await ask_for(*c, 0);
  h = co_await c->read_type(FrameType::Hello);
  if (!h) co_return std::unexpected(h.error());
  out.hellos.push_back(core::deserialize_hello(h->body)->manifest.name);
  static constexpr std::uint8_t kBye[] = {'b', 'y', 'e'};
  conn->close(0, kBye);
  co_return out;
}

// Asks for the files of each Select in `asks` in turn (a receive page asks for one file per
// Select), receiving each file the host sends for it.
Task<Result<int>> peer_asks_in_turn(transport::PeerConnPtr conn, fs::path dir,
                                    std::vector<std::vector<std::int64_t>> asks) {
  auto c = co_await accept_control(conn);
  if (!c) co_return std::unexpected(c.error());
  auto first = co_await read_catalog(*c);
  if (!first) co_return std::unexpected(first.error());
  auto sink = std::make_shared<FolderSink>(dir / "in");
  auto progress = make_progress();
  int saved = 0;
  for (auto& indices : asks) {
    const std::set<std::int64_t> distinct(indices.begin(), indices.end());
    {
      auto body = select_body(std::move(indices));
      (void)co_await c->write(FrameType::Select, std::move(body));
    }
    for (auto index : distinct) {
      auto hf = co_await c->read_type(FrameType::Hello);
      if (!hf) co_return fail("hello {}: {}", index, hf.error().message);
      auto h = core::deserialize_hello(hf->body);
      if (!h) co_return fail("{}", h.error().text());
      auto got = co_await receive_one(conn, *c, sink, *h, progress);
      if (!got) co_return fail("receive {}: {}", h->manifest.name, got.error().message);
      ++saved;
    }
  }
  auto body = core::serialize_proto_error("bad_selection", "done");
  (void)co_await c->write(FrameType::ProtoError, std::move(body));
  co_return saved;
}

// Every file of the catalog delivered counts once, whether one Select asked for them all or
// one Select each; a Select for the whole catalog is a complete delivery of its own.
TEST(SendSession, CompleteDeliveriesOverOneOrManySelects) {
  struct Row {
    std::vector<std::vector<std::int64_t>> asks;
    int files_sent;
    std::uint64_t deliveries;
  };
  for (const Row& row : {Row{{{0}, {1}}, 2, 1}, Row{{{1}, {0}, {1}}, 3, 1}, Row{{{1}}, 1, 0}, Row{{{0, 1}}, 2, 1},
                         Row{{{1, 0}, {0}}, 3, 1}, Row{{{0}, {1, 0}}, 3, 1}, Row{{{0, 1}, {1, 0}}, 4, 2}}) {
    SessionRun s;
    add_file(*s.catalog, s.dir.path, "one.bin", test_bytes(200000, 1));
    add_file(*s.catalog, s.dir.path, "two.bin", test_bytes(300000, 2));
    s.start();
    auto peer = s.rt.spawn(peer_asks_in_turn(s.pair->receiver, s.dir.path, row.asks)).wait();
    (void)s.host_result();
    ASSERT_TRUE(peer) << peer.error().message;
    EXPECT_EQ(*peer, row.files_sent);
    EXPECT_EQ(s.progress->complete_deliveries.load(), row.deliveries) << row.asks.size();
  }
}

// Asks for a file still being hashed, then for a ready one: the names of the Hellos it got.
Task<Result<std::vector<std::string>>> peer_pending_then_ready(transport::PeerConnPtr conn, fs::path dir) {
  auto c = co_await control_past_catalog(conn);
  if (!c) co_return std::unexpected(c.error());
  for (std::int64_t index : {0, 1}) {
    co_await ask_for(*c, index);
  }
  std::vector<std::string> names;
  auto hf = co_await c->read_type(FrameType::Hello);
  if (!hf) co_return std::unexpected(hf.error());
  auto h = core::deserialize_hello(hf->body);
  if (!h) co_return fail("{}", h.error().text());
  names.push_back(h->manifest.name);
  auto got = co_await receive_one(conn, *c, std::make_shared<FolderSink>(dir / "in"), *h, make_progress());
  if (!got) co_return fail("receive {}: {}", h->manifest.name, got.error().message);
  auto body = core::serialize_proto_error("bad_selection", "done");
  (void)co_await c->write(FrameType::ProtoError, std::move(body));
  co_return names;
}

// The wait for a file still being hashed runs on the session's clock: the session goes on to
// the next request once that clock passes the wait, and not before.
TEST(SendSession, FileStillHashedIsSkippedOnceTheSessionClockPassesItsWait) {
  SessionRun s;
  auto clock = std::make_shared<test::StepClock>();
  s.clock = clock;
  write_file(s.dir.path / "slow.bin", test_bytes(5000, 10));
  ASSERT_TRUE(live_catalog_add_file(*s.catalog, (s.dir.path / "slow.bin").string(), "slow.bin"));  // never hashed
  add_file(*s.catalog, s.dir.path, "ready.bin", test_bytes(3000, 11));
  const auto deadline = clock->now() + kPendingFileWait;
  s.start();
  auto peer = s.rt.spawn(peer_pending_then_ready(s.pair->receiver, s.dir.path));
  ASSERT_TRUE(clock->step_over(peer, deadline));
  auto got = peer.wait();
  (void)s.host_result();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, std::vector<std::string>{"ready.bin"});
  EXPECT_EQ(s.progress->complete_deliveries.load(), 0u);
}

TEST(SendSession, RequestsThatSendNothingAndTheReceiverLeaving) {
  SessionRun s;
  add_file(*s.catalog, s.dir.path, "a.bin", test_bytes(1000, 3));
  add_file(*s.catalog, s.dir.path, "b.bin", test_bytes(2000, 4));
  s.start();
  auto peer = s.rt.spawn(peer_quiet_requests(s.pair->receiver, s.progress)).wait();
  auto host = s.host_result();
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(peer->hellos, (std::vector<std::string>{"b.bin", "a.bin"}));
  EXPECT_FALSE(peer->peer_ip_seen);  // a host:port text is no address
  EXPECT_EQ(progress_peer_ip(*s.progress), "2001:db8::1");
  // The receiver went away while the host waited for the resume state of a.bin: that
  // file's failure ends the session of a desktop receiver.
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message.rfind("read resume: ", 0), 0u) << host.error().message;
  EXPECT_EQ(s.progress->complete_deliveries.load(), 0u);
}

Task<Result<void>> peer_leaves_between_requests(transport::PeerConnPtr conn) {
  auto c = co_await control_past_catalog(conn);
  if (!c) co_return std::unexpected(c.error());
  // Proof that the host waits for requests: it answers this one with nothing at all.
  {
    auto body = bytes_of("{}");
    (void)co_await c->write(FrameType::Select, std::move(body));
  }
  co_await runtime::sleep(std::chrono::milliseconds(100));
  static constexpr std::uint8_t kBye[] = {'b', 'y', 'e'};
  conn->close(0, kBye);
  co_return Result<void>{};
}

// A receiver that selects a file and falls silent after its Hello, or one that breaks the
// framing between requests: the session ends with the error, in time, instead of holding the
// receiver's place for ever or calling it a success.
Task<Result<void>> peer_that_stalls(transport::PeerConnPtr conn, bool oversized,
                                    std::shared_ptr<std::atomic<bool>> host_ended) {
  auto c = co_await control_past_catalog(conn);
  if (!c) co_return std::unexpected(c.error());
  if (oversized) {
    // An Ack one byte longer than any Ack may be.
    if (auto r = co_await c->write(FrameType::Ack, std::vector<std::uint8_t>(kSmallControlFrameBody + 1, ' ')); !r)
      co_return r;
  } else {
    co_await ask_for(*c, 0);
    auto h = co_await c->read_type(FrameType::Hello);
    if (!h) co_return std::unexpected(h.error());
  }
  for (int i = 0; i < 6000 && !host_ended->load(); ++i) co_await runtime::sleep(std::chrono::milliseconds(10));
  co_return Result<void>{};
}

TEST(SendSession, ReceiverThatStallsOrBreaksTheFramingEndsTheSession) {
  struct Case {
    const char* name;
    bool oversized;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"silent after the Hello", false, kResumeWaitTimedOut},
      {"an oversized frame between requests", true, "read request: invalid frame: oversized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun s;
    add_file(*s.catalog, s.dir.path, "a.bin", test_bytes(1000, 6));
    s.start(1, false, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", std::chrono::milliseconds(400));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto peer = s.rt.spawn(peer_that_stalls(s.pair->receiver, c.oversized, ended));
    auto host = s.host_result();
    ended->store(true);
    auto p = peer.wait();
    ASSERT_TRUE(p) << p.error().message;
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message.rfind(c.error, 0), 0u) << host.error().message;
  }
}

TEST(SendSession, ReceiverLeavingBetweenRequestsIsSuccess) {
  SessionRun s;
  add_file(*s.catalog, s.dir.path, "a.bin", test_bytes(1000, 5));
  s.start();
  ASSERT_TRUE(s.rt.spawn(peer_leaves_between_requests(s.pair->receiver)).wait());
  auto host = s.host_result();
  EXPECT_TRUE(host) << host.error().message;
}

struct SpeedSeen {
  std::vector<std::uint64_t> per_stream;
  bool all_z = true;
};

Task<void> read_speed_stream(transport::RecvHalfPtr recv, std::shared_ptr<SpeedSeen> seen, std::size_t slot,
                             std::shared_ptr<std::atomic<int>> finished) {
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    auto n = co_await recv->read(buf);
    if (!n || *n == 0) break;
    seen->per_stream[slot] += *n;
    for (std::size_t i = 0; i < *n; ++i) seen->all_z = seen->all_z && buf[i] == kSpeedTestByte;
  }
  finished->fetch_add(1);
}

Task<Result<SpeedSeen>> peer_speed_test(transport::PeerConnPtr conn, std::int64_t size, std::int64_t streams,
                                        std::size_t expect_streams) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto c = co_await control_past_catalog(conn);
  if (!c) co_return std::unexpected(c.error());
  {
    auto body = core::serialize_speed_test(size, streams);
    (void)co_await c->write(FrameType::SpeedTest, std::move(body));
  }
  auto seen = std::make_shared<SpeedSeen>();
  seen->per_stream.assign(expect_streams, 0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (std::size_t i = 0; i < expect_streams; ++i) {
    auto p = co_await conn->accept_bi();
    if (!p) co_return std::unexpected(p.error());
    runtime::spawn(ex, read_speed_stream(std::move(p->recv), seen, i, finished));
  }
  for (int i = 0; i < 2000 && finished->load() < static_cast<int>(expect_streams); ++i) {
    co_await runtime::sleep(std::chrono::milliseconds(10));
  }
  // The host is back to waiting for requests: a Select of nothing, then goodbye.
  {
    auto body = bytes_of("{}");
    (void)co_await c->write(FrameType::Select, std::move(body));
  }
  co_await runtime::sleep(std::chrono::milliseconds(100));
  static constexpr std::uint8_t kBye[] = {'b', 'y', 'e'};
  conn->close(0, kBye);
  co_return *seen;
}

TEST(SendSession, SpeedTestFillsItsStreamsAndStoresTheRateOfWhatWentOut) {
  SessionRun s;
  s.start();
  const std::int64_t size = (160 << 20) + 2;  // long enough to be timed
  auto peer = s.rt.spawn(peer_speed_test(s.pair->receiver, size, 3, 3)).wait();
  auto host = s.host_result();
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_TRUE(host) << host.error().message;
  auto shares = peer->per_stream;
  std::sort(shares.begin(), shares.end());
  EXPECT_EQ(shares, (std::vector<std::uint64_t>{size / 3, size / 3, size - 2 * (size / 3)}));
  EXPECT_TRUE(peer->all_z);
  EXPECT_EQ(s.progress->acked_bytes.load(), static_cast<std::uint64_t>(size));
  EXPECT_GT(s.progress->speedtest_rate.load(), 0);
  EXPECT_FALSE(s.progress->speedtest_running.load());
  EXPECT_EQ(s.progress->total_bytes.load(), 0u);  // reset after the test
}

TEST(SendSession, StoppedSpeedTestReportsOnlyWhatWasWritten) {
  // With the stop flag raised by the GUI the writers stop before their next block: the rate
  // then follows the bytes that went out, not the size asked for.
  runtime::Runtime rt(4, 4);
  auto pair = make_quic_pair(rt);
  ASSERT_TRUE(pair) << pair.error().message;
  auto progress = make_progress();
  core::SpeedTest req;
  req.size = 1 << 30;
  req.streams = 2;
  struct Stopper {
    static Task<void> run(SharedProgress p) {
      co_await runtime::sleep(std::chrono::milliseconds(100));  // so the test is long enough to be rated
      while (p->acked_bytes.load() < (4u << 20)) co_await runtime::sleep(std::chrono::milliseconds(1));
      p->speedtest_stop.store(true);
    }
  };
  struct Drain {
    static Task<void> run(transport::PeerConnPtr conn) {
      auto ex = co_await boost::asio::this_coro::executor;
      while (true) {
        auto p = co_await conn->accept_bi();
        if (!p) co_return;
        runtime::spawn(ex, read_speed_stream(std::move(p->recv), std::make_shared<SpeedSeen>(SpeedSeen{{0}, true}), 0,
                                             std::make_shared<std::atomic<int>>(0)));
      }
    }
  };
  auto drain = rt.spawn(Drain::run(pair->receiver));
  const auto t0 = std::chrono::steady_clock::now();
  auto stopper = rt.spawn(Stopper::run(progress));
  auto r = rt.spawn(run_speed_test(pair->sender, progress, req)).wait();
  const double outer = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(r) << r.error().message;
  const auto written = static_cast<double>(progress->acked_bytes.load());
  EXPECT_LT(written, static_cast<double>(1ull << 30));
  const auto rate = static_cast<double>(progress->speedtest_rate.load());
  // The test ran at most `outer` seconds: a rate of what was written is at least written /
  // outer and far below the requested size over that time.
  EXPECT_GE(rate, written / outer);
  EXPECT_LT(rate, static_cast<double>(1ull << 30) / outer / 4);
  drain.abort();
}

struct InviteSeen {
  std::vector<transport::Frame> frames;
};

Task<Result<InviteSeen>> peer_invited(transport::PeerConnPtr conn, SharedProgress progress) {
  InviteSeen out;
  auto c = co_await control_past_catalog(conn);
  if (!c) co_return std::unexpected(c.error());
  co_await ask_for_invitations(*c, true);
  progress_set_public_ip(*progress, "198.51.100.4");
  auto f = co_await c->read();  // the host's address
  if (!f) co_return std::unexpected(f.error());
  out.frames.push_back(*f);
  progress_set_public_ip(*progress, "198.51.100.5");  // changes later do not go out again
  progress_request_speedtest(*progress);
  f = co_await c->read();  // the invitation
  if (!f) co_return std::unexpected(f.error());
  out.frames.push_back(*f);
  // Without "st-invite" a request is consumed without any frame.
  co_await ask_for_invitations(*c, false);
  // Each request waits until the host has read the Select before it: a request the host
  // takes first is judged by the Select before that one.
  auto host_reads = [](const std::atomic<bool>& flag, bool want) -> Task<void> {
    for (int i = 0; i < 12000 && flag.load() != want; ++i) co_await runtime::sleep(std::chrono::milliseconds(5));
  };
  co_await host_reads(progress->peer_accepts_speedtest, false);
  progress_request_speedtest(*progress);
  co_await host_reads(progress->speedtest_requested, false);
  co_await ask_for_invitations(*c, true);
  co_await host_reads(progress->peer_accepts_speedtest, true);
  progress_request_speedtest(*progress);
  f = co_await c->read();  // the next frame is this invitation, not a second address
  if (!f) co_return std::unexpected(f.error());
  out.frames.push_back(*f);
  static constexpr std::uint8_t kBye[] = {'b', 'y', 'e'};
  conn->close(0, kBye);
  co_return out;
}

TEST(SendSession, AddressOnceAndInvitationsOnlyToAnInvitingReceiver) {
  SessionRun s;
  s.start();
  auto peer = s.rt.spawn(peer_invited(s.pair->receiver, s.progress)).wait();
  auto host = s.host_result();
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_TRUE(host) << host.error().message;
  ASSERT_EQ(peer->frames.size(), 3u);
  EXPECT_EQ(peer->frames[0].type, 12);
  EXPECT_EQ(peer->frames[0].body, core::serialize_peer_info("198.51.100.4"));
  EXPECT_EQ(peer->frames[1].type, 11);
  EXPECT_EQ(peer->frames[1].body, bytes_of("{}"));
  EXPECT_EQ(peer->frames[2].type, 11);
}

Task<Result<core::Catalog>> peer_catalog_only(transport::PeerConnPtr conn) {
  auto c = co_await accept_control(conn);
  if (!c) co_return std::unexpected(c.error());
  auto cat = co_await read_catalog(*c);
  static constexpr std::uint8_t kBye[] = {'b', 'y', 'e'};
  conn->close(0, kBye);
  co_return cat;
}

TEST(SendSession, PlanLimitKeepsLargeFilesOutOfTheOffer) {
  SessionRun s;
  add_file(*s.catalog, s.dir.path, "small.bin", test_bytes(1000, 6));
  add_file(*s.catalog, s.dir.path, "big.bin", test_bytes(5000, 7));
  signal::set_plan_limit("basic", 4096);
  s.start();
  auto peer = s.rt.spawn(peer_catalog_only(s.pair->receiver)).wait();
  auto host = s.host_result();
  signal::clear_plan_limit();
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_TRUE(host) << host.error().message;
  ASSERT_EQ(peer->files.size(), 1u);
  EXPECT_EQ(peer->files[0].name, "small.bin");
  EXPECT_EQ(progress_file_names(*s.progress), plan_limit_notices({{"big.bin", 5000}}, "basic", 4096));
}

Task<Result<bool>> peer_refused(transport::PeerConnPtr conn) {
  auto c = co_await runtime::with_deadline(std::chrono::seconds(10), accept_control(conn));
  co_return !c.has_value();
}

// Every first connection asks the user to confirm its security code, answered by `answer`,
// until the end of the scope; then the defaults come back (level 1, no handler, no code
// confirmed), also when an assertion ends the test early.
struct AskedSecurityCode {
  explicit AskedSecurityCode(SasConfirmHandler answer) {
    set_security_level(2);
    set_sas_confirm_handler(std::move(answer));
  }
  ~AskedSecurityCode() {
    set_sas_confirm_handler({});
    set_security_level(1);
    clear_confirmed_sas_for_tests();
  }
};

TEST(SendSession, RefusedSecurityCodeClosesBeforeAnythingIsSent) {
  SessionRun s;
  add_file(*s.catalog, s.dir.path, "a.bin", test_bytes(1000, 8));
  AskedSecurityCode asked([](SasRequest) -> runtime::Task<bool> { co_return false; });
  s.start();
  auto host = s.host_result();
  auto refused = s.rt.spawn(peer_refused(s.pair->receiver)).wait();
  const auto expected = sas_abort_message(0);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message, expected);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(*refused);  // no control stream ever reached the receiver
}

Task<Result<void>> peer_refuses_its_code(transport::PeerConnPtr conn) {
  // The receiver's own gate said no: it closes as a refusing receiver does.
  const std::string_view reason = kSasNotConfirmed;
  conn->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
  co_return Result<void>{};
}

TEST(SendSession, AReceiverThatRefusesEndsTheWaitForTheUsersAnswer) {
  SessionRun s;
  add_file(*s.catalog, s.dir.path, "a.bin", test_bytes(1000, 9));
  // The user never answers.
  AskedSecurityCode asked([](SasRequest) -> runtime::Task<bool> {
    co_await runtime::sleep(std::chrono::hours(1));
    co_return true;
  });
  s.start();
  ASSERT_TRUE(s.rt.spawn(peer_refuses_its_code(s.pair->receiver)).wait());
  auto host = s.host_result();
  const auto expected = sas_abort_message(0);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().message, expected);
}

Task<Result<bool>> peer_fails_a_file(transport::PeerConnPtr conn) {
  auto c = co_await control_past_catalog(conn);
  if (!c) co_return std::unexpected(c.error());
  co_await ask_for(*c, 0);
  if (auto h = co_await c->read_type(FrameType::Hello); !h) co_return std::unexpected(h.error());
  {
    auto body = core::serialize_proto_error("oops", "gone");
    (void)co_await c->write(FrameType::ProtoError, std::move(body));
  }
  // A mobile receiver's session goes on: its next Select is answered.
  co_await ask_for(*c, 0);
  auto again = co_await runtime::with_deadline(std::chrono::seconds(5), c->read_type(FrameType::Hello));
  static constexpr std::uint8_t kBye[] = {'b', 'y', 'e'};
  conn->close(0, kBye);
  co_return again.has_value();
}

TEST(SendSession, TransientFileFailureStopsOnlyAMobileReceiversSelection) {
  for (bool mobile : {true, false}) {
    SCOPED_TRACE(mobile);
    SessionRun s;
    add_file(*s.catalog, s.dir.path, "a.bin", test_bytes(1000, 9));
    s.start(1, mobile);
    auto peer = s.rt.spawn(peer_fails_a_file(s.pair->receiver)).wait();
    auto host = s.host_result();
    ASSERT_TRUE(peer) << peer.error().message;
    EXPECT_EQ(*peer, mobile);
    if (mobile) {
      EXPECT_TRUE(host) << host.error().message;
    } else {
      ASSERT_FALSE(host);
      EXPECT_EQ(host.error().message, "peer error: oops gone");
    }
  }
}

TEST(SendSession, PendingFileIsAwaitedThenSent) {
  runtime::Runtime rt(2, 1);
  TempDir dir;
  auto cat = live_catalog_new();
  write_file(dir.path / "slow.bin", test_bytes(5000, 10));
  auto job = live_catalog_add_file(*cat, (dir.path / "slow.bin").string(), "slow.bin");
  ASSERT_TRUE(job);
  // Still hashed: the wait gives up when its clock passes the deadline, and only then.
  test::StepClock clock;
  const auto deadline = clock.now() + kPendingFileWait;
  auto given_up = rt.spawn(wait_ready_entry(cat, 0, clock, deadline));
  ASSERT_TRUE(clock.step_over(given_up, deadline));
  EXPECT_FALSE(given_up.wait().value_or(std::nullopt));
  // Or it takes the entry once it is ready, before its deadline.
  const auto later = clock.now() + kPendingFileWait;
  auto waiting = rt.spawn(wait_ready_entry(cat, 0, clock, later));
  ASSERT_TRUE(clock.await_sleeper(later));
  hash_catalog_item(*job, *cat);
  auto got = waiting.wait();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->manifest.name, "slow.bin");
  EXPECT_FALSE((*got)->manifest.pending);
  EXPECT_TRUE((*got)->source);
  EXPECT_FALSE(rt.spawn(wait_ready_entry(cat, 1, clock, later)).wait().value_or(std::nullopt));  // no such entry
}

}  // namespace

namespace {

Task<Result<void>> peer_stalls_a_file(transport::PeerConnPtr conn, std::shared_ptr<std::atomic<bool>> resumed) {
  auto c = co_await control_past_catalog(conn);
  if (!c) co_return std::unexpected(c.error());
  co_await ask_for(*c, 0);
  if (auto h = co_await c->read_type(FrameType::Hello); !h) co_return std::unexpected(h.error());
  {
    auto body = resume_body(std::nullopt);
    (void)co_await c->write(FrameType::ResumeState, std::move(body));
  }
  resumed->store(true);
  // The data streams are never read: the lanes wait on flow control until cancelled.
  co_await runtime::sleep(std::chrono::seconds(30));
  co_return Result<void>{};
}

TEST(SendSession, CancelledSessionLetsGoOfTheConnection) {
  SessionRun s;
  add_file(*s.catalog, s.dir.path, "big.bin", test_bytes(24u << 20, 11));
  s.start(0);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto peer = s.rt.spawn(peer_stalls_a_file(s.pair->receiver, resumed));
  for (int i = 0; i < 1000 && !resumed->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(resumed->load());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the lanes are writing
  std::weak_ptr<transport::PeerConn> weak = s.pair->sender;
  s.host->abort();
  EXPECT_FALSE(s.host_result());
  s.pair->sender.reset();
  // The session's lanes, catalog task and control tasks all end with it: nothing keeps the
  // connection alive.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
  peer.abort();
}

}  // namespace

namespace {

// A connection whose second stream open fails.
class SecondOpenFails final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<transport::StreamPair>> open_bi() override {
    if (++opens_ == 2) co_return fail("no more streams");
    co_return co_await in_->open_bi();
  }

 private:
  std::atomic<int> opens_{0};
};

// A connection whose stream opens the receiver never answers.
class OpensNeverAnswered final : public ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<transport::StreamPair>> open_bi() override {
    co_await runtime::sleep(std::chrono::hours(24));
    co_return fail("never answered");
  }
};

// The speed test's waits on the receiver run on the session's clock: a stream open it never
// answers ends the test, a write it never takes ends that stream, when the test moves the
// clock to the limit and not a millisecond before.
TEST(SendSession, SpeedTestWaitsOnTheReceiverEndOnTheSessionClock) {
  constexpr std::chrono::milliseconds kWait = std::chrono::seconds(90);
  using Start = std::function<Task<Result<void>>(SharedProgress, runtime::TaskClockPtr)>;
  struct Case {
    const char* what;
    Start start;
    bool fails;
  };
  core::SpeedTest req;
  req.size = 1 << 20;
  req.streams = 1;
  const std::vector<Case> cases = {
      {"an open never answered",
       [&](SharedProgress p, runtime::TaskClockPtr clock) {
         auto conn = std::make_shared<OpensNeverAnswered>(std::make_shared<fake::FakeConn>(1));
         return run_speed_test(conn, std::move(p), req, kWait, std::move(clock));
       },
       true},
      {"a write never taken",
       [](SharedProgress p, runtime::TaskClockPtr clock) {
         auto link = std::make_shared<fake::FakeLink>();
         link->stalled.store(true);
         transport::SendHalfPtr send = std::make_unique<fake::FakeSend>(std::make_shared<fake::FakeStream>(), link);
         return speedtest_stream_writer(std::move(p), std::move(send), 1 << 20,
                                        std::make_shared<std::atomic<std::uint64_t>>(0), kWait, std::move(clock));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runtime::Runtime rt(4, 4);
    auto clock = std::make_shared<test::TaskStepClock>();
    auto progress = make_progress();
    const auto end = clock->now() + kWait;
    auto task = rt.spawn(runtime::with_deadline(std::chrono::seconds(60), c.start(progress, clock)));
    ASSERT_TRUE(clock->step_over(task, end));
    auto r = task.wait();
    EXPECT_EQ(!r, c.fails) << (r ? "ok" : r.error().message);
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrorKind::kTimedOut)) << r.error().message;
    }
    EXPECT_EQ(progress->done_bytes.load(), 0u);  // nothing went out
    EXPECT_FALSE(progress->speedtest_running.load());
  }
}

Task<std::uint64_t> drain_one(transport::PeerConnPtr conn) {
  auto p = co_await conn->accept_bi();
  if (!p) co_return 0;
  std::uint64_t n = 0;
  std::vector<std::uint8_t> buf(65536);
  while (true) {
    auto r = co_await p->recv->read(buf);
    if (!r || *r == 0) co_return n;
    n += *r;
  }
}

TEST(SendSession, SpeedTestStreamThatCannotBeOpenedEndsTheTestWithTheError) {
  runtime::Runtime rt(4, 4);
  auto pair = make_quic_pair(rt);
  ASSERT_TRUE(pair) << pair.error().message;
  auto conn = std::make_shared<SecondOpenFails>(pair->sender);
  auto progress = make_progress();
  core::SpeedTest req;
  req.size = 8 << 20;
  req.streams = 4;
  auto drained = rt.spawn(drain_one(pair->receiver));
  auto r = rt.spawn(run_speed_test(conn, progress, req)).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no more streams");
  EXPECT_FALSE(progress->speedtest_running.load());
  EXPECT_EQ(progress->speedtest_rate.load(), 0);
  // The first writer was left to finish its share on its own.
  EXPECT_EQ(*drained.wait(), (8u << 20) / 4);
}

}  // namespace
