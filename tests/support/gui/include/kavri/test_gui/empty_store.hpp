// Keychains for App tests, apart from the machine's own. EmptyTokenStore holds nothing and
// takes every write without keeping it: an App built on it starts signed out and stays so.
// StoredSession holds one stored sign-in (what auth::encode_stored gives) and keeps no write:
// an App built on it starts signed in as that account, as after a restart.
// NothingStoredThenLocked holds nothing at the first read (the App's start-up restore) and fails
// every later read as a locked keychain does: the account poll, whose first pass may land at any
// moment after the App is made, then never changes a sign-in state a test has set by hand (a
// keychain failure never signs anyone out).
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <kavri/core/token_store.hpp>

namespace kavri::test_gui {

class EmptyTokenStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }
};

class NothingStoredThenLocked final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view) override {
    if (reads_++ == 0) return std::optional<std::string>();
    return fail("keychain read: locked");
  }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }

 private:
  std::atomic<int> reads_{0};
};

class StoredSession final : public core::TokenStore {
 public:
  explicit StoredSession(std::string json) : json_(std::move(json)) {}
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(json_); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }

 private:
  std::string json_;
};

}  // namespace kavri::test_gui
