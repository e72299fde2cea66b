// Saving objects of an integration to local files: one object over the lanes, the Drive
// client or the object-store client, or every object under a folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kavri/s3/backend.hpp"
#include "kavri/s3/multipart.hpp"

namespace kavri::s3 {

// Downloads one object to `local` through the one download road (objstore/download.hpp): the
// lanes' stores, the backend's store, or the Drive client. The bytes go to a temporary file of
// this download's own beside it, renamed over it only when complete and on disk, so a failed
// download leaves an existing file as it was.
runtime::Task<Result<void>> download_object(StorageBackend backend, std::string key, std::filesystem::path local,
                                            TransferProgress progress);

struct ListedEntry {
  std::string key;
  std::uint64_t size = 0;
  // Where a path does not name one item (Drive allows two folders, or two files, of one name
  // in a folder): the item's own id, and the ids of the folders from the listed folder down
  // to it, one per folder segment of the relative key. Empty for stores whose paths are keys.
  std::string id{};
  std::vector<std::string> folder_ids{};
};
struct SaveItem {
  std::string key;
  std::filesystem::path local;
  std::string id{};  // the entry's id, when it has one
};

// The local path of every object under the folder prefix (".keep" markers skipped, each
// segment made a safe local name). Every item gets a path of its own and every folder a
// folder of its own: a name already taken in its local folder, by a file or by another folder
// (an object "docs" beside objects under "docs/", two folders of one name), is numbered
// ("a (1).txt", "docs (1)"), the numbers going on past 9999, so no item is written twice or
// lost. Linear in the number of entries.
std::vector<SaveItem> map_folder_entries(const std::vector<ListedEntry>& entries, std::string_view prefix,
                                         const std::filesystem::path& dest);

// Saves every object under `folder` (below the integration's prefix) into `dest`; the number
// of objects saved, or the first error. Progress is (bytes so far, total of listed sizes).
runtime::Task<Result<std::size_t>> save_folder(StorageBackend backend, std::string folder, std::filesystem::path dest,
                                               TransferProgress progress);

}  // namespace kavri::s3
