// A partial file that keeps no bytes and records each write, write-back start and drop by the
// chunk its offset falls in ("w2", "b2", "d0:4096"); its writes fail at one chunk (a full disk)
// and its drops at another (a failed write-back).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavri/core/integrity.hpp"

namespace kavri::agent::testing_files {

struct RecordingFile final : core::PositionedFile {
  explicit RecordingFile(std::uint64_t chunk_size) : chunk(chunk_size) {}
  const std::uint64_t chunk;
  std::vector<std::string> calls;
  std::int64_t fail_write_of = -1;
  std::int64_t fail_drop_of = -1;
  Result<std::size_t> read_at(std::span<std::uint8_t>, std::uint64_t) const override { return 0; }
  Result<std::size_t> write_at(std::span<const std::uint8_t> d, std::uint64_t o) override {
    calls.push_back(fmt::format("w{}", o / chunk));
    if (static_cast<std::int64_t>(o / chunk) == fail_write_of) return fail("No space left on device (os error 28)");
    return d.size();
  }
  Result<void> set_len(std::uint64_t) override { return {}; }
  Result<void> sync_all() override { return {}; }
  Result<void> sync_data() override { return {}; }
  void start_writeback(std::uint64_t o, std::uint64_t) override { calls.push_back(fmt::format("b{}", o / chunk)); }
  Result<void> flush_and_drop(std::uint64_t o, std::uint64_t len) override {
    calls.push_back(fmt::format("d{}:{}", o / chunk, len));
    if (static_cast<std::int64_t>(o / chunk) == fail_drop_of) return fail("Input/output error (os error 5)");
    return {};
  }
};

}  // namespace kavri::agent::testing_files
