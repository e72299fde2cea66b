// The integration editor's form: its check and its conversion to and from a stored Profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "s3_tab/profiles.hpp"

namespace kavri::gui {

struct IntegrationForm {
  std::string name;
  std::string provider_id;
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret;  // typed since the editor opened, or a Drive sign-in's token; never the stored one
  std::string prefix;
  std::optional<std::string> editing_id;
  std::optional<std::string> message;
  std::optional<std::string> message_detail;  // the raw text behind a message said in words
  bool secret_edited = false;
  bool path_style = false;
  bool allow_http = false;
  bool checksum = false;
  bool probe_busy = false;
  bool dirty = false;
  bool focus_name = false;
  bool signin_busy = false;
  // The consent page's address while a sign-in waits whose browser could not be opened.
  std::optional<std::string> consent_url;
  bool save_busy = false;  // a save runs (it waits on the keychain off the GUI thread)
  std::uint8_t probe_status = 2;  // 0 failed, 1 reachable, 2 none
};

// The first failing check of the form, or nothing.
std::optional<std::string> validate_integration_form(const IntegrationForm& form);

// The record to store: texts trimmed, the prefix also without slashes at its ends, a fresh id
// for a new integration, "Google Drive" as the bucket of a Drive integration.
Profile profile_from_form(const IntegrationForm& form);

// The store steps of saving: a new integration's secret stored, then the list written with it
// appended; an edited one's secret stored only when `new_secret` holds one, then its entry
// replaced. Blocks on the disk and the keychain: never call it on the GUI thread.
Result<Profile> save_integration(Profile profile, std::optional<std::string> new_secret, bool is_new,
                                 const ProfilesIo& io = {});

// The form of a stored integration: its fields, an empty secret, the editor's starting state.
IntegrationForm form_from_profile(const Profile& profile);

}  // namespace kavri::gui
