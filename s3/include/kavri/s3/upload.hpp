// Uploading one local file or a whole local folder into the folder the browser shows.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kavri/s3/backend.hpp"
#include "kavri/s3/multipart.hpp"

namespace kavri::s3 {

struct UploadEntry {
  std::filesystem::path local;
  std::string relative;  // "/"-separated, invalid UTF-8 as U+FFFD
  std::uint64_t size = 0;
};

// Every regular file below `folder`, depth first; links are neither followed nor uploaded,
// FIFOs, sockets and devices are skipped.
Result<std::vector<UploadEntry>> collect_upload_files(const std::filesystem::path& folder);

// One file to prefix/remote_folder/name.
// `on_finishing` once every part is in and the store assembles the object.
runtime::Task<Result<void>> upload_one(StorageBackend backend, std::filesystem::path local, std::string remote_folder,
                                       std::string name, TransferProgress progress, std::function<void()> on_finishing = {});

// A folder to prefix/remote_folder/name/…, at most 8 files at once (one over the lanes); the
// number of files uploaded, or the first error.
runtime::Task<Result<std::size_t>> upload_folder(StorageBackend backend, std::filesystem::path local, std::string remote_folder,
                                                 std::string name, TransferProgress progress);

}  // namespace kavri::s3
