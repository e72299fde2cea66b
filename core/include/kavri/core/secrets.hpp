// Profile secrets: small named texts ("tag:ed25519-seed", "s3:<id>") in the sealed file
// "secrets.json.enc" of the signed-in account, usable only while its profile key is held.
// Writers of one process are serialised by a mutex, processes by flock(2) on "secrets.lock".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/core/profile_files.hpp>
#include <kavri/runtime/result.hpp>

namespace kavri::core {

ProfileResult<std::optional<std::string>> get_profile_secret(std::string_view name);
ProfileResult<void> put_profile_secret(std::string_view name, std::string_view value);
// Absent names succeed without writing.
ProfileResult<void> remove_profile_secret(std::string_view name);

// Takes the inter-process secrets lock: true for the outermost acquisition of this process,
// false for a nested one. Fails when another process holds the lock for more than 5 s, so
// nothing is written unprotected. Pair every success with release_secrets_lock.
Result<bool> acquire_secrets_lock();
void release_secrets_lock(bool outermost);

namespace detail {
using SecretsMap = std::map<std::string, std::string>;  // ordered by the bytes of the names
ProfileResult<std::filesystem::path> secrets_file_path();
ProfileResult<SecretsMap> load_profile_secrets();
ProfileResult<void> save_profile_secrets(const SecretsMap& secrets);
// The exact text written: two-space indentation, byte-sorted names, no final newline.
ProfileResult<std::string> compose_profile_secrets(const SecretsMap& secrets);
}  // namespace detail

}  // namespace kavri::core
