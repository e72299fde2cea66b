// Name, path, manifest and catalog checks on peer-chosen values.
#include <gtest/gtest.h>

#include <string>

#include "kavri/core/manifest.hpp"

namespace kavri::core {
namespace {

TEST(SafeFileName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::string three_byte;
  for (int i = 0; i < 85; ++i) three_byte += "\xe2\x82\xac";  // 85 euro signs, 255 bytes
  const Case cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {three_byte, true},
      {three_byte + "a", false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {" ", true},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85", false},          // C1 control U+0085
      {"a\xc2\xa0", true},           // no-break space is fine
      {"evil\xe2\x80\xaegpj.exe", false},  // U+202E
      {"\xd8\x9c" "a", false},       // U+061C
      {"a\xe2\x80\x8e", false},      // U+200E
      {"a\xe2\x80\xa8", false},      // U+2028
      {"a\xe2\x81\xa6", false},      // U+2066
      {"\xef\xbb\xbf" "a", false},   // U+FEFF
      {"a\xef\xbf\xb9", false},      // U+FFF9
      {"a\xef\xbf\xbc", true},       // U+FFFC is not on the list
      // The zero-width joiner and non-joiner are letters' business, not formatting marks:
      // emoji sequences, Indic conjuncts and Persian words need them, and they neither
      // reorder nor hide the rest of the name. They stay accepted.
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7.jpg", true},  // family emoji
      {"\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d\xe0\xa4\xb7.txt", true},  // Devanagari half form with U+200D
      {"\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xae\xd9\x88\xd8\xa7\xd9\x87\xd9\x85.txt", true},  // Persian with U+200C
      {"a\xe2\x80\x8d", true},      // U+200D alone at the end
      {"a\xe2\x80\x8f", false},     // U+200F right-to-left mark, its neighbour, is a mark
      {"C:", false},
      {"c:file", false},
      {"Z:", false},
      {"1:", true},
      {":", true},
      {"ab:c", true},
      {"name.", true},
      {"a\xff", false},              // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_file_name(c.name), c.ok) << c.name;
}

TEST(SplitRelPath, Table) {
  auto parts = split_rel_path("a/b c/d.txt");
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (std::vector<std::string_view>{"a", "b c", "d.txt"}));
  for (std::string bad : {"", "a//b", "/a", "a/", "a/./b", "a/../b", "..", "a\\b/c"}) {
    EXPECT_FALSE(split_rel_path(bad)) << bad;
  }
  std::string long_ok;
  long_ok = "a";
  while (long_ok.size() + 2 <= 4095) long_ok += "/a";
  EXPECT_EQ(long_ok.size(), 4095u);
  EXPECT_TRUE(split_rel_path(long_ok + "b"));
  EXPECT_FALSE(split_rel_path(long_ok + "/b"));
}

FileManifest manifest(std::int64_t size, std::int64_t chunk, std::int64_t count, std::string rel = "") {
  return FileManifest{"f.bin", size, chunk, count, Hash32{}, false, 0, std::move(rel)};
}

TEST(ValidateManifest, Limits) {
  constexpr std::int64_t k64K = 65536, k64M = 67108864, k4M = 4194304, k8M = 8388608, k16M = 16777216;
  constexpr std::int64_t k2p44 = 17592186044416;
  struct Case {
    FileManifest m;
    bool ok;
  };
  const Case cases[] = {
      {manifest(0, k64K, 0), true},
      {manifest(0, k64K, 1), false},
      {manifest(65537, k64K, 2), true},
      {manifest(65537, k64K, 1), false},
      {manifest(k2p44, k64M, 262144), true},
      {manifest(k2p44, k4M, 4194304), true},
      // Above 16 TiB the sender picks 8 MiB and 16 MiB chunks; such files must pass.
      {manifest(k2p44 + 1, k8M, 2097153), true},
      {manifest(2 * k2p44 + 1, k16M, 2097153), true},
      {manifest(k64K * 268435456, k64K, 268435456), true},
      {manifest(k64K * 268435456 + 1, k64K, 268435457), false},  // chunk count over 2^28
      {manifest(100, 65535, 1), false},
      {manifest(100, 67108865, 1), false},
      {manifest(100, -65536, 1), false},
      {manifest(100, 3 * 65536, 1), false},  // not a power of two
      {manifest(-1, k64K, 0), false},
      {manifest(100, k64K, -1), false},
      {manifest(5, k64K, 1, "dir/f.bin"), true},
      {manifest(5, k64K, 1, "f.bin"), true},
      {manifest(5, k64K, 1, "dir/other.bin"), false},
      {manifest(5, k64K, 1, "dir/f.bin/"), false},
      {manifest(5, k64K, 1, "../f.bin"), false},
  };
  for (const auto& c : cases) {
    auto r = validate_manifest(c.m);
    EXPECT_EQ(!r.has_value(), c.ok) << c.m.size << " " << c.m.chunk_size << " " << c.m.chunk_count << " "
                                    << c.m.rel_path;
    if (r) {
      EXPECT_EQ(*r, "bad_manifest");
    }
  }
  FileManifest bad_name = manifest(5, k64K, 1);
  bad_name.name = "..";
  EXPECT_EQ(validate_manifest(bad_name), "bad_manifest");
}

TEST(ValidateEmptyDirs, Limits) {
  std::vector<std::string> dirs(4096, "a/b");
  EXPECT_FALSE(validate_empty_dirs(dirs));
  dirs.push_back("c");
  EXPECT_EQ(validate_empty_dirs(dirs), "bad_catalog");
  EXPECT_EQ(validate_empty_dirs({"ok", ""}), "bad_catalog");
  EXPECT_FALSE(validate_empty_dirs({}));
}

TEST(MissingChunks, BitmapOrder) {
  const Bytes one{0xA0};
  EXPECT_EQ(missing_chunks(one, 10), (std::vector<std::uint64_t>{1, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(missing_chunks(one, 0).empty());
  EXPECT_TRUE(missing_chunks(one, -3).empty());
  EXPECT_EQ(missing_chunks(Bytes{}, 3), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(missing_chunks(Bytes{0xFF, 0x01}, 16), (std::vector<std::uint64_t>{8, 9, 10, 11, 12, 13, 14}));
}

}  // namespace
}  // namespace kavri::core
