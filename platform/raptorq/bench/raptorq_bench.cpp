// Encode and decode throughput of the RaptorQ codec: 1 MiB and 10 MiB objects in 1200-byte
// symbols with 5 % repair symbols per block; the decoder gets the source symbols less 5 % of
// them, dropped at random, and the repair symbols. Blocks are either one block for the whole
// object or blocks of at most 512 symbols (as the FEC datagram path cuts its chunks).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include <kavri/raptorq/raptorq.hpp>

namespace {

using namespace kavri::raptorq;

constexpr std::uint16_t kSymbol = 1200;

Oti make_oti(std::uint64_t f, std::uint32_t max_block) {
  const std::uint64_t kt = (f + kSymbol - 1) / kSymbol;
  const auto z = static_cast<std::uint32_t>((kt + max_block - 1) / max_block);
  return *Oti::make(f, kSymbol, z, 1, 8);
}

std::vector<std::uint8_t> object(std::uint64_t f) {
  std::vector<std::uint8_t> data(f);
  std::mt19937 rng(42);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

std::uint32_t repair_count(std::uint32_t k) { return (k * 5 + 99) / 100; }

void encode(benchmark::State& state) {
  const std::uint64_t f = static_cast<std::uint64_t>(state.range(0)) << 20;
  const Oti oti = make_oti(f, static_cast<std::uint32_t>(state.range(1)));
  const auto data = object(f);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    const auto enc = Encoder::create(oti, data);
    if (!enc) {
      state.SkipWithError(enc.error().message.c_str());
      return;
    }
    // Every packet of the object: the source symbols and 5 % repair symbols per block.
    std::size_t total = 0;
    for (std::uint32_t sbn = 0; sbn < oti.source_blocks(); ++sbn) {
      const std::uint32_t k = enc->source_symbols(static_cast<std::uint8_t>(sbn));
      total += k + repair_count(k);
    }
    out.resize(total * (kPayloadIdSize + kSymbol));
    std::size_t at = 0;
    for (std::uint32_t sbn = 0; sbn < oti.source_blocks(); ++sbn) {
      const auto s8 = static_cast<std::uint8_t>(sbn);
      const std::uint32_t k = enc->source_symbols(s8);
      for (std::uint32_t esi = 0; esi < k + repair_count(k); ++esi) {
        (void)enc->packet({s8, esi}, std::span(out).subspan(at, kPayloadIdSize + kSymbol));
        at += kPayloadIdSize + kSymbol;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f));
  state.counters["blocks"] = oti.source_blocks();
}

void decode(benchmark::State& state) {
  const std::uint64_t f = static_cast<std::uint64_t>(state.range(0)) << 20;
  const Oti oti = make_oti(f, static_cast<std::uint32_t>(state.range(1)));
  const auto data = object(f);
  const auto enc = *Encoder::create(oti, data);
  // Per block: drop 5 % of the source symbols at random and keep 5 % repair symbols; add more
  // repair symbols for the rare set that does not decode, so every iteration decodes.
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> packets;
  std::uint32_t extra = 0;
  for (std::uint32_t sbn = 0; sbn < oti.source_blocks(); ++sbn) {
    const auto s8 = static_cast<std::uint8_t>(sbn);
    const std::uint32_t k = enc.source_symbols(s8);
    std::vector<std::uint32_t> esis(k);
    for (std::uint32_t i = 0; i < k; ++i) esis[i] = i;
    std::shuffle(esis.begin(), esis.end(), rng);
    esis.resize(k - k * 5 / 100);
    std::sort(esis.begin(), esis.end());
    for (std::uint32_t r = 0; r < repair_count(k); ++r) esis.push_back(k + r);
    for (std::uint32_t more = 0;; ++more) {
      auto probe = *BlockDecoder::create(oti, k);
      std::vector<std::uint8_t> sym(kSymbol);
      bool ok = false;
      for (std::uint32_t esi : esis) {
        (void)enc.symbol({s8, esi}, sym);
        ok = *probe.add(esi, sym) == BlockDecoder::Added::kDecoded;
      }
      if (ok) break;
      esis.push_back(k + repair_count(k) + more);
      ++extra;
    }
    for (std::uint32_t esi : esis) {
      packets.emplace_back(kPayloadIdSize + kSymbol);
      (void)enc.packet({s8, esi}, packets.back());
    }
  }
  for (auto _ : state) {
    auto dec = *Decoder::create(oti);
    bool done = false;
    for (const auto& p : packets) done = *dec.add_packet(p);
    if (!done) {
      state.SkipWithError("did not decode");
      return;
    }
    benchmark::DoNotOptimize(dec.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f));
  state.counters["blocks"] = oti.source_blocks();
  state.counters["extra_symbols"] = extra;
}

// A 4 MiB chunk as the FEC datagram path sends it: 1024-byte symbols, 8 blocks of 512, 11
// repair symbols per block; encoding builds every packet, decoding loses every 100th source
// packet and takes the repair packets.
void fec_chunk(benchmark::State& state) {
  const std::uint64_t f = 4u << 20;
  const Oti oti = *Oti::make(f, 1024, 8, 1, 8);
  const auto data = object(f);
  const bool decoding = state.range(0) != 0;
  const auto enc = *Encoder::create(oti, data);
  std::vector<std::vector<std::uint8_t>> received;
  for (std::uint8_t sbn = 0; sbn < 8; ++sbn) {
    for (std::uint32_t esi = 0; esi < 512 + 11; ++esi) {
      if (esi < 512 && esi % 100 == 99) continue;
      received.emplace_back(kPayloadIdSize + 1024);
      (void)enc.packet({sbn, esi}, received.back());
    }
  }
  std::vector<std::uint8_t> out((512 + 11) * 8 * (kPayloadIdSize + 1024));
  for (auto _ : state) {
    if (decoding) {
      auto dec = *Decoder::create(oti);
      bool done = false;
      for (const auto& p : received) done = *dec.add_packet(p);
      if (!done) {
        state.SkipWithError("did not decode");
        return;
      }
      benchmark::DoNotOptimize(dec.data());
    } else {
      const auto e = *Encoder::create(oti, data);
      std::size_t at = 0;
      for (std::uint8_t sbn = 0; sbn < 8; ++sbn) {
        for (std::uint32_t esi = 0; esi < 512 + 11; ++esi) {
          (void)e.packet({sbn, esi}, std::span(out).subspan(at, kPayloadIdSize + 1024));
          at += kPayloadIdSize + 1024;
        }
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f));
}

// Args: object size in MiB, most source symbols per block.
BENCHMARK(encode)->Args({1, 56403})->Args({10, 56403})->Args({1, 512})->Args({10, 512})->Unit(benchmark::kMillisecond);
BENCHMARK(decode)->Args({1, 56403})->Args({10, 56403})->Args({1, 512})->Args({10, 512})->Unit(benchmark::kMillisecond);
BENCHMARK(fec_chunk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);  // 0 encode, 1 decode

}  // namespace

BENCHMARK_MAIN();
