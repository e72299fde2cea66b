// Control frames the receiving side writes on a control stream that several of its tasks
// share (a ProtoError toward the host, the next requested file as a Select), and the byte
// count of a list of chunks that the per-file send credits for a resumed file. The writers
// work with any shared control writer whose write_frame(type, body) writes one whole frame
// under its lock, so frames from different tasks never interleave.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <kavri/agent/catalog_writer.hpp>
#include <kavri/core/proto.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/frame.hpp>

namespace kavri::agent {

template <class W>
concept FrameWriter = requires(W& w, std::uint8_t type, std::vector<std::uint8_t> body) {
  { w.write_frame(type, std::move(body)) } -> std::same_as<runtime::Task<Result<void>>>;
};

// Writes ProtoError {code, message}. A failed write is dropped: the peer sees the stream
// fail instead.
template <FrameWriter W>
runtime::Task<void> send_peer_error(W& writer, std::string code, std::string message) {
  auto body = core::serialize_proto_error(code, message);
  (void)co_await writer.write_frame(transport::type_of(transport::FrameType::ProtoError), std::move(body));
}

enum class SelectSent : int { kNothing = 0, kSent = 1, kWriteFailed = 2 };

// Requests the next file of `queue` (indices at or past `file_count` are dropped) with a
// Select of that one index and this side's features. `request_sent` and `last_requested`
// change only when the frame went out; the index stays consumed when the write fails.
template <FrameWriter W>
runtime::Task<SelectSent> send_select(std::deque<std::uint64_t>& queue, const std::atomic<bool>& stop, W& writer,
                                      std::uint64_t file_count, bool& request_sent,
                                      std::optional<std::uint64_t>& last_requested) {
  if (stop.load()) co_return SelectSent::kNothing;
  std::optional<std::uint64_t> next;
  while (!queue.empty()) {
    auto i = queue.front();
    queue.pop_front();
    if (i < file_count) {
      next = i;
      break;
    }
  }
  if (!next) co_return SelectSent::kNothing;
  core::Select sel;
  sel.indices = {static_cast<std::int64_t>(*next)};
  sel.all = false;
  sel.features = local_features();
  auto body = core::serialize_select(sel);
  auto w = co_await writer.write_frame(transport::type_of(transport::FrameType::Select), std::move(body));
  if (!w) co_return SelectSent::kWriteFailed;
  request_sent = true;
  last_requested = *next;
  co_return SelectSent::kSent;
}

// Bytes of the listed chunks: chunkSize each, the last chunk what is left of the file, 0 for
// an index outside the file.
inline std::uint64_t chunk_bytes(std::span<const std::uint64_t> indices, const core::FileManifest& m) {
  if (m.chunk_count <= 0 || m.chunk_size <= 0 || m.size < 0) return 0;
  const auto count = static_cast<std::uint64_t>(m.chunk_count);
  const auto cs = static_cast<std::uint64_t>(m.chunk_size);
  const auto size = static_cast<std::uint64_t>(m.size);
  const std::uint64_t before_last = (count - 1) * cs;
  const std::uint64_t last = size > before_last ? size - before_last : 0;
  std::uint64_t total = 0;
  for (auto i : indices) {
    if (i >= count) continue;
    total += i == count - 1 ? last : cs;
  }
  return total;
}

}  // namespace kavri::agent
