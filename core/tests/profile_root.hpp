// A test fixture with a fresh configuration root of its own and the user "alice" current;
// `dir_` is her profile folder (not created). The root goes at the end of each test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <kavri/core/userdirs.hpp>
#include <kavri/test/temp_dir.hpp>

namespace kavri::test {

class ProfileRootTest : public ::testing::Test {
 protected:
  // The root is kavri-<tag>-XXXXXX in the temporary folder.
  explicit ProfileRootTest(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override {
    tmp_.emplace(tag_);
    root_ = tmp_->path;
    ::setenv("KAVRI_CONFIG_ROOT", root_.c_str(), 1);
    core::set_current_user("alice");
    dir_ = root_ / "users" / "alice";
  }
  void TearDown() override {
    core::set_current_user(std::nullopt);
    tmp_.reset();
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;

 private:
  std::string tag_;
  std::optional<TempDir> tmp_;
};

// slurp (whole-file read) comes with temp_dir.hpp.

// Writes `text` as the whole file, making its folders first.
inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace kavri::test
