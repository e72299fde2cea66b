// Per-user directories: configuration root, current account, its folder and sealed marker.
#include <kavri/core/userdirs.hpp>

#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include <kavri/runtime/knobs.hpp>
#include <kavri/runtime/log.hpp>

namespace kavri::core {
namespace fs = std::filesystem;

namespace {

using runtime::decode_utf8;

// The raw value of an environment variable, unchanged (no trimming: these values are paths).
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::shared_mutex& user_lock() {
  static std::shared_mutex m;
  return m;
}
std::optional<std::string>& user_slot() {
  static std::optional<std::string> slot;
  return slot;
}
std::atomic<detail::AccountChangeHook> account_change_hook{nullptr};

std::optional<std::string> home_dir() {
  if (auto h = env_raw("HOME"); h && !h->empty()) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found && found->pw_dir && found->pw_dir[0] != '\0') return std::string(found->pw_dir);
  return std::nullopt;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

void detail::set_account_change_hook(AccountChangeHook hook) { account_change_hook.store(hook); }

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t prefix = 0;
    const std::size_t n = decode_utf8(s, i, cp, prefix);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix ? prefix : 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quoted_path(const fs::path& p) {
  const std::string& s = p.native();
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t prefix = 0;
    const std::size_t n = decode_utf8(s, i, cp, prefix);
    if (n == 0) {
      const std::size_t bad = prefix ? prefix : 1;
      for (std::size_t k = 0; k < bad; ++k) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + k]));
      i += bad;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        } else {
          runtime::append_utf8(out, cp);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return fail("{}", errno_text(ENOENT));
  struct stat existing{};
  if (::stat(dir.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat st{};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail("{}", errno_text(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<fs::path> config_root() {
  fs::path root;
  if (auto v = runtime::knob(runtime::Knob::config_root)) {
    root = *v;
  } else {
    auto home = home_dir();
    if (!home) return fail("cannot locate a config directory for this platform");
    auto xdg = env_raw("XDG_CONFIG_HOME");
    fs::path base = (xdg && !xdg->empty() && xdg->front() == '/') ? fs::path(*xdg) : fs::path(*home) / ".config";
    root = base / "kavri";
  }
  if (auto r = create_private_dirs(root); !r) return fail("create config dir: {}", r.error().message);
  return root;
}

std::optional<std::string> current_user_id() {
  std::shared_lock lock(user_lock());
  return user_slot();
}

void set_current_user(std::optional<std::string_view> id) {
  std::optional<std::string> value;
  if (id) {
    const std::string_view t = trim_unicode_space(*id);
    if (!t.empty()) value = std::string(t);
  }
  bool changed = false;
  {
    std::unique_lock lock(user_lock());
    changed = user_slot() != value;
    user_slot() = std::move(value);
  }
  // Outside the user lock: the profile key lock is never taken inside it.
  if (changed) {
    if (auto hook = account_change_hook.load()) hook();
  }
}

std::string user_dir_name(std::string_view id) {
  bool plain = !id.empty() && id.size() <= 64 && id.front() != '.';
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) plain = false;
  }
  if (plain) return std::string(id);
  const auto digest = sha256(id);
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

Result<fs::path> user_state_dir() {
  fs::path root = KAVRI_TRY(config_root());
  const auto user = current_user_id();
  if (!user) return root;
  fs::path dir = root / "users" / user_dir_name(*user);
  if (auto r = create_private_dirs(dir); !r) return fail("create user state dir: {}", r.error().message);
  return dir;
}

std::optional<fs::path> sealed_marker_path() {
  auto dir = user_state_dir();
  if (!dir) return std::nullopt;
  return *dir / ".sealed";
}

bool profile_is_sealed() {
  auto marker = sealed_marker_path();
  if (!marker) return false;
  struct stat st{};
  return ::lstat(marker->c_str(), &st) == 0;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string default_download_dir() {
  std::optional<std::string> base = env_raw("USERPROFILE");
  if (!base) base = env_raw("HOME");
  if (!base || base->empty()) return "";
  const fs::path dir = fs::path(*base) / "Downloads";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directories(dir, ec);  // the user's own folder: default mode
  return utf8_lossy(dir.native());
}

void adopt_move(const fs::path& from, const fs::path& to) {
  struct stat st{};
  if (::stat(to.c_str(), &st) == 0) return;
  if (::stat(from.c_str(), &st) != 0) return;
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    runtime::log_raw(runtime::LogLevel::warn, fmt::format("kavri: adopt: move {}: {}", quoted_path(from), errno_text(err)));
  }
}

}  // namespace kavri::core
