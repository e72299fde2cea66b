// The desktop keychain as the seed code sees it: entry handles over KeychainEntry, and the
// process-wide state of the legacy seed adoption.
#include <kavri/core/seed.hpp>

#include <atomic>

namespace kavri::core {

namespace {

class SecretServiceItem final : public SeedKeychainItem {
 public:
  explicit SecretServiceItem(KeychainEntry entry) : entry_(std::move(entry)) {}
  KeychainRead read() override { return entry_.read(); }
  KeychainDone write(std::string_view value) override { return entry_.write(value); }
  Result<bool> remove() override { return entry_.remove(); }

 private:
  KeychainEntry entry_;
};

class SecretServiceClient final : public SeedKeychainClient {
 public:
  Result<std::shared_ptr<SeedKeychainItem>> open(std::string service, std::string account) override {
    auto entry = KAVRI_TRY(KeychainEntry::open(std::move(service), std::move(account)));
    return std::shared_ptr<SeedKeychainItem>(std::make_shared<SecretServiceItem>(std::move(entry)));
  }
};

std::atomic<int>& legacy_state_cell() {
  static std::atomic<int> state{static_cast<int>(LegacySeedState::NotRun)};
  return state;
}

}  // namespace

SeedKeychainClient& system_seed_keychain() {
  static SecretServiceClient client;
  return client;
}

LegacySeedState legacy_seed_state() { return static_cast<LegacySeedState>(legacy_state_cell().load()); }

namespace detail {
void store_legacy_seed_state(LegacySeedState state) { legacy_state_cell().store(static_cast<int>(state)); }
void set_legacy_seed_state_for_tests(LegacySeedState state) { store_legacy_seed_state(state); }
}  // namespace detail

}  // namespace kavri::core
