// Control frames, chunk records and varints over the in-memory pipe.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <utility>
#include <vector>

#include "kavri/transport/frame.hpp"
#include "kavri/transport/frame_pipe.hpp"

namespace kavri::transport {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

template <class T>
T run(asio::io_context& ctx, Task<T> t) {
  auto fut = asio::co_spawn(ctx, std::move(t), asio::use_future);
  ctx.restart();
  ctx.run();
  return fut.get();
}

// Writes `raw`, closes, and reads it back through `read`.
template <class T, class F>
T read_from(const Bytes& raw, F read, PipeOptions opts = {}) {
  asio::io_context ctx;
  opts.capacity = std::max<std::size_t>(opts.capacity, raw.size() + 1);
  auto [w, r] = memory_pipe(opts);
  auto wrote = run(ctx, write_all(*w, raw));
  EXPECT_TRUE(wrote);
  w->close();
  return run(ctx, read(*r));
}

Result<Frame> read_frame_from(const Bytes& raw, PipeOptions opts = {}) {
  return read_from<Result<Frame>>(raw, [](ByteReader& r) { return read_frame(r); }, opts);
}

Result<std::uint64_t> read_uvarint_from(const Bytes& raw) {
  return read_from<Result<std::uint64_t>>(raw, [](ByteReader& r) { return read_uvarint(r); });
}

// A writer that records everything, accepting at most `step` bytes per call.
struct RecordingWriter : ByteWriter {
  explicit RecordingWriter(std::size_t step, std::size_t limit = SIZE_MAX) : step(step), limit(limit) {}
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> b) override {
    ++calls;
    std::size_t n = std::min({b.size(), step, limit - out.size()});
    out.insert(out.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  std::size_t step, limit;
  Bytes out;
  int calls = 0;
};

TEST(Frame, HeaderLayoutAndRoundTrip) {
  asio::io_context ctx;
  RecordingWriter w(SIZE_MAX);
  const std::string body = R"({"pubIp":""})";
  ASSERT_TRUE(run(ctx, write_frame(w, static_cast<std::uint8_t>(FrameType::PeerInfo),
                                   std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))));
  EXPECT_EQ(w.calls, 1);  // one buffer, one write
  Bytes expect{12, 0, 0, 0, 12};
  expect.insert(expect.end(), body.begin(), body.end());
  EXPECT_EQ(w.out, expect);

  auto f = read_frame_from(w.out, PipeOptions{.capacity = 3, .max_read = 1});
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->type, 12);
  EXPECT_EQ(std::string(f->body.begin(), f->body.end()), body);
}

TEST(Frame, EmptyBodyIsFiveBytes) {
  asio::io_context ctx;
  RecordingWriter w(SIZE_MAX);
  ASSERT_TRUE(run(ctx, write_frame(w, 11, {})));
  EXPECT_EQ(w.out, (Bytes{11, 0, 0, 0, 0}));
  auto f = read_frame_from(w.out);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->body.empty());
}

// Every side names frame types through FrameType, so this table is where their wire bytes are
// pinned: a renumbered or reordered entry would change what peers see.
TEST(Frame, TypeBytesOnTheWire) {
  const std::pair<FrameType, std::uint8_t> table[] = {
      {FrameType::Hello, 1},    {FrameType::ResumeState, 2}, {FrameType::Ack, 3},     {FrameType::Done, 4},
      {FrameType::ProtoError, 5}, {FrameType::Catalog, 6},   {FrameType::Select, 7},  {FrameType::SpeedTest, 8},
      {FrameType::FecNack, 9},  {FrameType::CvLayer, 10},    {FrameType::Finish, 11}, {FrameType::PeerInfo, 12},
  };
  static_assert(type_of(FrameType::Finish) == 11);  // a constant: usable as a case label
  for (const auto& [type, byte] : table) {
    EXPECT_EQ(type_of(type), byte);
    auto f = read_frame_from(Bytes{byte, 0, 0, 0, 0});
    ASSERT_TRUE(f) << int(byte) << ": " << f.error().message;
    EXPECT_EQ(f->type, byte);
  }
}

TEST(Frame, SixteenMebibyteLimit) {
  asio::io_context ctx;
  Bytes max(kMaxFrameBody, 0x5a);
  RecordingWriter w(1 << 20);  // partial writes are resumed
  ASSERT_TRUE(run(ctx, write_frame(w, 1, max)));
  ASSERT_EQ(w.out.size(), kMaxFrameBody + 5);
  auto f = read_frame_from(w.out);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->body, max);

  Bytes over(kMaxFrameBody + 1);
  RecordingWriter w2(SIZE_MAX);
  auto r = run(ctx, write_frame(w2, 1, over));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "BodyTooLarge(16777217)");
  EXPECT_TRUE(w2.out.empty());

  auto h = read_frame_from(Bytes{1, 0x01, 0x00, 0x00, 0x01});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "BodyTooLarge(16777217)");
}

TEST(Frame, TypeIsCheckedBeforeLength) {
  struct Case {
    Bytes header;
    std::string error;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, "UnknownType(0)"},
      {{13, 0, 0, 0, 0}, "UnknownType(13)"},
      {{13, 0xff, 0xff, 0xff, 0xff}, "UnknownType(13)"},
      {{255, 0, 0, 0, 1}, "UnknownType(255)"},
      {{1, 0xff, 0xff, 0xff, 0xff}, "BodyTooLarge(4294967295)"},
  };
  for (const auto& c : cases) {
    auto f = read_frame_from(c.header);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, c.error);
  }
  for (std::uint8_t t : {1, 12}) EXPECT_TRUE(read_frame_from(Bytes{t, 0, 0, 0, 0})) << int(t);
}

TEST(Frame, EarlyEof) {
  for (std::size_t n = 0; n < 5; ++n) {
    auto f = read_frame_from(Bytes(n, 1));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "early eof") << n;
  }
  auto f = read_frame_from(Bytes{4, 0, 0, 0, 3, 'a', 'b'});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "early eof");
}

TEST(Frame, WriterAcceptsAnyTypeByte) {
  asio::io_context ctx;
  RecordingWriter w(SIZE_MAX);
  ASSERT_TRUE(run(ctx, write_frame(w, 200, Bytes{1})));
  EXPECT_EQ(w.out, (Bytes{200, 0, 0, 0, 1, 1}));
}

TEST(Frame, WriteZeroIsAnError) {
  asio::io_context ctx;
  RecordingWriter w(2, 3);  // the stream takes three bytes, then no more
  auto r = run(ctx, write_frame(w, 1, Bytes{1, 2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kWriteZero);
}

TEST(Frame, StreamErrorsPassThrough) {
  asio::io_context ctx;
  auto [w, r] = memory_pipe();
  r->close();
  auto res = run(ctx, write_frame(*w, 1, Bytes{1}));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "broken pipe");
}

TEST(Uvarint, EncodingTable) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;
  };
  Bytes max(9, 0xff);
  max.push_back(0x01);
  const Case cases[] = {{0, {0x00}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {300, {0xac, 0x02}}, {UINT64_MAX, max}};
  for (const auto& c : cases) {
    std::array<std::uint8_t, kMaxUvarintSize> buf{};
    std::size_t n = encode_uvarint(c.v, buf);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), c.bytes) << c.v;
    auto back = read_uvarint_from(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.v);
  }
}

TEST(Uvarint, ReadingLimits) {
  EXPECT_EQ(read_uvarint_from(Bytes{0x80, 0x00}).value(), 0u);  // non-shortest form
  Bytes overflow(9, 0xff);
  overflow.push_back(0x02);
  EXPECT_EQ(read_uvarint_from(overflow).error().message, "uvarint overflows u64");

  // Ten continuation bytes fail after the 10th, leaving an 11th byte unread.
  asio::io_context ctx;
  auto [w, r] = memory_pipe();
  Bytes too_long(10, 0x80);
  too_long.push_back(0x07);
  ASSERT_TRUE(run(ctx, write_all(*w, too_long)));
  w->close();
  EXPECT_EQ(run(ctx, read_uvarint(*r)).error().message, "uvarint too long");
  std::uint8_t next = 0;
  ASSERT_TRUE(run(ctx, read_exact(*r, std::span(&next, 1))));
  EXPECT_EQ(next, 0x07);

  EXPECT_EQ(read_uvarint_from(Bytes{0x80}).error().message, "early eof");
  EXPECT_EQ(read_uvarint_from(Bytes{}).error().message, "early eof");
}

TEST(ChunkRecord, Layout) {
  asio::io_context ctx;
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(0xd0 + i);

  RecordingWriter empty(SIZE_MAX);
  ASSERT_TRUE(run(ctx, write_chunk_frame(empty, digest, {}, 7)));
  ASSERT_EQ(empty.out.size(), 41u);
  EXPECT_EQ(empty.out[0], 0x00);
  EXPECT_EQ(Bytes(empty.out.begin() + 1, empty.out.begin() + 9), (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(Bytes(empty.out.begin() + 9, empty.out.end()), Bytes(digest.begin(), digest.end()));

  Bytes payload(300, 0xee);
  RecordingWriter w(SIZE_MAX);
  ASSERT_TRUE(run(ctx, write_chunk_frame(w, digest, payload, 0x0102030405060708ULL)));
  ASSERT_EQ(w.out.size(), 42u + 300u);
  EXPECT_EQ(w.out[0], 0xac);
  EXPECT_EQ(w.out[1], 0x02);
  EXPECT_EQ(Bytes(w.out.begin() + 2, w.out.begin() + 10), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(w.out.begin() + 42, w.out.end()), payload);
  EXPECT_EQ(w.calls, 2);  // header, then the payload straight from the caller's buffer
}

TEST(ChunkRecord, ReadBackAndLimits) {
  asio::io_context ctx;
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0xab;
  Bytes payload(300, 0x11);
  RecordingWriter w(SIZE_MAX);
  ASSERT_TRUE(run(ctx, write_chunk_frame(w, digest, payload, 9)));
  ASSERT_TRUE(run(ctx, write_chunk_frame(w, digest, {}, 10)));

  auto both = read_from<Result<std::pair<ChunkRecord, ChunkRecord>>>(
      w.out, [](ByteReader& r) -> Task<Result<std::pair<ChunkRecord, ChunkRecord>>> {
        auto a = co_await read_chunk_frame(r, 300);
        if (!a) co_return std::unexpected(a.error());
        auto b = co_await read_chunk_frame(r, 300);
        if (!b) co_return std::unexpected(b.error());
        co_return std::pair(std::move(*a), std::move(*b));
      });
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(both->first.index, 9u);
  EXPECT_EQ(both->first.digest, digest);
  EXPECT_EQ(both->first.payload, payload);
  EXPECT_EQ(both->second.index, 10u);
  EXPECT_TRUE(both->second.payload.empty());

  auto over = read_from<Result<ChunkRecord>>(w.out, [](ByteReader& r) { return read_chunk_frame(r, 299); });
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "bad_frame: payload length exceeds chunk size");

  Bytes cut(w.out.begin(), w.out.begin() + 42 + 299);  // one payload byte short
  auto eof = read_from<Result<ChunkRecord>>(cut, [](ByteReader& r) { return read_chunk_frame(r, 300); });
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message, "early eof");
}

TEST(Pipe, ConcurrentWriterAndReaderWithTinyBuffer) {
  asio::io_context ctx;
  auto [w, r] = memory_pipe(PipeOptions{.capacity = 7, .max_read = 3, .max_write = 5});
  std::vector<Bytes> bodies;
  for (std::size_t n : {0u, 1u, 100u, 4096u}) bodies.emplace_back(n, static_cast<std::uint8_t>(n));
  auto writer = [](std::shared_ptr<PipeWriter> w, std::vector<Bytes> bodies) -> Task<Result<void>> {
    for (const auto& b : bodies) {
      if (auto ok = co_await write_frame(*w, 3, b); !ok) co_return ok;
    }
    w->close();
    co_return Result<void>{};
  };
  auto wf = asio::co_spawn(ctx, writer(w, bodies), asio::use_future);
  auto reader = [](std::shared_ptr<PipeReader> r, std::size_t count) -> Task<Result<std::vector<Bytes>>> {
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < count; ++i) {
      auto f = co_await read_frame(*r);
      if (!f) co_return std::unexpected(f.error());
      got.push_back(std::move(f->body));
    }
    auto end = co_await read_frame(*r);
    if (end || end.error().message != "early eof") co_return fail("no clean end");
    co_return got;
  };
  auto rf = asio::co_spawn(ctx, reader(r, bodies.size()), asio::use_future);
  ctx.run();
  ASSERT_TRUE(wf.get());
  auto got = rf.get();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, bodies);
}

}  // namespace
}  // namespace kavri::transport
