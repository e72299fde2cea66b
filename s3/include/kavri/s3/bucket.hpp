// Creating a missing bucket (S3 providers), or the folder of a local-folder integration.
#pragma once

#include <functional>
#include <string>

#include "kavri/s3/backend.hpp"

namespace kavri::s3 {

using SecretReader = std::function<Result<std::string>(const std::string& profile_id)>;

// The document that asks for a bucket in a region.
std::string create_bucket_body(std::string_view region);

// Creates the integration's bucket: success is the profile's id, failure the message to show.
// `read_secret` failing gives "could not read the saved secret: {error}" filled by the caller's
// translation in `secret_failed`.
runtime::Task<Result<std::string>> create_bucket_task(Profile profile, SecretReader read_secret,
                                                      std::function<std::string(const std::string&)> secret_failed);

}  // namespace kavri::s3
