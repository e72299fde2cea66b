// The local names of items a storage service names (an object key's last part, a Drive file,
// a Skyvel entry): one rule for every page that saves such items to disk, so that a name the
// local file system cannot hold becomes one it can, and two items of one folder never end up
// under the same local name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kavri::runtime {

// The longest local name made, in bytes: a file name holds 255 at most, and a download puts
// its hidden staging names (".{name}.kavri-{id}-{k}.partial.partial") around the name.
inline constexpr std::size_t kLocalNameMax = 200;

// The name a remote name takes on the local disk: the part after its last "/" or "\",
// leading and trailing dots and white space dropped, NUL and " * : < > ? | written as "_", cut to kLocalNameMax bytes on a character boundary (a short
// extension kept); "download.bin" when nothing is left.
std::string local_file_name(std::string_view remote);

// "photos (2)" for a folder; "report (1).pdf", "archive.tar (3).gz", "bashrc (1)" for files;
// the name before the number cut so that the whole stays within kLocalNameMax bytes.
std::string numbered_local_name(std::string_view name, bool folder, std::uint64_t n);

// The names handed out in one local folder: each item takes its own, the first numbered name
// that nothing of the folder has yet when its own is taken.
class LocalNameTable {
 public:
  // `base` when no item of the folder has it, else the first free numbered name.
  std::string take(const std::string& base, bool folder);

 private:
  std::unordered_set<std::string> taken_;
  std::unordered_map<std::string, std::uint64_t> next_;  // base name -> next number to try
};

}  // namespace kavri::runtime
