// Settings load with its fall-backs.
#include "main/settings/settings_load.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/core/utf8.hpp>

#include "main/settings/settings_state.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::gui {

namespace {

using runtime::valid_utf8;

// Copies the value out of the environment. A variable set to an empty string gives an empty
// string, not nullopt.
std::optional<std::string> process_env(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

AppSettings fixed(AppSettings r) {
  fixup_loaded_settings(r);
  return r;
}

}  // namespace

std::string normalise_windows_dir(std::string_view text) {
  std::string out(text);
  // Slashes are turned before the trailing ones are trimmed, so "C:/Program Files/" becomes
  // "c:\program files". Bytes outside ASCII are untouched, which keeps UTF-8 text intact.
  for (char& c : out) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

bool in_program_files(const std::filesystem::path& folder,
                      const std::function<std::optional<std::string>(const char*)>& env) {
  const std::string dir = normalise_windows_dir(core::utf8_lossy(folder.native()));
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    auto value = env(name);
    if (!value || !valid_utf8(*value)) continue;
    const std::string base = normalise_windows_dir(*value);
    // The separator check stops a mere shared prefix from matching. With the 16-character base
    // "c:\program files", "c:\program files\kavri" has "\" at index 16 and matches, but
    // "c:\program files (x86)\kavri" has a space there and does not.
    if (!base.empty() && dir.size() > base.size() && dir.starts_with(base) && dir[base.size()] == '\\') return true;
  }
  return false;
}

std::optional<AppSettings> load_defaults_file(const std::filesystem::path& folder) {
  std::ifstream in(folder / "defaults.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto r = parse_app_settings(ss.str());
  if (!r) return std::nullopt;
  return std::move(*r);
}

void fixup_loaded_settings(AppSettings& r) {
  if (r.signal && *r.signal == kRetiredSignalUrl) r.signal = std::string(default_signal_url());
  // Taken before the revision is raised below. A record already at revision 1 therefore keeps a
  // later choice of "auto", while the URL replacement above applies at any revision.
  const bool rev0 = !r.settings_rev || *r.settings_rev == 0;
  if (rev0 && r.cloud_http_mode && *r.cloud_http_mode == "auto") r.cloud_http_mode.reset();
  if (rev0) r.settings_rev = 1;
}

AppSettings load_gui_settings(const DefaultsSources& sources) {
  auto dir = core::user_state_dir();
  if (!dir) return {};
  auto file = core::read_profile_file(*dir / "gui_settings.json");
  if (!file) return {};  // unreadable, or sealed and not openable: no defaults either
  // The outer result says whether the read worked, the inner optional whether there is a file. A
  // file that does not parse still counts as the user's, so it gives an empty record instead of
  // the defaults.
  if (*file) {
    auto parsed = parse_app_settings(**file);
    return fixed(parsed ? std::move(*parsed) : AppSettings{});
  }
  if (auto d = load_defaults_file(sources.system_dir)) return fixed(std::move(*d));

  std::error_code ec;
  std::filesystem::path exe = sources.executable ? *sources.executable
                                                 : std::filesystem::read_symlink("/proc/self/exe", ec);
  // ec can only be set by read_symlink(); with an executable given in sources it stays clear.
  if (!ec && !exe.empty() && exe.has_parent_path()) {
    const auto folder = exe.parent_path();
    const auto& env = sources.env ? sources.env : std::function<std::optional<std::string>(const char*)>(process_env);
    if (in_program_files(folder, env)) {
      if (auto d = load_defaults_file(folder)) return fixed(std::move(*d));
    }
  }
  // Even an empty record goes through the fix-up, so it leaves with revision 1.
  return fixed({});
}

}  // namespace kavri::gui
