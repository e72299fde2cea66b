// Fuzz target for the frame and chunk-record readers: the input is served in slices
// whose sizes come from its first byte, and read as frames, then as varints.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

#include "kavri/transport/frame.hpp"

using namespace kavri;
using namespace kavri::transport;

namespace {

struct SliceReader : ByteReader {
  SliceReader(const std::uint8_t* d, std::size_t n, std::size_t step) : d(d), n(n), step(step) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    std::size_t k = std::min({buf.size(), n - pos, step});
    std::copy_n(d + pos, k, buf.data());
    pos += k;
    co_return k;
  }
  const std::uint8_t* d;
  std::size_t n, pos = 0, step;
};

Task<void> drive(const std::uint8_t* data, std::size_t size) {
  const std::size_t step = size ? (data[0] % 16) + 1 : 1;
  {
    SliceReader r(data, size, step);
    for (int i = 0; i < 64; ++i) {
      auto f = co_await read_frame(r);
      if (!f) break;
      if (f->type < 1 || f->type > 12 || f->body.size() > kMaxFrameBody) std::abort();
    }
  }
  {
    SliceReader r(data, size, step);
    for (int i = 0; i < 64; ++i) {
      auto v = co_await read_uvarint(r);
      if (!v) break;
    }
  }
  {
    SliceReader r(data, size, step);
    for (int i = 0; i < 64; ++i) {
      auto c = co_await read_chunk_frame(r, 1 << 20);
      if (!c) break;
      if (c->payload.size() > (1u << 20)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, drive(data, size), boost::asio::detached);
  ctx.run();
  return 0;
}
