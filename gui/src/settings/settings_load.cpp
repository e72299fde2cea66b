// Settings load with its fall-backs.
#include "settings/settings_load.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/core/utf8.hpp>

#include "settings/settings_state.hpp"
#include <kavri/runtime/log.hpp>

#include "i18n/i18n.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::gui {

namespace {

namespace fs = std::filesystem;
using runtime::valid_utf8;

// A variable that is set but empty comes back as an empty string, not as nullopt; in_program_files
// then passes over it through its empty-base test.
std::optional<std::string> process_env(const char* name) {
  const char* v = ::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

AppSettings fixed(AppSettings r) {
  fixup_loaded_settings(r);
  return r;
}

// Declared ahead because load_gui_settings_reporting calls it, while the definition stands in the
// second unnamed namespace below; within one source file both blocks are the same namespace.
AppSettings load_defaults(const DefaultsSources& sources);

// The reader's words without its "read <path>: " step.
std::string reader_text(const fs::path& path, const std::string& message) {
  // For the path /a/gui_settings.json, "read /a/gui_settings.json: Permission denied" becomes
  // "Permission denied"; a message that starts otherwise is passed on whole.
  const std::string step = "read " + path.string() + ": ";
  return message.starts_with(step) ? message.substr(step.size()) : message;
}

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Moves the file to "<name>.damaged-<seconds>" (a number added when that is taken), so the
// user can look at it or restore it and no save ever replaces it.
SettingsFileTrouble keep_aside(const fs::path& path, std::string error) {
  SettingsFileTrouble t;
  t.error = std::move(error);
  const std::uint64_t now = unix_seconds();
  fs::path aside = fs::path(path).concat(fmt::format(".damaged-{}", now));
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as taken too. The search
  // matters because rename replaces an existing file without an error. With now = 500,
  // ".damaged-500" is tried first, then ".damaged-500-1".
  for (int i = 1; fs::symlink_status(aside, ec).type() != fs::file_type::not_found && i < 100; ++i) {
    aside = fs::path(path).concat(fmt::format(".damaged-{}-{}", now, i));
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    // errno is read before another call can change it. kept_at stays empty on this path, which
    // settings_trouble_notice takes to mean that the file was left in place.
    t.move_error = std::strerror(errno);
    runtime::log("settings", "{} could not be read ({}) nor kept aside ({}); it is left as it is and not written",
                 path.string(), t.error.empty() ? "damaged" : t.error, t.move_error);
    return t;
  }
  runtime::log("settings", "{} could not be read ({}); kept as {}", path.string(), t.error.empty() ? "damaged" : t.error,
               aside.string());
  t.kept_at = std::move(aside);
  return t;
}

}  // namespace

std::string normalise_windows_dir(std::string_view text) {
  std::string out(text);
  // Works byte by byte and lowers only A to Z, so the bytes of multi-byte UTF-8 characters stay
  // intact. "C:/Program Files/" ends as "c:\program files", and a text of slashes alone ends
  // empty.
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
    // The base has lost its trailing "\", so the byte right after the prefix must be the
    // separator. With the 16-byte base "c:\program files", the folder "c:\program files
    // (x86)\kavri" has a space at index 16 and does not match. The size test keeps that index in
    // range and rules out the base folder itself.
    if (!base.empty() && dir.size() > base.size() && dir.starts_with(base) && dir[base.size()] == '\\') return true;
  }
  return false;
}

std::optional<AppSettings> load_defaults_file(const std::filesystem::path& folder) {
  // A machine-wide file: an administrator's link to it is followed, a device or FIFO is not.
  auto text = core::read_plain_file(folder / "defaults.json", kSettingsFileMaxBytes, true);
  // A failed read and an absent text both give nullopt, as does a parse failure below, so
  // load_defaults simply goes on to its next source.
  if (!text || !*text) return std::nullopt;
  auto r = parse_app_settings(**text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

void fixup_loaded_settings(AppSettings& r) {
  if (r.signal && *r.signal == kRetiredSignalUrl) r.signal = std::string(default_signal_url());
  // Taken before the revision is raised below. A record with no revision and "auto" loses the mode
  // and becomes revision 1; one already at revision 1 keeps its "auto".
  const bool rev0 = !r.settings_rev || *r.settings_rev == 0;
  if (rev0 && r.cloud_http_mode && *r.cloud_http_mode == "auto") r.cloud_http_mode.reset();
  if (rev0) r.settings_rev = 1;
}

LoadedSettings load_gui_settings_reporting(const DefaultsSources& sources) {
  LoadedSettings out;
  auto dir = core::user_state_dir();
  if (!dir) return out;
  const fs::path path = *dir / "gui_settings.json";
  auto file = core::read_profile_file(path, kSettingsFileMaxBytes);
  if (!file) {
    // Sealed and not openable, or plain while the profile is locked: the file is fine and
    // waits for the key. Anything else is kept aside. No defaults either way.
    if (!file.error().is_locked()) out.trouble = keep_aside(path, reader_text(path, file.error().message));
    return out;
  }
  // A file that is present goes to the parser, whatever its content; only an absent one reaches
  // load_defaults below.
  if (*file) {
    auto parsed = parse_app_settings(**file);
    // The empty error marks content that did not parse, as opposed to a failed read;
    // settings_trouble_notice chooses its wording by it.
    if (!parsed) out.trouble = keep_aside(path, "");
    out.record = fixed(parsed ? std::move(*parsed) : AppSettings{});
    return out;
  }
  out.record = load_defaults(sources);
  return out;
}

AppSettings load_gui_settings(const DefaultsSources& sources) { return load_gui_settings_reporting(sources).record; }

std::string settings_trouble_notice(const SettingsFileTrouble& t) {
  if (!t.kept_at) {
    // The read error comes first; when the content merely did not parse it is empty, and the
    // reason the move failed is shown instead.
    return tr_fill("settings.file_left", "", {{"error", t.error.empty() ? t.move_error : t.error}});
  }
  const std::string where = core::utf8_lossy(t.kept_at->native());
  if (t.error.empty()) return tr_fill("settings.file_damaged", "", {{"path", where}});
  return tr_fill("settings.file_unreadable", "", {{"error", t.error}, {"path", where}});
}

namespace {
AppSettings load_defaults(const DefaultsSources& sources) {
  // The first defaults.json that reads and parses is taken whole; the sources are not merged.
  if (auto d = load_defaults_file(sources.system_dir)) return fixed(std::move(*d));

  std::error_code ec;
  std::filesystem::path exe = sources.executable ? *sources.executable
                                                 : std::filesystem::read_symlink("/proc/self/exe", ec);
  // ec stays clear when sources.executable is given. A failed link read, or a bare file name with
  // no folder, leads straight to the empty record.
  if (!ec && !exe.empty() && exe.has_parent_path()) {
    const auto folder = exe.parent_path();
    // The conditional yields a temporary function object, which the const reference keeps alive
    // until the end of this block.
    const auto& env = sources.env ? sources.env : std::function<std::optional<std::string>(const char*)>(process_env);
    if (in_program_files(folder, env)) {
      if (auto d = load_defaults_file(folder)) return fixed(std::move(*d));
    }
  }
  return fixed({});
}
}  // namespace

}  // namespace kavri::gui
