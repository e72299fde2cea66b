// Uploads: the upload dispatch (one PUT below 16 MiB, else the QUIC lane when the rules
// favour it, else the resumable multipart upload, one PUT when the service has none), the
// multipart upload with its resume record, and the upload of a file or a whole folder as the
// cloud page starts it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/error.hpp>
#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/transfer.hpp>

namespace kavri::cloud {

enum class QuicOutcome : std::uint8_t { kDone, kUnavailable };

// The QUIC upload lane: sends the whole file, or reports the lane unavailable (then the file
// goes over HTTPS from its first byte), or fails with the service's refusal.
struct QuicLane {
  virtual ~QuicLane() = default;
  virtual runtime::Task<CloudResult<QuicOutcome>> upload(const CloudClient& client, UploadSource source,
                                                         std::string remote, std::uint64_t size,
                                                         ProgressFn progress) const = 0;
};

// Which lane carried an upload.
enum class UploadLane : std::uint8_t { kHttps, kQuic };

// Uploads one local file to `remote` (its full cloud path) and says which lane carried it.
// Errors: "open {}: {}", "upload: {}" and the refusals' CloudErrors.
runtime::Task<CloudResult<UploadLane>> cloud_upload_file(const CloudClient& client, std::filesystem::path local,
                                                   std::string remote, ProgressFn progress);

// The single PUT of a whole file: PUT {base}/file?path= with "x-kavri-size" and a streamed body.
runtime::Task<CloudResult<void>> cloud_put_file(const CloudClient& client, const OpenedUpload& file,
                                                const std::string& remote, ProgressFn progress);

// The resumable multipart upload of one file.
runtime::Task<CloudResult<void>> cloud_multipart_upload(const CloudClient& client, std::string remote,
                                                        const OpenedUpload& file, ProgressFn progress);

// The "maxPartSize" a multipart init asks for: budget ÷ fan-out when that is below 16 MiB
// (at least 1 MiB); none with a budget of 0.
std::optional<std::uint64_t> max_part_size(std::uint64_t inflight_budget, unsigned fanout);
// Parts in flight: the fan-out (or the stored speed test's, unless the client measures), at
// most budget ÷ part size (at least 1) when there is a budget.
unsigned multipart_ways(const CloudClient& client, std::uint64_t part_size, const std::optional<SpeedtestRecord>& r);

// One regular file below an uploaded folder.
struct UploadListEntry {
  std::filesystem::path local;
  std::string relative;  // below the folder, "/"-joined, each part lossy UTF-8
  std::uint64_t size = 0;
};
// Appends the regular files below `folder` (links, sockets, devices skipped), depth first in
// the order the system lists them; the first error ends the walk.
Result<void> collect_upload_files(const std::filesystem::path& folder, const std::string& prefix,
                                  std::vector<UploadListEntry>& list);

// One upload that the cloud page starts: a file, or a folder with everything below it.
struct UploadJob {
  CloudClient client;
  std::filesystem::path local;
  std::string current_folder;  // the cloud folder shown ("" the root)
  std::string display_name;
  std::string remote;  // a single file's full cloud path
  ProgressFn progress;
  bool is_folder = false;
  // The success texts, translated by the page: {name}, and {n} for a folder.
  std::string uploaded_text = "Uploaded {name}";
  std::string uploaded_folder_text = "Uploaded {n} file(s) from {name}/";
};
struct UploadOutcome {
  bool failed = false;
  std::string text;
};
runtime::Task<UploadOutcome> run_cloud_upload(UploadJob job);

}  // namespace kavri::cloud
