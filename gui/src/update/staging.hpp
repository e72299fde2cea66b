// The private staging folder of downloaded installers, and starting the staged installer
// from exactly the bytes that were verified.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include <kavri/runtime/result.hpp>

namespace kavri::gui::update {

// "kavri-{version}-setup.bin"
std::string installer_file_name(std::string_view version);
// The user's cache folder: XDG_CACHE_HOME when it is absolute, else $HOME/.cache.
Result<std::string> user_cache_folder();

// An installer file being written: created new (O_EXCL, O_NOFOLLOW, mode 0700) inside
// {base}/kavri/updates/{version}, each folder the user's own with mode 0700.
class StagingFile {
 public:
  static Result<StagingFile> create(const std::string& base, std::string_view version);
  StagingFile(StagingFile&& o) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();  // removes the file unless kept

  const std::string& path() const { return path_; }
  Result<void> write(std::string_view bytes);
  // Flushes and closes; the file stays.
  Result<void> keep();

 private:
  StagingFile(int dir, int fd, std::string name, std::string path)
      : dir_(dir), fd_(fd), name_(std::move(name)), path_(std::move(path)) {}
  int dir_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string path_;
  bool kept_ = false;
};

// The install action: checks that `path` is the installer this process staged, hashes the
// open file, and starts that same descriptor as a new process with no arguments (not
// waited for). `after_hash` runs between the hash and the start (tests). Returns its pid.
Result<pid_t> start_staged_installer(const std::string& path, const std::function<void()>& after_hash = {});

}  // namespace kavri::gui::update
