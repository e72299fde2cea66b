// The storage operations that every kind of integration goes through, with their Google
// Drive roads: the upload entry, the rename and move of one object, and the access check of
// a new connection.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kavri/s3/backend.hpp"
#include "kavri/s3/gdrive_client.hpp"

namespace kavri::s3 {

// Uploads one local file to `key`: over the multiconnect lanes (an S3 integration with
// local addresses), through a Drive resumable upload, or through the object store (one put
// up to 8 MiB, else a multipart write of 5 MiB parts). Progress is (done, total).
// `on_finishing` once a multipart write has every part in and the store assembles the object.
runtime::Task<Result<void>> upload_file(const StorageBackend& backend, std::filesystem::path local, std::string key,
                                        gdrive::Progress progress, std::function<void()> on_finishing = {});

// Renames (on Drive also moves) one object; keys are used as given, without the prefix. With
// `listed_version`, the version the listing showed it at, Google Drive renames only that
// item, never another one put at `from` since (see gdrive_store.hpp); other kinds rename what
// `from` names.
runtime::Task<Result<void>> rename_object(const StorageBackend& backend, std::string from, std::string to,
                                          std::optional<std::string> listed_version = std::nullopt);

// Drive: the account can be read; other kinds: the first entry under the prefix can be listed.
runtime::Task<Result<void>> check_storage_access(const StorageBackend& backend);

}  // namespace kavri::s3
