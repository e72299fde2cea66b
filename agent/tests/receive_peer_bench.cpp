// Receive throughput over a pinned loopback QUIC connection in one process: the receiver
// session takes a file from the scripted sender (real send lanes), verifying, writing and
// journalling every chunk, on the tagged-stream and direct data paths.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "kavri/agent/receive_session.hpp"
#include "quic_pair.hpp"
#include "send_peer_script.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;

namespace {

// The first argument picks tagged or direct streams, the second the chunk size. Source file and
// manifest are made once; each iteration builds a new runtime, connection and session.
void receive_file_over_quic(benchmark::State& state) {
  const bool tagged = state.range(0) != 0;
  const std::int64_t chunk = state.range(1);
  // 256 MiB, which is 256 chunks of 1 MiB or 64 chunks of 4 MiB.
  const std::size_t size = 256u << 20;
  std::string t = (fs::temp_directory_path() / "kavri-rbench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  const fs::path src = dir / "data.bin";
  {
    // The fixed seed gives the same file content on every run.
    std::mt19937_64 g(3);
    std::vector<std::uint64_t> buf(size / 8);
    for (auto& w : buf) w = g();
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(size));
  }
  auto m = send_peer::manifest_for(src, "data.bin", chunk);
  if (!m) {
    state.SkipWithError(m.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    // Output left by the previous iteration must go, or the session could find the file or its
    // journal already there and receive less.
    fs::remove_all(dir / "out");
    runtime::Runtime rt(4, 4);
    auto pair = test::make_quic_pair(rt);
    if (!pair) {
      state.SkipWithError(pair.error().message.c_str());
      return;
    }
    auto args = std::make_shared<ReceiveSessionArgs>();
    args->sink = std::make_shared<FolderSink>(dir / "out");
    args->conn = pair->receiver;
    auto [rq, rr] = runtime::bounded_channel<FileRequest>(16);
    auto [cq, cr] = runtime::bounded_channel<bool>(8);
    args->requests.emplace(std::move(rr));
    args->commands.emplace(std::move(cr));
    args->progress = make_progress();
    args->finished = std::make_shared<FinishedFilePage>();
    // Both hooks share this sender: the catalog hook requests file 0 through it, and repaint
    // destroys it to close the request channel, which lets the session end. The mutex guards it
    // because the hooks may run on different runtime threads.
    auto req = std::make_shared<std::optional<runtime::Sender<FileRequest>>>(std::move(rq));
    auto mu = std::make_shared<std::mutex>();
    args->on_catalog_files = [req, mu](std::vector<core::FileManifest>) {
      std::lock_guard lk(*mu);
      if (*req) (void)(*req)->try_send(FileRequest{{0}});
    };
    // With a single file there are no rows to check, so the first repaint closes the channel.
    args->finished->repaint = [req, mu] {
      std::lock_guard lk(*mu);
      req->reset();
    };
    send_peer::Options opt;
    opt.tagged = tagged;
    opt.lanes = 8;
    std::vector<send_peer::OfferedFile> files{{src, *m}};
    const auto start = std::chrono::steady_clock::now();
    auto session = rt.spawn(receive_session(args));
    auto sender = rt.spawn(send_peer::serve(pair->sender, files, opt, make_progress()));
    auto r = session.wait();
    // The time is taken before waiting for the sender, so its wind-down is not measured.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    (void)sender.wait();
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Runs four combinations, three iterations each; UseManualTime makes the reported time the one
// passed to SetIterationTime, leaving out connection set-up.
BENCHMARK(receive_file_over_quic)
    ->ArgsProduct({{1, 0}, {1 << 20, 4 << 20}})
    ->ArgNames({"tagged", "chunk"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
