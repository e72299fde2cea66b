// RaptorQ (RFC 6330): the object transmission information (OTI) and FEC payload ID encodings,
// the partition of an object into source blocks and sub-blocks, a systematic block encoder that
// makes any encoding symbol, and an incremental decoder that takes symbols one at a time and
// rebuilds a block, or a whole object, as soon as the received symbols determine it.
// Any RFC 6330 implementation decodes what this encodes, and the other way round.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <kavri/runtime/result.hpp>

namespace kavri::raptorq {

namespace detail {
class SolverPlan;

// Symbol buffers of a block are large and made and dropped for every chunk; returning them to
// a shared, bounded pool spares the page faults of fresh memory.
struct PoolDelete {
  std::size_t size = 0;
  void operator()(std::uint8_t* p) const noexcept;
};
using PooledBuffer = std::unique_ptr<std::uint8_t[], PoolDelete>;
// Uninitialised bytes.
PooledBuffer pooled_buffer(std::size_t size);
}  // namespace detail

inline constexpr std::uint32_t kMaxSourceSymbols = 56403;       // K per source block
inline constexpr std::uint64_t kMaxTransferLength = 946270874880;  // F
inline constexpr std::uint32_t kMaxEsi = (1u << 24) - 1;
inline constexpr std::size_t kPayloadIdSize = 4;
inline constexpr std::size_t kOtiSize = 12;  // common (8) + scheme-specific (4)

// (IL, IS, JL, JS) = Partition[I, J] of section 4.4.1.2: I split into JL parts of IL and JS of IS.
struct Partition {
  std::uint64_t large = 0;
  std::uint64_t small = 0;
  std::uint32_t large_count = 0;
  std::uint32_t small_count = 0;
};
Partition partition(std::uint64_t i, std::uint32_t j);

// The FEC payload ID: source block number (8 bits) and encoding symbol ID (24 bits).
struct PayloadId {
  std::uint8_t sbn = 0;
  std::uint32_t esi = 0;

  std::array<std::uint8_t, kPayloadIdSize> serialize() const;
  // Reads the first 4 bytes.
  static Result<PayloadId> parse(std::span<const std::uint8_t> bytes);
  bool operator==(const PayloadId&) const = default;
};

struct SourceBlockLayout {
  std::uint32_t symbols = 0;      // K
  std::uint64_t offset = 0;       // first byte of the block in the object
  std::uint64_t data_length = 0;  // bytes of the object in the block (<= K * T)
};

struct SubBlockLayout {
  std::uint32_t symbol_offset = 0;    // where its sub-symbol sits in an encoding symbol
  std::uint32_t sub_symbol_size = 0;  // T_n
};

// FEC object transmission information: F, T (common part), Z, N, Al (scheme-specific part).
class Oti {
 public:
  // Checks the parameters: T a multiple of Al, 1 <= Z <= 255, 1 <= N <= T / Al, at most
  // 56403 source symbols per block, F <= kMaxTransferLength.
  static Result<Oti> make(std::uint64_t transfer_length, std::uint16_t symbol_size, std::uint32_t source_blocks,
                          std::uint32_t sub_blocks, std::uint8_t alignment);
  // The 8-byte common and 4-byte scheme-specific parts, as sections 3.3.2 and 3.3.3 lay them out.
  static Result<Oti> parse(std::span<const std::uint8_t> common, std::span<const std::uint8_t> scheme_specific);
  // Both parts back to back (12 bytes).
  static Result<Oti> parse(std::span<const std::uint8_t> bytes);

  std::array<std::uint8_t, 8> common() const;
  std::array<std::uint8_t, 4> scheme_specific() const;
  std::array<std::uint8_t, kOtiSize> serialize() const;

  std::uint64_t transfer_length() const { return f_; }
  std::uint16_t symbol_size() const { return t_; }
  std::uint32_t source_blocks() const { return z_; }
  std::uint32_t sub_blocks() const { return n_; }
  std::uint8_t alignment() const { return al_; }
  std::uint64_t source_symbols() const;  // Kt = ceil(F / T)

  // Layout of block sbn < Z and of sub-block n < N of any block (empty for others).
  SourceBlockLayout block(std::uint32_t sbn) const;
  SubBlockLayout sub_block(std::uint32_t n) const;

  bool operator==(const Oti&) const = default;

 private:
  std::uint64_t f_ = 0;
  std::uint16_t t_ = 0;
  std::uint32_t z_ = 0;
  std::uint32_t n_ = 0;
  std::uint8_t al_ = 0;
};

// Symbols of one source block of K symbols of T bytes, split into sub-blocks as `oti` says
// (its F and Z are not used). Encoding symbol esi < K is source symbol esi; esi >= K are
// repair symbols.
class BlockEncoder {
 public:
  // data holds the block's bytes (at most K * T; the rest is zero padding).
  static Result<BlockEncoder> create(const Oti& oti, std::uint32_t k, std::span<const std::uint8_t> data);

  std::uint32_t source_symbols() const { return k_; }
  std::uint16_t symbol_size() const { return t_; }
  // Writes encoding symbol esi into out (T bytes); fails for an ESI above kMaxEsi or a short
  // buffer. Safe to call from several threads at once.
  Result<void> symbol(std::uint32_t esi, std::span<std::uint8_t> out) const;
  // The L intermediate symbols, L * T bytes.
  std::span<const std::uint8_t> intermediate() const;

  BlockEncoder(BlockEncoder&&) noexcept;
  BlockEncoder& operator=(BlockEncoder&&) noexcept;
  ~BlockEncoder();

 private:
  struct Full;
  BlockEncoder() = default;
  const std::uint8_t* finish() const;

  std::uint32_t k_ = 0;
  std::uint16_t t_ = 0;
  std::uint32_t k_prime_ = 0;
  std::shared_ptr<const detail::SolverPlan> plan_;
  // Left uninitialised until written: every byte is set before it is read.
  detail::PooledBuffer source_;  // K symbols in ESI order
  // The intermediate symbols with the pivot columns still lacking the inactive columns' share:
  // a few repair symbols are cheaper to make from this form than finishing every symbol.
  detail::PooledBuffer partial_;
  // The finished intermediate symbols, made once repair symbols have cost as much as that.
  std::unique_ptr<Full> full_;
};

// Rebuilds one source block from encoding symbols given one at a time.
class BlockDecoder {
 public:
  enum class Added { kAccepted, kDuplicate, kDecoded };

  static Result<BlockDecoder> create(const Oti& oti, std::uint32_t k);

  // Takes encoding symbol esi (T bytes). kDecoded once the block is rebuilt (also for any
  // symbol given after that); kDuplicate for an ESI seen before. Fails for a wrong symbol size
  // or an ESI above kMaxEsi. Decoding is tried from K symbols on; a set that does not yet
  // determine the block waits for the next symbol.
  Result<Added> add(std::uint32_t esi, std::span<const std::uint8_t> symbol);

  bool decoded() const { return decoded_; }
  std::uint32_t received() const { return received_; }
  std::uint32_t source_symbols() const { return k_; }
  // The block's K * T bytes once decoded (source symbols joined per sub-block).
  std::span<const std::uint8_t> data() const;

  BlockDecoder(BlockDecoder&&) noexcept;
  BlockDecoder& operator=(BlockDecoder&&) noexcept;
  ~BlockDecoder();

 private:
  BlockDecoder() = default;
  bool try_decode();

  std::uint32_t k_ = 0;
  std::uint16_t t_ = 0;
  std::vector<SubBlockLayout> sub_blocks_;
  detail::PooledBuffer symbols_;  // K source symbols by ESI, each written before use
  std::vector<std::uint8_t> have_;     // per source ESI
  std::uint32_t have_source_ = 0;
  std::vector<std::uint32_t> repair_esis_;  // sorted
  std::vector<std::uint32_t> repair_slot_;  // parallel to repair_esis_: index into repair_data_
  std::vector<std::uint8_t> repair_data_;
  std::uint32_t received_ = 0;
  bool decoded_ = false;
  std::vector<std::uint8_t> block_;  // with several sub-blocks: the block's bytes once decoded
};

// Encodes a whole object: Z source blocks, each with its own BlockEncoder.
class Encoder {
 public:
  // data.size() must equal oti.transfer_length().
  static Result<Encoder> create(const Oti& oti, std::span<const std::uint8_t> data);

  const Oti& oti() const { return oti_; }
  std::uint32_t source_symbols(std::uint8_t sbn) const { return blocks_[sbn].source_symbols(); }
  // The ESI that repair symbol number r of block sbn carries: K + r.
  std::uint32_t repair_esi(std::uint8_t sbn, std::uint32_t r) const { return blocks_[sbn].source_symbols() + r; }
  // Writes the symbol into out (T bytes). Fails for a block outside the object, an ESI above
  // kMaxEsi (the payload ID has 24 bits for it) or a short buffer.
  Result<void> symbol(PayloadId id, std::span<std::uint8_t> out) const;
  // Writes a packet: the 4-byte payload ID and the symbol (4 + T bytes).
  Result<void> packet(PayloadId id, std::span<std::uint8_t> out) const;
  const BlockEncoder& block(std::uint8_t sbn) const { return blocks_[sbn]; }

 private:
  Oti oti_;
  std::vector<BlockEncoder> blocks_;
};

// Decodes a whole object from packets (payload ID and symbol) in any order. A block takes its
// memory (K * T bytes) with its first symbol; the caller bounds the object's size.
class Decoder {
 public:
  static Result<Decoder> create(const Oti& oti);

  // Takes one packet (4 + T bytes); true once the whole object is decoded. Fails for a packet
  // of the wrong size or with a block number outside the object.
  Result<bool> add_packet(std::span<const std::uint8_t> packet);
  Result<bool> add_symbol(PayloadId id, std::span<const std::uint8_t> symbol);

  bool decoded() const { return remaining_ == 0; }
  const Oti& oti() const { return oti_; }
  const BlockDecoder& block(std::uint8_t sbn) const { return blocks_[sbn]; }
  // The object's F bytes; empty until decoded.
  std::vector<std::uint8_t> data() const;

 private:
  Oti oti_;
  std::vector<BlockDecoder> blocks_;
  std::uint32_t remaining_ = 0;
};

}  // namespace kavri::raptorq
