// The profile secrets store and its inter-process lock.
#include <kavri/core/secrets.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <kavri/core/userdirs.hpp>

namespace kavri::core {
namespace fs = std::filesystem;

namespace {

constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockPoll = std::chrono::milliseconds(50);

std::mutex& secrets_mutex() {
  static std::mutex m;
  return m;
}

struct LockState {
  std::mutex mutex;
  unsigned depth = 0;
  int fd = -1;  // holds the flock while this process owns the lock file
  fs::path path;
};

LockState& lock_state() {
  static LockState* s = new LockState;
  return *s;
}

bool same_file(int fd, const fs::path& path) {
  struct stat a{}, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

ProfileError other(std::string m) { return ProfileError::other(std::move(m)); }

}  // namespace

Result<bool> acquire_secrets_lock() {
  LockState& st = lock_state();
  // Held for the whole wait: other threads of this process queue behind it.
  std::lock_guard guard(st.mutex);
  if (st.depth > 0) {
    ++st.depth;
    return false;
  }
  auto dir = user_state_dir();
  if (!dir) {
    st.depth = 1;
    return true;
  }
  const fs::path path = *dir / "secrets.lock";
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // No lock file can be made where the secrets live; the write will report its own error.
      st.depth = 1;
      return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The holder before us may have removed the file as it let go: lock the current one.
      if (!same_file(fd, path)) {
        ::close(fd);
        continue;
      }
      st.fd = fd;
      st.path = path;
      st.depth = 1;
      return true;
    }
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK && err != EINTR) {
      st.depth = 1;  // the file system offers no locks
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("secrets lock busy: another kavri process has held {} for more than 5 s; nothing was written",
                  path.string());
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

void release_secrets_lock(bool outermost) {
  LockState& st = lock_state();
  std::lock_guard guard(st.mutex);
  const unsigned before = st.depth;
  if (st.depth > 0) --st.depth;
  if (outermost && before <= 1 && st.fd >= 0) {
    // Removed while still locked, so nobody can lock the old file and believe it current.
    ::unlink(st.path.c_str());
    ::close(st.fd);
    st.fd = -1;
    st.path.clear();
  }
}

ProfileResult<fs::path> detail::secrets_file_path() {
  if (!current_user_id()) return std::unexpected(ProfileError::locked());
  auto dir = user_state_dir();
  if (!dir) return std::unexpected(other(dir.error().message));
  return *dir / "secrets.json.enc";
}

ProfileResult<detail::SecretsMap> detail::load_profile_secrets() {
  if (!active_profile_key()) return std::unexpected(ProfileError::locked());
  auto path = secrets_file_path();
  if (!path) return std::unexpected(path.error());
  auto content = read_profile_file(*path);
  if (!content) return std::unexpected(content.error());
  SecretsMap map;
  if (!content->has_value()) return map;
  try {
    const auto doc = nlohmann::json::parse(**content);
    if (!doc.is_object()) return std::unexpected(other("secrets: expected a JSON object of texts"));
    for (const auto& [name, value] : doc.items()) {
      if (!value.is_string()) return std::unexpected(other(fmt::format("secrets: value of \"{}\" is not a text", name)));
      map[name] = value.get<std::string>();
    }
  } catch (const std::exception& e) {
    return std::unexpected(other(fmt::format("secrets: {}", e.what())));
  }
  return map;
}

ProfileResult<std::string> detail::compose_profile_secrets(const SecretsMap& secrets) {
  if (secrets.empty()) return std::string("{}");
  std::string text = "{";
  try {
    bool first = true;
    for (const auto& [name, value] : secrets) {
      if (!first) text += ',';
      first = false;
      text += "\n  ";
      text += nlohmann::json(name).dump();
      text += ": ";
      text += nlohmann::json(value).dump();
    }
  } catch (const std::exception& e) {
    return std::unexpected(other(fmt::format("secrets: {}", e.what())));
  }
  text += "\n}";
  return text;
}

ProfileResult<void> detail::save_profile_secrets(const SecretsMap& secrets) {
  if (!active_profile_key()) return std::unexpected(ProfileError::locked());
  auto text = compose_profile_secrets(secrets);
  if (!text) return std::unexpected(text.error());
  auto path = secrets_file_path();
  if (!path) return std::unexpected(path.error());
  return write_profile_file(*path, *text);
}

ProfileResult<std::optional<std::string>> get_profile_secret(std::string_view name) {
  std::lock_guard guard(secrets_mutex());
  auto map = detail::load_profile_secrets();
  if (!map) return std::unexpected(map.error());
  auto it = map->find(std::string(name));
  if (it == map->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

namespace {

template <class Change>
ProfileResult<void> change_secrets(Change change) {
  std::lock_guard guard(secrets_mutex());
  auto outer = acquire_secrets_lock();
  if (!outer) return std::unexpected(other(outer.error().message));
  auto map = detail::load_profile_secrets();
  if (!map) {
    release_secrets_lock(*outer);
    return std::unexpected(map.error());
  }
  ProfileResult<void> result;
  if (change(*map)) result = detail::save_profile_secrets(*map);
  release_secrets_lock(*outer);
  return result;
}

}  // namespace

ProfileResult<void> put_profile_secret(std::string_view name, std::string_view value) {
  return change_secrets([&](detail::SecretsMap& m) {
    m[std::string(name)] = std::string(value);
    return true;
  });
}

ProfileResult<void> remove_profile_secret(std::string_view name) {
  return change_secrets([&](detail::SecretsMap& m) { return m.erase(std::string(name)) > 0; });
}

}  // namespace kavri::core
