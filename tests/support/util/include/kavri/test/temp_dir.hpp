// A fresh folder under the system's temporary folder for one test, removed with everything in
// it at the end, and whole-file text reads and writes inside it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kavri::test {

struct TempDir {
  std::filesystem::path path;
  // The folder is named kavri-<tag>-XXXXXX.
  explicit TempDir(std::string_view tag = "test") {
    std::string t = (std::filesystem::temp_directory_path() / ("kavri-" + std::string(tag) + "-XXXXXX")).string();
    path = ::mkdtemp(t.data());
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
