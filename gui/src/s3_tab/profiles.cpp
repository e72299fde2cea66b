// The integrations file and the integrations' secrets.
#include "s3_tab/profiles.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <kavri/core/keychain.hpp>
#include <kavri/core/profile_files.hpp>
#include <kavri/core/profile_key.hpp>
#include <kavri/core/secrets.hpp>
#include <kavri/core/strict_json.hpp>
#include <kavri/core/userdirs.hpp>

namespace kavri::gui {

namespace fs = std::filesystem;

namespace {

// Shared by the whole process. It keeps ids apart when two profiles are made at the same clock
// reading.
std::atomic<std::uint64_t> g_profile_counter{0};

// The id, name, provider_id and bucket must be present; the other fields become empty or false
// when absent. A field added later should be optional too, or files written before it would no
// longer load.
Result<Profile> profile_from_json(const core::Json& obj) {
  if (!obj.is_object()) return fail("invalid type: expected a profile object");
  Profile p;
  p.id = KAVRI_TRY(core::req_string(obj, "id"));
  p.name = KAVRI_TRY(core::req_string(obj, "name"));
  p.provider_id = KAVRI_TRY(core::req_string(obj, "provider_id"));
  p.endpoint = KAVRI_TRY(core::opt_string(obj, "endpoint")).value_or("");
  p.region = KAVRI_TRY(core::opt_string(obj, "region")).value_or("");
  p.bucket = KAVRI_TRY(core::req_string(obj, "bucket"));
  p.access_key = KAVRI_TRY(core::opt_string(obj, "access_key")).value_or("");
  p.path_style = KAVRI_TRY(core::opt_bool(obj, "path_style")).value_or(false);
  p.allow_http = KAVRI_TRY(core::opt_bool(obj, "allow_http")).value_or(false);
  p.prefix = KAVRI_TRY(core::opt_string(obj, "prefix")).value_or("");
  p.checksum = KAVRI_TRY(core::opt_bool(obj, "checksum")).value_or(false);
  return p;
}

// Whether a profile key is held for the current user; the copy is wiped at once.
bool profile_key_active() {
  auto key = core::active_profile_key();
  return key.has_value();  // the copy wipes itself when it goes out of scope
}

Result<core::KeychainEntry> s3_keychain_entry(std::string_view id) {
  auto entry = core::KeychainEntry::open(std::string(kS3KeychainService), std::string(id));
  // The hint is added here, so callers pass this error on as it is; wrapping it again would show
  // the hint twice.
  if (!entry) return fail("{}", keychain_error_text(entry.error().message));
  return entry;
}

}  // namespace

Profile new_profile(std::string_view name, std::string_view provider_id) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Relaxed order is enough: only the number has to be unique, and no other data is handed between
  // threads through it.
  const std::uint64_t n = g_profile_counter.fetch_add(1, std::memory_order_relaxed);
  Profile p;
  // A clock set before 1970 gives a negative count, which is taken as 0. A count of
  // 1700000000000000000 with counter 3 gives "s3-1700000000000000000-3".
  p.id = fmt::format("s3-{}-{}", ns < 0 ? 0 : ns, n);
  p.name = std::string(name);
  p.provider_id = std::string(provider_id);
  return p;
}

std::string compose_profiles_json(const ProfilesFile& file) {
  // ordered_json keeps keys in the order they are assigned, while the default json type sorts
  // them. The order of the assignments below is therefore the order in the file.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Profile& p : file.profiles) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["provider_id"] = p.provider_id;
    o["endpoint"] = p.endpoint;
    o["region"] = p.region;
    o["bucket"] = p.bucket;
    o["access_key"] = p.access_key;
    o["path_style"] = p.path_style;
    o["allow_http"] = p.allow_http;
    o["prefix"] = p.prefix;
    o["checksum"] = p.checksum;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["profiles"] = std::move(list);
  // A text that is not valid UTF-8 throws: the caller turns it into "serialize profiles: {}".
  return root.dump(2);
}

Result<ProfilesFile> parse_profiles_json(std::string_view text) {
  const core::Json root = KAVRI_TRY(core::parse_strict_json(text));
  if (!root.is_object()) return fail("invalid type: expected an object with `profiles`");
  ProfilesFile file;
  auto it = root.find("profiles");
  // An object without the key reads as an empty list, while a key of the wrong type is an error.
  if (it == root.end()) return file;
  if (!it->is_array()) return fail("invalid type for field `profiles`: expected an array");
  for (const core::Json& item : *it) {
    auto p = profile_from_json(item);
    // One bad profile refuses the whole text. Skipping it would hide it from the page, and since
    // save_profiles replaces the whole file, the next save would drop it for good. The number
    // counts from 1: with two profiles already read, the fault is in "profile 3".
    if (!p) return fail("profile {}: {}", file.profiles.size() + 1, p.error().message);
    file.profiles.push_back(std::move(*p));
  }
  return file;
}

Result<std::vector<Profile>> load_profiles() {
  const fs::path dir = KAVRI_TRY(core::user_state_dir());
  const fs::path path = dir / kProfilesFileName;
  auto bytes = core::read_profile_file(path);
  if (!bytes) return fail("{}", core::profile_error_text(bytes.error()));
  // A successful read may still hold no bytes, which means there is no file yet; that is not an
  // error.
  if (!*bytes) return std::vector<Profile>{};
  auto file = parse_profiles_json(**bytes);
  if (!file) return fail("parse {}: {}", path.string(), file.error().message);
  return std::move(file->profiles);
}

Result<void> save_profiles(const std::vector<Profile>& profiles) {
  const fs::path dir = KAVRI_TRY(core::user_state_dir());
  const fs::path path = dir / kProfilesFileName;
  std::string text;
  try {
    // The text is built completely before the file is touched, so a profile that cannot be
    // serialized leaves the stored list as it was.
    text = compose_profiles_json(ProfilesFile{profiles});
  } catch (const std::exception& e) {
    return fail("serialize profiles: {}", e.what());
  }
  auto written = core::write_profile_file(path, text);
  if (!written) return fail("{}", core::profile_error_text(written.error()));
  std::error_code ec;
  // The replace option asks for exactly these two bits, instead of adding them to whatever group
  // and others already had.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return {};
}

std::string profile_secret_name(std::string_view id) { return fmt::format("s3:{}", id); }

Result<std::string> read_profile_secret(std::string_view id) {
  if (profile_key_active()) {
    auto stored = core::get_profile_secret(profile_secret_name(id));
    // A failing sealed store ends the read here. Only a secret that is absent there leads on to
    // the keychain, so an older keychain copy is not returned in place of a sealed one that could
    // not be read.
    if (!stored) return fail("{}", core::profile_error_text(stored.error()));
    if (*stored) return std::move(**stored);
  }
  auto entry = KAVRI_TRY(s3_keychain_entry(id));
  // The answer has three layers, unwrapped in turn below: whether the call came back before its
  // deadline, whether the keychain reported an error, and whether it holds a secret at all. The
  // entry is captured by copy because the worker may still be running when the deadline ends this
  // call.
  auto read = core::keychain_call<core::KeychainRead>(kS3KeychainService, [entry] { return entry.read(); });
  if (!read) return fail("{}", keychain_error_text(core::keychain_timeout_text(read.error())));
  if (!*read) return fail("{}", keychain_error_text(read->error().message));
  if (!**read) return fail("{}", keychain_error_text("no saved secret for this integration"));
  return std::move(***read);
}

Result<void> store_profile_secret(std::string_view id, std::string_view secret) {
  if (profile_key_active()) {
    auto stored = core::put_profile_secret(profile_secret_name(id), secret);
    // A failed write returns before the keychain is touched, so an older secret there stays
    // available to read_profile_secret.
    if (!stored) return fail("{}", core::profile_error_text(stored.error()));
    // A copy left in the keychain from before the profile was sealed would outlive this
    // secret (it may be the one being replaced): remove it. Its failure leaves the new
    // secret stored, so it is not reported.
    if (auto entry = s3_keychain_entry(id)) {
      (void)core::keychain_call<Result<bool>>(kS3KeychainService, [e = *entry] { return e.remove(); });
    }
    return {};
  }
  auto entry = KAVRI_TRY(s3_keychain_entry(id));
  // The secret arrives as a view into the caller's buffer. The worker gets a string of its own,
  // since it may run on after the deadline has let the caller go.
  auto written = core::keychain_call<core::KeychainDone>(
      kS3KeychainService, [entry, value = std::string(secret)] { return entry.write(value); });
  if (!written) return fail("{}", keychain_error_text(core::keychain_timeout_text(written.error())));
  if (!*written) return fail("{}", keychain_error_text(written->error().message));
  return {};
}

void delete_profile_secret(std::string_view id) {
  // When the sealed secret cannot be removed the keychain copy stays too, so the two places are
  // not left half cleared.
  if (profile_key_active() && !core::remove_profile_secret(profile_secret_name(id))) return;
  if (auto entry = s3_keychain_entry(id)) {
    (void)core::keychain_call<Result<bool>>(kS3KeychainService, [e = *entry] { return e.remove(); });
  }
}

std::string keychain_error_text(std::string_view keychain_error) {
  // The description goes in as an argument, so braces inside it are not read as placeholders.
  // Callers pass the finished text through fail("{}", ...) for the same reason.
  return fmt::format(
      "OS keychain: {}\nNo usable OS keychain on this host. On Linux kavri keeps secret access keys in the Secret "
      "Service (org.freedesktop.secrets), which needs a D-Bus session bus and an unlocked keyring daemon: on a "
      "desktop unlock gnome-keyring or KWallet; on a server run under `dbus-run-session` with gnome-keyring "
      "started. Secret keys are never written to the profiles file.",
      keychain_error);
}

}  // namespace kavri::gui
