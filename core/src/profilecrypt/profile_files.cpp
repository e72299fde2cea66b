// Reading and writing per-user files, sealed with the profile key while one is active.
#include <kavri/core/profile_files.hpp>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <kavri/core/userdirs.hpp>

#include "crypto.hpp"

namespace kavri::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "KVP1";
constexpr std::size_t kHeader = 8;
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
constexpr std::size_t kPrefix = kHeader + kNonce;                              // 32
// RFC 8439's limit on one message: 2^38 - 64 bytes.
constexpr std::uint64_t kMaxPlain = (std::uint64_t{1} << 38) - 64;

bool looks_sealed(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == kMagic; }

// Components of a path with empty and "." parts dropped, so "a//b/./c/" matches "a/b/c".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// The components of path below base, or nullopt when path does not begin with base.
std::optional<std::vector<std::string>> relative_components(const fs::path& base, const fs::path& path) {
  const auto b = components(base);
  auto p = components(path);
  if (p.size() < b.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i] != p[i]) return std::nullopt;
  }
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(b.size()));
  return p;
}

using crypto::ReadLimits;
using crypto::ReadOutcome;

// Our own files: never through a final symbolic link, never longer than the caller's limit.
ReadOutcome read_own(const fs::path& path, std::string& out, int& err, std::size_t max_bytes = kProfileFileMaxBytes) {
  return crypto::read_whole(path, out, err, ReadLimits{max_bytes, false});
}

// Whether the regular file at path begins with the sealed magic, reading only those bytes.
bool begins_sealed(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  char head[4] = {};
  bool sealed = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    sealed = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
             std::string_view(head, sizeof head) == kMagic;
  }
  ::close(fd);
  return sealed;
}

// The failure text of a refused or failed read of path.
std::string read_failure_text(const fs::path& path, ReadOutcome outcome, int err, std::size_t max_bytes) {
  switch (outcome) {
    case ReadOutcome::NotRegular:
      return fmt::format("read {}: not a regular file", path.string());
    case ReadOutcome::TooLarge:
      return fmt::format("read {}: larger than {} bytes", path.string(), max_bytes);
    default:
      return fmt::format("read {}: {}", path.string(), std::strerror(err));
  }
}

// Writers of one path in this process go one at a time.
class PathLocks {
 public:
  std::shared_ptr<std::mutex> get(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    std::lock_guard lock(mutex_);
    auto& weak = locks_[key.lexically_normal().string()];
    auto strong = weak.lock();
    if (!strong) {
      strong = std::make_shared<std::mutex>();
      weak = strong;
    }
    // Drop entries nobody holds any more so the table does not grow without end.
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    return strong;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

PathLocks& path_locks() {
  static PathLocks* locks = new PathLocks;
  return *locks;
}

std::string seal(const Key32& file_key, std::uint32_t gen, std::string_view plain) {
  std::string out(kPrefix + plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  std::memcpy(o, kMagic.data(), 4);
  for (int i = 0; i < 4; ++i) o[4 + i] = static_cast<std::uint8_t>(gen >> (8 * i));
  crypto::random_nonce24(std::span<std::uint8_t, 24>(o + kHeader, kNonce));
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(o + kPrefix, &clen, reinterpret_cast<const std::uint8_t*>(plain.data()),
                                             plain.size(), o, kHeader, nullptr, o + kHeader, file_key.bytes.data());
  return out;
}

}  // namespace

std::string profile_error_text(ProfileError e) {
  if (e.is_locked()) return std::string(kProfileLockedText);
  return std::move(e.message);
}

bool is_in_user_dir(const fs::path& path) {
  if (!current_user_id()) return false;
  auto dir = user_state_dir();
  if (!dir) return false;
  return relative_components(*dir, path).has_value();
}

std::optional<std::string> profile_file_label(const fs::path& path) {
  if (!current_user_id()) return std::nullopt;
  auto dir = user_state_dir();
  if (!dir) return std::nullopt;
  auto rel = relative_components(*dir, path);
  if (!rel) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < rel->size(); ++i) {
    if (i) joined += '/';
    joined += (*rel)[i];
  }
  std::string label = utf8_lossy(joined);
  for (char& c : label) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return label;
}

std::optional<Key32> derive_file_key(const Key32& profile_key, const fs::path& path) {
  auto label = profile_file_label(path);
  if (!label) return std::nullopt;
  Key32 key;
  if (!crypto::hkdf_sha256({}, profile_key.bytes, "file:" + *label, key.bytes)) return std::nullopt;
  return key;
}

ProfileResult<std::string> open_sealed_blob(const fs::path& path, std::string_view sealed) {
  const auto locked = std::unexpected(ProfileError::locked());
  auto active = active_profile_key();
  if (!active) return locked;
  if (sealed.size() < kPrefix) return locked;
  auto file_key = derive_file_key(active->key, path);
  if (!file_key) return locked;
  if (sealed.size() < kPrefix + kTag) return locked;
  if (sealed.size() - kPrefix - kTag > kMaxPlain) return locked;
  const auto* s = reinterpret_cast<const std::uint8_t*>(sealed.data());
  std::string plain(sealed.size() - kPrefix - kTag, '\0');
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(plain.data()), &plen, nullptr,
                                                 s + kPrefix, sealed.size() - kPrefix, s, kHeader, s + kHeader,
                                                 file_key->bytes.data()) != 0) {
    return locked;
  }
  return plain;
}

ProfileResult<std::optional<std::string>> read_plain_file(const fs::path& path, std::size_t max_bytes,
                                                          bool follow_final_link) {
  std::string bytes;
  int err = 0;
  const auto outcome = crypto::read_whole(path, bytes, err, ReadLimits{max_bytes, follow_final_link});
  if (outcome == ReadOutcome::Missing) return std::optional<std::string>();
  if (outcome != ReadOutcome::Ok) return std::unexpected(ProfileError::other(read_failure_text(path, outcome, err, max_bytes)));
  return std::optional<std::string>(std::move(bytes));
}

ProfileResult<std::optional<std::string>> read_profile_file(const fs::path& path, std::size_t max_bytes) {
  std::string bytes;
  int err = 0;
  // A sealed file is 48 bytes longer than its content.
  const std::size_t limit = max_bytes > SIZE_MAX - kPrefix - kTag ? SIZE_MAX : max_bytes + kPrefix + kTag;
  const auto outcome = read_own(path, bytes, err, limit);
  if (outcome == ReadOutcome::Missing) return std::optional<std::string>();
  if (outcome != ReadOutcome::Ok) return std::unexpected(ProfileError::other(read_failure_text(path, outcome, err, max_bytes)));
  const bool sealed_form = is_in_user_dir(path) && looks_sealed(bytes);
  if (bytes.size() - (sealed_form ? std::min(bytes.size(), kPrefix + kTag) : 0) > max_bytes) {
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(ProfileError::other(read_failure_text(path, ReadOutcome::TooLarge, 0, max_bytes)));
  }
  if (!is_in_user_dir(path)) return std::optional<std::string>(std::move(bytes));
  if (looks_sealed(bytes)) {
    auto plain = open_sealed_blob(path, bytes);
    if (!plain) return std::unexpected(plain.error());
    return std::optional<std::string>(std::move(*plain));
  }
  if (active_profile_key() || !profile_is_sealed()) return std::optional<std::string>(std::move(bytes));
  return std::unexpected(ProfileError::locked());
}

std::expected<void, detail::AtomicWriteError> detail::atomic_write(const fs::path& path, std::string_view content,
                                                                   std::string_view tmp_suffix) {
  const fs::path dir = path.parent_path();
  const fs::path tmp = fs::path(path).concat(fmt::format(".{}{}", crypto::random_hex(6), tmp_suffix));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(AtomicWriteError{false, tmp, std::strerror(errno)});
  const char* p = content.data();
  std::size_t left = content.size();
  int err = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so a crash leaves the old file or the whole new one.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{false, tmp, std::strerror(err)});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteError{true, tmp, std::strerror(err)});
  }
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {
// write_profile_file with the path's lock already held.
ProfileResult<void> write_profile_file_held(const fs::path& path, std::string_view content);
}  // namespace

ProfileResult<void> write_profile_file(const fs::path& path, std::string_view content) {
  const auto lock = path_locks().get(path);
  std::lock_guard guard(*lock);
  return write_profile_file_held(path, content);
}

ResealOutcome reseal_profile_file(const fs::path& path) {
  const auto lock = path_locks().get(path);
  std::lock_guard guard(*lock);
  {
    std::string raw;
    int err = 0;
    if (read_own(path, raw, err) == ReadOutcome::Ok && looks_sealed(raw)) return {ResealOutcome::Kind::AlreadySealed, {}};
  }
  auto plain = read_profile_file(path);
  if (!plain) return {ResealOutcome::Kind::ReadFailed, plain.error()};
  if (!*plain) return {ResealOutcome::Kind::Missing, {}};
  auto w = write_profile_file_held(path, **plain);
  if (!w) return {ResealOutcome::Kind::WriteFailed, w.error()};
  return {ResealOutcome::Kind::Resealed, {}};
}

namespace {
ProfileResult<void> write_profile_file_held(const fs::path& path, std::string_view content) {
  // Never overwrite a sealed file that the current key cannot open.
  {
    std::string existing;
    int err = 0;
    const auto outcome = read_own(path, existing, err);
    if (outcome == ReadOutcome::Ok && looks_sealed(existing)) {
      if (!open_sealed_blob(path, existing)) return std::unexpected(ProfileError::locked());
    }
    // Too long to open here: a sealed one is still never overwritten unchecked.
    if (outcome == ReadOutcome::TooLarge && begins_sealed(path)) return std::unexpected(ProfileError::locked());
  }

  std::string stored;
  if (!is_in_user_dir(path)) {
    stored = std::string(content);
  } else if (!active_profile_key()) {
    if (profile_is_sealed()) return std::unexpected(ProfileError::locked());
    stored = std::string(content);
  } else {
    if (!profile_is_sealed()) {
      const auto k = active_profile_key();
      auto marked = write_seal_marker(k ? k->gen : 0, std::nullopt);
      if (!marked) return std::unexpected(marked.error());
    }
    auto active = active_profile_key();
    if (!active) return std::unexpected(ProfileError::locked());
    auto file_key = derive_file_key(active->key, path);
    if (!file_key) return std::unexpected(ProfileError::locked());
    if (content.size() > kMaxPlain) return std::unexpected(ProfileError::other("encrypt failed"));
    stored = seal(*file_key, active->gen, content);
  }

  auto written = detail::atomic_write(path, stored, ".kvtmp");
  if (!written) {
    const auto& e = written.error();
    if (e.at_rename) return std::unexpected(ProfileError::other(fmt::format("rename {}: {}", path.string(), e.system_text)));
    return std::unexpected(ProfileError::other(fmt::format("write {}: {}", e.tmp.string(), e.system_text)));
  }
  return {};
}
}  // namespace

namespace {

bool is_hex12(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// "<name>.<12 hex>.kvtmp" for any name; "<name>.<12 hex>.tmp" for the few files written so.
bool is_our_temporary(std::string_view name) {
  for (std::string_view suffix : {std::string_view(".kvtmp"), std::string_view(".tmp")}) {
    if (!name.ends_with(suffix)) continue;
    std::string_view stem = name.substr(0, name.size() - suffix.size());
    if (stem.size() < 14 || stem[stem.size() - 13] != '.') return false;
    if (!is_hex12(stem.substr(stem.size() - 12))) return false;
    const std::string_view base = stem.substr(0, stem.size() - 13);
    if (suffix == ".kvtmp") return !base.empty();
    return base == ".sealed" || base == "profile.meta.json" || base == "device_salt";
  }
  return false;
}

}  // namespace

std::vector<fs::path> remove_stale_temporaries(const fs::path& folder, std::chrono::system_clock::time_point now,
                                               std::chrono::seconds min_age) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!is_our_temporary(p.filename().native())) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - changed < min_age) continue;
    if (::unlink(p.c_str()) == 0) removed.push_back(p);
  }
  return removed;
}

std::vector<fs::path> remove_profile_leftovers() {
  std::vector<fs::path> removed;
  const auto now = std::chrono::system_clock::now();
  auto add = [&](const fs::path& folder) {
    auto r = remove_stale_temporaries(folder, now);
    removed.insert(removed.end(), r.begin(), r.end());
  };
  if (auto root = config_root()) add(*root);
  if (current_user_id()) {
    if (auto dir = user_state_dir()) {
      add(*dir);
      add(*dir / "diagnostics");
    }
  }
  return removed;
}

std::optional<std::string> read_seal_signal() {
  auto marker = sealed_marker_path();
  if (!marker) return std::nullopt;
  std::string text;
  int err = 0;
  if (read_own(*marker, text, err, 64 << 10) != ReadOutcome::Ok) return std::nullopt;
  try {
    const auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("signal");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    const std::string trimmed(trim_unicode_space(it->get_ref<const std::string&>()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ProfileResult<void> write_seal_marker(std::uint32_t gen, std::optional<std::string_view> signal) {
  auto marker = sealed_marker_path();
  if (!marker) return std::unexpected(ProfileError::other("no profile dir"));
  std::string sig;
  if (signal) {
    sig = std::string(*signal);
  } else if (auto recorded = read_seal_signal()) {
    sig = std::move(*recorded);
  }
  std::string text;
  try {
    nlohmann::ordered_json doc;
    doc["gen"] = gen;
    doc["signal"] = sig;
    doc["v"] = 1;
    text = doc.dump();
  } catch (const std::exception& e) {
    return std::unexpected(ProfileError::other(fmt::format("seal: {}", e.what())));
  }
  auto written = detail::atomic_write(*marker, text, ".tmp");
  if (!written) {
    const auto& e = written.error();
    if (e.at_rename) return std::unexpected(ProfileError::other(fmt::format("seal marker: {}", e.system_text)));
    return std::unexpected(ProfileError::other(fmt::format("write {}: {}", e.tmp.string(), e.system_text)));
  }
  return {};
}

}  // namespace kavri::core
