// The host's side of a peer speed test: on the receiver's SpeedTest request it pushes the
// requested number of bytes (at most 1 GiB) as raw runs of 0x5A over 1 to 16 fresh streams
// of the session's connection, in parallel, counts every written block into the progress
// record and stores the measured rate there.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <kavri/agent/progress.hpp>
#include <kavri/core/proto.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/task_clock.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent {

inline constexpr std::int64_t kSpeedTestMaxBytes = 1073741824;  // 1 GiB
inline constexpr std::int64_t kSpeedTestMaxStreams = 16;
inline constexpr std::size_t kSpeedTestBlock = 262144;  // 256 KiB
inline constexpr std::uint8_t kSpeedTestByte = 0x5A;

struct SpeedTestPlan {
  std::uint64_t size = 0;
  std::vector<std::uint64_t> shares;  // one per stream, adding up to size
};
// The request limited to 0..1 GiB and 1..16 streams, split evenly, the last stream taking
// the remainder.
SpeedTestPlan speed_test_plan(const core::SpeedTest& req);

// The rate in bytes per second from the bytes written and the seconds taken: not-a-number
// gives 0, values beyond the range the largest value.
std::int64_t speed_test_rate(std::uint64_t written, double seconds);

// Fills one stream with `share` bytes of 0x5A, block by block, until done, a write fails or
// the progress record's stop flag is raised; then finishes the stream. Every whole block is
// added to the progress record's sent counters and to `written`. A write the receiver does
// not take within `peer_wait` on `clock` (the session's; the machine's when null) fails the
// stream; the finish has the same limit.
runtime::Task<Result<void>> speedtest_stream_writer(SharedProgress progress, transport::SendHalfPtr send,
                                                    std::uint64_t share,
                                                    std::shared_ptr<std::atomic<std::uint64_t>> written,
                                                    std::chrono::milliseconds peer_wait = std::chrono::seconds(90),
                                                    runtime::TaskClockPtr clock = nullptr);

// Runs one test. The rate is what the writers actually wrote over the elapsed time (a
// stopped or failed test reports what really went out). Fails only when a stream cannot
// be opened (within `peer_wait` on `clock`, as are the writers' writes); the writers already
// started then run on by themselves. The rate's time is the machine's (a measurement).
runtime::Task<Result<void>> run_speed_test(transport::PeerConnPtr conn, SharedProgress progress,
                                           core::SpeedTest req,
                                           std::chrono::milliseconds peer_wait = std::chrono::seconds(90),
                                           runtime::TaskClockPtr clock = nullptr);

}  // namespace kavri::agent
