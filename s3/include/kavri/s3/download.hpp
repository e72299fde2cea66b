// Saving objects of an integration to local files: one object over the lanes, the Drive
// client or the object-store client, or every object under a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kavri/s3/backend.hpp"
#include "kavri/s3/multipart.hpp"

namespace kavri::s3 {

// Downloads one object to `local`. The bytes go to a file beside it, renamed over it only
// when complete, so a failed download leaves an existing file as it was.
runtime::Task<Result<void>> download_object(StorageBackend backend, std::string key, std::filesystem::path local,
                                            TransferProgress progress);

struct ListedEntry {
  std::string key;
  std::uint64_t size = 0;
};
struct SaveItem {
  std::string key;
  std::filesystem::path local;
};

// The local path of every object under the folder prefix (".keep" markers skipped, each
// segment made a safe local name). Keys that would land on one path get numbered names
// ("a (1).txt"), so no file is written twice.
std::vector<SaveItem> map_folder_entries(const std::vector<ListedEntry>& entries, std::string_view prefix,
                                         const std::filesystem::path& dest);

// Saves every object under `folder` (below the integration's prefix) into `dest`; the number
// of objects saved, or the first error. Progress is (bytes so far, total of listed sizes).
runtime::Task<Result<std::size_t>> save_folder(StorageBackend backend, std::string folder, std::filesystem::path dest,
                                               TransferProgress progress);

}  // namespace kavri::s3
