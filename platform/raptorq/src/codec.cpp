#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <kavri/raptorq/raptorq.hpp>

#include "gf256.hpp"
#include "params.hpp"
#include "solver.hpp"

namespace kavri::raptorq {
namespace {

using detail::BlockParams;
using detail::SolverPlan;

std::uint64_t get_be(std::span<const std::uint8_t> b, std::size_t off, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[off + i];
  return v;
}

void put_be(std::uint8_t* out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<SubBlockLayout> sub_block_layouts(const Oti& oti) {
  std::vector<SubBlockLayout> out(oti.sub_blocks());
  for (std::uint32_t n = 0; n < oti.sub_blocks(); ++n) out[n] = oti.sub_block(n);
  return out;
}

// Block bytes (sub-block n = K contiguous sub-symbols of T_n bytes) to source symbols in ESI
// order (symbol i = sub-symbol i of each sub-block, joined), and back.
void block_to_symbols(std::span<const SubBlockLayout> subs, std::uint32_t k, std::size_t t,
                      const std::uint8_t* block, std::uint8_t* symbols) {
  for (const SubBlockLayout& sb : subs) {
    const std::uint8_t* src = block + static_cast<std::size_t>(k) * sb.symbol_offset;
    for (std::uint32_t i = 0; i < k; ++i) {
      std::memcpy(symbols + i * t + sb.symbol_offset, src + static_cast<std::size_t>(i) * sb.sub_symbol_size,
                  sb.sub_symbol_size);
    }
  }
}

void symbols_to_block(std::span<const SubBlockLayout> subs, std::uint32_t k, std::size_t t,
                      const std::uint8_t* symbols, std::uint8_t* block) {
  for (const SubBlockLayout& sb : subs) {
    std::uint8_t* dst = block + static_cast<std::size_t>(k) * sb.symbol_offset;
    for (std::uint32_t i = 0; i < k; ++i) {
      std::memcpy(dst + static_cast<std::size_t>(i) * sb.sub_symbol_size, symbols + i * t + sb.symbol_offset,
                  sb.sub_symbol_size);
    }
  }
}

// The encoder's plan depends on K' alone (its rows are ISIs 0..K'-1): plan once per K'.
std::shared_ptr<const SolverPlan> encoder_plan(const BlockParams& p) {
  static std::mutex mu;
  static std::map<std::uint32_t, std::shared_ptr<const SolverPlan>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(p.k_prime); it != cache.end()) return it->second;
  }
  std::vector<std::uint32_t> isis(p.k_prime);
  for (std::uint32_t i = 0; i < p.k_prime; ++i) isis[i] = i;
  auto plan = std::make_shared<SolverPlan>();
  if (!plan->plan(p, isis)) return nullptr;
  std::lock_guard lock(mu);
  if (cache.size() >= 16) cache.clear();  // a few block sizes are in use at a time
  return cache.emplace(p.k_prime, std::move(plan)).first->second;
}

// Sum of the intermediate symbols that encoding symbol `isi` is made of (Enc[] of 5.3.5.3).
void lt_encode(const BlockParams& p, std::uint32_t isi, const std::uint8_t* intermediate, std::size_t t,
               std::uint8_t* out) {
  std::uint32_t cols[detail::kMaxTupleColumns];
  const std::uint32_t n = detail::tuple_columns(p, detail::tuple(p, isi), cols);
  const std::uint8_t* srcs[detail::kMaxTupleColumns];
  for (std::uint32_t i = 0; i < n; ++i) srcs[i] = intermediate + static_cast<std::size_t>(cols[i]) * t;
  detail::row_xor_many(out, srcs[0], srcs + 1, n - 1, t);
}

constexpr std::size_t kPooledMin = 64 * 1024;
constexpr std::size_t kPoolLimit = 48u << 20;  // bytes kept for reuse at most

struct BufferPool {
  std::mutex mu;
  std::vector<std::pair<std::size_t, std::uint8_t*>> free;
  std::size_t held = 0;
};

BufferPool& buffer_pool() {
  static auto* pool = new BufferPool;  // never destroyed: buffers may be dropped during exit
  return *pool;
}

}  // namespace

namespace detail {

PooledBuffer pooled_buffer(std::size_t size) {
  if (size >= kPooledMin) {
    BufferPool& pool = buffer_pool();
    std::lock_guard lock(pool.mu);
    // The smallest free buffer that fits without wasting more than its size.
    std::size_t best = pool.free.size();
    for (std::size_t i = 0; i < pool.free.size(); ++i) {
      const std::size_t cap = pool.free[i].first;
      if (cap >= size && cap <= 2 * size && (best == pool.free.size() || cap < pool.free[best].first)) best = i;
    }
    if (best != pool.free.size()) {
      const auto [cap, p] = pool.free[best];
      pool.free[best] = pool.free.back();
      pool.free.pop_back();
      pool.held -= cap;
      return PooledBuffer(p, PoolDelete{cap});
    }
  }
  return PooledBuffer(new std::uint8_t[size], PoolDelete{size});
}

void PoolDelete::operator()(std::uint8_t* p) const noexcept {
  if (!p) return;
  if (size >= kPooledMin) {
    BufferPool& pool = buffer_pool();
    std::lock_guard lock(pool.mu);
    if (pool.held + size <= kPoolLimit) {
      pool.free.emplace_back(size, p);
      pool.held += size;
      return;
    }
  }
  delete[] p;
}

}  // namespace detail

Partition partition(std::uint64_t i, std::uint32_t j) {
  Partition p;
  if (j == 0) return p;
  p.large = (i + j - 1) / j;
  p.small = i / j;
  p.large_count = static_cast<std::uint32_t>(i - p.small * j);
  p.small_count = j - p.large_count;
  return p;
}

std::array<std::uint8_t, kPayloadIdSize> PayloadId::serialize() const {
  std::array<std::uint8_t, kPayloadIdSize> out{};
  out[0] = sbn;
  put_be(out.data() + 1, esi, 3);
  return out;
}

Result<PayloadId> PayloadId::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kPayloadIdSize) return fail("raptorq payload id: {} bytes, need 4", bytes.size());
  return PayloadId{bytes[0], static_cast<std::uint32_t>(get_be(bytes, 1, 3))};
}

Result<Oti> Oti::make(std::uint64_t transfer_length, std::uint16_t symbol_size, std::uint32_t source_blocks,
                      std::uint32_t sub_blocks, std::uint8_t alignment) {
  if (transfer_length > kMaxTransferLength) return fail("raptorq oti: transfer length {} too large", transfer_length);
  if (alignment == 0) return fail("raptorq oti: symbol alignment 0");
  if (symbol_size == 0 || symbol_size % alignment != 0) {
    return fail("raptorq oti: symbol size {} is not a positive multiple of the alignment {}", symbol_size, alignment);
  }
  if (source_blocks < 1 || source_blocks > 255) return fail("raptorq oti: {} source blocks", source_blocks);
  if (sub_blocks < 1 || sub_blocks > symbol_size / alignment) return fail("raptorq oti: {} sub-blocks", sub_blocks);
  Oti o;
  o.f_ = transfer_length;
  o.t_ = symbol_size;
  o.z_ = source_blocks;
  o.n_ = sub_blocks;
  o.al_ = alignment;
  if (partition(o.source_symbols(), o.z_).large > kMaxSourceSymbols) {
    return fail("raptorq oti: more than {} source symbols per block", kMaxSourceSymbols);
  }
  return o;
}

Result<Oti> Oti::parse(std::span<const std::uint8_t> common, std::span<const std::uint8_t> scheme_specific) {
  if (common.size() != 8 || scheme_specific.size() != 4) return fail("raptorq oti: wrong length");
  return make(get_be(common, 0, 5), static_cast<std::uint16_t>(get_be(common, 6, 2)), scheme_specific[0],
              static_cast<std::uint32_t>(get_be(scheme_specific, 1, 2)), scheme_specific[3]);
}

Result<Oti> Oti::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kOtiSize) return fail("raptorq oti: {} bytes, need {}", bytes.size(), kOtiSize);
  return parse(bytes.subspan(0, 8), bytes.subspan(8, 4));
}

std::array<std::uint8_t, 8> Oti::common() const {
  std::array<std::uint8_t, 8> out{};
  put_be(out.data(), f_, 5);
  out[5] = 0;  // reserved
  put_be(out.data() + 6, t_, 2);
  return out;
}

std::array<std::uint8_t, 4> Oti::scheme_specific() const {
  std::array<std::uint8_t, 4> out{};
  out[0] = static_cast<std::uint8_t>(z_);
  put_be(out.data() + 1, n_, 2);
  out[3] = al_;
  return out;
}

std::array<std::uint8_t, kOtiSize> Oti::serialize() const {
  std::array<std::uint8_t, kOtiSize> out{};
  const auto c = common();
  const auto s = scheme_specific();
  std::copy(c.begin(), c.end(), out.begin());
  std::copy(s.begin(), s.end(), out.begin() + 8);
  return out;
}

std::uint64_t Oti::source_symbols() const { return (f_ + t_ - 1) / t_; }

SourceBlockLayout Oti::block(std::uint32_t sbn) const {
  if (sbn >= z_) return {};
  const Partition part = partition(source_symbols(), z_);
  SourceBlockLayout b;
  std::uint64_t first_symbol;
  if (sbn < part.large_count) {
    b.symbols = static_cast<std::uint32_t>(part.large);
    first_symbol = sbn * part.large;
  } else {
    b.symbols = static_cast<std::uint32_t>(part.small);
    first_symbol = part.large_count * part.large + (sbn - part.large_count) * part.small;
  }
  b.offset = first_symbol * t_;
  const std::uint64_t room = static_cast<std::uint64_t>(b.symbols) * t_;
  b.data_length = b.offset >= f_ ? 0 : std::min(room, f_ - b.offset);
  return b;
}

SubBlockLayout Oti::sub_block(std::uint32_t n) const {
  if (n >= n_) return {};
  const Partition part = partition(t_ / al_, n_);
  SubBlockLayout sb;
  if (n < part.large_count) {
    sb.sub_symbol_size = static_cast<std::uint32_t>(part.large * al_);
    sb.symbol_offset = static_cast<std::uint32_t>(n * part.large * al_);
  } else {
    sb.sub_symbol_size = static_cast<std::uint32_t>(part.small * al_);
    sb.symbol_offset =
        static_cast<std::uint32_t>((part.large_count * part.large + (n - part.large_count) * part.small) * al_);
  }
  return sb;
}

// ---- BlockEncoder

struct BlockEncoder::Full {
  std::mutex mu;
  std::atomic<std::uint64_t> spent{0};         // symbols added up for repair symbols so far
  std::atomic<const std::uint8_t*> ready{nullptr};
  detail::PooledBuffer buffer;
};

BlockEncoder::BlockEncoder(BlockEncoder&&) noexcept = default;
BlockEncoder& BlockEncoder::operator=(BlockEncoder&&) noexcept = default;
BlockEncoder::~BlockEncoder() = default;

Result<BlockEncoder> BlockEncoder::create(const Oti& oti, std::uint32_t k, std::span<const std::uint8_t> data) {
  const std::size_t t = oti.symbol_size();
  if (k > kMaxSourceSymbols) return fail("raptorq encode: {} source symbols", k);
  if (data.size() > static_cast<std::size_t>(k) * t) return fail("raptorq encode: {} bytes exceed the block", data.size());
  BlockEncoder e;
  e.k_ = k;
  e.t_ = oti.symbol_size();
  if (k == 0) return e;
  const BlockParams p = *detail::block_params(k);
  e.k_prime_ = p.k_prime;
  const std::size_t room = static_cast<std::size_t>(k) * t;
  e.source_ = detail::pooled_buffer(room);
  const auto subs = sub_block_layouts(oti);
  if (subs.size() == 1) {
    std::memcpy(e.source_.get(), data.data(), data.size());
    std::memset(e.source_.get() + data.size(), 0, room - data.size());
  } else {
    std::vector<std::uint8_t> padded(room, 0);
    std::memcpy(padded.data(), data.data(), data.size());
    block_to_symbols(subs, k, t, padded.data(), e.source_.get());
  }
  e.plan_ = encoder_plan(p);
  if (!e.plan_) return fail("raptorq encode: constraint matrix for K'={} is singular", p.k_prime);
  std::vector<const std::uint8_t*> rows(p.k_prime, nullptr);
  for (std::uint32_t i = 0; i < k; ++i) rows[i] = e.source_.get() + static_cast<std::size_t>(i) * t;
  e.partial_ = detail::pooled_buffer(static_cast<std::size_t>(p.l) * t);
  e.plan_->solve_inactive(rows, t, e.partial_.get());
  e.full_ = std::make_unique<Full>();
  return e;
}

const std::uint8_t* BlockEncoder::finish() const {
  std::lock_guard lock(full_->mu);
  if (const std::uint8_t* ready = full_->ready.load(std::memory_order_acquire)) return ready;
  // The partial form stays as it is (other threads may be reading it); finish a copy.
  const std::size_t t = t_;
  const std::size_t size = static_cast<std::size_t>(detail::block_params(k_)->l) * t;
  full_->buffer = detail::pooled_buffer(size);
  std::memcpy(full_->buffer.get(), partial_.get(), size);
  std::vector<const std::uint8_t*> rows(k_prime_, nullptr);
  for (std::uint32_t i = 0; i < k_; ++i) rows[i] = source_.get() + static_cast<std::size_t>(i) * t;
  plan_->finish(rows, t, full_->buffer.get());
  full_->ready.store(full_->buffer.get(), std::memory_order_release);
  return full_->buffer.get();
}

std::span<const std::uint8_t> BlockEncoder::intermediate() const {
  if (k_ == 0) return {};
  return {finish(), static_cast<std::size_t>(detail::block_params(k_)->l) * t_};
}

Result<void> BlockEncoder::symbol(std::uint32_t esi, std::span<std::uint8_t> out) const {
  const std::size_t t = t_;
  if (esi > kMaxEsi) return fail("raptorq encode: esi {} out of range", esi);
  if (out.size() < t) return fail("raptorq encode: {} bytes for a symbol of {}", out.size(), t);
  if (k_ == 0) {
    std::memset(out.data(), 0, t);
  } else if (esi < k_) {
    std::memcpy(out.data(), source_.get() + static_cast<std::size_t>(esi) * t, t);
  } else {
    const std::uint32_t isi = esi + (k_prime_ - k_);
    if (const std::uint8_t* full = full_->ready.load(std::memory_order_acquire)) {
      lt_encode(*detail::block_params(k_), isi, full, t, out.data());
    } else {
      const std::uint64_t cost = plan_->partial_row(isi, partial_.get(), t, out.data());
      // Once repair symbols from the partial form have cost as much as finishing, finish.
      if (full_->spent.fetch_add(cost, std::memory_order_relaxed) + cost > plan_->pass2_cost()) finish();
    }
  }
  return {};
}

// ---- BlockDecoder

BlockDecoder::BlockDecoder(BlockDecoder&&) noexcept = default;
BlockDecoder& BlockDecoder::operator=(BlockDecoder&&) noexcept = default;
BlockDecoder::~BlockDecoder() = default;

Result<BlockDecoder> BlockDecoder::create(const Oti& oti, std::uint32_t k) {
  if (k > kMaxSourceSymbols) return fail("raptorq decode: {} source symbols", k);
  BlockDecoder d;
  d.k_ = k;
  d.t_ = oti.symbol_size();
  d.sub_blocks_ = sub_block_layouts(oti);
  d.decoded_ = k == 0;  // the block's memory is taken with its first symbol
  return d;
}

std::span<const std::uint8_t> BlockDecoder::data() const {
  if (!decoded_) return {};
  if (sub_blocks_.size() > 1) return block_;
  return {symbols_.get(), static_cast<std::size_t>(k_) * t_};
}

Result<BlockDecoder::Added> BlockDecoder::add(std::uint32_t esi, std::span<const std::uint8_t> symbol) {
  if (symbol.size() != t_) return fail("raptorq decode: symbol of {} bytes, expected {}", symbol.size(), t_);
  if (esi > kMaxEsi) return fail("raptorq decode: esi {} out of range", esi);
  if (decoded_) return Added::kDecoded;
  const std::size_t t = t_;
  if (!symbols_) {
    symbols_ = detail::pooled_buffer(static_cast<std::size_t>(k_) * t);
    have_.assign(k_, 0);
  }
  if (esi < k_) {
    if (have_[esi]) return Added::kDuplicate;
    std::memcpy(symbols_.get() + esi * t, symbol.data(), t);
    have_[esi] = 1;
    ++have_source_;
  } else {
    const auto it = std::lower_bound(repair_esis_.begin(), repair_esis_.end(), esi);
    if (it != repair_esis_.end() && *it == esi) return Added::kDuplicate;
    const auto slot = static_cast<std::uint32_t>(repair_data_.size() / t);
    if (repair_data_.capacity() < repair_data_.size() + t) {
      repair_data_.reserve(std::max<std::size_t>(repair_data_.capacity() * 2, 16 * t));
    }
    repair_data_.insert(repair_data_.end(), symbol.begin(), symbol.end());
    repair_slot_.insert(repair_slot_.begin() + (it - repair_esis_.begin()), slot);
    repair_esis_.insert(it, esi);
  }
  ++received_;
  if (received_ >= k_ && try_decode()) return Added::kDecoded;
  return Added::kAccepted;
}

bool BlockDecoder::try_decode() {
  const std::size_t t = t_;
  if (have_source_ < k_) {
    const BlockParams p = *detail::block_params(k_);
    std::vector<std::uint32_t> isis;
    std::vector<const std::uint8_t*> rows;
    isis.reserve(received_ + p.k_prime - k_);
    rows.reserve(isis.capacity());
    for (std::uint32_t i = 0; i < k_; ++i) {
      if (have_[i]) {
        isis.push_back(i);
        rows.push_back(symbols_.get() + i * t);
      }
    }
    for (std::uint32_t i = k_; i < p.k_prime; ++i) {
      isis.push_back(i);
      rows.push_back(nullptr);
    }
    for (std::size_t r = 0; r < repair_esis_.size(); ++r) {
      isis.push_back(repair_esis_[r] + (p.k_prime - k_));
      rows.push_back(repair_data_.data() + static_cast<std::size_t>(repair_slot_[r]) * t);
    }
    SolverPlan plan;
    if (!plan.plan(p, isis)) return false;
    // Only the missing source symbols are wanted, not the intermediate symbols themselves.
    std::vector<std::uint32_t> missing;
    std::vector<std::uint8_t*> outs;
    missing.reserve(k_ - have_source_);
    outs.reserve(k_ - have_source_);
    for (std::uint32_t i = 0; i < k_; ++i) {
      if (!have_[i]) {
        missing.push_back(i);
        outs.push_back(symbols_.get() + i * t);
      }
    }
    const auto scratch = detail::pooled_buffer(static_cast<std::size_t>(p.l) * t);
    plan.run_rows(rows, t, scratch.get(), missing, outs);
  }
  decoded_ = true;
  if (sub_blocks_.size() > 1) {
    block_.resize(static_cast<std::size_t>(k_) * t);
    symbols_to_block(sub_blocks_, k_, t, symbols_.get(), block_.data());
    symbols_.reset();
  }
  have_.clear();
  have_.shrink_to_fit();
  repair_esis_.clear();
  repair_esis_.shrink_to_fit();
  repair_slot_.clear();
  repair_slot_.shrink_to_fit();
  repair_data_.clear();
  repair_data_.shrink_to_fit();
  return true;
}

// ---- Encoder

Result<Encoder> Encoder::create(const Oti& oti, std::span<const std::uint8_t> data) {
  if (data.size() != oti.transfer_length()) {
    return fail("raptorq encode: {} bytes given for an object of {}", data.size(), oti.transfer_length());
  }
  Encoder e;
  e.oti_ = oti;
  e.blocks_.reserve(oti.source_blocks());
  for (std::uint32_t sbn = 0; sbn < oti.source_blocks(); ++sbn) {
    const SourceBlockLayout b = oti.block(sbn);
    e.blocks_.push_back(KAVRI_TRY(BlockEncoder::create(oti, b.symbols, data.subspan(b.offset, b.data_length))));
  }
  return e;
}

Result<void> Encoder::symbol(PayloadId id, std::span<std::uint8_t> out) const {
  if (id.sbn >= blocks_.size()) return fail("raptorq encode: source block {} outside the object", id.sbn);
  return blocks_[id.sbn].symbol(id.esi, out);
}

Result<void> Encoder::packet(PayloadId id, std::span<std::uint8_t> out) const {
  if (out.size() < kPayloadIdSize) return fail("raptorq encode: {} bytes for a packet", out.size());
  KAVRI_TRY(symbol(id, out.subspan(kPayloadIdSize)));
  const auto head = id.serialize();
  std::memcpy(out.data(), head.data(), head.size());
  return {};
}

// ---- Decoder

Result<Decoder> Decoder::create(const Oti& oti) {
  Decoder d;
  d.oti_ = oti;
  d.blocks_.reserve(oti.source_blocks());
  for (std::uint32_t sbn = 0; sbn < oti.source_blocks(); ++sbn) {
    d.blocks_.push_back(KAVRI_TRY(BlockDecoder::create(oti, oti.block(sbn).symbols)));
    if (!d.blocks_.back().decoded()) ++d.remaining_;
  }
  return d;
}

Result<bool> Decoder::add_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() != kPayloadIdSize + oti_.symbol_size()) {
    return fail("raptorq decode: packet of {} bytes, expected {}", packet.size(), kPayloadIdSize + oti_.symbol_size());
  }
  const PayloadId id = KAVRI_TRY(PayloadId::parse(packet));
  return add_symbol(id, packet.subspan(kPayloadIdSize));
}

Result<bool> Decoder::add_symbol(PayloadId id, std::span<const std::uint8_t> symbol) {
  if (id.sbn >= blocks_.size()) return fail("raptorq decode: source block {} outside the object", id.sbn);
  BlockDecoder& b = blocks_[id.sbn];
  const bool was = b.decoded();
  const auto added = KAVRI_TRY(b.add(id.esi, symbol));
  if (!was && added == BlockDecoder::Added::kDecoded) --remaining_;
  return remaining_ == 0;
}

std::vector<std::uint8_t> Decoder::data() const {
  if (remaining_ != 0) return {};
  // Blocks follow each other in the object: append them, without zero-filling first.
  std::vector<std::uint8_t> out;
  out.reserve(oti_.transfer_length());
  for (std::uint32_t sbn = 0; sbn < blocks_.size(); ++sbn) {
    const SourceBlockLayout b = oti_.block(sbn);
    const auto block = blocks_[sbn].data();
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(b.data_length));
  }
  return out;
}

}  // namespace kavri::raptorq
