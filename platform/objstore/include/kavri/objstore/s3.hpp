// What the S3 store offers beyond the common interface: the multipart uploads a bucket holds,
// their parts, and aborting one.
#pragma once

#include "kavri/objstore/store.hpp"

namespace kavri::objstore {

struct UploadInfo {
  Path path;
  std::string upload_id;
};

struct PartInfo {
  std::uint32_t number = 0;
  std::uint64_t size = 0;
  std::string etag;
};

class S3Store : public Store {
 public:
  // Unfinished multipart uploads under `prefix`, all pages.
  virtual Task<Result<std::vector<UploadInfo>>> list_uploads(Path prefix) = 0;
  // The parts an upload holds, all pages.
  virtual Task<Result<std::vector<PartInfo>>> list_parts(Path path, std::string upload_id) = 0;
  virtual Task<Result<void>> abort_upload(Path path, std::string upload_id) = 0;
};

Result<std::shared_ptr<S3Store>> make_s3_store(S3Config cfg);

}  // namespace kavri::objstore
