// Control-frame and chunk-record codecs.
#include "kavri/transport/frame.hpp"

#include <fmt/format.h>

namespace kavri::transport {

std::string FrameError::text() const {
  return fmt::format("{}({})", kind == Kind::BodyTooLarge ? "BodyTooLarge" : "UnknownType", value);
}

Result<std::vector<std::uint8_t>> encode_frame(std::uint8_t type, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBody) return fail("{}", FrameError{FrameError::Kind::BodyTooLarge, body.size()}.text());
  std::vector<std::uint8_t> buf(kFrameHeaderSize + body.size());
  const auto len = static_cast<std::uint32_t>(body.size());
  buf[0] = type;
  buf[1] = static_cast<std::uint8_t>(len >> 24);
  buf[2] = static_cast<std::uint8_t>(len >> 16);
  buf[3] = static_cast<std::uint8_t>(len >> 8);
  buf[4] = static_cast<std::uint8_t>(len);
  if (!body.empty()) std::copy(body.begin(), body.end(), buf.begin() + kFrameHeaderSize);
  return buf;
}

Result<std::uint32_t> decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> h) {
  if (h[0] == 0 || h[0] > 12) return fail("{}", FrameError{FrameError::Kind::UnknownType, h[0]}.text());
  const std::uint32_t len = std::uint32_t{h[1]} << 24 | std::uint32_t{h[2]} << 16 | std::uint32_t{h[3]} << 8 | h[4];
  if (len > kMaxFrameBody) return fail("{}", FrameError{FrameError::Kind::BodyTooLarge, len}.text());
  return len;
}

std::size_t encode_uvarint(std::uint64_t v, std::span<std::uint8_t, kMaxUvarintSize> out) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

std::size_t encode_chunk_header(std::uint64_t payload_len, std::uint64_t index,
                                const std::array<std::uint8_t, kChunkDigestSize>& digest,
                                std::span<std::uint8_t, kMaxUvarintSize + 8 + kChunkDigestSize> out) {
  std::size_t n = encode_uvarint(payload_len, out.first<kMaxUvarintSize>());
  for (int i = 7; i >= 0; --i) out[n++] = static_cast<std::uint8_t>(index >> (8 * i));
  std::copy(digest.begin(), digest.end(), out.begin() + n);
  return n + kChunkDigestSize;
}

Task<Result<void>> read_exact(ByteReader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r.read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return fail(kEarlyEof);
    got += *n;
  }
  co_return Result<void>{};
}

Task<Result<void>> write_all(ByteWriter& w, std::span<const std::uint8_t> buf) {
  std::size_t put = 0;
  while (put < buf.size()) {
    auto n = co_await w.write_some(buf.subspan(put));
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return fail(kWriteZero);
    put += *n;
  }
  co_return Result<void>{};
}

Task<Result<void>> write_frame(ByteWriter& w, std::uint8_t type, std::span<const std::uint8_t> body) {
  auto buf = encode_frame(type, body);
  if (!buf) co_return std::unexpected(std::move(buf).error());
  co_return co_await write_all(w, *buf);
}

Task<Result<Frame>> read_frame(ByteReader& r) {
  std::array<std::uint8_t, kFrameHeaderSize> header{};
  if (auto ok = co_await read_exact(r, header); !ok) co_return std::unexpected(std::move(ok).error());
  auto len = decode_frame_header(header);
  if (!len) co_return std::unexpected(std::move(len).error());
  Frame f;
  f.type = header[0];
  f.body.resize(*len);
  if (*len > 0) {
    if (auto ok = co_await read_exact(r, f.body); !ok) co_return std::unexpected(std::move(ok).error());
  }
  co_return f;
}

Task<Result<void>> write_chunk_frame(ByteWriter& w, const std::array<std::uint8_t, kChunkDigestSize>& digest,
                                     std::span<const std::uint8_t> payload, std::uint64_t index) {
  std::array<std::uint8_t, kMaxUvarintSize + 8 + kChunkDigestSize> header{};
  std::size_t n = encode_chunk_header(payload.size(), index, digest, header);
  if (auto ok = co_await write_all(w, std::span(header).first(n)); !ok) co_return ok;
  co_return co_await write_all(w, payload);
}

Task<Result<std::uint64_t>> read_uvarint(ByteReader& r) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  for (std::size_t count = 1;; ++count) {
    std::uint8_t b = 0;
    if (auto ok = co_await read_exact(r, std::span(&b, 1)); !ok) co_return std::unexpected(std::move(ok).error());
    if (b & 0x80) {
      value |= std::uint64_t{b & 0x7Fu} << shift;
      shift += 7;
      if (count >= kMaxUvarintSize) co_return fail("uvarint too long");
      continue;
    }
    if (count == kMaxUvarintSize && b >= 2) co_return fail("uvarint overflows u64");
    co_return value | std::uint64_t{b} << shift;
  }
}

Task<Result<ChunkRecord>> read_chunk_frame(ByteReader& r, std::uint64_t max_payload) {
  auto len = co_await read_uvarint(r);
  if (!len) co_return std::unexpected(std::move(len).error());
  if (*len > max_payload) co_return fail(kPayloadTooLong);
  std::array<std::uint8_t, 8 + kChunkDigestSize> fixed{};
  if (auto ok = co_await read_exact(r, fixed); !ok) co_return std::unexpected(std::move(ok).error());
  ChunkRecord rec;
  for (std::size_t i = 0; i < 8; ++i) rec.index = rec.index << 8 | fixed[i];
  std::copy(fixed.begin() + 8, fixed.end(), rec.digest.begin());
  rec.payload.resize(static_cast<std::size_t>(*len));
  if (*len > 0) {
    if (auto ok = co_await read_exact(r, rec.payload); !ok) co_return std::unexpected(std::move(ok).error());
  }
  co_return rec;
}

}  // namespace kavri::transport
