// Ranged parallel download over the lanes: the backend's S3 store bound to each lane's local
// address, driven by the one download road; the lanes add only their scheduling (range i
// through lane i mod n) and their byte counters.
#include "kavri/objstore/download.hpp"
#include "kavri/s3/multipart.hpp"

namespace kavri::s3 {

namespace fs = std::filesystem;

runtime::Task<Result<void>> lanes_download(std::vector<objstore::StorePtr> lanes, std::vector<Counter> counters,
                                           objstore::Path path, fs::path local, TransferProgress progress,
                                           std::uint32_t parallelism, objstore::DownloadOptions tuning) {
  if (lanes.empty()) co_return fail("download {}: no lane", path.str());
  std::size_t n = lanes.size();
  auto src = co_await objstore::store_source(std::move(lanes), path);
  if (!src) co_return fail(src.error());
  tuning.parallelism = parallelism;
  tuning.range_size = kLanePartSize;
  tuning.progress = std::move(progress);
  // Each lane's counter moves with the bytes as they arrive, not once per range.
  tuning.on_bytes = [counters = std::move(counters), n](std::size_t index, std::int64_t bytes) {
    std::size_t lane = index % n;
    if (lane >= counters.size() || !counters[lane]) return;
    if (bytes >= 0) counters[lane]->fetch_add(static_cast<std::uint64_t>(bytes));
    else counters[lane]->fetch_sub(static_cast<std::uint64_t>(-bytes));
  };
  co_return co_await objstore::download_to_file(std::move(*src), std::move(local), std::move(tuning));
}

runtime::Task<Result<void>> ranged_download(Profile profile, std::string secret, std::vector<std::string> lane_addrs,
                                            std::vector<Counter> counters, std::string key, fs::path local,
                                            TransferProgress progress, std::uint32_t parallelism) {
  std::vector<std::optional<std::string>> addrs(lane_addrs.begin(), lane_addrs.end());
  if (addrs.empty()) addrs.emplace_back();
  std::vector<objstore::StorePtr> lanes;
  for (auto& a : addrs) {
    auto s = objstore::make_s3(s3_config(profile, secret, a));
    if (!s) co_return fail(s.error());
    lanes.push_back(std::move(*s));
  }
  co_return co_await lanes_download(std::move(lanes), std::move(counters), store_path(key), std::move(local), std::move(progress),
                                    parallelism);
}

}  // namespace kavri::s3
