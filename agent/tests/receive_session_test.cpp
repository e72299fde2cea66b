// Receiver session against a scripted sender over a pinned loopback QUIC connection: the
// first-frame and catalog checks, the Hello checks in their order, the request queue with
// whole files on the tagged and direct paths and the "bye" close, catalog updates, the
// speed-test invitation with PeerInfo, and a sender's ProtoError.
#include "kavri/agent/receive_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "kavri/agent/hello.hpp"
#include "kavri/agent/send_stream.hpp"
#include "kavri/blake3/blake3.hpp"
#include "kavri/core/error_class.hpp"
#include "kavri/signal/state.hpp"
#include "quic_pair.hpp"
#include "send_peer_script.hpp"
#include "task_step_clock.hpp"
#include "test_manifest.hpp"
#include <kavri/test/bytes.hpp>
#include <kavri/test/temp_dir.hpp>

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
using runtime::Task;
using transport::FrameType;
using transport::type_of;
using test::slurp;

namespace {

constexpr std::int64_t kChunk = 65536;

const auto manifest = test::sized_manifest;

core::Bytes text(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

struct Rig {
  runtime::Runtime rt{4, 4};
  test::QuicPair pair;
  test::TempDir tmp{"rsession"};
  fs::path dir = tmp.path;
  std::shared_ptr<FolderSink> sink;
  std::shared_ptr<ReceiveSessionArgs> args = std::make_shared<ReceiveSessionArgs>();
  std::optional<runtime::Sender<FileRequest>> req_tx;
  std::optional<runtime::Sender<bool>> cmd_tx;
  // Opened by the test to let a scripted sender past a gate step.
  std::pair<runtime::Sender<bool>, runtime::Receiver<bool>> gate = runtime::bounded_channel<bool>(1);
  std::promise<void> at_gate;  // set when the sender reaches the gate
  std::mutex m;
  std::vector<std::vector<core::FileManifest>> catalogs;
  runtime::JoinHandle<Result<void>> session;

  Rig() {
    auto p = test::make_quic_pair(rt);
    EXPECT_TRUE(p) << p.error().message;
    if (p) pair = *p;
    fs::create_directories(dir / "out");
    sink = std::make_shared<FolderSink>(dir / "out");
    auto [rq, rr] = runtime::bounded_channel<FileRequest>(16);
    auto [cq, cr] = runtime::bounded_channel<bool>(8);
    req_tx.emplace(std::move(rq));
    cmd_tx.emplace(std::move(cq));
    args->sink = sink;
    args->conn = pair.receiver;
    args->requests.emplace(std::move(rr));
    args->commands.emplace(std::move(cr));
    args->progress = make_progress();
    args->finished = std::make_shared<FinishedFilePage>();
    args->on_catalog_files = [this](std::vector<core::FileManifest> files) {
      std::lock_guard lk(m);
      {
        std::lock_guard rl(args->finished->rows->mu);
        if (args->finished->rows->rows.size() != files.size()) {
          args->finished->rows->rows.clear();
          for (auto& f : files) args->finished->rows->rows.push_back(FileRow{f.name, f.rel_path, 0, 0});
        }
      }
      catalogs.push_back(std::move(files));
    };
  }
  ~Rig() {
    session.abort();
    if (session.valid()) (void)session.wait();
  }
  void start() { session = rt.spawn(receive_session(args)); }
  // The page's request: rows to state 1, then the indices on the channel.
  void request(std::vector<std::uint64_t> idx) {
    {
      std::lock_guard rl(args->finished->rows->mu);
      for (auto i : idx)
        if (i < args->finished->rows->rows.size()) args->finished->rows->rows[i].state = 1;
    }
    ASSERT_TRUE(req_tx->try_send(FileRequest{idx}));
  }
  Result<void> result() { return session.wait(); }
  std::size_t catalog_calls() {
    std::lock_guard lk(m);
    return catalogs.size();
  }
};

// What the scripted sender saw after its frames: the frames the receiver wrote until the
// control stream ended or `limit` of them arrived.
struct Seen {
  std::vector<transport::Frame> frames;
};

Task<Result<Seen>> script(transport::PeerConnPtr conn, std::vector<transport::Frame> out, std::size_t limit) {
  auto pair = co_await conn->open_bi();
  if (!pair) co_return fail(pair.error());
  send_peer::Control ctl(std::move(*pair));
  for (auto& f : out) {
    auto w = co_await ctl.write(f.type, f.body);
    if (!w) co_return fail(w.error());
  }
  Seen s;
  while (s.frames.size() < limit) {
    auto f = co_await runtime::with_deadline(10s, ctl.read());
    if (!f) break;
    s.frames.push_back(std::move(*f));
  }
  co_return s;
}

std::string body_of(const transport::Frame& f) { return std::string(f.body.begin(), f.body.end()); }

// The bodies of the ProtoError frames among `frames`, in order.
std::vector<std::string> proto_errors(const std::vector<transport::Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (f.type == type_of(FrameType::ProtoError)) out.push_back(body_of(f));
  return out;
}

// None for an empty text, else the one error.
std::vector<std::string> wanted_errors(const std::string& proto_error) {
  if (proto_error.empty()) return {};
  return {proto_error};
}

core::Bytes catalog_body(std::vector<core::FileManifest> files, std::vector<std::string> features = {},
                         std::vector<std::string> empty_dirs = {}) {
  core::Catalog c;
  c.transfer_id = "00112233445566778899aabbccddeeff";
  c.files = std::move(files);
  c.features = std::move(features);
  c.empty_dirs = std::move(empty_dirs);
  return core::serialize_catalog(c);
}

TEST(ReceiveSession, FirstFrameAndCatalogChecks) {
  std::vector<core::FileManifest> many(4097, manifest("f.bin", 10));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = fmt::format("f{}.bin", i);
  auto bad = manifest("ok.bin", 10);
  bad.chunk_count = 7;  // not ceil(size / chunkSize)
  struct Case {
    const char* what;
    transport::Frame first;
    std::string proto_error;  // "" when no frame is expected
    std::string text;
  };
  const std::vector<Case> cases = {
      {"hello first", {1, text("{}")}, R"({"code":"bad_frame","message":"expected catalog"})", "expected Catalog"},
      {"4097 files", {6, catalog_body(many)}, R"({"code":"bad_catalog","message":"catalog rejected"})",
       "bad catalog: more than 4096 files"},
      {"bad manifest", {6, catalog_body({bad})}, R"({"code":"bad_catalog","message":"catalog rejected"})",
       "bad catalog: malformed entry: ok.bin"},
      {"empty dir escapes", {6, catalog_body({manifest("a.bin", 10)}, {}, {"../up"})},
       R"({"code":"bad_catalog","message":"catalog rejected"})", "bad catalog (empty dirs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.start();
    auto seen = r.rt.spawn(script(r.pair.sender, {c.first}, 1)).wait();
    ASSERT_TRUE(seen);
    auto res = r.result();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message, c.text);
    ASSERT_EQ(seen->frames.size(), 1u);
    EXPECT_EQ(seen->frames[0].type, type_of(FrameType::ProtoError));
    EXPECT_EQ(body_of(seen->frames[0]), c.proto_error);
    EXPECT_EQ(r.catalog_calls(), 0u);
  }
  // A body that is not JSON: the reader's text, nothing sent.
  Rig r;
  r.start();
  auto seen = r.rt.spawn(script(r.pair.sender, {{6, text("{\"files\":")}}, 1)).wait();
  ASSERT_TRUE(seen);
  auto res = r.result();
  ASSERT_FALSE(res);
  EXPECT_FALSE(res.error().message.empty());
  EXPECT_TRUE(seen->frames.empty());
}

Task<Result<void>> updates_script(transport::PeerConnPtr conn, std::vector<core::FileManifest> full, Rig* rig) {
  auto pair = co_await conn->open_bi();
  if (!pair) co_return fail(pair.error());
  send_peer::Control ctl(std::move(*pair));
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::Catalog), catalog_body(full)));
  // An update on a stream of its own, then an invalid one, then one on the control stream.
  auto bad = manifest("../evil", 10);
  std::vector<core::Bytes> updates = {catalog_body({manifest("u1.bin", 10), manifest("u2.bin", 20)}),
                                      catalog_body({bad})};
  for (auto& u : updates) {
    auto s = co_await conn->open_uni();
    if (!s) co_return fail(s.error());
    agent::SendHalfWriter w(**s);
    KAVRI_CO_TRY(co_await transport::write_frame(w, 6, u));
    KAVRI_CO_TRY(co_await (*s)->finish());
  }
  for (int i = 0; i < 400 && rig->catalog_calls() < 2; ++i) co_await runtime::sleep(10ms);
  const auto on_control = catalog_body(std::vector<core::FileManifest>(1, manifest("c1.bin", 30)));
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::Catalog), on_control));
  for (int i = 0; i < 400 && rig->catalog_calls() < 3; ++i) co_await runtime::sleep(10ms);
  co_await runtime::sleep(200ms);  // the invalid update has had its chance
  KAVRI_CO_TRY(co_await ctl.finish());
  co_return Result<void>{};
}

TEST(ReceiveSession, AcceptsFullCatalogAndFollowsUpdates) {
  std::vector<core::FileManifest> full(4096, manifest("f.bin", 10));
  for (std::size_t i = 0; i < full.size(); ++i) full[i].name = fmt::format("f{}.bin", i);
  Rig r;
  r.start();

  auto done = r.rt.spawn(updates_script(r.pair.sender, full, &r)).wait();
  ASSERT_TRUE(done) << done.error().message;
  auto res = r.result();
  EXPECT_TRUE(res) << res.error().message;  // the control stream ended: success
  std::lock_guard lk(r.m);
  ASSERT_EQ(r.catalogs.size(), 3u);
  EXPECT_EQ(r.catalogs[0].size(), 4096u);
  ASSERT_EQ(r.catalogs[1].size(), 2u);
  EXPECT_EQ(r.catalogs[1][1].name, "u2.bin");
  ASSERT_EQ(r.catalogs[2].size(), 1u);
  EXPECT_EQ(r.catalogs[2][0].name, "c1.bin");
  // The receiver did not close the connection itself.
  EXPECT_FALSE(r.pair.sender->quic_connection()->close_info().has_value());
}

// The sender's side of one Hello case: catalog, wait for the Select when a file was asked
// for, then the Hello; returns what came back.
Task<Result<Seen>> hello_script(transport::PeerConnPtr conn, core::Bytes catalog, bool await_select, core::Bytes hello) {
  auto pair = co_await conn->open_bi();
  if (!pair) co_return fail(pair.error());
  send_peer::Control ctl(std::move(*pair));
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::Catalog), catalog));
  Seen s;
  if (await_select) {
    auto f = co_await runtime::with_deadline(10s, ctl.read());
    if (!f) co_return fail(f.error());
    s.frames.push_back(std::move(*f));
  }
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::Hello), hello));
  while (true) {
    auto f = co_await runtime::with_deadline(10s, ctl.read());
    if (!f) break;
    s.frames.push_back(std::move(*f));
  }
  co_return s;
}

using test::hello_json;

TEST(ReceiveSession, HelloChecksInOrder) {
  const auto a = manifest("a.bin", 1000);
  const auto b = manifest("b.bin", 1001);
  auto one_chunk_cv = a;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> request;
    core::Bytes hello;
    std::optional<std::uint64_t> plan_limit;
    std::string proto_error;  // "" when none is sent
    std::string text;
  };
  const std::vector<Case> cases = {
      {"version first", std::nullopt, hello_json(a, 2, ""), std::nullopt,
       R"({"code":"version_mismatch","message":"version mismatch"})", "protocol version mismatch"},
      {"unrequested", std::nullopt, hello_json(a, 1, ""), std::nullopt,
       R"({"code":"bad_frame","message":"unrequested hello"})", "host shipped a file we did not request"},
      {"other file", 0, hello_json(b, 1, ""), std::nullopt,
       R"({"code":"bad_manifest","message":"hello does not match catalog"})",
       "host shipped a file that differs from the one we requested"},
      {"plan limit", 1, hello_json(b, 1, ""), 1000,
       R"({"code":"bad_manifest","message":"file exceeds this account's plan limit"})",
       "\"b.bin\" (1001 bytes) exceeds your basic plan limit (1000 bytes)"},
      {"cv on one chunk", 0, hello_json(a, 1, R"("cv":true)"), std::nullopt,
       R"({"code":"bad_frame","message":"invalid cv mode for manifest"})",
       "host requested cv mode on an incompatible manifest"},
      {"fec without nonce", 0, hello_json(a, 1, R"("fec":true)"), std::nullopt,
       R"({"code":"bad_frame","message":"invalid fec mode"})", "host requested fec mode without its prerequisites"},
      {"fec with a codec", 0, hello_json(a, 1, R"("fec":true,"codec":"ZSTD ","fileNonce":"0123456789abcdef0123456789abcdef")"),
       std::nullopt, R"({"code":"bad_frame","message":"invalid fec mode"})",
       "host requested fec mode without its prerequisites"},
      {"missing version", std::nullopt, text(R"({"transferId":"t","streams":1})"), std::nullopt, "",
       "missing field `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    if (c.plan_limit) r.args->plan_limit = [l = *c.plan_limit] { return signal::PlanLimit{"basic", l}; };
    r.start();
    if (c.request) r.request({*c.request});
    auto seen = r.rt.spawn(hello_script(r.pair.sender, catalog_body({a, b}), c.request.has_value(), c.hello)).wait();
    ASSERT_TRUE(seen) << seen.error().message;
    auto res = r.result();
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find(c.text), std::string::npos) << res.error().message;
    EXPECT_EQ(proto_errors(seen->frames), wanted_errors(c.proto_error));
    if (c.request) {
      ASSERT_FALSE(seen->frames.empty());
      EXPECT_EQ(seen->frames[0].type, type_of(FrameType::Select));
      EXPECT_EQ(body_of(seen->frames[0]),
                fmt::format(R"({{"indices":[{}],"all":false,"features":["redial","zstd","lz4","cv","cvlayer","fec","st-invite","fec-paths"]}})",
                            *c.request));
    }
  }
}

fs::path write_random(const fs::path& p, std::size_t size, unsigned seed) {
  test::put(p, test::random_string(size, seed));
  return p;
}

class ReceiveSessionFiles : public ::testing::TestWithParam<bool> {};

// Three files, a request [2, 0, 2, 9]: the receiver asks for 0, then 2 (one Select each),
// both land intact and are marked done; closing the request channel ends with "bye".
TEST_P(ReceiveSessionFiles, RequestedFilesInOrderThenBye) {
  Rig r;
  fs::create_directories(r.dir / "src");
  std::vector<send_peer::OfferedFile> files;
  for (int i = 0; i < 3; ++i) {
    auto p = write_random(r.dir / "src" / fmt::format("f{}.bin", i), 3 * kChunk + 17 * (i + 1), 7 + i);
    auto m = send_peer::manifest_for(p, fmt::format("f{}.bin", i), kChunk, i == 2 ? "sub/f2.bin" : "");
    ASSERT_TRUE(m);
    files.push_back({p, *m});
  }
  std::mutex sm;
  std::vector<std::string> selects;
  send_peer::Options opt;
  opt.tagged = GetParam();
  opt.lanes = 3;
  opt.on_select = [&](const core::Select& s) {
    std::lock_guard lk(sm);
    selects.push_back(fmt::format("{}", fmt::join(s.indices, ",")));
  };
  r.start();
  auto sender = r.rt.spawn(send_peer::serve(r.pair.sender, files, opt, make_progress()));
  for (int i = 0; i < 500 && r.catalog_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  r.request({2, 0, 2, 9});
  auto all_done = [&] {
    std::lock_guard rl(r.args->finished->rows->mu);
    auto& rows = r.args->finished->rows->rows;
    return rows.size() == 3 && rows[0].state == 3 && rows[2].state == 3;
  };
  for (int i = 0; i < 3000 && !all_done(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(all_done());
  r.req_tx.reset();  // the page closes the request channel
  auto res = r.result();
  EXPECT_TRUE(res) << res.error().message;
  auto sres = sender.wait();
  EXPECT_TRUE(sres) << sres.error().message;
  EXPECT_EQ(slurp(r.dir / "out" / "f0.bin"), slurp(files[0].path));
  EXPECT_EQ(slurp(r.dir / "out" / "sub" / "f2.bin"), slurp(files[2].path));
  EXPECT_FALSE(fs::exists(r.dir / "out" / "f1.bin"));
  EXPECT_FALSE(fs::exists(r.dir / "out" / "f0.bin.kavri-resume"));
  {
    std::lock_guard lk(sm);
    EXPECT_EQ(selects, (std::vector<std::string>{"0", "2"}));
  }
  {
    std::lock_guard rl(r.args->finished->rows->mu);
    EXPECT_EQ(r.args->finished->rows->rows[1].state, 0);
  }
  auto info = r.pair.sender->quic_connection()->close_info();
  for (int i = 0; i < 200 && !info; ++i) {
    std::this_thread::sleep_for(10ms);
    info = r.pair.sender->quic_connection()->close_info();
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 0u);
  EXPECT_EQ(std::string(info->reason.begin(), info->reason.end()), "bye");
}

// The address check of a file's web seed resolves a host the peer chose: a resolver that
// hangs costs the seed after 5 s, and the file still comes from the peer.
TEST(ReceiveSession, AHangingSeedCheckDoesNotHoldTheFileBack) {
  Rig r;
  fs::create_directories(r.dir / "src");
  auto p = write_random(r.dir / "src" / "f.bin", 3 * kChunk + 5, 3);
  auto m = send_peer::manifest_for(p, "f.bin", kChunk, "");
  ASSERT_TRUE(m);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  r.args->web_seed_check = [released, calls](const std::string&) {
    ++*calls;
    (void)released.wait_for(60s);
    return true;
  };
  send_peer::Options opt;
  opt.web_seeds = {"http://seed.example/f.bin"};
  r.start();
  auto sender = r.rt.spawn(send_peer::serve(r.pair.sender, {{p, *m}}, opt, make_progress()));
  for (int i = 0; i < 500 && r.catalog_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  r.request({0});
  auto done = [&] {
    std::lock_guard rl(r.args->finished->rows->mu);
    auto& rows = r.args->finished->rows->rows;
    return rows.size() == 1 && rows[0].state == 3;
  };
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done()) << "the file waited for the seed check";
  EXPECT_EQ(calls->load(), 1);
  release->set_value();
  r.req_tx.reset();
  EXPECT_TRUE(r.result());
  (void)sender.wait();
  EXPECT_EQ(slurp(r.dir / "out" / "f.bin"), slurp(p));
}

INSTANTIATE_TEST_SUITE_P(Paths, ReceiveSessionFiles, ::testing::Values(true, false),
                         [](const auto& i) { return i.param ? "TaggedStreams" : "DirectLanes"; });

// With "st-invite": an empty Select at once, PeerInfo once the own address is known and the
// loop is idle, the speed test on the invitation frame, the peer's PeerInfo stored.
Task<Result<Seen>> invite_script(transport::PeerConnPtr conn, SharedProgress progress) {
  auto pair = co_await conn->open_bi();
  if (!pair) co_return fail(pair.error());
  send_peer::Control ctl(std::move(*pair));
  const auto first = catalog_body(std::vector<core::FileManifest>(1, manifest("a.bin", 1000)),
                                  std::vector<std::string>(1, "st-invite"));
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::Catalog), first));
  Seen s;
  for (int i = 0; i < 2; ++i) {  // Select, then PeerInfo
    auto f = co_await runtime::with_deadline(10s, ctl.read());
    if (!f) co_return fail(f.error());
    s.frames.push_back(std::move(*f));
  }
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::Finish), text("{}")));
  auto st = co_await runtime::with_deadline(10s, ctl.read());
  if (!st) co_return fail(st.error());
  s.frames.push_back(*st);
  auto req = core::deserialize_speed_test(st->body);
  if (!req) co_return fail("bad speed test");
  KAVRI_CO_TRY(co_await send_peer::send_speed_test(conn, *req));
  for (int i = 0; i < 1000 && progress->speedtest_running.load() == false && progress->speedtest_rate.load() == 0; ++i)
    co_await runtime::sleep(10ms);
  for (int i = 0; i < 1000 && progress->speedtest_running.load(); ++i) co_await runtime::sleep(10ms);
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::PeerInfo), text(R"({"pubIp":"host.example"})")));
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::PeerInfo), text(R"({"pubIp":"2001:db8::1"})")));
  for (int i = 0; i < 500 && !progress_peer_ip(*progress); ++i) co_await runtime::sleep(10ms);
  co_await runtime::sleep(600ms);  // room for a second PeerInfo, which must not come
  KAVRI_CO_TRY(co_await ctl.finish());
  while (true) {
    auto f = co_await runtime::with_deadline(10s, ctl.read());
    if (!f) break;
    s.frames.push_back(std::move(*f));
  }
  co_return s;
}

TEST(ReceiveSession, SpeedTestInvitationAndPeerInfo) {
  Rig r;
  progress_set_public_ip(*r.args->progress, std::string("203.0.113.9"));
  r.start();
  auto seen = r.rt.spawn(invite_script(r.pair.sender, r.args->progress)).wait();
  ASSERT_TRUE(seen) << seen.error().message;
  auto res = r.result();
  EXPECT_TRUE(res) << res.error().message;
  ASSERT_EQ(seen->frames.size(), 3u);
  EXPECT_EQ(seen->frames[0].type, type_of(FrameType::Select));
  EXPECT_EQ(body_of(seen->frames[0]),
            R"({"indices":[],"all":false,"features":["redial","zstd","lz4","cv","cvlayer","fec","st-invite","fec-paths"]})");
  EXPECT_EQ(seen->frames[1].type, type_of(FrameType::PeerInfo));
  EXPECT_EQ(body_of(seen->frames[1]), R"({"pubIp":"203.0.113.9"})");
  EXPECT_EQ(seen->frames[2].type, type_of(FrameType::SpeedTest));
  EXPECT_EQ(body_of(seen->frames[2]), R"({"size":134217728,"streams":8})");
  EXPECT_GT(r.args->progress->speedtest_rate.load(), 0);
  EXPECT_FALSE(r.args->progress->speedtest_running.load());
  EXPECT_EQ(progress_peer_ip(*r.args->progress), std::optional<std::string>("2001:db8::1"));
}

TEST(ReceiveSession, WithoutInvitationNoSelectButInvitationFrameStillTests) {
  Rig r;
  progress_set_public_ip(*r.args->progress, std::string("203.0.113.9"));
  r.start();
  // "ST-INVITE" is not the invitation word: nothing until the frame of type 11.
  auto seen = r.rt.spawn(script(r.pair.sender, {{6, catalog_body({manifest("a.bin", 1000)}, {"ST-INVITE"})},
                                                {11, text("{}")}},
                                1))
                  .wait();
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->frames.size(), 1u);
  EXPECT_EQ(seen->frames[0].type, type_of(FrameType::SpeedTest));
  r.args->requests.reset();
  r.req_tx.reset();
}

TEST(ReceiveSession, SenderProtoErrorEndsSession) {
  Rig r;
  r.start();
  auto seen = r.rt.spawn(script(r.pair.sender, {{6, catalog_body({manifest("a.bin", 1000)})},
                                                {5, text(R"({"code":"io_error","message":"disk gone"})")}},
                                1))
                  .wait();
  auto res = r.result();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "peer error: io_error disk gone");
}

TEST(ReceiveSessionValues, LaneCountNonceAndCodec) {
  EXPECT_EQ(hello_lane_count(0, 4194304), 1);
  EXPECT_EQ(hello_lane_count(100, 4194304), 32);
  EXPECT_EQ(hello_lane_count(100, 67108864), 4);
  EXPECT_EQ(hello_lane_count(UINT64_MAX, 65536), 1);  // negative as a signed number
  EXPECT_EQ(hello_lane_count(5, 1ll << 30), 1);

  const StreamTag want{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(parse_file_nonce("0123456789abcdef0123456789abcdef"), want);
  EXPECT_EQ(parse_file_nonce("00123456789ABCDEF0123456789abcdef"), want);  // 33 digits, leading zero
  EXPECT_EQ(parse_file_nonce("+123456789abcdef0123456789abcdef"), want);
  StreamTag one{};
  one[15] = 1;
  EXPECT_EQ(parse_file_nonce("1"), one);
  for (const char* bad : {"", "+", "-1", "0x12", "1ffffffffffffffffffffffffffffffff", "12 3", "g"})
    EXPECT_FALSE(parse_file_nonce(bad)) << bad;

  EXPECT_EQ(parse_codec("zstd "), 1);
  EXPECT_EQ(parse_codec("ZSTD"), 1);
  EXPECT_EQ(parse_codec(" lz4"), 2);
  EXPECT_EQ(parse_codec("gzip"), 0);
  EXPECT_EQ(parse_codec(""), 0);

  EXPECT_TRUE(lists_st_invite({"redial", "st-invite"}));
  EXPECT_FALSE(lists_st_invite({"ST-INVITE", "st-invite "}));
}

TEST(ReceiveSessionValues, MarkFileDoneChoosesRow) {
  struct Case {
    const char* path;
    std::vector<FileRow> rows;
    int chosen;  // -1: none changes
  };
  const std::vector<Case> cases = {
      {"/dl/docs/a.txt", {{"a.txt", "x/a.txt", 0, 1}, {"a.txt", "docs/a.txt", 0, 1}}, 1},
      {"C:\\dl\\a.txt", {{"b.txt", "", 0, 1}, {"a.txt", "", 0, 1}}, 1},
      {"/dl/zdocs/a.txt", {{"q.txt", "docs/a.txt", 0, 1}, {"r.txt", "", 0, 1}}, 0},  // first requested row
      {"/dl/a (1).txt", {{"b.txt", "", 0, 0}, {"a.txt", "", 0, 1}}, 1},  // saved beside an earlier copy
      {"/dl/a.txt", {{"a.txt", "", 0, 3}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FinishedFilePage page;
    page.received_bytes = 3000;
    page.elapsed_ms = 1500;
    int repaints = 0;
    page.repaint = [&] { ++repaints; };
    page.rows->rows = c.rows;
    mark_file_done(page, c.path);
    EXPECT_EQ(repaints, 1);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      if (static_cast<int>(i) == c.chosen) {
        EXPECT_EQ(page.rows->rows[i].state, 3);
        EXPECT_DOUBLE_EQ(page.rows->rows[i].rate, 2000.0);
        const std::string_view path = c.path;
        EXPECT_EQ(page.rows->rows[i].saved_name, path.substr(path.find_last_of("/\\") + 1));
      } else {
        EXPECT_EQ(page.rows->rows[i].state, c.rows[i].state);
      }
    }
  }
}

}  // namespace

namespace {

// File 0 is announced but its data never comes; the pause ends it, and the session goes on
// with file 1 without marking file 0 done.
Task<Result<Seen>> pause_script(transport::PeerConnPtr conn, std::vector<core::FileManifest> files,
                                runtime::Sender<bool>* pause) {
  auto pair = co_await conn->open_bi();
  if (!pair) co_return fail(pair.error());
  send_peer::Control ctl(std::move(*pair));
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::Catalog), catalog_body(files)));
  Seen s;
  auto sel = co_await runtime::with_deadline(10s, ctl.read());
  if (!sel) co_return fail(sel.error());
  s.frames.push_back(std::move(*sel));
  agent::HelloParams hp;
  hp.transfer_id = "t";
  hp.manifest = files[0];
  hp.streams = 1;
  hp.nonce = agent::make_file_nonce();
  KAVRI_CO_TRY(co_await ctl.write(type_of(FrameType::Hello), agent::hello_body(hp)));
  for (int i = 0; i < 3; ++i) {  // ResumeState, then (after the pause) ProtoError and Select
    auto f = co_await runtime::with_deadline(10s, ctl.read());
    if (!f) co_return fail(f.error());
    if (i == 0) (void)pause->try_send(true);
    s.frames.push_back(std::move(*f));
  }
  KAVRI_CO_TRY(co_await ctl.finish());
  co_return s;
}

TEST(ReceiveSession, PausedFileIsNotMarkedAndTheNextIsRequested) {
  Rig r;
  auto a = manifest("a.bin", 3 * kChunk);
  auto b = manifest("b.bin", 1000);
  r.start();
  auto seen = r.rt.spawn(pause_script(r.pair.sender, {a, b}, &*r.cmd_tx));
  for (int i = 0; i < 500 && r.catalog_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  r.request({0, 1});
  auto s = seen.wait();
  ASSERT_TRUE(s) << s.error().message;
  auto res = r.result();
  // The sender ended the control stream with b asked for and never sent: no success.
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message.starts_with("connection lost")) << res.error().message;
  ASSERT_EQ(s->frames.size(), 4u);
  EXPECT_EQ(s->frames[0].type, type_of(FrameType::Select));
  EXPECT_EQ(s->frames[1].type, type_of(FrameType::ResumeState));
  EXPECT_EQ(body_of(s->frames[1]), R"({"haveBitmap":null})");
  EXPECT_EQ(s->frames[2].type, type_of(FrameType::ProtoError));
  EXPECT_EQ(body_of(s->frames[2]), R"({"code":"paused","message":"paused by client"})");
  EXPECT_EQ(s->frames[3].type, type_of(FrameType::Select));
  EXPECT_NE(body_of(s->frames[3]).find(R"("indices":[1])"), std::string::npos);
  std::lock_guard rl(r.args->finished->rows->mu);
  EXPECT_EQ(r.args->finished->rows->rows[0].state, 1);
  // Paused before any of its chunks came: there is nothing to resume, so nothing stays.
  EXPECT_FALSE(fs::exists(r.dir / "out" / "a.bin.kavri"));
  EXPECT_FALSE(fs::exists(r.dir / "out" / "a.bin.kavri-resume"));
}

}  // namespace

namespace {

// ---- a sender that stops, closes or changes its mind at a chosen step ----

// Fires once, when the page is first handed the catalog.
std::future<void> catalog_shown(Rig& r) {
  auto shown = std::make_shared<std::promise<void>>();
  auto f = shown->get_future();
  r.args->on_catalog_files = [page = r.args->on_catalog_files, shown](std::vector<core::FileManifest> files) mutable {
    page(std::move(files));
    if (shown) shown->set_value();
    shown.reset();
  };
  return f;
}

// How a case ends on the session's step clock: by itself with the clock standing (no
// `gives_up`), or by the waits the test steps to, the first of them `gives_up` after the
// start (after the gate's instant when `gated`). A read that got its bytes still began a wait
// until that instant (the clock stands still), and it may stay on the clock's list a moment
// after it ended: the test steps to the earliest wait from there on, then to each later one
// until the session ends (the read that stalls began its wait after the step, at the step's
// instant plus the limit). `after_catalog`: the waits are looked at only once the page has the
// catalog (the catalog's reads, which wait until their bytes are there, are over). `gated`:
// the sender waits at the rig's gate (the Select it awaited came, so the Hello's deadline is
// armed) until the test has moved the clock 10 s on, so the waits begun after it have an
// instant of their own.
struct GiveUp {
  std::optional<std::chrono::milliseconds> gives_up;
  bool after_catalog = true;
  bool gated = false;
};

struct Step {
  enum Kind {
    kFrame,         // a whole control frame (type, body)
    kCut,           // the header of a frame of `body`, then only half of it
    kTypeOnly,      // only the first byte of a frame: its type
    kGate,          // wait until the test opens the rig's gate
    kRawHeader,     // a header announcing `len` bytes, then a few of them
    kAwait,         // read the receiver's frames until one of type `type` arrives
    kUpdate,        // a catalog update on a unidirectional stream, then until the page saw `len` catalogs
    kFinish,        // end the control stream
  };
  Step(Kind k, std::uint8_t t = 0, core::Bytes b = {}, std::uint32_t l = 0)
      : kind(k), type(t), body(std::move(b)), len(l) {}
  Kind kind;
  std::uint8_t type;
  core::Bytes body;
  std::uint32_t len;
};

// Plays the steps, then keeps the connection open until the session has ended and collects
// what the receiver wrote until then.
Task<Result<Seen>> steps_script(transport::PeerConnPtr conn, std::vector<Step> steps, Rig* rig) {
  auto pair = co_await conn->open_bi();
  if (!pair) co_return fail(pair.error());
  agent::SendHalfWriter w(*pair->send);
  agent::RecvHalfReader rd(*pair->recv);
  Seen s;
  for (const auto& st : steps) {
    switch (st.kind) {
      case Step::kFrame:
        KAVRI_CO_TRY(co_await transport::write_frame(w, st.type, st.body));
        break;
      case Step::kCut: {
        auto whole = transport::encode_frame(st.type, st.body);
        if (!whole) co_return fail(whole.error());
        KAVRI_CO_TRY(co_await transport::write_all(w, std::span(*whole).first(5 + st.body.size() / 2)));
        break;
      }
      case Step::kGate:
        rig->at_gate.set_value();
        (void)co_await rig->gate.second.recv();
        break;
      case Step::kTypeOnly:
        KAVRI_CO_TRY(co_await transport::write_all(w, std::span<const std::uint8_t>(&st.type, 1)));
        break;
      case Step::kRawHeader: {
        std::vector<std::uint8_t> head = {st.type, static_cast<std::uint8_t>(st.len >> 24),
                                          static_cast<std::uint8_t>(st.len >> 16), static_cast<std::uint8_t>(st.len >> 8),
                                          static_cast<std::uint8_t>(st.len)};
        head.resize(head.size() + 64, '{');
        KAVRI_CO_TRY(co_await transport::write_all(w, head));
        break;
      }
      case Step::kAwait:
        for (;;) {
          auto f = co_await runtime::with_deadline(20s, transport::read_frame(rd));
          if (!f) co_return fail(f.error().context("await frame"));
          const bool wanted = f->type == st.type;
          s.frames.push_back(std::move(*f));
          if (wanted) break;
        }
        break;
      case Step::kUpdate: {
        auto u = co_await conn->open_uni();
        if (!u) co_return fail(u.error());
        agent::SendHalfWriter uw(**u);
        KAVRI_CO_TRY(co_await transport::write_frame(uw, 6, st.body));
        KAVRI_CO_TRY(co_await (*u)->finish());
        for (int i = 0; i < 2000 && rig->catalog_calls() < st.len; ++i) co_await runtime::sleep(10ms);
        break;
      }
      case Step::kFinish:
        KAVRI_CO_TRY(co_await pair->send->finish());
        break;
    }
  }
  for (int i = 0; i < 3000 && !rig->session.is_finished(); ++i) co_await runtime::sleep(10ms);
  for (;;) {
    auto f = co_await runtime::with_deadline(500ms, transport::read_frame(rd));
    if (!f) break;
    s.frames.push_back(std::move(*f));
  }
  co_return s;
}

// A session on the step clock, its sender playing `steps`; moves the clock as `g` says and
// returns what the sender saw. The session is bounded from outside, so a receiver that waits
// forever (or on the machine's clock) fails the case instead of hanging.
Result<Seen> run_on_step_clock(Rig& r, std::vector<Step> steps, const GiveUp& g) {
  auto clock = std::make_shared<test::TaskStepClock>();
  r.args->clock = clock;
  auto shown = catalog_shown(r);
  auto start = clock->now();
  r.session = r.rt.spawn(runtime::with_deadline(60s, receive_session(r.args)));
  auto script = r.rt.spawn(steps_script(r.pair.sender, std::move(steps), &r));
  if (g.gives_up) {
    if (g.after_catalog) {
      EXPECT_EQ(shown.wait_for(60s), std::future_status::ready);
    }
    if (g.gated) {
      EXPECT_EQ(r.at_gate.get_future().wait_for(60s), std::future_status::ready);
      start += 10s;
      clock->set(start);
      EXPECT_TRUE(r.gate.first.try_send(true));
    }
    auto from = start + *g.gives_up;
    const auto ended = [&] { return r.session.is_finished(); };
    for (int steps = 0; steps < 4; ++steps) {
      const auto at = clock->await_sleeper_from(from, ended);
      if (!at) break;
      clock->set(*at);
      from = *at + std::chrono::nanoseconds(1);
    }
    EXPECT_TRUE(ended()) << "no wait ended the session on its clock";
  }
  return script.wait();
}

core::Bytes hello_for(const core::FileManifest& m) {
  agent::HelloParams hp;
  hp.transfer_id = "t";
  hp.manifest = m;
  hp.streams = 1;
  hp.nonce = agent::make_file_nonce();
  return agent::hello_body(hp);
}

core::FileManifest empty_file(std::string name) {
  return test::file_manifest(std::move(name), 0, kChunk, blake3::hash(blake3::Bytes()));
}

core::FileManifest pending(core::FileManifest m) {
  m.pending = true;
  m.root_hash = core::Hash32{};
  return m;
}

struct StopCase {
  const char* what;
  std::vector<core::FileManifest> files;
  std::vector<std::uint64_t> request;
  std::vector<Step> steps;
  std::string text;        // the session's failure text starts with this
  bool retryable;          // a connection loss worth another attempt, else a protocol error
  std::string proto_error; // a ProtoError the sender must have got; "" for none
  std::vector<std::string> in_place;
  GiveUp end{};  // none: the case ends with the clock standing
};

// A session in which a requested file never arrived is not a success; a peer that stops
// in the middle of something, or never answers a Select, is given up on when the session's
// clock passes the peer deadline; a Hello for another file than the one selected is refused.
TEST(ReceiveSessionFaults, SenderThatStopsClosesOrSwitchesFiles) {
  const auto limit = peer_stall_limit();
  ASSERT_TRUE(limit);
  const std::chrono::milliseconds stall = *limit;
  const auto a = manifest("a.bin", 1000);
  const auto b = manifest("b.bin", 1000);
  const auto e = empty_file("e.txt");
  auto a_other_root = a;
  a_other_root.root_hash->at(5) ^= 1;
  const std::vector<StopCase> cases = {
      {"catalog cut short", {a}, {}, {{Step::kCut, 6, catalog_body({a})}}, "read catalog: timed out", true, "", {},
       {stall, false}},
      {"silent after the Select", {a}, {0}, {{Step::kFrame, 6, catalog_body({a})}, {Step::kAwait, 7}},
       "timed out waiting for the sender to start \"a.bin\"", true, "", {}, {stall}},
      {"hello cut short", {a}, {0},
       {{Step::kFrame, 6, catalog_body({a})}, {Step::kAwait, 7}, {Step::kGate}, {Step::kCut, 1, hello_for(a)}},
       "connection lost: timed out", true, "", {}, {stall, true, true}},
      {"control ends after the catalog", {a, b}, {0, 1}, {{Step::kFrame, 6, catalog_body({a, b})}, {Step::kFinish}},
       "connection lost: the sender ended the control stream with 2 requested file(s) not received", true, "", {}},
      {"control ends between files", {e, b}, {0, 1},
       {{Step::kFrame, 6, catalog_body({e, b})}, {Step::kAwait, 7}, {Step::kFrame, 1, hello_for(e)}, {Step::kAwait, 4},
        {Step::kAwait, 7}, {Step::kFinish}},
       "connection lost: the sender ended the control stream with 1 requested file(s) not received", true, "", {"e.txt"}},
      {"header of 2^32-1 bytes", {a}, {0},
       {{Step::kFrame, 6, catalog_body({a})}, {Step::kAwait, 7}, {Step::kRawHeader, 1, {}, 0xFFFFFFFFu}},
       "invalid frame on the control stream: BodyTooLarge(4294967295)", false,
       R"({"code":"bad_frame","message":"invalid control frame"})", {}},
      {"another file at the index after the Select", {a}, {0},
       {{Step::kFrame, 6, catalog_body({a})}, {Step::kAwait, 7}, {Step::kUpdate, 6, catalog_body({b}), 2},
        {Step::kFrame, 1, hello_for(b)}},
       "host shipped a file that differs from the one we requested", false,
       R"({"code":"bad_manifest","message":"hello does not match catalog"})", {}},
      {"pending file hashed to another root than the Hello's", {pending(a)}, {0},
       {{Step::kFrame, 6, catalog_body({pending(a)})}, {Step::kAwait, 7}, {Step::kUpdate, 6, catalog_body({a}), 2},
        {Step::kFrame, 1, hello_for(a_other_root)}},
       "host shipped a file that differs from the one we requested", false,
       R"({"code":"bad_manifest","message":"hello does not match catalog"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    if (!c.request.empty()) r.request(c.request);
    auto seen = run_on_step_clock(r, c.steps, c.end);
    ASSERT_TRUE(seen) << seen.error().message;
    auto res = r.result();
    ASSERT_FALSE(res) << "the session reported success";
    EXPECT_TRUE(res.error().message.starts_with(c.text)) << res.error().message;
    EXPECT_EQ(core::is_transient(core::classify_error(res.error().message)), c.retryable) << res.error().message;
    EXPECT_EQ(proto_errors(seen->frames), wanted_errors(c.proto_error));
    std::vector<std::string> present;
    for (auto& f : fs::recursive_directory_iterator(r.dir / "out"))
      present.push_back(fs::relative(f.path(), r.dir / "out").string());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, c.in_place);
  }
}

core::FileManifest claimed(std::string name, std::int64_t size) {
  auto m = test::file_manifest(std::move(name), size, 64 << 20);
  m.root_hash->at(0) = 7;
  return m;
}

// A file that is refused or given up on before a single chunk of it arrived leaves nothing
// on disk: no empty partial of a size the disk refuses, no sparse partial of a size the
// sender claimed and never sent, no journal.
TEST(ReceiveSessionFaults, RefusedOrAbandonedFileLeavesNothing) {
  const auto limit = peer_stall_limit();
  ASSERT_TRUE(limit);
  struct Case {
    const char* what;
    core::FileManifest file;
    std::string text;
    GiveUp end;
  };
  const std::vector<Case> cases = {
      {"2^54 bytes, more than the disk takes", claimed("huge.bin", std::int64_t{1} << 54), "create partial: ", {}},
      // No data stream and no chunk: the receive's stall limit.
      {"1 TiB that never comes", claimed("tera.bin", std::int64_t{1} << 40), "incomplete transfer",
       {*limit + std::chrono::milliseconds(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.request({0});
    auto seen = run_on_step_clock(
        r, {{Step::kFrame, 6, catalog_body({c.file})}, {Step::kAwait, 7}, {Step::kFrame, 1, hello_for(c.file)}}, c.end);
    ASSERT_TRUE(seen) << seen.error().message;
    auto res = r.result();
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().message.starts_with(c.text)) << res.error().message;
    std::vector<std::string> present;
    for (auto& f : fs::recursive_directory_iterator(r.dir / "out")) present.push_back(f.path().filename().string());
    EXPECT_EQ(present, std::vector<std::string>{});
  }
}

// The peer's stall limit runs on the session's clock: a peer that began its catalog with one
// byte and sent nothing more, or left a Select unanswered, is given up on once the test steps
// that clock to the limit, and not a millisecond before. Each read of the catalog waits on the
// clock too, until its bytes are there: the test counts the catalog's reads, or looks at the
// waits only once the page has the catalog.
TEST(ReceiveSessionFaults, ASilentPeerIsGivenUpOnWhenTheSessionClockPassesTheLimit) {
  const auto a = manifest("a.bin", 1000);
  struct Case {
    const char* what;
    std::vector<std::uint64_t> request;
    std::vector<Step> steps;
    bool shown;         // the page has the catalog before the waits are looked at
    std::size_t begun;  // waits until the limit begun by then
    std::string text;   // the session's failure text starts with this
  };
  const std::vector<Case> cases = {
      // The catalog's reader waits for the header: once for its first byte, then for the rest.
      {"catalog's first byte only", {}, {{Step::kTypeOnly, 6}}, false, 2, "read catalog: timed out"},
      // The Hello's deadline.
      {"silent after the Select", {0}, {{Step::kFrame, 6, catalog_body({a})}, {Step::kAwait, 7}}, true, 1,
       "timed out waiting for the sender to start \"a.bin\""},
  };
  const auto limit = peer_stall_limit();
  ASSERT_TRUE(limit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    auto clock = std::make_shared<test::TaskStepClock>();
    r.args->clock = clock;
    auto shown = catalog_shown(r);
    const auto end = clock->now() + *limit;
    if (!c.request.empty()) r.request(c.request);
    r.session = r.rt.spawn(runtime::with_deadline(60s, receive_session(r.args)));
    auto script = r.rt.spawn(steps_script(r.pair.sender, c.steps, &r));
    if (c.shown) {
      ASSERT_EQ(shown.wait_for(60s), std::future_status::ready);
    }
    ASSERT_TRUE(clock->await_started(end, c.begun));
    ASSERT_TRUE(clock->step_over(r.session, end));
    auto res = r.result();
    ASSERT_FALSE(res) << "the session reported success";
    EXPECT_TRUE(res.error().message.starts_with(c.text)) << res.error().message;
    auto seen = script.wait();
    ASSERT_TRUE(seen) << seen.error().message;
  }
}

// A Hello that has begun to arrive holds the Hello's deadline off: the session clock passes
// that deadline while the frame is incomplete and nothing happens; the control reader's stall
// limit, counted from the Hello's first byte, then ends the session as a lost connection.
TEST(ReceiveSessionFaults, AHelloBegunHoldsItsDeadlineOffUntilTheReaderStalls) {
  const auto a = manifest("a.bin", 1000);
  const auto limit = peer_stall_limit();
  ASSERT_TRUE(limit);
  Rig r;
  auto clock = std::make_shared<test::TaskStepClock>();
  r.args->clock = clock;
  auto shown = catalog_shown(r);
  const auto t0 = clock->now();
  r.request({0});
  r.session = r.rt.spawn(runtime::with_deadline(60s, receive_session(r.args)));
  auto script = r.rt.spawn(steps_script(
      r.pair.sender, {{Step::kFrame, 6, catalog_body({a})}, {Step::kAwait, 7}, {Step::kGate}, {Step::kTypeOnly, 1}}, &r));
  ASSERT_EQ(shown.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(clock->await_sleeper(t0 + *limit));  // the Hello's deadline: the Select is out
  const auto first_byte = t0 + 10s;
  clock->set(first_byte);
  ASSERT_TRUE(r.gate.first.try_send(true));
  ASSERT_TRUE(clock->step_over(r.session, first_byte + *limit));
  auto res = r.result();
  ASSERT_FALSE(res) << "the session reported success";
  EXPECT_TRUE(res.error().message.starts_with("connection lost: timed out")) << res.error().message;
  auto seen = script.wait();
  ASSERT_TRUE(seen) << seen.error().message;
}

}  // namespace
