// Measuring a store: the parallelism that reads it best (ranged reads of a probe object at 1,
// 2, 4 and 8 in flight) and its upload and download speed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kavri/s3/backend.hpp"

namespace kavri::s3 {

struct AutotuneResult {
  std::vector<std::pair<std::uint32_t, double>> curve;  // (parallelism, bytes per second)
  std::uint32_t chosen = 8;
};

// ".kavri-{kind}-{ns}.tmp" directly under the prefix, `kind` "autotune" or "speedtest".
std::string probe_key(const StorageBackend& b, std::string_view kind);
std::string probe_bytes(std::size_t size);
// One put up to 8 MiB, else the multipart writer fed in 8 MiB slices under `cap` parts in flight.
runtime::Task<Result<void>> put_bytes(objstore::StorePtr store, objstore::Path path, std::shared_ptr<const std::string> data,
                                      std::size_t cap);
// The first level within 90 % of the best rate (1 for an empty or all-zero curve… 8 when empty).
std::uint32_t choose_parallelism(const std::vector<std::pair<std::uint32_t, double>>& curve);

runtime::Task<Result<AutotuneResult>> autotune_parallelism(StorageBackend backend, std::uint64_t probe_size);

struct SpeedTestResult {
  std::uint64_t bytes = 0;
  double upload_rate = 0;
  double download_rate = 0;
};
runtime::Task<Result<SpeedTestResult>> storage_speed_test(StorageBackend backend);

}  // namespace kavri::s3
