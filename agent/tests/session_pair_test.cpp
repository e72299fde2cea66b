// A whole transfer between the host's send session and the receiver's session over a real
// QUIC connection on loopback: the receiver asks for every offered file, each arrives equal
// to its source by BLAKE3 root hash and byte for byte (an empty one too), in its folder, and
// the sessions end cleanly when the receiver's side says goodbye. Run with each codec setting
// and over the error-corrected datagram path; then an interrupted file resumed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kavri/agent/receive_session.hpp"
#include "kavri/agent/send_session.hpp"
#include "kavri/agent/sink.hpp"
#include "kavri/blake3/blake3.hpp"
#include "send_test_peer.hpp"
#include "kavri/transport/bonded_quic.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace kavri::agent::send_test;

namespace {

struct Offered {
  fs::path path;
  std::string rel;
  std::vector<std::uint8_t> data;
};

Offered offer(LiveCatalog& cat, const fs::path& dir, const std::string& rel, std::vector<std::uint8_t> data) {
  Offered o{dir / fs::path(rel).filename(), rel, std::move(data)};
  write_file(o.path, o.data);
  auto job = live_catalog_add_file(cat, o.path.string(), rel);
  EXPECT_TRUE(job) << job.error().message;
  if (job) hash_catalog_item(*job, cat);
  return o;
}

// `receiver`: the receiver's certificate fingerprint, as the opening pinned it.
PeerSession host_session(transport::PeerConnPtr conn, std::string receiver = "ab") {
  PeerSession s;
  s.conn = std::move(conn);
  s.sas = "12345678";
  s.peer_fingerprint = std::move(receiver);
  return s;
}

struct Case {
  const char* name;
  std::uint8_t codec;
  const char* fec;  // KAVRI_FEC, or nullptr
};

class SessionPair : public ::testing::TestWithParam<Case> {};

TEST_P(SessionPair, EveryFileArrivesEqualToItsSource) {
  const Case c = GetParam();
  if (c.fec) ::setenv("KAVRI_FEC", c.fec, 1);
  else ::unsetenv("KAVRI_FEC");
  runtime::Runtime rt(4, 4);
  TempDir src, dst;
  auto pair = make_quic_pair(rt);
  ASSERT_TRUE(pair) << pair.error().message;

  if (c.fec) {
    // The datagram path needs room for one error-corrected datagram on the connection.
    auto q = pair->sender->quic_connection();
    ASSERT_TRUE(q);
    ASSERT_GE(q->max_datagram_size(), 1053u);
  }

  auto catalog = live_catalog_new();
  std::vector<Offered> files;
  files.push_back(offer(*catalog, src.path, "text.txt", test_bytes((9 << 20) + 123, 1, true)));
  files.push_back(offer(*catalog, src.path, "noise.bin", test_bytes((5 << 20) + 7, 2)));
  files.push_back(offer(*catalog, src.path, "docs/note.txt", bytes_of("a short note")));
  files.push_back(offer(*catalog, src.path, "empty.txt", {}));
  live_catalog_add_empty_dirs(*catalog, {"docs/empty"});

  auto host_progress = make_progress();
  auto host = rt.spawn(runtime::with_deadline(
      std::chrono::seconds(120),
      send_session(host_session(pair->sender), "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", catalog, host_progress, c.codec, 1)));

  auto [req_tx, req_rx] = runtime::bounded_channel<FileRequest>(16);
  auto [cmd_tx, cmd_rx] = runtime::bounded_channel<bool>(8);
  auto offered = std::make_shared<std::atomic<std::size_t>>(0);
  auto args = std::make_shared<ReceiveSessionArgs>();
  args->sink = std::make_shared<FolderSink>(dst.path);
  args->conn = pair->receiver;
  args->on_catalog_files = [offered](std::vector<core::FileManifest> f) { offered->store(f.size()); };
  args->requests.emplace(std::move(req_rx));
  args->commands.emplace(std::move(cmd_rx));
  args->progress = make_progress();
  auto recv = rt.spawn(runtime::with_deadline(std::chrono::seconds(120), receive_session(args)));

  for (int i = 0; i < 1000 && offered->load() < files.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(offered->load(), files.size());
  ASSERT_TRUE(req_tx.try_send(FileRequest{{2, 0, 1, 3}}));

  auto arrived = [&] {
    for (const auto& f : files) {
      std::error_code ec;
      if (fs::file_size(dst.path / f.rel, ec) != f.data.size() || ec) return false;
    }
    return true;
  };
  for (int i = 0; i < 6000 && !arrived(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  { auto gone = std::move(req_tx); }  // the receiver's side says goodbye
  auto r = recv.wait();
  auto h = host.wait();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(h) << h.error().message;
  // The receiver asks for one file per Select; once every file of the catalog has reached it
  // over those Selects, the host counts one complete delivery (its last Done comes before the
  // receiver's goodbye).
  EXPECT_EQ(host_progress->complete_deliveries.load(), 1u);

  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    auto got = read_file(dst.path / f.rel);
    EXPECT_EQ(blake3::hash(blake3::Bytes(got)), blake3::hash(blake3::Bytes(f.data)));
    EXPECT_EQ(got, f.data);
  }
  EXPECT_TRUE(fs::is_directory(dst.path / "docs" / "empty"));
  // No partial file or journal is left beside the received files.
  for (const auto& e : fs::recursive_directory_iterator(dst.path)) {
    EXPECT_EQ(e.path().string().find(".kavri"), std::string::npos) << e.path();
  }
  ::unsetenv("KAVRI_FEC");
}

// One QUIC connection on loopback with both ends' endpoints, for a bond built by hand.
struct RawQuic {
  quic::Connection client, server;
  quic::Endpoint client_ep, server_ep;
};

Result<RawQuic> raw_quic(runtime::Runtime& rt, const transport::SessionCert& scert, const transport::SessionCert& rcert) {
  using namespace std::chrono_literals;
  auto scfg = KAVRI_TRY(transport::peer_quic_server_config(rcert, scert.fingerprint));
  auto ccfg = KAVRI_TRY(transport::peer_quic_client_config(scert, rcert.fingerprint));
  auto sock = KAVRI_TRY(transport::udp_socket_new(0));
  auto server = KAVRI_TRY(transport::endpoint_from_socket(rt.executor(), std::move(sock), scfg));
  auto client = KAVRI_TRY(transport::bind_udp_endpoint(rt.executor(), std::nullopt));
  quic::UdpEndpoint addr(boost::asio::ip::make_address("127.0.0.1"), server.local_address().port());
  auto acc = rt.spawn(runtime::with_deadline(10s, server.accept()));
  auto c = rt.spawn(runtime::with_deadline(10s, client.connect(addr, ccfg))).wait();
  if (!c) return fail("connect: {}", c.error().message);
  auto s = acc.wait();
  if (!s) return fail("accept: {}", s.error().message);
  return RawQuic{*c, *s, std::move(client), std::move(server)};
}

// A session whose bond has a real-UDP subflow beside its main connection, as after the direct
// upgrade: with KAVRI_FEC on, the file's error-corrected datagrams go over that subflow, not
// the main connection (which, over an ICE link, is the slower path), and the file arrives.
TEST(SessionPairFec, DatagramsFollowTheDirectUpgradesSubflow) {
  ::setenv("KAVRI_FEC", "1", 1);
  runtime::Runtime rt(4, 4);
  TempDir src, dst;
  auto scert = transport::generate_self_signed_cert();
  auto rcert = transport::generate_self_signed_cert();
  ASSERT_TRUE(scert && rcert);
  auto main = raw_quic(rt, *scert, *rcert);
  auto direct = raw_quic(rt, *scert, *rcert);
  ASSERT_TRUE(main && direct);
  auto sender = transport::bonded_quic_conn_new({main->client}, {main->client_ep}, {"127.0.0.1"});
  auto receiver = transport::bonded_quic_conn_new_listener(rt.executor(), {main->server}, {main->server_ep});
  ASSERT_TRUE(sender && receiver);
  transport::bonded_add_subflow(**sender, direct->client, direct->client_ep, "direct-upgrade");
  transport::bonded_add_subflow(**receiver, direct->server, direct->server_ep, "");

  constexpr std::size_t kSize = (24 << 20) + 5;
  auto catalog = live_catalog_new();
  const auto file = offer(*catalog, src.path, "noise.bin", test_bytes(kSize, 7));
  auto host = rt.spawn(runtime::with_deadline(
      std::chrono::seconds(120), send_session(host_session(*sender), "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", catalog,
                                              make_progress(), 0, 1)));
  auto [req_tx, req_rx] = runtime::bounded_channel<FileRequest>(16);
  auto [cmd_tx, cmd_rx] = runtime::bounded_channel<bool>(8);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<FinishedFilePage>();
  auto args = std::make_shared<ReceiveSessionArgs>();
  args->sink = std::make_shared<FolderSink>(dst.path);
  args->conn = *receiver;
  args->requests.emplace(std::move(req_rx));
  args->commands.emplace(std::move(cmd_rx));
  args->progress = make_progress();
  auto recv = rt.spawn(runtime::with_deadline(std::chrono::seconds(120), receive_session(args)));
  ASSERT_TRUE(req_tx.try_send(FileRequest{{0}}));
  // Hang guard: the file in place under its name.
  const auto target = dst.path / "noise.bin";
  for (int i = 0; i < 12000; ++i) {
    std::error_code ec;
    if (fs::file_size(target, ec) == kSize && !ec && !fs::exists(target.string() + ".kavri")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  { auto gone = std::move(req_tx); }
  auto r = recv.wait();
  auto h = host.wait();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(h) << h.error().message;
  EXPECT_EQ(read_file(target), file.data);
  // The file's bytes went over the subflow; the main connection carried the control stream.
  const auto on_main = main->client.stats().bytes_sent, on_direct = direct->client.stats().bytes_sent;
  EXPECT_GT(on_direct, kSize) << "main " << on_main << ", direct " << on_direct;
  EXPECT_LT(on_main, kSize / 8) << "main " << on_main << ", direct " << on_direct;
  ::unsetenv("KAVRI_FEC");
}

struct PairOutcome {
  Result<void> host = fail("not run");
  Result<void> receiver = fail("not run");
};

// One session pair over a fresh connection: the receiver asks for `indices` and says goodbye
// once `done()` holds (or gives up after a bounded wait).
PairOutcome run_pair(runtime::Runtime& rt, LiveCatalogPtr catalog, const fs::path& dest, SharedProgress host_progress,
                     std::vector<std::uint64_t> indices, const std::function<bool()>& done,
                     std::string receiver = "ab") {
  PairOutcome out;
  auto pair = make_quic_pair(rt);
  if (!pair) {
    out.host = std::unexpected(pair.error());
    return out;
  }
  auto host = rt.spawn(runtime::with_deadline(
      std::chrono::seconds(120),
      send_session(host_session(pair->sender, std::move(receiver)), "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", catalog,
                   host_progress, 0, 0)));
  auto [req_tx, req_rx] = runtime::bounded_channel<FileRequest>(16);
  auto [cmd_tx, cmd_rx] = runtime::bounded_channel<bool>(8);
  auto args = std::make_shared<ReceiveSessionArgs>();
  args->sink = std::make_shared<FolderSink>(dest);
  args->conn = pair->receiver;
  args->requests.emplace(std::move(req_rx));
  args->commands.emplace(std::move(cmd_rx));
  args->progress = make_progress();
  auto recv = rt.spawn(runtime::with_deadline(std::chrono::seconds(120), receive_session(args)));
  (void)req_tx.try_send(FileRequest{std::move(indices)});
  for (int i = 0; i < 6000 && !done() && !recv.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  { auto gone = std::move(req_tx); }
  out.receiver = recv.wait();
  pair->receiver->close(0, {});
  out.host = host.wait();
  return out;
}

TEST(SessionPairResume, AnInterruptedFileResumesWithOnlyTheMissingChunks) {
  runtime::Runtime rt(4, 4);
  TempDir src, dst;
  auto catalog = live_catalog_new();
  auto file = offer(*catalog, src.path, "big.bin", test_bytes(24u << 20, 3));  // six 4 MiB chunks
  const auto target = dst.path / "big.bin";
  auto arrived = [&] {
    std::error_code ec;
    return fs::file_size(target, ec) == file.data.size() && !ec;
  };

  // The receiver stops after three chunks are in, as after a lost connection.
  ::setenv("KAVRI_TEST_STOP_AFTER_CHUNKS", "3", 1);
  auto first_progress = make_progress();
  auto first = run_pair(rt, catalog, dst.path, first_progress, {0}, [] { return false; });
  ::unsetenv("KAVRI_TEST_STOP_AFTER_CHUNKS");
  EXPECT_FALSE(first.receiver);
  EXPECT_FALSE(first.host);  // the receiver's refusal ends a desktop receiver's session
  EXPECT_FALSE(arrived());

  auto second_progress = make_progress();
  auto second = run_pair(rt, catalog, dst.path, second_progress, {0}, arrived);
  EXPECT_TRUE(second.receiver) << second.receiver.error().message;
  EXPECT_TRUE(second.host) << second.host.error().message;
  ASSERT_TRUE(arrived());
  EXPECT_EQ(read_file(target), file.data);
  // Only what the first session did not deliver went out again.
  const auto resent = second_progress->acked_bytes.load();
  EXPECT_GT(resent, 0u);
  EXPECT_LE(resent, file.data.size() - 3 * (4u << 20));
}

// The host's count of complete deliveries over the sessions of one transfer (one progress
// record), each a real receive session that asks for one file per Select: every file of the
// catalog delivered to one receiver counts once, whether in one session or in two when the
// connection was lost mid-file and the same receiver (the same pinned certificate) came back
// for the rest; files that two different receivers took, or a part of the catalog, do not.
TEST(SessionPairDeliveries, EveryFileOfTheCatalogToOneReceiverCountsOnce) {
  ::unsetenv("KAVRI_FEC");
  struct Visit {
    std::string receiver;
    std::vector<std::uint64_t> asks;
    bool cut = false;  // the receiver stops after three chunks of a file, as after a lost connection
    const char* folder = "in";
  };
  struct Row {
    const char* name;
    std::vector<Visit> visits;
    std::uint64_t deliveries;
  };
  const Row rows[] = {
      {"one session", {{"ab", {0, 1, 2}}}, 1},
      {"cut and resumed", {{"ab", {0, 1, 2}, true}, {"ab", {2}}}, 1},
      {"another receiver takes the rest", {{"ab", {0, 1, 2}, true}, {"cd", {2}}}, 0},
      {"a part of the catalog", {{"ab", {0, 2}}}, 0},
      {"asked again after a whole delivery", {{"ab", {0, 1, 2}}, {"ab", {1, 0}, false, "again"}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime::Runtime rt(4, 4);
    TempDir src, dst;
    auto catalog = live_catalog_new();
    std::vector<Offered> files;
    files.push_back(offer(*catalog, src.path, "a.txt", bytes_of("the first of three")));
    files.push_back(offer(*catalog, src.path, "b.bin", test_bytes(300000, 5)));
    files.push_back(offer(*catalog, src.path, "c.bin", test_bytes(24u << 20, 6)));  // six 4 MiB chunks
    auto host_progress = make_progress();
    for (const Visit& v : row.visits) {
      const fs::path dest = dst.path / v.folder;
      std::function<bool()> arrived = [&] {
        for (auto i : v.asks) {
          std::error_code ec;
          if (fs::file_size(dest / files[i].rel, ec) != files[i].data.size() || ec) return false;
        }
        return true;
      };
      // A cut receiver ends by itself.
      std::function<bool()> done = v.cut ? std::function<bool()>([] { return false; }) : arrived;
      if (v.cut) ::setenv("KAVRI_TEST_STOP_AFTER_CHUNKS", "3", 1);
      auto ran = run_pair(rt, catalog, dest, host_progress, v.asks, done, v.receiver);
      ::unsetenv("KAVRI_TEST_STOP_AFTER_CHUNKS");
      if (v.cut) {
        EXPECT_FALSE(ran.receiver);
        EXPECT_FALSE(arrived());
      } else {
        EXPECT_TRUE(ran.receiver) << ran.receiver.error().message;
        EXPECT_TRUE(ran.host) << ran.host.error().message;
        EXPECT_TRUE(arrived());
      }
    }
    EXPECT_EQ(host_progress->complete_deliveries.load(), row.deliveries);
  }
}

// Thirty small files: nothing on the receiving side polls, so only the wake-ups (a frame
// queued by the control reader, the end of a file's lanes, the end of a file's receive) move
// the session from one file to the next, and every file arriving shows none of them is lost.
TEST(SessionPairWakeups, SmallFilesFollowEachOtherWithoutThePoll) {
  ::unsetenv("KAVRI_FEC");
  runtime::Runtime rt(4, 4);
  TempDir src, dst;
  auto pair = make_quic_pair(rt);
  ASSERT_TRUE(pair) << pair.error().message;
  constexpr std::size_t kFiles = 30;
  auto catalog = live_catalog_new();
  std::vector<Offered> files;
  for (std::size_t i = 0; i < kFiles; ++i)
    files.push_back(offer(*catalog, src.path, fmt::format("d{}/f{:02}.bin", i % 3, i),
                          test_bytes(700 + i, static_cast<std::uint32_t>(i) + 5)));

  auto host = rt.spawn(runtime::with_deadline(
      std::chrono::seconds(120),
      send_session(host_session(pair->sender), "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", catalog, make_progress(), 0, 0)));
  auto [req_tx, req_rx] = runtime::bounded_channel<FileRequest>(16);
  auto [cmd_tx, cmd_rx] = runtime::bounded_channel<bool>(8);
  FileRequest every;
  for (std::size_t i = 0; i < kFiles; ++i) every.indices.push_back(i);
  // Queued before the session starts: its first look finds the request without a wake-up.
  ASSERT_TRUE(req_tx.try_send(std::move(every)));
  auto finished = std::make_shared<std::atomic<std::size_t>>(0);
  auto page = std::make_shared<FinishedFilePage>();
  page->repaint = [finished] { finished->fetch_add(1); };
  auto args = std::make_shared<ReceiveSessionArgs>();
  args->sink = std::make_shared<FolderSink>(dst.path);
  args->conn = pair->receiver;
  args->finished = page;
  args->requests.emplace(std::move(req_rx));
  args->commands.emplace(std::move(cmd_rx));
  args->progress = make_progress();
  auto recv = rt.spawn(runtime::with_deadline(std::chrono::seconds(120), receive_session(args)));

  for (int i = 0; i < 6000 && finished->load() < kFiles && !recv.is_finished(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished->load(), kFiles);
  // The connection closing wakes the session too: it ends with every requested file in place.
  { auto gone = std::move(req_tx); }
  pair->receiver->close(0, {});
  auto r = recv.wait();
  auto h = host.wait();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(h) << h.error().message;
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    EXPECT_EQ(read_file(dst.path / f.rel), f.data);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, SessionPair,
                         ::testing::Values(Case{"zstd", 1, nullptr}, Case{"lz4", 2, nullptr},
                                           Case{"plain", 0, nullptr}, Case{"datagrams", 1, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
