// The signed-in account's profile as the seed store sees it: the held profile key, the sealed
// marker and the sealed secrets of the account, and the store and operations over the
// desktop keychain that the shell, the tag tasks and the sealing task call.
#include <kavri/core/profile_key.hpp>
#include <kavri/core/secrets.hpp>
#include <kavri/core/seed.hpp>
#include <kavri/core/userdirs.hpp>

namespace kavri::core {

namespace {

class AccountProfile final : public SeedProfile {
 public:
  bool key_held() override { return active_profile_key().has_value(); }
  bool is_sealed() override { return profile_is_sealed(); }
  std::optional<std::string> current_account_folder() override {
    auto id = current_user_id();
    if (!id) return std::nullopt;
    return user_dir_name(*id);
  }
  Result<std::optional<std::string>> get_secret(std::string_view name) override {
    auto v = get_profile_secret(name);
    if (!v) return fail("{}", profile_error_text(v.error()));
    return std::move(*v);
  }
  Result<void> put_secret(std::string_view name, std::string_view value) override {
    auto r = put_profile_secret(name, value);
    if (!r) return fail("{}", profile_error_text(r.error()));
    return {};
  }
  Result<void> remove_secret(std::string_view name) override {
    auto r = remove_profile_secret(name);
    if (!r) return fail("{}", profile_error_text(r.error()));
    return {};
  }
};

}  // namespace

SeedProfile& system_seed_profile() {
  static AccountProfile profile;
  return profile;
}

ProfileSeedStore& identity_seed_store() {
  static ProfileSeedStore store(system_seed_profile(), system_seed_keychain());
  return store;
}

Result<Bytes32> load_identity_seed() { return load_identity_seed(identity_seed_store()); }
Result<std::optional<std::string>> read_identity_seed_keychain() {
  return identity_seed_store().read_identity_seed_keychain();
}
Result<void> tag_seed_delete() { return identity_seed_store().tag_seed_delete(); }

}  // namespace kavri::core
