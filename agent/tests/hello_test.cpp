// Hello and CvLayer bodies, byte for byte.
// Designated initialisers leave the other members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <kavri/agent/hello.hpp>

#include "test_manifest.hpp"

using namespace kavri;
using namespace kavri::agent;

namespace {
// A 5-byte file in chunks of 4 MiB, so the bodies below carry a chunkCount of 1. Only the last
// root byte is set, which makes a dropped leading zero show up in the hex.
core::FileManifest manifest() {
  auto m = test::file_manifest("a.bin", 5, 4194304);
  (*m.root_hash)[31] = 0x0f;
  return m;
}
std::string text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }
// The hex of that root: 31 zero bytes give 62 digits, and 0x0f keeps its own leading zero.
const std::string kRoot = std::string(62, '0') + "0f";
}  // namespace

TEST(Hello, MinimalHasFourMembers) {
  HelloParams p{.transfer_id = "T", .manifest = manifest(), .streams = 8};
  EXPECT_EQ(text(hello_body(p)),
            "{\"version\":1,\"transferId\":\"T\",\"manifest\":{\"name\":\"a.bin\",\"size\":5,\"chunkSize\":4194304,"
            "\"chunkCount\":1,\"rootHash\":\"" + kRoot + "\"},\"streams\":8}");
}

TEST(Hello, AllMembersInOrder) {
  FileNonce n{};
  n[15] = 0xfe;  // leading zero bytes stay as digits
  auto m = manifest();
  m.rel_path = "d/a.bin";
  HelloParams p{.transfer_id = "T", .manifest = m, .streams = 2, .nonce = n, .codec = Codec::kLz4,
                .cv = true, .cv_layer = true, .fec = true};
  // Comparing the whole string also fixes the order of the members and the absence of spaces.
  EXPECT_EQ(text(hello_body(p)),
            "{\"version\":1,\"transferId\":\"T\",\"manifest\":{\"name\":\"a.bin\",\"size\":5,\"chunkSize\":4194304,"
            "\"chunkCount\":1,\"rootHash\":\"" + kRoot + "\",\"relPath\":\"d/a.bin\"},\"streams\":2,"
            "\"fileNonce\":\"" + std::string(30, '0') + "fe\",\"codec\":\"lz4\",\"cv\":true,\"cvLayer\":true,"
            "\"fec\":true}");
}

TEST(Hello, PendingFileHasNullRoot) {
  auto m = manifest();
  m.pending = true;
  m.hash_eta_ms = 1500;
  HelloParams p{.transfer_id = "T", .manifest = m, .streams = 1, .codec = Codec::kZstd};
  auto body = text(hello_body(p));
  // manifest() did set a root hash, so pending alone turns it into null. The brace after 1500
  // shows that hashEtaMs closes the manifest.
  EXPECT_NE(body.find("\"rootHash\":null,\"pending\":true,\"hashEtaMs\":1500}"), std::string::npos);
  EXPECT_NE(body.find("\"codec\":\"zstd\"}"), std::string::npos);
  auto parsed = core::deserialize_hello(core::ByteView(body));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->manifest.root_hash);
}

TEST(Hello, NonceIsRandomHex) {
  auto a = make_file_nonce(), b = make_file_nonce();
  // Two random 16-byte values collide with a chance of 1 in 2^128.
  EXPECT_NE(a, b);
  EXPECT_EQ(file_nonce_hex(a).size(), 32u);
}

TEST(CvLayer, TwoChunksIs72Bytes) {
  std::vector<core::ChainingValue> cvs(2);
  cvs[0].fill(0x11);
  cvs[1].fill(0x22);
  // The body is a big-endian index, a big-endian count and then 32 bytes per value: 4 + 4 + 2 * 32
  // = 72, with the second value at 8 + 32 = 40.
  auto body = cv_layer_body(0x01020304, cvs);
  ASSERT_EQ(body.size(), 72u);
  EXPECT_EQ((std::vector<std::uint8_t>(body.begin(), body.begin() + 8)),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 2}));
  EXPECT_EQ(body[8], 0x11);
  EXPECT_EQ(body[40], 0x22);
}
