// The stored storage integrations of the signed-in user: the list in "s3_profiles.json" in
// the user's folder (sealed while a profile key is active), and each integration's secret kept
// apart, in the sealed profile secrets ("s3:{id}") or in the desktop keychain (service
// "kavri.s3", user name = the integration id).
//
// Every keychain access goes through the keychain layer's call with its deadline on a worker
// thread of its own, so a stuck Secret Service costs at most that deadline. The secret
// operations below still block their caller for up to that long: the page runs them as
// runtime work, never on the GUI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/runtime/result.hpp>
#include <kavri/s3/backend.hpp>

namespace kavri::gui {

using s3::Profile;

// The root record of the file: the integrations in the user's order.
struct ProfilesFile {
  std::vector<Profile> profiles;
};

inline constexpr std::string_view kProfilesFileName = "s3_profiles.json";
inline constexpr std::string_view kS3KeychainService = "kavri.s3";

// A new integration: a fresh id "s3-{ns}-{counter}", the name and provider, the rest empty.
Profile new_profile(std::string_view name, std::string_view provider_id);

// The file's text: pretty JSON (two-space indentation) with every profile's 11 keys in order.
std::string compose_profiles_json(const ProfilesFile& file);
// Reads the file's text; unknown keys are ignored, a key given twice is refused. The error is
// the JSON reader's description of the fault (to be wrapped in "parse {}: {}").
Result<ProfilesFile> parse_profiles_json(std::string_view text);

// The signed-in user's integrations; a missing file gives an empty list.
Result<std::vector<Profile>> load_profiles();
// Replaces the whole file with the list; the file ends up owner read/write only.
Result<void> save_profiles(const std::vector<Profile>& profiles);

// The file's read and write as the storage page's steps call them: the two above, unless a
// test holds them at a step of its own.
struct ProfilesIo {
  std::function<Result<std::vector<Profile>>()> load = load_profiles;
  std::function<Result<void>(const std::vector<Profile>&)> save = save_profiles;
};

// The name of an integration's profile secret: "s3:{id}".
std::string profile_secret_name(std::string_view id);

// The secret of one integration: the profile secret while a profile key is active, else (or
// when absent there) the keychain entry.
Result<std::string> read_profile_secret(std::string_view id);
// Stores or replaces the secret: in the profile secrets while a profile key is active (and an
// older keychain copy of the same integration is then deleted), else in the keychain.
Result<void> store_profile_secret(std::string_view id, std::string_view secret);
// Removes the secret from both places it may be in (the keychain copy only once the sealed one,
// while a profile key is held, is gone); failures are ignored.
void delete_profile_secret(std::string_view id);

// "OS keychain: {}" with the keychain's description, a line break and the hint on how to get
// a usable keychain.
std::string keychain_error_text(std::string_view keychain_error);

}  // namespace kavri::gui
