// Error-corrected datagram layout, the RaptorQ parameters of a chunk, the repair counts and
// settings read from the environment, and the packets a chunk encodes to.
#include "kavri/agent/fec.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <kavri/test/scoped_env.hpp>

namespace kavri::agent {
namespace {

using test::ScopedEnv;

// Pins the wire format byte by byte, since both ends must agree on it: one tag byte, the 16-byte
// file id at 1, the chunk index at 17, the payload id at 25 and the symbol from 29. With a
// 1024-byte symbol that makes 29 + 1024 = 1053 bytes.
TEST(FecDatagram, ByteLayout) {
  FecFileId file{};
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::vector<std::uint8_t> symbol(kFecSymbolSize);
  for (std::size_t i = 0; i < symbol.size(); ++i) symbol[i] = static_cast<std::uint8_t>(i * 13);
  const FecPacketView p{raptorq::PayloadId{7, 0x0A0B0C}, symbol};
  const auto d = fec_datagram(file, 0x0102030405060708ull, p);

  ASSERT_EQ(d.size(), 1053u);
  EXPECT_EQ(d[0], 0xFD);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), d.begin() + 1));
  // The index travels as eight bytes with the highest first, whatever the byte order of the host.
  const std::vector<std::uint8_t> index{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(std::equal(index.begin(), index.end(), d.begin() + 17));
  EXPECT_EQ(d[25], 7);  // SBN
  // The symbol number takes three bytes, highest first, after the one-byte block number.
  EXPECT_EQ(d[26], 0x0A);
  EXPECT_EQ(d[27], 0x0B);
  EXPECT_EQ(d[28], 0x0C);
  EXPECT_TRUE(std::equal(symbol.begin(), symbol.end(), d.begin() + 29));

  auto v = parse_fec_datagram(d);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->file, file);
  EXPECT_EQ(v->index, 0x0102030405060708ull);
  EXPECT_EQ(v->id, (raptorq::PayloadId{7, 0x0A0B0C}));
  EXPECT_EQ(v->symbol.size(), kFecSymbolSize);

  // The parser turns away a wrong tag and anything below the 29 header bytes. A bare header passes
  // with an empty symbol, so a successful parse does not prove that a whole symbol arrived.
  auto wrong = d;
  wrong[0] = 0xFE;
  EXPECT_FALSE(parse_fec_datagram(wrong));
  EXPECT_FALSE(parse_fec_datagram(std::span(d).first(28)));
  EXPECT_TRUE(parse_fec_datagram(std::span(d).first(29)));
}

// Compares the exact JSON text, so a change of key, order or spacing fails here even when the
// round trip still works.
TEST(FecDatagram, NackBody) {
  core::FecNack n;
  n.chunks = {{17, 9}, {18, 4}};
  const auto body = core::serialize_fec_nack(n);
  EXPECT_EQ(std::string(body.begin(), body.end()), R"({"chunks":[[17,9],[18,4]]})");
  auto back = core::deserialize_fec_nack(core::ByteView(body));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, n);
}

// The rows follow three roundings up: symbols = length / 1024, blocks = symbols / 512 but at most
// 255, first block = symbols / blocks. For 512 KiB + 1 byte that gives 513 symbols, 2 blocks and
// 257 symbols in the first.
TEST(FecLayout, Table) {
  struct Case {
    std::uint64_t len;
    std::uint64_t kt;
    std::uint32_t z;
    std::uint32_t first_block_symbols;
  };
  const Case cases[] = {
      {1, 1, 1, 1},
      {1024, 1, 1, 1},
      {1025, 2, 1, 2},
      {3000, 3, 1, 3},
      {512 * 1024, 512, 1, 512},
      {512 * 1024 + 1, 513, 2, 257},
      {4u << 20, 4096, 8, 512},
      {8u << 20, 8192, 16, 512},
      {16u << 20, 16384, 32, 512},
      {255ull * 512 * 1024, 255 * 512, 255, 512},
      {255ull * 512 * 1024 + 1024, 255 * 512 + 1, 255, 513},  // Z stays at 255
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto oti = fec_layout(c.len);
    ASSERT_TRUE(oti) << oti.error().message;
    EXPECT_EQ(oti->transfer_length(), c.len);
    EXPECT_EQ(oti->symbol_size(), 1024);
    EXPECT_EQ(oti->source_symbols(), c.kt);
    EXPECT_EQ(oti->source_blocks(), c.z);
    EXPECT_EQ(oti->sub_blocks(), 1u);
    EXPECT_EQ(oti->alignment(), 8);
    EXPECT_EQ(oti->block(0).symbols, c.first_block_symbols);
  }
}

// The count is the percentage of the chunk's 1024-byte symbols, rounded down, and at least 2. For
// 4 MiB at 2 percent, 4096 * 2 / 100 = 81.92 gives 81, while zero overhead or an empty chunk still
// gives 2.
TEST(FecSettings, RepairCount) {
  struct Case {
    std::int64_t chunk_size;
    std::uint32_t overhead;
    std::uint32_t r;
  };
  const Case cases[] = {
      {4 << 20, 2, 81},  {8 << 20, 2, 163},  {16 << 20, 2, 327}, {4 << 20, 10, 409},
      {4 << 20, 0, 2},   {0, 2, 2},          {1, 100, 2},        {1024 * 300, 1, 3},
      {std::int64_t{1} << 40, 4294967295u, 4294967295u},  // kept to 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chunk_size << " " << c.overhead);
    EXPECT_EQ(fec_repair_count(c.chunk_size, c.overhead), c.r);
  }
}

// One text is fed to three settings with different rules. The overhead must fit 32 bits or falls
// back to 2, and the drop interval must fit 64 bits or falls back to 0, so 4294967296 is refused
// by the first and taken by the second. The switch is off when unset, empty, 0, off, false or not
// UTF-8, and on for the other texts here, even "-5".
TEST(FecSettings, Environment) {
  struct Case {
    const char* value;
    std::uint32_t overhead;
    std::uint64_t drop;
    bool fec;
  };
  const Case cases[] = {
      {nullptr, 2, 0, false},
      {"", 2, 0, false},
      {"letters", 2, 0, true},
      {"-5", 2, 0, true},
      {" 10 ", 10, 10, true},
      {"+3", 3, 3, true},
      {"0", 0, 0, false},
      {"OFF", 2, 0, false},
      {" false ", 2, 0, false},
      {"1", 1, 1, true},
      {"yes", 2, 0, true},
      {"x", 2, 0, true},
      {"1 0", 2, 0, true},
      {"4294967295", 4294967295u, 4294967295u, true},
      {"4294967296", 2, 4294967296u, true},
      {"18446744073709551616", 2, 0, true},
      {"\xff", 2, 0, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The guards are named variables so that they last through the three reads below; unnamed
    // temporaries would end with this statement.
    ScopedEnv a("KAVRI_FEC_OVERHEAD", c.value), b("KAVRI_TEST_FEC_DROP_EVERY", c.value), d("KAVRI_FEC", c.value);
    EXPECT_EQ(fec_overhead_percent(), c.overhead);
    EXPECT_EQ(fec_drop_every(), c.drop);
    EXPECT_EQ(fec_enabled(), c.fec);
  }
}

// A file of `size` random bytes with chunks of `chunk_size`, open for chunk reads.
struct SourceFile {
  std::filesystem::path path;
  std::vector<std::uint8_t> data;
  core::ChunkSource source;

  SourceFile(std::uint64_t size, std::int64_t chunk_size) {
    // The name holds only the process id and the size, so two live objects of equal size in one
    // process would share a path.
    path = std::filesystem::temp_directory_path() / ("kavri-fec-src-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(size));
    data.resize(size);
    // Seeding with the size gives the same bytes on each run, so a failure can be repeated.
    std::mt19937_64 rng(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // The unnamed stream closes at the end of this statement, which flushes the bytes before the
    // file is opened for chunk reads.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
    core::FileManifest m;
    m.name = "src.bin";
    m.size = static_cast<std::int64_t>(size);
    m.chunk_size = chunk_size;
    // Division rounded up, so a short tail counts as a chunk: 11192 bytes in chunks of 8192 give
    // 2. The chunk size must be above zero.
    m.chunk_count = static_cast<std::int64_t>((size + static_cast<std::uint64_t>(chunk_size) - 1) /
                                              static_cast<std::uint64_t>(chunk_size));
    auto s = core::open_file_for_chunks(path, m);
    EXPECT_TRUE(s) << s.error().message;
    source = std::move(*s);
  }
  ~SourceFile() { std::filesystem::remove(path); }
};

// The 81 repair packets asked for are spread over 8 blocks and rounded up to 11 each, so a block
// has 512 + 11 = 523 packets and the chunk 8 * 523 = 4184.
TEST(FecEncode, FourMebibyteChunkPacketOrder) {
  SourceFile f(4u << 20, 4 << 20);
  auto enc = encode_chunk_packets(f.source, 0, 81);
  ASSERT_TRUE(enc) << enc.error().message;
  EXPECT_EQ(enc->length, 4u << 20);
  ASSERT_EQ(enc->packets.size(), 4184u);  // 8 blocks of 512 source and 11 repair packets
  EXPECT_EQ(enc->packets.size() * kFecDatagramSize, 4405752u);
  std::size_t at = 0;
  for (std::uint8_t sbn = 0; sbn < 8; ++sbn) {
    // Packets come block by block, source symbols before repair, so packet number = block * 523 +
    // symbol number.
    for (std::uint32_t esi = 0; esi < 523; ++esi, ++at) {
      const auto v = enc->packets.view(at);
      ASSERT_EQ(v.id, (raptorq::PayloadId{sbn, esi})) << at;
      if (esi < 512) {
        // Source symbols carry the chunk's bytes as they are.
        const std::size_t off = (std::size_t{sbn} * 512 + esi) * 1024;
        ASSERT_TRUE(std::equal(v.symbol.begin(), v.symbol.end(), f.data.begin() + static_cast<std::ptrdiff_t>(off)));
      }
    }
  }
  // Repair passes continue the numbering: ceil(n / Z) per block from the first number asked.
  auto rep = encode_repair_packets(f.source, 0, 81, 9);
  ASSERT_TRUE(rep) << rep.error().message;
  // Nine packets over 8 blocks round up to 2 each, hence 16. Starting at repair number 81, each
  // block gives symbols 593 and 594, clear of the 512 to 522 sent in the first pass.
  ASSERT_EQ(rep->size(), 16u);
  for (std::size_t i = 0; i < rep->size(); ++i)
    EXPECT_EQ(rep->view(i).id, (raptorq::PayloadId{static_cast<std::uint8_t>(i / 2), static_cast<std::uint32_t>(512 + 81 + i % 2)}));
  // The same repair number gives the same symbol as in the first pass.
  auto again = encode_repair_packets(f.source, 0, 0, 8);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 8u);
  // Eight packets from repair number 0 give one per block, so packet 0 here is block 0, symbol
  // 512, which sits at position 512 of the first pass.
  EXPECT_TRUE(std::equal(again->packet(0).begin(), again->packet(0).end(), enc->packets.packet(512).begin()));
}

// The packets are source symbols 0 to 2 and repair symbols 3 and 4. Only 1, 3 and 4 are fed, as
// many as the block has source symbols. RaptorQ does not promise success with exactly that many,
// so other sizes or picks may need one more.
TEST(FecEncode, ShortLastChunkDecodesFromRepairAndSurvivingSource) {
  // 2 chunks: 8 KiB and a 3000-byte tail with 3 source symbols.
  SourceFile f(8192 + 3000, 8192);
  auto enc = encode_chunk_packets(f.source, 1, 2);
  ASSERT_TRUE(enc) << enc.error().message;
  EXPECT_EQ(enc->length, 3000u);
  ASSERT_EQ(enc->packets.size(), 5u);
  auto oti = fec_layout(3000);
  ASSERT_TRUE(oti);
  auto dec = raptorq::Decoder::create(*oti);
  ASSERT_TRUE(dec);
  // Lose two of the three source symbols.
  for (std::size_t i : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    auto v = enc->packets.view(i);
    auto r = dec->add_symbol(v.id, v.symbol);
    ASSERT_TRUE(r);
  }
  ASSERT_TRUE(dec->decoded());
  const auto bytes = dec->data();
  // Three symbols hold 3072 bytes; the decoder must cut the 72 bytes of padding to return the true
  // length.
  ASSERT_EQ(bytes.size(), 3000u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), f.data.begin() + 8192));
}

// Cutting the file after it was opened leaves chunk 1 with 5000 - 4096 = 904 of its 4096 bytes.
// The encoder must return the read error rather than packets of a partial chunk.
TEST(FecEncode, ReadFailureIsReturned) {
  SourceFile f(8192, 4096);
  std::filesystem::resize_file(f.path, 5000);  // shorter than the manifest says
  auto enc = encode_chunk_packets(f.source, 1, 2);
  ASSERT_FALSE(enc);
  EXPECT_NE(enc.error().message.find("short chunk read"), std::string::npos) << enc.error().message;
}

}  // namespace
}  // namespace kavri::agent
