// One 256 MiB file sent with the per-file send over a pinned QUIC connection on loopback and
// received by the real per-file receive (verified, written to a temporary folder): MB/s end
// to end, uncompressed and with zstd and LZ4 on data that packs to about half its size.
#include <benchmark/benchmark.h>

#include <kavri/agent/receive_file.hpp>
#include <kavri/agent/send_file.hpp>
#include <kavri/agent/sink.hpp>

#include "send_test_peer.hpp"

using namespace kavri;
using namespace kavri::agent;
using namespace kavri::agent::send_test;

namespace {

constexpr std::size_t kFileSize = 256u << 20;
// Divides the 256 MiB file into exactly 64 chunks, so no run has a short last chunk.
constexpr std::int64_t kChunk = 4 << 20;

// Bytes drawn from 16 values: zstd and LZ4 shrink them to roughly half.
std::vector<std::uint8_t> half_compressible(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 99;
  for (auto& b : out) {
    // The fixed seed and the wrapping 32-bit arithmetic give the same bytes on every run, so
    // results stay comparable.
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 19 because the low bits of such a generator repeat quickly. A value of 3
    // gives 'd', and the range is 'a' to 'p': 4 bits of information in each 8-bit byte.
    b = static_cast<std::uint8_t>('a' + ((x >> 16) & 15));
  }
  return out;
}

// Takes its settings from the sender's Hello, so the control stream must be accepted and the Hello
// read before the arguments can be filled in. A failure at any step ends the coroutine with that
// error.
Task<Result<std::string>> receiver_side(transport::PeerConnPtr conn, fs::path dest) {
  auto c = co_await accept_control(conn);
  if (!c) co_return std::unexpected(c.error());
  auto hf = co_await c->read_type(transport::FrameType::Hello);
  if (!hf) co_return std::unexpected(hf.error());
  auto h = core::deserialize_hello(hf->body);
  if (!h) co_return fail("{}", h.error().text());
  auto args = std::make_shared<ReceiveFileArgs>();
  args->conn = conn;
  args->control = c->writer;
  args->sink = std::make_shared<FolderSink>(dest);
  args->manifest = h->manifest;
  args->progress = make_progress();
  args->streams = static_cast<std::int64_t>(h->streams);
  // 32 hex digits become 16 bytes, two digits each: "1f" gives 31. With any other length the nonce
  // stays unset.
  if (h->file_nonce.size() == 32) {
    StreamTag t{};
    for (std::size_t i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(std::stoi(h->file_nonce.substr(2 * i, 2), nullptr, 16));
    args->file_nonce = t;
  }
  // A codec name other than these two, including an empty one, selects 0.
  args->codec = h->codec == "zstd" ? 1 : h->codec == "lz4" ? 2 : 0;
  args->cv = h->cv;
  co_return co_await receive_file(args);
}

void BM_SendFile(benchmark::State& state, Codec codec) {
  TempDir dir;
  auto src = make_source(dir.path, "bench.bin", half_compressible(kFileSize), kChunk);
  if (!src.source) {
    state.SkipWithError("cannot open the source file");
    return;
  }
  runtime::Runtime rt(4, 4);
  std::uint64_t wire = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = make_quic_pair(rt);
    if (!pair) {
      state.SkipWithError(pair.error().message.c_str());
      return;
    }
    auto dest = dir.path / "in";
    std::error_code ec;
    // Removes the previous iteration's output so each receive starts without it. The error code
    // overload keeps a failed removal from throwing.
    fs::remove_all(dest, ec);
    SendFileArgs a;
    a.transfer_id = "0123456789abcdef0123456789abcdef";
    a.conn = pair->sender;
    a.manifest = src.manifest;
    a.source = src.source;
    a.progress = make_progress();
    a.streams = 8;
    a.codec = codec;
    a.level_index = 0;
    a.redial = true;
    a.cv = true;
    state.ResumeTiming();
    // Both sides must run at once, since they exchange frames. Waiting for both inside the timed
    // section makes the figure cover the receiver's work too.
    auto recv = rt.spawn(receiver_side(pair->receiver, dest));
    auto host = rt.spawn(host_file(pair->sender, a)).wait();
    auto got = recv.wait();
    state.PauseTiming();
    if (!host || !got) {
      // The host's error wins when both sides failed; the receiver's is read only if the host
      // succeeded.
      state.SkipWithError((host ? got.error().message : host.error().message).c_str());
      return;
    }
    wire += a.progress->wire_bytes.load();
    // The timer must be running again here, because the next iteration begins by pausing it.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  // 1.0 means as many wire bytes as file bytes, 0.5 half as many.
  state.counters["wire_ratio"] =
      static_cast<double>(wire) / static_cast<double>(state.iterations() * kFileSize);
}

// Wall time is used because the transfer runs on the runtime's threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK_CAPTURE(BM_SendFile, plain, Codec::kNone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_SendFile, zstd, Codec::kZstd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_SendFile, lz4, Codec::kLz4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
