// Peer speed test, receiving side: after the receiver has written its SpeedTest frame it
// accepts the sender's test streams on the transfer connection, reads and discards what
// they carry and leaves the best sustained receive rate in the progress record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kavri/agent/progress.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"
#include "kavri/transport/peer_conn.hpp"

namespace kavri::agent {

inline constexpr std::size_t kSpeedTestMaxStreams = 16;
inline constexpr std::size_t kSpeedTestDrainBuffer = 262144;

// Best rate over a window of up to 6 samples taken every 100 ms (span at least 0.4 s), in
// bytes per second, once `finished` is set.
runtime::Task<double> speed_test_ticker(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                        std::shared_ptr<std::atomic<bool>> finished);

// Reads one test stream to its end (or until the stop flag), counting every byte; the bytes read.
runtime::Task<std::uint64_t> speed_test_drain(SharedProgress progress, transport::RecvHalfPtr stream,
                                              std::shared_ptr<std::atomic<std::uint64_t>> counter);

// Never fails: the measured rate lands in progress->speedtest_rate unless the user stopped.
// The wait for each test stream runs on `clock` (the session's).
runtime::Task<void> receive_speed_test(std::int64_t size, std::uint64_t streams, transport::PeerConnPtr conn,
                                       SharedProgress progress,
                                       runtime::TaskClockPtr clock = runtime::machine_clock());

}  // namespace kavri::agent
