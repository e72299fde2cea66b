// The settings tests' fixture: a fresh configuration root with "alice" current, the system's
// defaults read from <root>/etc-kavri, an executable at <root>/bin/kavri and the environment
// `env_` (empty unless a test fills it); the profile key is cleared at the end.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <kavri/core/profile_key.hpp>

#include "settings/settings_load.hpp"
#include "profile_root.hpp"

namespace kavri::gui::test_settings {

class SettingsRootTest : public test::ProfileRootTest {
 protected:
  explicit SettingsRootTest(std::string tag) : ProfileRootTest(std::move(tag)) {}
  void SetUp() override {
    ProfileRootTest::SetUp();
    etc_ = root_ / "etc-kavri";
    std::filesystem::create_directories(etc_);
    sources_.system_dir = etc_;
    sources_.executable = root_ / "bin" / "kavri";
    sources_.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  void TearDown() override {
    core::clear_profile_key();
    ProfileRootTest::TearDown();
  }

  std::filesystem::path etc_;
  std::map<std::string, std::string> env_;
  DefaultsSources sources_;
};

}  // namespace kavri::gui::test_settings
