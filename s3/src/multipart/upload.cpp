// Uploading one local file through the object-store writer, and the multiconnect upload on
// top of it: every lane is the integration's S3 store bound to the lane's local address, so
// the lanes sign, retry, list parts and complete as the store does; this file only says which
// lane carries which part, counts each lane's bytes and bounds the parts in flight.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "kavri/core/plan.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/s3/multipart.hpp"
#include "transfer_common.hpp"

namespace kavri::s3 {

namespace {

constexpr std::size_t kReadChunk = 1024 * 1024;

unsigned __int128 mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
}

// Bytes as they move, from the parts' HTTP thread and the upload's task: one lock, so the
// caller's callback never runs twice at once, and a part that fails takes its bytes back.
struct Meter {
  std::mutex m;
  std::int64_t done = 0;
  std::uint64_t total = 0;
  TransferProgress progress;
  std::vector<Counter> lanes;  // by lane
  std::size_t lane_count = 1;
  void add(std::size_t index, std::int64_t n) {
    std::lock_guard lk(m);
    done += n;
    if (done < 0) done = 0;
    std::size_t lane = index % std::max<std::size_t>(lane_count, 1);
    if (lane < lanes.size() && lanes[lane]) {
      if (n >= 0) lanes[lane]->fetch_add(static_cast<std::uint64_t>(n));
      else lanes[lane]->fetch_sub(static_cast<std::uint64_t>(-n));
    }
    if (progress) progress(static_cast<std::uint64_t>(done), total);
  }
  void report(std::uint64_t d) {
    std::lock_guard lk(m);
    if (progress) progress(d, total);
  }
};

}  // namespace

runtime::Task<Result<void>> upload_file_parts(FileUpload up) {
  const auto& path = up.local;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) co_return fail("open {}: {}", path.string(), std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto meter = std::make_shared<Meter>();
  meter->total = size;
  meter->progress = up.progress;
  meter->lanes = up.lane_counters;
  meter->lane_count = std::max<std::size_t>(up.lanes.size(), 1);
  const objstore::Path target = store_path(up.key);
  if (size <= up.single_max) {
    auto job = [path, size]() { return detail::read_exact(path, 0, static_cast<std::size_t>(size)); };
    auto bytes = co_await runtime::spawn_blocking(std::move(job));
    if (!bytes) co_return fail("read {}: {}", path.string(), bytes.error().message);
    auto put = co_await up.store->put(target, std::move(*bytes));
    if (!put) co_return fail(put.error());
    meter->report(size);
    co_return Result<void>{};
  }

  objstore::WriterOptions o;
  o.total = size;
  o.min_part_size = up.min_part;
  const std::uint64_t part = objstore::choose_part_size(size, up.min_part, up.store->max_parts());
  o.max_in_flight = part_concurrency(up.parallelism, core::inflight_budget_bytes(), part);
  if (!up.profile.id.empty()) o.journal = file_journal(up.profile, up.key, size, mtime_ns_of(st));
  o.part_stores = up.lanes;
  o.on_bytes = [meter](std::size_t index, std::int64_t n) { meter->add(index, n); };
  o.on_finishing = up.on_finishing;
  auto writer = up.store->put_multipart(target, std::move(o));
  auto from = co_await writer->begin();
  if (!from) co_return fail(from.error());
  if (writer->held_bytes() != 0) {
    std::lock_guard lk(meter->m);
    meter->done = static_cast<std::int64_t>(writer->held_bytes());
    if (meter->progress) meter->progress(writer->held_bytes(), size);
  }

  auto open_job = [path]() -> Result<std::shared_ptr<detail::OpenFile>> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("{}", std::strerror(errno));
    return std::make_shared<detail::OpenFile>(fd);
  };
  auto file = co_await runtime::spawn_blocking(std::move(open_job));
  if (!file) co_return fail("open {}: {}", path.string(), file.error().message);
  for (std::uint64_t at = *from; at < size;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, size - at));
    // Reading waits for room, so no more than the parts in flight are held.
    auto room = co_await writer->wait_for_capacity();
    if (!room) co_return fail(room.error());
    auto job = [f = *file, at, want]() { return detail::read_exact_fd(f->fd, at, want); };
    auto chunk = co_await runtime::spawn_blocking(std::move(job));
    if (!chunk) co_return fail("read {}: {}", path.string(), chunk.error().message);
    auto w = co_await writer->write(*chunk);
    if (!w) co_return fail(w.error());
    at += want;
  }
  auto done = co_await writer->finish();
  if (!done) co_return fail(done.error());
  meter->report(size);
  co_return Result<void>{};
}

runtime::Task<Result<void>> multipart_upload(Profile profile, std::string secret, std::vector<std::string> lane_addrs,
                                             std::vector<Counter> counters, std::filesystem::path path, std::string key,
                                             TransferProgress progress, std::uint32_t parallelism,
                                             std::function<void()> on_finishing) {
  // One store per lane, each the integration's S3 store bound to the lane's address; none
  // given: one lane by the default route.
  std::vector<objstore::StorePtr> lanes;
  std::vector<std::optional<std::string>> addrs(lane_addrs.begin(), lane_addrs.end());
  if (addrs.empty()) addrs.emplace_back();
  for (const auto& a : addrs) {
    auto s = objstore::make_s3(s3_config(profile, secret, a));
    if (!s) co_return fail(s.error());
    lanes.push_back(std::move(*s));
  }
  FileUpload up;
  up.store = lanes[0];
  if (lanes.size() > 1) up.lanes = lanes;
  up.lane_counters = std::move(counters);
  up.profile = std::move(profile);
  up.local = std::move(path);
  up.key = std::move(key);
  up.single_max = kLanePartSize;
  up.min_part = kLanePartSize;
  up.parallelism = parallelism;
  up.progress = std::move(progress);
  up.on_finishing = std::move(on_finishing);
  // A single lane carries every part: its counter takes them without a second store.
  co_return co_await upload_file_parts(std::move(up));
}

}  // namespace kavri::s3
