// Saving objects of an integration to local files: one object over the lanes or a store of the
// object-store client (Drive's included), or every object under a folder.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavri/s3/backend.hpp"
#include "kavri/s3/multipart.hpp"

namespace kavri::s3 {

// Downloads one object to `local` through the one download road (objstore/download.hpp): the
// lanes' stores, the backend's store, or Drive's store. The bytes go to a temporary file of
// this download's own beside it, renamed over it only when complete and on disk, so a failed
// download leaves an existing file as it was. With `keep`, an object-store download that fails
// or is dropped leaves its temporary file and ranges there, and one given a `keep` of the same
// object version fetches only the ranges it misses.
runtime::Task<Result<void>> download_object(StorageBackend backend, std::string key, std::filesystem::path local,
                                            TransferProgress progress, objstore::KeptDownloadPtr keep = nullptr);

struct ListedEntry {
  std::string key;
  std::uint64_t size = 0;
  // Where a path does not name one item (Drive allows two folders, or two files, of one name
  // in a folder): the item's own id, and the ids of the folders from the listed folder down
  // to it, one per folder segment of the relative key. Empty for stores whose paths are keys.
  std::string id{};
  std::vector<std::string> folder_ids{};
  std::string version{};  // the object's ETag where the listing gives one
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

// What a folder download that failed or was dropped leaves for its retry: the objects it saved
// whole (where each went, its size and version) and a kept download of each one cut short.
// Each is known by its key, or by "#" and its id where the listing gives one (items of one
// name on Drive).
// Dropping it removes the kept downloads' temporary files; the saved files stay.
class KeptFolder {
 public:
  struct Saved {
    std::filesystem::path local;
    std::uint64_t size = 0;
    std::string version;
  };
  // Bytes of the files saved and of the ranges kept.
  std::uint64_t bytes() const;
  // The kept download of `key`, made when there is none.
  objstore::KeptDownloadPtr partial(const std::string& key);
  void saved(const std::string& key, Saved s);
  // Whether `key` was saved to `local` as this version and size and still lies there so.
  bool still_saved(const std::string& key, const std::filesystem::path& local, std::uint64_t size,
                   const std::string& version) const;
  // Removes the kept downloads' temporary files now.
  void discard();

 private:
  mutable std::mutex m_;
  std::map<std::string, Saved> saved_;
  std::map<std::string, objstore::KeptDownloadPtr> partial_;
};
using KeptFolderPtr = std::shared_ptr<KeptFolder>;

// Saves every object under `folder` (below the integration's prefix) into `dest`; the number
// of objects saved, or the first error. Progress is (bytes so far, total of listed sizes).
// With `keep`, a retry fetches no object saved before as the same version, and goes on with
// the ranges kept of the others.
runtime::Task<Result<std::size_t>> save_folder(StorageBackend backend, std::string folder, std::filesystem::path dest,
                                               TransferProgress progress, KeptFolderPtr keep = nullptr);

}  // namespace kavri::s3
