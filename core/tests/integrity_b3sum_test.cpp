// Root hashes of random files against b3sum (Debian package b3sum), run as a child process.
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kavri/blake3/blake3.hpp"
#include "kavri/core/integrity.hpp"
#include "kavri/test/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kavri::core;

namespace {

std::string b3sum(const fs::path& p) {
  // With stderr discarded, a failing b3sum leaves the output empty, and the caller's check for 64
  // characters catches it.
  const std::string cmd = "b3sum --no-names '" + p.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  // Cuts off the newline after the 64 hex digits; position 0 is valid for an empty string too, so
  // substr does not throw.
  return out.substr(0, 64);
}

TEST(IntegrityB3sum, RandomFilesOfEdgeSizes) {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
  const kavri::test::TempDir tmp("b3sum");
  const fs::path& dir = tmp.path;

  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 65535u, 65536u, 65537u, 131071u, 131073u,
                           2u * 1048576 + 4097, 3u * 1048576 - 1, 7u * 1048576 + 333}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const fs::path p = dir / ("f" + std::to_string(size));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before b3sum opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    const std::string want = b3sum(p);
    ASSERT_EQ(want.size(), 64u);

    for (std::int64_t chunk : {65536, 1 << 20}) {
      FileManifest m;
      m.size = static_cast<std::int64_t>(size);
      m.chunk_size = chunk;
      // Rounds up: 65537 bytes in chunks of 65536 give 131072 / 65536 = 2, and 0 bytes give 0
      // chunks.
      m.chunk_count = (m.size + chunk - 1) / chunk;
      auto src = open_file_for_chunks(p, m);
      ASSERT_TRUE(src);
      auto root = file_root_hash(*src);
      ASSERT_TRUE(root) << root.error().message;
      EXPECT_EQ(hash_hex(*root), want);
    }
    EXPECT_EQ(hash_hex(kavri::blake3::hash(bytes)), want);
    EXPECT_EQ(hash_hex(kavri::blake3::hash_parallel(bytes, 4)), want);
  }
}

}  // namespace
