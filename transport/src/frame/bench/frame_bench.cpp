// Cost of the frame codec over an in-memory stream, without any network.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kavri/transport/frame.hpp"

namespace kavri::transport {
namespace {

struct SliceReader : ByteReader {
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    std::size_t k = std::min(buf.size(), data.size() - pos);
    std::copy_n(data.data() + pos, k, buf.data());
    pos += k;
    co_return k;
  }
  std::vector<std::uint8_t> data;
  std::size_t pos = 0;
};

struct NullWriter : ByteWriter {
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override { co_return buf.size(); }
};

void BM_ReadFrame(benchmark::State& st) {
  const auto body_len = static_cast<std::size_t>(st.range(0));
  SliceReader r;
  r.data = encode_frame(1, std::vector<std::uint8_t>(body_len, 7)).value();
  boost::asio::io_context ctx;
  for (auto _ : st) {
    r.pos = 0;
    boost::asio::co_spawn(ctx, [&]() -> Task<void> {
      auto f = co_await read_frame(r);
      benchmark::DoNotOptimize(f);
    }, boost::asio::detached);
    ctx.restart();
    ctx.run();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(r.data.size() * st.iterations()));
}
BENCHMARK(BM_ReadFrame)->Arg(64)->Arg(64 << 10)->Arg(16 << 20);

void BM_WriteChunkFrame(benchmark::State& st) {
  std::vector<std::uint8_t> payload(4 << 20, 1);
  std::array<std::uint8_t, 32> digest{};
  NullWriter w;
  boost::asio::io_context ctx;
  for (auto _ : st) {
    boost::asio::co_spawn(ctx, [&]() -> Task<void> {
      auto ok = co_await write_chunk_frame(w, digest, payload, 1);
      benchmark::DoNotOptimize(ok);
    }, boost::asio::detached);
    ctx.restart();
    ctx.run();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(payload.size() * st.iterations()));
}
BENCHMARK(BM_WriteChunkFrame);

}  // namespace
}  // namespace kavri::transport

BENCHMARK_MAIN();
