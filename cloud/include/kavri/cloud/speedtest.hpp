// The cloud speed test: one upload and one download over a single stream, the same over n
// streams at once, and one upload over the QUIC lane when that lane is on, with real files in a
// hidden folder of the user's storage; and the task of the cloud page that prepares a scratch
// folder, runs the measurement, removes the test files (also when it fails or is cancelled) and
// stores the result, which then steers uploads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/cloud/resume.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/runtime/task_clock.hpp>

namespace kavri::cloud {

inline constexpr const char* kSpeedtestFolder = ".kavri-speedtest";
inline constexpr unsigned kSpeedtestStreams = 4;
inline constexpr std::uint64_t kProbeSizes[3] = {2'097'152, 8'388'608, 33'554'432};
inline constexpr double kProbeEnough = 1.5;  // seconds: a probe this long ends the probing
inline constexpr double kSpeedtestTarget = 5.0;  // seconds of transfer the later phases aim at

// "up1", "upn", "dn1", "dnn", "quic", each reported before its work starts.
using PhaseFn = std::function<void(std::string_view)>;

// What the measurement found.
struct SpeedMeasurement {
  std::optional<std::string> protocol;  // the single-stream client's label after the downloads
  std::uint64_t single_bytes = 0;
  double single_up_secs = 0;
  std::uint64_t stream_bytes = 0;
  double parallel_up_secs = 0;
  double single_down_secs = 0;
  double parallel_down_secs = 0;
  std::optional<double> quic_up_bps;  // only when the QUIC lane carried the QUIC upload
};

// What the measurement is given: the clients, the local files (inside the scratch folder) and
// the remote ones (inside the remote folder).
struct SpeedTestPlan {
  CloudClient main;    // the page's client: its QUIC switch decides the QUIC phase
  CloudClient single;  // fan-out 1, measuring, QUIC off
  unsigned streams = kSpeedtestStreams;  // held between 1 and 16
  PhaseFn phase;
  std::filesystem::path payload;    // single-stream and QUIC uploads
  std::filesystem::path payload_p;  // parallel uploads
  std::filesystem::path single_local;
  std::vector<std::filesystem::path> stream_locals;
  std::string remote_folder = kSpeedtestFolder;
  std::string remote_single;
  std::vector<std::string> remote_streams;
  runtime::TaskClockPtr clock;  // the machine's monotonic clock when unset
};

// The phases' sizes after the probes: about five seconds at the probe's rate, held within
// 2..32 MiB, and the part of each stream (at least 1 MiB).
struct SpeedTestSizes {
  std::uint64_t total = 0;
  std::uint64_t stream_bytes = 0;
};
SpeedTestSizes speed_test_sizes(std::uint64_t probe_bytes, double probe_secs, unsigned streams);

// A file of `size` zero bytes at `path` (created, or cut to nothing first), on the blocking
// pool; "temp file: {}" on failure.
runtime::Task<CloudResult<void>> write_probe_payload(std::filesystem::path path, std::uint64_t size);

runtime::Task<CloudResult<SpeedMeasurement>> measure_cloud_speed(SpeedTestPlan plan);

// The figures the page shows and the store keeps (rates in bytes per second).
struct CloudSpeedResult {
  std::uint64_t mb = 0;
  std::uint64_t parallel = 0;
  double single_up_bps = 0;
  double parallel_up_bps = 0;
  double single_down_bps = 0;
  double parallel_down_bps = 0;
  std::optional<std::string> protocol;
  std::optional<double> quic_up_bps;
  bool operator==(const CloudSpeedResult&) const = default;
};
CloudSpeedResult speed_result_of(const SpeedMeasurement& m, unsigned streams);
SpeedtestRecord speed_record_of(const CloudSpeedResult& r, std::int64_t at);

// The page's phase text, shared with the task.
using SpeedtestPhaseCell = std::pair<std::mutex, std::string>;
void speedtest_phase_callback(SpeedtestPhaseCell& cell, std::string_view label);

// "kavri-cloud-st-{pid}-{16 hex digits}" inside `temp`, made with mode 0700 (not its parents);
// an existing one is an error.
Result<std::filesystem::path> make_speedtest_scratch(const std::filesystem::path& temp, long pid, std::uint64_t random);

struct SpeedTestOptions {
  std::optional<std::filesystem::path> temp_folder{};  // TMPDIR, else /tmp, when unset
  std::function<std::uint64_t()> random{};              // the system's when unset
  runtime::TaskClockPtr clock{};
  PhaseFn observe_phase{};  // told every phase after the cell (tests)
};

// The page's speed test: the single-stream client from `page`, the scratch folder, the
// measurement, then the removal of the remote folder and the scratch folder whatever the
// outcome (also when the task is aborted: the removal is then started as a task of its own),
// and on success the record stored under `page.base_url`. The error is a text: "speedtest
// scratch dir: {}" or the measurement's CloudError text.
runtime::Task<std::expected<CloudSpeedResult, std::string>> cloud_speed_test_task(
    CloudClient page, std::shared_ptr<SpeedtestPhaseCell> phase, SpeedTestOptions options = {});

}  // namespace kavri::cloud
