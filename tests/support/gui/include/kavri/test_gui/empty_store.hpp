// A keychain that holds nothing and takes every write without keeping it: an App built on it
// starts signed out and stays so, whatever the machine's own keychain holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <kavri/core/token_store.hpp>

namespace kavri::test_gui {

class EmptyTokenStore final : public core::TokenStore {
 public:
  core::KeychainRead read(std::string_view) override { return std::optional<std::string>(); }
  core::KeychainDone write(std::string_view, std::string_view) override { return {}; }
  core::KeychainDone remove(std::string_view) override { return {}; }
};

}  // namespace kavri::test_gui
