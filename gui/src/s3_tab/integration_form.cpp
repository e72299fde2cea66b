// The integration editor's form rules.
#include "s3_tab/integration_form.hpp"

#include <algorithm>

#include <kavri/runtime/text.hpp>
#include <kavri/s3/providers.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

namespace {

std::string trimmed(std::string_view s) { return std::string(runtime::trim_unicode_space(s)); }

// Text without the edited flag is not a new secret, and neither is an edited field left empty.
bool has_new_secret(const IntegrationForm& f) { return f.secret_edited && !f.secret.empty(); }

}  // namespace

std::optional<std::string> validate_integration_form(const IntegrationForm& f) {
  using K = s3::BackendKind;
  if (trimmed(f.name).empty()) return tr("s3.err_name");
  const s3::ProviderPreset* preset = s3::provider_by_id(f.provider_id);
  if (preset == nullptr) return tr("s3.err_provider");
  if (preset->kind == K::GoogleDrive) {
    // Drive skips the bucket, endpoint and access key checks below: a new integration needs only a
    // secret, an edited one not even that.
    if (f.editing_id || has_new_secret(f)) return std::nullopt;
    return tr_or("s3.gdrive_err_signin", "Sign in with Google to create this integration.");
  }
  if (trimmed(f.bucket).empty()) return tr("s3.err_bucket");
  // The local emulator takes its own address and account: the endpoint and credentials rows
  // are unused and need nothing.
  if (preset->kind == K::AzureBlob && f.allow_http) return std::nullopt;
  const std::string endpoint = trimmed(f.endpoint);
  if (preset->endpoint_required && endpoint.empty()) return tr("s3.err_endpoint");
  if (endpoint.starts_with("http://") && !f.allow_http) {
    return tr_or("s3.err_http_requires_opt_in", "Enable “Allow http://” to use an unencrypted endpoint.");
  }
  // Azure gets here only with allow_http off, since the emulator case has already returned.
  if ((preset->kind == K::S3 || preset->kind == K::AzureBlob) && trimmed(f.access_key).empty()) {
    return tr_or("s3.err_access_key", "An access key is required for this provider.");
  }
  if (preset->kind == K::LocalMount) return std::nullopt;
  // An edit may leave the secret empty: save_integration writes none when it is given none.
  if (f.editing_id || has_new_secret(f)) return std::nullopt;
  return tr_or("s3.err_secret", "A secret or credential is required for this provider.");
}

Profile profile_from_form(const IntegrationForm& f) {
  Profile p = new_profile(trimmed(f.name), f.provider_id);
  // The old id lets save_integration find the entry to replace; with a fresh one the lookup would
  // fail.
  if (f.editing_id) p.id = *f.editing_id;
  p.endpoint = trimmed(f.endpoint);
  p.region = trimmed(f.region);
  p.bucket = trimmed(f.bucket);
  p.access_key = trimmed(f.access_key);
  p.path_style = f.path_style;
  p.allow_http = f.allow_http;
  p.checksum = f.checksum;
  std::string prefix = trimmed(f.prefix);
  const auto b = prefix.find_first_not_of('/');
  // Inner slashes stay: "/a/b/" takes 3 - 1 + 1 = 3 characters from index 1, giving "a/b". A
  // prefix that is empty or only slashes becomes empty.
  p.prefix = b == std::string::npos ? std::string() : prefix.substr(b, prefix.find_last_not_of('/') - b + 1);
  if (const s3::ProviderPreset* preset = s3::provider_by_id(p.provider_id);
      preset != nullptr && preset->kind == s3::BackendKind::GoogleDrive) {
    p.bucket = "Google Drive";
  }
  return p;
}

Result<Profile> save_integration(Profile profile, std::optional<std::string> new_secret, bool is_new,
                                 const ProfilesIo& io) {
  std::vector<Profile> list = KAVRI_TRY(io.load());
  if (is_new) {
    // The secret goes first, so if storing it fails the list is not written. With no secret given,
    // an empty string is stored.
    KAVRI_TRY(store_profile_secret(profile.id, new_secret.value_or("")));
    list.push_back(profile);
  } else {
    auto it = std::find_if(list.begin(), list.end(), [&](const Profile& p) { return p.id == profile.id; });
    // The lookup comes before the secret is stored, so an id missing from the list fails without
    // touching the keychain.
    if (it == list.end()) return fail("no profile with id {}", profile.id);
    if (new_secret) KAVRI_TRY(store_profile_secret(profile.id, *new_secret));
    *it = profile;
  }
  KAVRI_TRY(io.save(list));
  return profile;
}

IntegrationForm form_from_profile(const Profile& p) {
  IntegrationForm f;
  f.name = p.name;
  f.provider_id = p.provider_id;
  f.endpoint = p.endpoint;
  f.region = p.region;
  f.bucket = p.bucket;
  f.access_key = p.access_key;
  f.prefix = p.prefix;
  // This marks the form as an edit: validation accepts an empty secret and profile_from_form
  // reuses the id.
  f.editing_id = p.id;
  f.path_style = p.path_style;
  f.allow_http = p.allow_http;
  f.checksum = p.checksum;
  f.focus_name = true;
  f.probe_status = 2;
  return f;
}

}  // namespace kavri::gui
