// A token store in memory for the sign-in tests, with two switches: `fail_reads` makes every
// read fail as a locked keychain does, `forgetful` makes every read find nothing (writes and
// removals still work).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/core/token_store.hpp>

namespace kavri::test {

class MemoryStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view account) override {
    std::lock_guard lk(m);
    if (fail_reads) return kavri::fail("keychain read: locked");
    if (forgetful) return std::optional<std::string>();
    auto it = items.find(std::string(account));
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  core::KeychainDone write(std::string_view account, std::string_view value) override {
    std::lock_guard lk(m);
    items[std::string(account)] = std::string(value);
    return {};
  }
  core::KeychainDone remove(std::string_view account) override {
    std::lock_guard lk(m);
    items.erase(std::string(account));
    return {};
  }
  std::mutex m;
  std::map<std::string, std::string> items;
  bool fail_reads = false;
  bool forgetful = false;
};

}  // namespace kavri::test
