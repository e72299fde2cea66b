// Web-seed pulls: while a file arrives from the peer, workers fetch chunks the receiver does not
// hold yet from the file's web seed with HTTP range requests. A seed is not trusted: each chunk
// must match the chaining value the sender gave for it before a byte is written, and a seed
// that serves wrong bytes, ignores ranges, redirects, or keeps failing or dawdling is ejected;
// the peer then delivers the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavri/agent/receive_file.hpp"
#include "kavri/agent/receive_lanes.hpp"
#include "kavri/agent/resume.hpp"
#include "kavri/core/integrity.hpp"
#include "kavri/http/http.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"

namespace kavri::agent {

inline constexpr std::chrono::seconds kSeedRangeBudget{60};
inline constexpr std::uint32_t kSeedMaxRetries = 3;
inline constexpr std::size_t kSeedRecentDurations = 64;
inline constexpr std::size_t kSeedMaxWorkers = 32;
inline constexpr std::size_t kSeedDefaultWorkers = 8;
// How long the receive waits for the sender's CvLayer after its Hello.
inline constexpr std::chrono::seconds kCvLayerWait{30};

// Why a seed was ejected.
struct SeedFailure {
  enum class Kind { kMessage, kDeadline, kAuthentication };
  Kind kind = Kind::kMessage;
  std::string text;  // empty for the deadline
  std::string describe() const { return kind == Kind::kDeadline ? "the pull deadline passed" : text; }
};

// Once closed (under its lock), no pull writes into the file any more: the receive closes it
// before it verifies and renames the file.
struct SeedWriteGate {
  std::mutex m;
  bool closed = false;
};

// What all workers of one file's seed share.
struct PullContext {
  std::string url;
  std::optional<std::string> connect_to;  // the seed's host pinned to its checked address
  std::shared_ptr<const http::ConnectionPool> pool = std::make_shared<http::ConnectionPool>();
  std::uint64_t size = 0, chunk_size = 0, chunk_count = 0;
  std::vector<core::ChainingValue> cvs;
  std::mutex list_m;
  std::deque<std::uint64_t> pull_list;
  std::size_t pull_total = 0;
  std::shared_ptr<LaneContext> lanes;  // the file, journal, claims, values table, progress, wake-up
  std::optional<runtime::TaskClock::TimePoint> deadline;
  std::atomic<bool> stop{false};
  std::mutex failure_m;
  std::optional<SeedFailure> failure;
  std::mutex write_failure_m;
  std::optional<std::string> write_failure;
  std::atomic<std::uint64_t> pulled{0};
  std::atomic<std::uint32_t> troubled{0};
  std::uint32_t troubled_limit = 3;
  std::mutex durations_m;
  std::deque<std::uint64_t> durations;
  std::shared_ptr<SeedWriteGate> gate = std::make_shared<SeedWriteGate>();
  runtime::TaskClockPtr clock = runtime::machine_clock();
};

// Sets the stop flag and keeps the reason when none is kept yet.
void record_seed_failure(PullContext& ctx, SeedFailure why);

// One worker: takes chunks from the front of the pull list until it is empty, the stop flag is
// set, or the worker ejects the seed.
runtime::Task<void> webseed_worker(std::shared_ptr<PullContext> ctx);

// Writes a verified chunk at chunk_size × index and marks it in the journal (blocking). A chunk
// the peer delivered or is delivering meanwhile is left to it; nothing is written once the gate
// is closed.
Result<void> webseed_write_chunk(PullContext& ctx, std::uint64_t index, std::span<const std::uint8_t> bytes);

// The CvLayer body as chaining values: the file index, a count equal to the manifest's chunk
// count, and that many values.
Result<std::vector<core::ChainingValue>> parse_cv_layer(std::span<const std::uint8_t> body, std::uint64_t chunk_count);

// What the receive hands the pulls of one file.
struct PullStart {
  std::string url;
  core::FileManifest manifest;
  std::shared_ptr<LaneContext> lanes;
  // The sender's CvLayer body for this file, delivered by the session.
  std::shared_ptr<runtime::Receiver<std::vector<std::uint8_t>>> cv_layer;
  std::shared_ptr<SeedWriteGate> gate;
  // The session's given-up seeds (keys of seed_origin_key).
  std::shared_ptr<DisabledSeeds> disabled;
  std::size_t workers = kSeedDefaultWorkers;
  // Asks the window for a frame; called whenever the seed's state changes (its pulls start,
  // it is ejected, its pulls end), since the page's rows move with it. May be empty.
  std::function<void()> repaint;
};

// Waits for the CvLayer, checks it, resolves the seed (unless local addresses are allowed),
// runs the workers and logs the outcome. Ends early, without pulling, on any check failing.
runtime::Task<void> run_webseed_pulls(PullStart start);

}  // namespace kavri::agent
