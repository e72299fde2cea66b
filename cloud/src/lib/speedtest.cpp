// The cloud speed test and the task that runs it for the cloud page.
#include "kavri/cloud/speedtest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kavri/cloud/ops.hpp"
#include "kavri/cloud/request.hpp"
#include "kavri/cloud/transfer.hpp"
#include "kavri/cloud/upload.hpp"

namespace kavri::cloud {

namespace fs = std::filesystem;

namespace {

// Limits for speed_test_sizes: 2 MiB and 32 MiB for the whole transfer, 1 MiB as the least for one
// stream.
constexpr std::uint64_t kMinTotal = 2'097'152;
constexpr std::uint64_t kMaxTotal = 33'554'432;
constexpr std::uint64_t kMinStream = 1'048'576;

// The result is used as a divisor for rates, so it is never less than a microsecond, even if the
// clock stood still or went back.
double seconds_between(runtime::Clock::time_point a, runtime::Clock::time_point b) {
  double s = std::chrono::duration<double>(b - a).count();
  if (!(s >= 0.000001)) return 0.000001;  // NaN and anything shorter
  return s;
}

// Takes its arguments by value so that the spawned transfer owns its client and paths for as long
// as it runs.
runtime::Task<CloudResult<UploadLane>> upload_owned(CloudClient c, fs::path local, std::string remote) {
  co_return co_await cloud_upload_file(c, std::move(local), std::move(remote), nullptr);
}

runtime::Task<CloudResult<void>> download_owned(CloudClient c, std::string remote, fs::path local) {
  co_return co_await download_file(c, std::move(remote), std::move(local), nullptr);
}

// Aborts the transfers of a phase when the measurement itself is aborted.
template <class T>
struct Children {
  std::vector<runtime::JoinHandle<T>> handles;
  ~Children() {
    for (auto& h : handles) h.abort();
  }
};

// Runs every transfer at once, waits for all, and gives the first failure in stream order.
template <class T>
runtime::Task<CloudResult<void>> all_of(std::vector<runtime::Task<CloudResult<T>>> tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  Children<CloudResult<T>> kids;
  for (auto& t : tasks) kids.handles.push_back(runtime::spawn(ex, std::move(t)));
  std::vector<std::optional<CloudError>> errors(kids.handles.size());
  // Joins go on after a failure, so no sibling transfer is still running when the caller moves on
  // or removes the files.
  for (std::size_t i = 0; i < kids.handles.size(); ++i) {
    auto r = co_await kids.handles[i].join();
    // A join error means the task itself did not finish; the next line handles a transfer that
    // finished with an error.
    if (!r) errors[i] = CloudError::other(r.error().message);
    else if (!*r) errors[i] = std::move(r->error());
  }
  for (auto& e : errors)
    if (e) co_return cloud_fail(std::move(*e));
  co_return CloudResult<void>{};
}

void announce(const PhaseFn& phase, std::string_view label) {
  if (phase) phase(label);
}

}  // namespace

// Scales the probe's rate to a target duration, then clamps. A raw size of 20,000,000 with 4
// streams gives 5,000,000 each; the 2 MiB minimum with 4 streams would give 512 KiB each and is
// raised to 1 MiB, so the streams together may exceed the total.
SpeedTestSizes speed_test_sizes(std::uint64_t probe_bytes, double probe_secs, unsigned streams) {
  double raw = static_cast<double>(probe_bytes) / probe_secs * kSpeedtestTarget;
  std::uint64_t total = 0;
  // NaN, non-positive and too large values are sorted out before the cast, because converting a
  // double outside the integer's range is undefined.
  if (std::isnan(raw) || raw <= 0) total = 0;
  else if (raw >= 18446744073709551615.0) total = std::numeric_limits<std::uint64_t>::max();
  else total = static_cast<std::uint64_t>(raw);
  total = std::clamp(total, kMinTotal, kMaxTotal);
  std::uint64_t per = total / std::max(streams, 1u);
  return {total, std::max(per, kMinStream)};
}

// Writes size zero bytes on a blocking thread, so the file work does not hold up the executor. The
// path and size are copied into the job.
runtime::Task<CloudResult<void>> write_probe_payload(fs::path path, std::uint64_t size) {
  auto job = [path, size]() -> Result<void> {
    // O_TRUNC matters because the same path is rewritten with different sizes, and a longer
    // earlier payload would otherwise leave its tail.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("{}", std::strerror(errno));
    std::vector<char> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)), 0);
    for (std::uint64_t done = 0; done < size;) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - done));
      ssize_t w = ::write(fd, zeros.data(), n);
      // An interrupted write is repeated. A partial one only advances done, and the loop writes
      // the rest.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Saved first because close may change errno.
        int e = errno;
        ::close(fd);
        return fail("{}", w == 0 ? "short write" : std::strerror(e));
      }
      done += static_cast<std::uint64_t>(w);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return fail("{}", std::strerror(errno));
    return {};
  };
  Result<void> r = co_await runtime::spawn_blocking(std::move(job));
  if (!r) co_return cloud_fail_other(fmt::format("temp file: {}", r.error().message));
  co_return CloudResult<void>{};
}

// The phases depend on their order: the downloads fetch what the upload phases left on the server,
// and the QUIC run comes last because it may rewrite the payload. Payloads are written before the
// clock is read, so disk time stays out of the rates.
runtime::Task<CloudResult<SpeedMeasurement>> measure_cloud_speed(SpeedTestPlan plan) {
  auto clock = plan.clock ? plan.clock : runtime::machine_clock();
  const unsigned n = std::clamp(plan.streams, 1u, 16u);
  SpeedMeasurement m;

  announce(plan.phase, "up1");
  std::uint64_t s = 0;
  double t = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    s = kProbeSizes[i];
    {
      auto w = co_await write_probe_payload(plan.payload, s);
      if (!w) co_return cloud_fail(std::move(w.error()));
    }
    auto start = clock->now();
    auto up = co_await cloud_upload_file(plan.single, plan.payload, plan.remote_single, nullptr);
    if (!up) co_return cloud_fail(std::move(up.error()));
    t = seconds_between(start, clock->now());
    // Ends at the first probe that lasted long enough to judge by; s and t keep the values of the
    // last probe run.
    if (t >= kProbeEnough) break;
  }
  auto sizes = speed_test_sizes(s, t, n);
  m.stream_bytes = sizes.stream_bytes;
  // A probe smaller than the chosen total only served to find the size, so the real upload
  // follows. Otherwise the probe already is the measurement and its own numbers are used.
  if (s < sizes.total) {
    auto w = co_await write_probe_payload(plan.payload, sizes.total);
    if (!w) co_return cloud_fail(std::move(w.error()));
    auto start = clock->now();
    auto up = co_await cloud_upload_file(plan.single, plan.payload, plan.remote_single, nullptr);
    if (!up) co_return cloud_fail(std::move(up.error()));
    m.single_bytes = sizes.total;
    m.single_up_secs = seconds_between(start, clock->now());
  } else {
    m.single_bytes = s;
    m.single_up_secs = t;
  }

  announce(plan.phase, "upn");
  {
    // One local file serves all the streams; only the remote names differ.
    auto w = co_await write_probe_payload(plan.payload_p, m.stream_bytes);
    if (!w) co_return cloud_fail(std::move(w.error()));
    std::vector<runtime::Task<CloudResult<UploadLane>>> ups;
    for (unsigned i = 0; i < n && i < plan.remote_streams.size(); ++i)
      ups.push_back(upload_owned(plan.single, plan.payload_p, plan.remote_streams[i]));
    auto start = clock->now();
    auto all = co_await all_of(std::move(ups));
    // all_of returns once the last stream has ended, so this is the time of the slowest one.
    m.parallel_up_secs = seconds_between(start, clock->now());
    if (!all) co_return cloud_fail(std::move(all.error()));
  }

  announce(plan.phase, "dn1");
  {
    auto start = clock->now();
    auto dn = co_await download_file(plan.single, plan.remote_single, plan.single_local, nullptr);
    m.single_down_secs = seconds_between(start, clock->now());
    if (!dn) co_return cloud_fail(std::move(dn.error()));
  }

  announce(plan.phase, "dnn");
  {
    std::vector<runtime::Task<CloudResult<void>>> dns;
    // Each remote stream is paired by index with a local target. The plan should name exactly n of
    // them: fewer would shrink the transfer while speed_result_of still counts n, and a further
    // name was not uploaded above.
    std::size_t pairs = std::min(plan.remote_streams.size(), plan.stream_locals.size());
    for (std::size_t i = 0; i < pairs; ++i) dns.push_back(download_owned(plan.single, plan.remote_streams[i], plan.stream_locals[i]));
    auto start = clock->now();
    auto all = co_await all_of(std::move(dns));
    m.parallel_down_secs = seconds_between(start, clock->now());
    if (!all) co_return cloud_fail(std::move(all.error()));
  }

  // Read before the QUIC run so that it describes the transfers just measured.
  m.protocol = transport_label(plan.single);

  if (plan.main.quic_enabled) {
    announce(plan.phase, "quic");
    // A copy, so that forcing the lane does not touch the plan's own client.
    CloudClient q = plan.main;
    q.fanout = 1;
    q.measuring = true;
    q.quic_enabled = true;
    q.quic_forced = true;
    // Raised to at least 16 MiB, because quic_lane_chosen turns down files below kLargeFile even
    // when QUIC is forced.
    std::uint64_t size = std::max<std::uint64_t>(sizes.total, 16'777'216);
    std::error_code ec;
    auto on_disk = fs::file_size(plan.payload, ec);
    // The payload is written again only if the file left by the earlier phases has another size or
    // cannot be examined.
    if (ec || on_disk != size) {
      auto w = co_await write_probe_payload(plan.payload, size);
      if (!w) co_return cloud_fail(std::move(w.error()));
    }
    auto start = clock->now();
    // A failure here does not fail the test: the QUIC rate stays unset and the other results
    // stand. quic_lane_chosen later reads such a record as a reason not to use QUIC.
    auto up = co_await cloud_upload_file(q, plan.payload, plan.remote_folder + "/quic", nullptr);
    double secs = seconds_between(start, clock->now());
    // Counted only when the lane itself carried the file, as the dispatch reports it (the
    // shared label may have been written by any other transfer meanwhile).
    if (up && *up == UploadLane::kQuic) m.quic_up_bps = static_cast<double>(size) / secs;
  }
  co_return m;
}

CloudSpeedResult speed_result_of(const SpeedMeasurement& m, unsigned streams) {
  CloudSpeedResult r;
  // The same clamp as in measure_cloud_speed, so both must be given the same stream count.
  auto n = static_cast<std::uint64_t>(std::clamp(streams, 1u, 16u));
  r.mb = std::max<std::uint64_t>(m.single_bytes / 1'048'576, 1);
  r.parallel = n;
  // Despite the bps in the names, the rates are bytes per second: 4 streams of 5,000,000 bytes in
  // 2 s give 10,000,000.
  r.single_up_bps = static_cast<double>(m.single_bytes) / m.single_up_secs;
  r.parallel_up_bps = static_cast<double>(m.stream_bytes * n) / m.parallel_up_secs;
  r.single_down_bps = static_cast<double>(m.single_bytes) / m.single_down_secs;
  r.parallel_down_bps = static_cast<double>(m.stream_bytes * n) / m.parallel_down_secs;
  r.protocol = m.protocol;
  r.quic_up_bps = m.quic_up_bps;
  return r;
}

SpeedtestRecord speed_record_of(const CloudSpeedResult& r, std::int64_t at) {
  SpeedtestRecord rec;
  rec.mb = r.mb;
  rec.parallel = r.parallel;
  rec.single_up_bps = r.single_up_bps;
  rec.parallel_up_bps = r.parallel_up_bps;
  rec.single_down_bps = r.single_down_bps;
  rec.parallel_down_bps = r.parallel_down_bps;
  rec.protocol = r.protocol;
  rec.quic_up_bps = r.quic_up_bps;
  rec.at = at;
  return rec;
}

// The label is copied under the cell's lock, as the view may not outlive the call.
void speedtest_phase_callback(SpeedtestPhaseCell& cell, std::string_view label) {
  std::lock_guard lk(cell.first);
  cell.second = std::string(label);
}

Result<fs::path> make_speedtest_scratch(const fs::path& temp, long pid, std::uint64_t random) {
  fs::path dir = temp / fmt::format("kavri-cloud-st-{}-{:016x}", pid, random);
  // mkdir fails if the name exists, so success means the folder is new and belongs to this run,
  // and it can later be removed whole.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail("{}", std::strerror(errno));
  // The mode asked of mkdir is narrowed by the umask only; make it exactly 0700.
  if (::chmod(dir.c_str(), 0700) != 0) {
    int e = errno;
    ::rmdir(dir.c_str());
    return fail("{}", std::strerror(e));
  }
  return dir;
}

namespace {

// Deletes the entire remote test folder, not just this run's names, so nothing lasting may be kept
// there. Failures on either side are ignored, and the local folder is removed even if the remote
// delete failed.
runtime::Task<void> remove_test_files(CloudClient single, fs::path scratch) {
  (void)co_await delete_path(single, kSpeedtestFolder, true);
  auto job = [scratch] {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
  };
  (void)co_await runtime::spawn_blocking(std::move(job));
}

// Removes the test files when the task is aborted before it did so itself.
struct CleanupOnAbort {
  runtime::Executor ex;
  CloudClient single;
  fs::path scratch;
  bool armed = true;
  ~CleanupOnAbort() {
    // A destructor cannot wait for a coroutine, so the removal is spawned as a task that owns its
    // client and path.
    if (armed) runtime::spawn(ex, remove_test_files(std::move(single), std::move(scratch)));
  }
};

std::int64_t unix_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives 0, the same value decode_record uses for a missing time.
  return s < 0 ? 0 : s;
}

}  // namespace

// Makes the scratch folder, runs the measurement, removes the test files and stores the record for
// later tuning. The client is taken by value, so the task does not depend on the page's copy.
runtime::Task<std::expected<CloudSpeedResult, std::string>> cloud_speed_test_task(CloudClient page,
                                                                                 std::shared_ptr<SpeedtestPhaseCell> phase,
                                                                                 SpeedTestOptions options) {
  // The baseline client sends one stream per file and no QUIC, so the parallel figures come from
  // the separate transfers alone.
  CloudClient single = page;
  single.fanout = 1;
  single.measuring = true;
  single.quic_enabled = false;
  const unsigned n = kSpeedtestStreams;

  fs::path temp;
  if (options.temp_folder) {
    temp = *options.temp_folder;
  } else if (const char* t = std::getenv("TMPDIR"); t && *t) {
    temp = t;
  } else {
    temp = "/tmp";
  }
  std::uint64_t random = options.random ? options.random() : system_random_u64();
  auto scratch = make_speedtest_scratch(temp, static_cast<long>(::getpid()), random);
  // Returning here needs no cleanup: nothing has been uploaded and no scratch folder remains in
  // use.
  if (!scratch) co_return std::unexpected(fmt::format("speedtest scratch dir: {}", scratch.error().message));

  SpeedTestPlan plan;
  plan.main = page;
  plan.single = single;
  plan.streams = n;
  plan.phase = [phase, observe = options.observe_phase](std::string_view label) {
    if (phase) speedtest_phase_callback(*phase, label);
    if (observe) observe(label);
  };
  plan.payload = *scratch / "payload.bin";
  plan.payload_p = *scratch / "payload-p.bin";
  plan.single_local = *scratch / "single.bin";
  plan.remote_folder = kSpeedtestFolder;
  plan.remote_single = fmt::format("{}/single", kSpeedtestFolder);
  // Both lists are filled in step, which the pairing by index in measure_cloud_speed needs.
  for (unsigned i = 0; i < n; ++i) {
    plan.stream_locals.push_back(*scratch / fmt::format("out{}.bin", i));
    plan.remote_streams.push_back(fmt::format("{}/p{}", kSpeedtestFolder, i));
  }
  plan.clock = options.clock;

  auto ex = co_await boost::asio::this_coro::executor;
  // Set up before the first upload, so an abort at any later point still leads to removal.
  CleanupOnAbort cleanup{ex, single, *scratch};
  auto measured = co_await measure_cloud_speed(std::move(plan));
  // Runs before the outcome is looked at, so a failed measurement is tidied up as well.
  co_await remove_test_files(single, *scratch);
  // Disarmed only once the removal has finished; an abort in the middle of it starts the removal
  // again from the destructor.
  cleanup.armed = false;

  if (!measured) co_return std::unexpected(measured.error().text());
  auto result = speed_result_of(*measured, n);
  // Only a complete measurement is stored, keyed by the server's address, and it replaces the
  // earlier record.
  store_speedtest_record(page.base_url, speed_record_of(result, unix_now()));
  co_return result;
}

}  // namespace kavri::cloud
