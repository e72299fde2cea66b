// Deleting one object or a whole folder of an integration.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "kavri/s3/backend.hpp"

namespace kavri::s3 {

struct DeleteOutcome {
  std::optional<std::string> name;  // one object deleted: its display name
  std::size_t count = 0;            // a folder: how many objects went
};

// For a folder, `folder_path` is its path below the integration's prefix; an empty one (the
// whole integration) is refused. `listed_version` is the version the listing showed the item
// at: on Google Drive only that item is deleted, never another one put at its path since
// (see gdrive_store.hpp); other kinds delete what the path names.
runtime::Task<Result<DeleteOutcome>> delete_task(std::string key, std::string name, StorageBackend backend, bool is_folder,
                                                 std::string folder_path,
                                                 std::optional<std::string> listed_version = std::nullopt);

}  // namespace kavri::s3
