#include "kavri/core/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace kavri::core;

namespace {

constexpr std::size_t KiB = 1024;

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

}  // namespace

// What a take after a give hands out: the same storage, at exactly the asked size, without
// clearing what it held; a buffer too small for the ask is never handed out for it.
TEST(BufferPool, TakeReusesAGivenBufferAtTheAskedSize) {
  struct Case {
    std::size_t given;
    std::size_t asked;
    bool reused;
  };
  for (const Case& c : {Case{256 * KiB, 256 * KiB, true}, Case{256 * KiB, 100 * KiB, true},
                        Case{256 * KiB, 300 * KiB, false}, Case{32 * KiB, 32 * KiB, false /* too small to keep */}}) {
    SCOPED_TRACE(testing::Message() << "given " << c.given << " asked " << c.asked);
    BufferPool pool(4, 4096 * KiB);
    auto b = filled(c.given, 0xAB);
    const std::uint8_t* storage = b.data();
    pool.give(std::move(b));
    auto t = pool.take(c.asked);
    EXPECT_EQ(t.size(), c.asked);
    EXPECT_EQ(t.data() == storage, c.reused);
    if (c.reused) {
      EXPECT_EQ(pool.kept_buffers(), 0u);
      EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](std::uint8_t x) { return x == 0xAB; }));
    }
  }
}

// A shrunk buffer given back and taken at a larger size within its capacity: the old bytes
// stay where they were and the new tail is zeroed (never stale bytes of another size).
TEST(BufferPool, GrowingWithinTheCapacityZeroesOnlyTheNewTail) {
  BufferPool pool(4, 4096 * KiB);
  auto b = filled(256 * KiB, 0x11);
  b.resize(100 * KiB);
  pool.give(std::move(b));
  auto t = pool.take(200 * KiB);
  ASSERT_EQ(t.size(), 200 * KiB);
  EXPECT_TRUE(std::all_of(t.begin(), t.begin() + 100 * KiB, [](std::uint8_t x) { return x == 0x11; }));
  EXPECT_TRUE(std::all_of(t.begin() + 100 * KiB, t.end(), [](std::uint8_t x) { return x == 0; }));
}

// The pool never holds more than its count and bytes: the oldest buffers go first, and a
// buffer larger than all the room is not kept at all.
TEST(BufferPool, KeepsWithinItsBoundsDroppingTheOldest) {
  BufferPool pool(3, 1024 * KiB);
  std::vector<const std::uint8_t*> storage;
  for (int i = 0; i < 5; ++i) {
    auto b = filled(256 * KiB, static_cast<std::uint8_t>(i));
    storage.push_back(b.data());
    pool.give(std::move(b));
    EXPECT_LE(pool.kept_buffers(), 3u);
    EXPECT_LE(pool.kept_bytes(), 1024 * KiB);
  }
  EXPECT_EQ(pool.kept_buffers(), 3u);
  // The three most recent, newest first.
  for (int i = 4; i >= 2; --i) EXPECT_EQ(pool.take(256 * KiB).data(), storage[static_cast<std::size_t>(i)]);
  EXPECT_EQ(pool.kept_buffers(), 0u);

  pool.give(filled(2048 * KiB, 1));
  EXPECT_EQ(pool.kept_buffers(), 0u);
  // Room made by dropping the oldest for a buffer that fits the bytes but not beside them.
  pool.give(filled(512 * KiB, 1));
  pool.give(filled(512 * KiB, 2));
  pool.give(filled(768 * KiB, 3));
  EXPECT_EQ(pool.kept_buffers(), 1u);
  EXPECT_EQ(pool.kept_bytes(), 768 * KiB);
}
