// A test fixture with a fresh configuration root of its own and the user "alice" current;
// `dir_` is her profile folder (not created). The root goes at the end of each test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <kavri/core/userdirs.hpp>

namespace kavri::test {

class ProfileRootTest : public ::testing::Test {
 protected:
  // The root is /tmp/kavri-<tag>-XXXXXX.
  explicit ProfileRootTest(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override {
    std::string tmpl = "/tmp/kavri-" + tag_ + "-XXXXXX";
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("KAVRI_CONFIG_ROOT", root_.c_str(), 1);
    core::set_current_user("alice");
    dir_ = root_ / "users" / "alice";
  }
  void TearDown() override {
    core::set_current_user(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;

 private:
  std::string tag_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `text` as the whole file, making its folders first.
inline void spit(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace kavri::test
