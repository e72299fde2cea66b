// A fresh folder under the system's temporary folder for one test, removed with everything in
// it at the end, and whole-file text reads and writes inside it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kavri::test {

struct TempDir {
  std::filesystem::path path;
  // The folder is named kavri-<tag>-XXXXXX.
  explicit TempDir(std::string_view tag = "test") {
    std::string t = (std::filesystem::temp_directory_path() / ("kavri-" + std::string(tag) + "-XXXXXX")).string();
    // A folder that cannot be made fails the test with the reason instead of crashing it.
    if (::mkdtemp(t.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make the test folder " + t);
    }
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace kavri::test
