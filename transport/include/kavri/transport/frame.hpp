// Control frames and chunk records on the ordered byte streams between two peers (QUIC
// streams, TLS-over-TCP lanes). A control frame is a 1-byte FrameType, a 4-byte
// big-endian body length (at most 16 MiB) and the body; a chunk record is a LEB128
// payload length, a big-endian u64 chunk index, a 32-byte digest and the payload. The
// codecs are stateless and know nothing of the bodies; they run over the minimal
// asynchronous stream interface below, which every stream kind implements.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"

namespace kavri::transport {

using runtime::Task;

// The reading side of an ordered byte stream. `read_some` returns at least one byte, or
// 0 at the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
};

// The writing side. `write_some` returns how many bytes the stream accepted; 0 means it
// accepts no more.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) = 0;
};

enum class FrameType : std::uint8_t {
  Hello = 1,
  ResumeState = 2,
  Ack = 3,
  Done = 4,
  ProtoError = 5,
  Catalog = 6,
  Select = 7,
  SpeedTest = 8,
  FecNack = 9,
  CvLayer = 10,
  Finish = 11,  // body "{}": the host's speed-test invitation between two selections
  PeerInfo = 12,
};

// The type byte of a frame on the wire.
constexpr std::uint8_t type_of(FrameType t) { return static_cast<std::uint8_t>(t); }

inline constexpr std::uint32_t kMaxFrameBody = 16777216;  // 16 MiB, inclusive
inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kMaxUvarintSize = 10;
inline constexpr std::size_t kChunkDigestSize = 32;

inline constexpr const char* kEarlyEof = "early eof";
inline constexpr const char* kWriteZero = "failed to write whole buffer";

// The codec's own failure; it reaches callers only as an Error holding text().
struct FrameError {
  enum class Kind { BodyTooLarge, UnknownType };
  Kind kind;
  std::uint64_t value;
  std::string text() const;  // "BodyTooLarge(16777217)", "UnknownType(13)"
};

struct Frame {
  std::uint8_t type = 0;  // 1 to 12
  std::vector<std::uint8_t> body;
};

// ---- pure codecs over buffers ----

// The whole frame in one buffer, or BodyTooLarge. The type byte is not checked.
Result<std::vector<std::uint8_t>> encode_frame(std::uint8_t type, std::span<const std::uint8_t> body);
// Checks a 5-byte header, the type before the length; gives the body length.
Result<std::uint32_t> decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> header);
// Shortest LEB128 form of `v` into `out`; returns the byte count (1 to 10).
std::size_t encode_uvarint(std::uint64_t v, std::span<std::uint8_t, kMaxUvarintSize> out);
// The chunk record header: varint length, index, digest (41 to 50 bytes).
std::size_t encode_chunk_header(std::uint64_t payload_len, std::uint64_t index,
                                const std::array<std::uint8_t, kChunkDigestSize>& digest,
                                std::span<std::uint8_t, kMaxUvarintSize + 8 + kChunkDigestSize> out);

// ---- stream operations (exclusive use of the stream for the call) ----

Task<Result<void>> read_exact(ByteReader& r, std::span<std::uint8_t> buf);
Task<Result<void>> write_all(ByteWriter& w, std::span<const std::uint8_t> buf);

Task<Result<void>> write_frame(ByteWriter& w, std::uint8_t type, std::span<const std::uint8_t> body);
Task<Result<Frame>> read_frame(ByteReader& r);
// The payload is written straight from the caller's buffer, after the header.
Task<Result<void>> write_chunk_frame(ByteWriter& w, const std::array<std::uint8_t, kChunkDigestSize>& digest,
                                     std::span<const std::uint8_t> payload, std::uint64_t index);
Task<Result<std::uint64_t>> read_uvarint(ByteReader& r);

// One uncompressed chunk record as the receiving side reads it. A payload length above
// `max_payload` (the file's chunk size) fails before anything is allocated.
struct ChunkRecord {
  std::uint64_t index = 0;
  std::array<std::uint8_t, kChunkDigestSize> digest{};
  std::vector<std::uint8_t> payload;
};
inline constexpr const char* kPayloadTooLong = "bad_frame: payload length exceeds chunk size";
Task<Result<ChunkRecord>> read_chunk_frame(ByteReader& r, std::uint64_t max_payload);

}  // namespace kavri::transport
