// Where the Drive client sends its requests when not to Google: a service that speaks Google's
// API under one base address, named by whoever starts the program (KAVRI_GDRIVE_URL; the
// default options read it once).
#pragma once

#include <optional>
#include <string_view>

#include "kavri/s3/gdrive_client.hpp"

namespace kavri::s3::gdrive {

// The four endpoints under `base` ("{base}/drive/v3", "{base}/upload/drive/v3/files",
// "{base}/token", "{base}/o/oauth2/v2/auth"): an https base, or plain http to a literal
// loopback address only (a name may resolve anywhere); nothing for any other.
std::optional<DriveEndpoints> drive_endpoints_under(std::string_view base);

}  // namespace kavri::s3::gdrive
