#include "kavri/s3/deletion.hpp"

#include <fmt/format.h>

#include "kavri/runtime/text.hpp"

namespace kavri::s3 {

namespace {

// Drive: the folder or file is found by a fresh lookup before it is deleted, so an item moved
// or renamed since it was listed is never the one removed.
runtime::Task<Result<DeleteOutcome>> delete_on_drive(const DriveSession& s, std::string key, std::string name, std::string prefix,
                                                     bool is_folder, std::string folder_path) {
  if (is_folder) {
    std::string path = gdrive::trim_slashes(join_key(prefix, folder_path));
    auto id = co_await gdrive::drive_resolve_for_change(s, path, gdrive::KindFilter::kFolder);
    if (!id) co_return fail(id.error());
    if (!*id) co_return DeleteOutcome{std::nullopt, 0};
    if (**id == "root") co_return fail("refusing to delete the Drive root");
    auto files = co_await gdrive::drive_walk_folder(s, path);
    if (!files) co_return fail(files.error());
    auto del = co_await gdrive::drive_delete_file(s, **id);
    if (!del) co_return fail(del.error());
    gdrive::forget_folder_ids(*s.folder_ids, path);
    co_return DeleteOutcome{std::nullopt, files->size()};
  }
  std::string path = gdrive::trim_slashes(key);
  auto id = co_await gdrive::drive_resolve_for_change(s, path, gdrive::KindFilter::kNotFolder);
  if (!id) co_return fail(id.error());
  if (!*id) co_return fail("no such file in Drive: {}", path);
  auto del = co_await gdrive::drive_delete_file(s, **id);
  if (!del) co_return fail(del.error());
  gdrive::forget_folder_ids(*s.folder_ids, path);
  co_return DeleteOutcome{name, 1};
}

}  // namespace

runtime::Task<Result<DeleteOutcome>> delete_task(std::string key, std::string name, StorageBackend backend, bool is_folder,
                                                 std::string folder_path) {
  auto rel = runtime::trim(folder_path);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // An empty folder path names the whole bucket or the whole prefix: never deleted at once.
  if (is_folder && rel.empty()) co_return fail("refusing to delete a folder without a name: that would delete everything in this integration");
  if (const DriveSession* d = backend.drive()) {
    DriveSession session = *d;
    co_return co_await delete_on_drive(session, std::move(key), std::move(name), backend.prefix, is_folder, std::move(folder_path));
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
