// The storage operations of every integration kind, each taking its road in a fixed order:
// the lanes, then the store of the integration (Drive's store for Google Drive).
#include "kavri/s3/storage_ops.hpp"

#include "kavri/s3/gdrive_store.hpp"
#include "kavri/s3/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kavri::s3 {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSinglePutMax = 8 * 1024 * 1024;

// Every object-store kind goes through the writer: one put up to 8 MiB, else parts that resume
// through the journal and leave nothing behind when cancelled.
runtime::Task<Result<void>> store_upload(const StorageBackend& backend, const objstore::StorePtr& store, fs::path local,
                                         std::string key, gdrive::Progress& progress, std::function<void()> on_finishing) {
  FileUpload up;
  up.store = store;
  up.profile = backend.profile;
  up.local = std::move(local);
  up.key = std::move(key);
  up.single_max = kSinglePutMax;
  up.min_part = objstore::kPartSize;
  up.parallelism = std::max<std::uint32_t>(1, backend.parallelism);
  up.progress = progress;
  up.on_finishing = std::move(on_finishing);
  co_return co_await upload_file_parts(std::move(up));
}

}  // namespace

runtime::Task<Result<void>> upload_file(const StorageBackend& backend, fs::path local, std::string key,
                                        gdrive::Progress progress, std::function<void()> on_finishing) {
  if (!progress) progress = [](std::uint64_t, std::uint64_t) {};
  // The lanes serve S3 integrations only: they speak S3's own signed multipart requests.
  if (!backend.lane_addrs.empty() && backend.kind == BackendKind::S3) {
    // Fresh per-interface counters, so the transfers panel shows this upload's lanes.
    auto counters = reset_lane_counters(*backend.lane_stats, backend.lane_addrs);
    co_return co_await multipart_upload(backend.profile, backend.secret, backend.lane_addrs, std::move(counters),
                                        std::move(local), std::move(key), std::move(progress), backend.parallelism,
                                        std::move(on_finishing));
  }
  // Drive's store takes the writer's parts through its resumable upload session.
  const objstore::StorePtr store = backend.object_store();
  if (!store) co_return fail("the integration is not connected");
  co_return co_await store_upload(backend, store, std::move(local), std::move(key), progress, std::move(on_finishing));
}

runtime::Task<Result<void>> rename_object(const StorageBackend& backend, std::string from, std::string to,
                                          std::optional<std::string> listed_version) {
  const objstore::StorePtr store = backend.object_store();
  if (!store) co_return fail("the integration is not connected");
  if (backend.drive())
    co_return co_await gdrive::drive_rename_item(store, store_path(from), store_path(to), std::move(listed_version));
  co_return co_await store->rename(store_path(from), store_path(to));
}

runtime::Task<Result<void>> check_storage_access(const StorageBackend& backend) {
  if (const auto* drive = backend.drive()) {
    auto email = co_await gdrive::drive_about(*drive);
    if (!email) co_return fail(email.error());
    co_return Result<void>{};
  }
  const auto* store = backend.store();
  if (!store) co_return fail("the integration is not connected");
  auto page = co_await (*store)->list_page(store_path(backend.prefix), false, std::nullopt);
  if (!page) co_return fail(page.error());
  co_return Result<void>{};
}

}  // namespace kavri::s3
