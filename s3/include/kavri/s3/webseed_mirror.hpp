// The web-seed mirror: before a sender meets its receivers, its offered files are copied into
// the bucket of one of the user's S3 integrations and each gets a presigned GET URL, which
// receivers may pull verified chunks from beside the peer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/s3/backend.hpp"

namespace kavri::s3 {

// Validity of a web seed's presigned URL.
inline constexpr std::int64_t kWebSeedUrlExpiry = 86400;

// Where the stored integrations and their secrets come from (the storage pages' store in the
// application). Both may block (a keychain call): they run on the blocking pool.
struct MirrorSources {
  std::function<Result<std::vector<Profile>>()> load_profiles;
  std::function<Result<std::string>(std::string_view id)> read_secret;
};

// The integration the selector names: the first whose name equals it with ASCII letters
// folded, or whose id equals it exactly; none: "no S3 integration named '{}'".
Result<Profile> pick_integration(const std::vector<Profile>& profiles, std::string_view selector);

// Uploads each offered file (its path in the catalog, local path), one after another, to the
// integration's key prefix joined with that path and returns path → presigned GET URL
// (86400 s); files of the same name in different folders are different objects. Only an
// S3 integration can mirror. The first failure ends the step with its text; objects uploaded
// before it stay in the bucket.
runtime::Task<Result<std::map<std::string, std::string>>> mirror_web_seeds(
    MirrorSources sources, std::string selector, std::vector<std::pair<std::string, std::string>> files);

}  // namespace kavri::s3
