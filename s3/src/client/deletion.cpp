#include "kavri/s3/deletion.hpp"

#include <fmt/format.h>

#include "kavri/runtime/text.hpp"
#include "kavri/s3/gdrive_store.hpp"

namespace kavri::s3 {

namespace {

// Drive's store: a folder goes in one call with all it holds (its folders too, which no
// object delete would remove), a missing file is an error. Each is looked up afresh, so an
// item moved or renamed since it was listed is never the one removed; with the version the
// listing gave it, another item put in its place is not removed either.
runtime::Task<Result<DeleteOutcome>> delete_on_drive(objstore::StorePtr store, std::string key, std::string name, std::string prefix,
                                                     bool is_folder, std::string folder_path,
                                                     std::optional<std::string> listed) {
  if (is_folder) {
    auto n = co_await gdrive::drive_remove_folder(store, store_path(join_key(prefix, folder_path)), std::move(listed));
    if (!n) co_return fail(n.error());
    co_return DeleteOutcome{std::nullopt, n->value_or(0)};
  }
  std::string path = gdrive::trim_slashes(key);
  auto del = co_await gdrive::drive_remove_file(store, store_path(path), std::move(listed));
  if (!del) co_return fail(del.error());
  if (!*del) co_return fail("no such file in Drive: {}", path);
  co_return DeleteOutcome{name, 1};
}

}  // namespace

runtime::Task<Result<DeleteOutcome>> delete_task(std::string key, std::string name, StorageBackend backend, bool is_folder,
                                                 std::string folder_path, std::optional<std::string> listed_version) {
  auto rel = runtime::trim(folder_path);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // An empty folder path names the whole bucket or the whole prefix: never deleted at once.
  if (is_folder && rel.empty()) co_return fail("refusing to delete a folder without a name: that would delete everything in this integration");
  if (backend.drive()) {
    objstore::StorePtr drive = backend.object_store();
    co_return co_await delete_on_drive(std::move(drive), std::move(key), std::move(name), backend.prefix, is_folder,
                                       std::move(folder_path), std::move(listed_version));
  }
  const auto* store = backend.store();
  if (!store) co_return fail("no storage connection");
  if (!is_folder) {
    auto r = co_await (*store)->remove(store_path(key));
    if (!r) co_return fail(r.error());
    co_return DeleteOutcome{name, 1};
  }
  auto full = join_key(backend.prefix, folder_path);
  auto listed = co_await (*store)->list(store_path(full + "/"));
  if (!listed) co_return fail(listed.error());
  for (const auto& o : *listed) {
    auto r = co_await (*store)->remove(o.path);
    if (!r) co_return fail(r.error());
  }
  co_return DeleteOutcome{std::nullopt, listed->size()};
}

}  // namespace kavri::s3
