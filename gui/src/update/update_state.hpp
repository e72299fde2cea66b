// The shared state of the update machinery, the site it asks and the staged installer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "update/manifest.hpp"
#include "update/version.hpp"

namespace kavri::gui::update {

struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
  std::string version;
  std::string notes_url;  // empty unless on the official site
  Asset asset;
};
struct Downloading {};
struct Ready {
  std::string version;
  std::string path;  // the stored installer
};
struct Failed {
  std::string message;  // the English text
  // When set, the window shows this translation key with these placeholder values instead.
  std::string key = {};
  std::vector<std::pair<std::string, std::string>> fills = {};
};
using UpdateState = std::variant<Idle, Checking, UpToDate, Available, Downloading, Ready, Failed>;

// One per application instance: the state behind its lock, shared by handle with the tasks.
// `changed` (when set) is called after each store by a task, to ask for a repaint.
struct SharedUpdate {
  std::mutex m;
  UpdateState value;
  bool installing = false;        // the install action runs
  bool close_requested = false;   // the installer started: the window closes
  std::function<void()> changed;
};
using UpdateHandle = std::shared_ptr<SharedUpdate>;

UpdateState load(SharedUpdate& s);
void store(SharedUpdate& s, UpdateState v);

// Where updates come from and how long each step may take. The program has exactly one:
// official_site(); the endpoint is built in and nothing the user sets or exports changes it.
struct UpdateSite {
  std::string endpoint;         // GET gives the manifest
  std::string official_prefix;  // "https://", the site's host and "/"
  std::string download_page;    // the site's "/download" page
  std::optional<std::string> roots_pem;  // trust these roots instead of the system's
  std::string app_version{APP_VERSION};
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::seconds check_stall{20};
  std::chrono::milliseconds check_timeout{60'000};
  std::size_t manifest_cap = 256 * 1024;
  std::chrono::seconds download_stall{60};
  std::chrono::milliseconds download_timeout{4 * 3600 * 1000};
  std::size_t installer_cap = std::size_t{2} << 30;
  std::string staging_base;  // empty: the user's cache folder (XDG_CACHE_HOME, else ~/.cache)
};
const UpdateSite& official_site();

// True when `url` begins with the official-site prefix, byte for byte.
bool on_official_site(std::string_view url, const UpdateSite& site = official_site());

// The update banner's link: the server's address only when it is on the official site,
// else the built-in download page.
std::string update_link_target(std::string_view server_url, const UpdateSite& site = official_site());

// The verified installer of this process: path and the SHA-256 of the bytes written.
struct StagedInstaller {
  std::string path;
  std::string sha256;
};
std::optional<StagedInstaller> staged_installer();
void set_staged_installer(std::optional<StagedInstaller> s);

}  // namespace kavri::gui::update
