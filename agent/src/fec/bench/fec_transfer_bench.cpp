// Throughput of a file sent as error-corrected datagrams over a loopback QUIC connection: the
// sender task and the receiver task in one process, 4 MiB chunks, every n-th datagram of each
// first pass dropped, lost symbols repaired on request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "kavri/agent/fec.hpp"
#include "kavri/agent/resume.hpp"
#include "kavri/transport/cert.hpp"
#include "kavri/transport/peer_conn.hpp"
#include "kavri/transport/quic_config.hpp"
#include "kavri/transport/udp.hpp"

namespace kavri::agent {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

// Must stay a multiple of 8 for the fill loop and of kChunk for the chunk count: 64 MiB in 4 MiB
// chunks makes 16.
constexpr std::uint64_t kFileSize = 64ull << 20;
constexpr std::int64_t kChunk = 4 << 20;

// The source file and its manifest, made once and shared by the benchmarks; the folder goes when
// the static object is destroyed at exit.
struct Bench {
  std::filesystem::path dir;
  core::FileManifest manifest;

  Bench() {
    // The process id keeps runs going on at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("kavri-fec-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::uint8_t> data(kFileSize);
    // A fixed seed gives the same bytes in each run, so results can be compared.
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < data.size(); i += 8) {
      const auto v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    // The temporary stream closes at the end of this statement, so the data is flushed before a
    // benchmark opens the file.
    std::ofstream(dir / "src.bin", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), kFileSize);
    manifest.name = "src.bin";
    manifest.size = static_cast<std::int64_t>(kFileSize);
    manifest.chunk_size = kChunk;
    manifest.chunk_count = static_cast<std::int64_t>(kFileSize / kChunk);
  }
  ~Bench() { std::filesystem::remove_all(dir); }
};

Bench& bench_file() {
  static Bench b;
  return b;
}

// The receiving side: takes the file, then reports on the control stream whether the journal has
// every chunk.
Task<void> receive(std::shared_ptr<LaneContext> ctx, quic::Connection conn, FecFileId id) {
  // Nothing reads rx; the channel is unbounded, so sends into it do not wait for a reader.
  auto [tx, rx] = runtime::unbounded_channel<bool>();
  (void)co_await fec_receive_task(ctx, conn, id, 90, nullptr, tx);
  core::Done d{ctx->journal->complete(), core::Hash32{}, ""};
  (void)co_await ctx->control->write_frame(transport::type_of(transport::FrameType::Done), core::serialize_done(d));
}

// Both settings are strings because they travel through the environment, and they are set before
// the transfer tasks start. "20" drops every 20th datagram, which is 5 percent.
void BM_FecTransfer(benchmark::State& state, const char* drop_every, const char* overhead) {
  auto& b = bench_file();
  ::setenv("KAVRI_TEST_FEC_DROP_EVERY", drop_every, 1);
  ::setenv("KAVRI_FEC_OVERHEAD", overhead, 1);
  for (auto _ : state) {
    // Certificates, handshake, output file and journal are built anew for each iteration and kept
    // out of the measured time.
    state.PauseTiming();
    runtime::Runtime rt(4, 4);
    // Each side's configuration takes the other's fingerprint, so both certificates must exist
    // before either endpoint is configured.
    auto scert = *transport::generate_self_signed_cert(), ccert = *transport::generate_self_signed_cert();
    auto server = *transport::endpoint_from_socket(rt.executor(), std::move(*transport::udp_socket_new(0)),
                                                   *transport::peer_quic_server_config(scert, ccert.fingerprint));
    auto client = *transport::bind_udp_endpoint(rt.executor(), std::nullopt);
    // Started before the connect, whose wait() blocks this thread; the accepted connection is
    // collected afterwards.
    auto acc = rt.spawn(server.accept());
    // The socket was opened on port 0, so the system chose the port and it has to be asked for.
    const quic::UdpEndpoint addr(boost::asio::ip::make_address("127.0.0.1"), server.local_address().port());
    auto sconn = *rt.spawn(client.connect(addr, *transport::peer_quic_client_config(ccert, scert.fingerprint))).wait();
    auto rconn = *acc.wait();
    auto sender = transport::SingleQuicConn::make(sconn, client);
    auto receiver = transport::SingleQuicConn::make(rconn, server);
    auto open = [](transport::PeerConnPtr p) -> Task<Result<transport::SendHalfPtr>> { co_return co_await p->open_uni(); };
    // The receiver opens the control stream and writes a first frame before the sender accepts it:
    // in QUIC a peer learns of a new stream only when something arrives on it.
    auto control = std::make_shared<ControlWriter>(std::move(*rt.spawn(open(receiver)).wait()));
    (void)rt.spawn(control->write_frame(transport::type_of(transport::FrameType::Finish), std::vector<std::uint8_t>{'{', '}'})).wait();
    auto accept = [](transport::PeerConnPtr p) -> Task<Result<transport::RecvHalfPtr>> { co_return co_await p->accept_uni(); };
    RecvReader control_in(std::move(*rt.spawn(accept(sender)).wait()));

    auto src = std::make_shared<const core::ChunkSource>(*core::open_file_for_chunks(b.dir / "src.bin", b.manifest));
    auto ctx = std::make_shared<LaneContext>();
    auto f = *core::FdPositionedFile::open(b.dir / "out.bin.kavri", O_RDWR | O_CREAT | O_TRUNC);
    (void)f->set_len(kFileSize);
    ctx->file = std::shared_ptr<core::PositionedFile>(std::move(f));
    // The previous iteration leaves its journal behind; loaded again, it could mark chunks as
    // already received and leave less to send.
    std::filesystem::remove(b.dir / "out.bin.kavri-resume");
    ctx->journal = load_resume_journal(b.dir / "out.bin.kavri-resume", b.manifest);
    ctx->size = b.manifest.size;
    ctx->chunk_size = b.manifest.chunk_size;
    ctx->chunk_count = b.manifest.chunk_count;
    ctx->progress = make_progress();
    ctx->control = control;
    auto queue = std::make_shared<FecSendQueue>();
    // Queues every chunk index, 0 to 15, so the whole file is sent.
    std::vector<std::uint64_t> all;
    for (std::int64_t i = 0; i < b.manifest.chunk_count; ++i) all.push_back(static_cast<std::uint64_t>(i));
    queue->fill(all);
    // Both tasks are given this same id.
    FecFileId id{};
    id[0] = 1;
    state.ResumeTiming();

    // The receiver starts first and the sender is waited for next. Waiting for the receiver as
    // well keeps its last work within the measured time.
    auto r = rt.spawn(receive(ctx, rconn, id));
    auto s = rt.spawn(fec_send_task(id, 4, sconn, queue, src, b.manifest, make_progress(), control_in)).wait();
    (void)r.wait();

    state.PauseTiming();
    // A failed sender or a missing chunk marks the run as an error, so a partial transfer is not
    // reported as throughput.
    if (!s || !ctx->journal->complete()) state.SkipWithError(s ? "incomplete" : s.error().message.c_str());
    sconn.close(0, "done");
    state.ResumeTiming();
  }
  // Counts file bytes only, without repair or overhead: three iterations make 192 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The strings are drop_every and overhead. Real time is used because the work runs on the
// runtime's threads, which the calling thread's CPU time would miss.
BENCHMARK_CAPTURE(BM_FecTransfer, drop_5pct_overhead_2pct, "20", "2")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_FecTransfer, drop_5pct_overhead_6pct, "20", "6")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// Shares its overhead with the first case, so the two differ only in the dropped datagrams and
// their repair.
BENCHMARK_CAPTURE(BM_FecTransfer, no_drop_overhead_2pct, "0", "2")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kavri::agent

BENCHMARK_MAIN();
