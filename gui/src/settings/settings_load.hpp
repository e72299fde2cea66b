// Loading the settings record: the user's gui_settings.json, else a machine-wide defaults.json,
// else the empty record; never fails. A damaged or unreadable user file gives the empty record
// and no defaults file is consulted; the file is moved aside (never written over by the
// defaults) and the load says so, once, for the user to be told.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_settings.hpp"

namespace kavri::gui {

// Where defaults.json may be found. The program uses the defaults; tests point them at
// folders of their own.
struct DefaultsSources {
  std::filesystem::path system_dir = "/etc/kavri";
  // The running executable; nullopt: the program's own (/proc/self/exe).
  std::optional<std::filesystem::path> executable;
  // Environment lookup; empty: the process environment.
  std::function<std::optional<std::string>(const char*)> env;
};

// The largest settings file read: a record with a benchmark result is a few kilobytes.
inline constexpr std::size_t kSettingsFileMaxBytes = std::size_t{1} << 20;

// A user settings file that exists but could not be read or parsed (a profile that is merely
// locked is not one).
struct SettingsFileTrouble {
  // What the reader said ("Permission denied", "not a regular file", "larger than … bytes");
  // empty when the content did not parse.
  std::string error;
  // Where the file was moved ("gui_settings.json.damaged-<unix seconds>" beside it); none when
  // it could not be moved, and then no save may replace it (`move_error` says why).
  std::optional<std::filesystem::path> kept_at;
  std::string move_error;
};

struct LoadedSettings {
  AppSettings record;
  std::optional<SettingsFileTrouble> trouble;
};

// The whole load, with its fall-backs and the fix-up; a damaged or unreadable user file is
// moved aside and reported.
LoadedSettings load_gui_settings_reporting(const DefaultsSources& sources = {});
AppSettings load_gui_settings(const DefaultsSources& sources = {});

// The notice that tells the user of the trouble, in the interface language.
std::string settings_trouble_notice(const SettingsFileTrouble& trouble);

// defaults.json in the folder, read directly (never sealed, a link followed, the size capped);
// nothing when it cannot be read or does not parse.
std::optional<AppSettings> load_defaults_file(const std::filesystem::path& folder);

// Brings a read record to the current revision, in place: the retired signalling URL becomes
// the built-in one; a revision-0 record loses a `cloud_http_mode` of exactly "auto"; the
// revision becomes 1 when unset or 0.
void fixup_loaded_settings(AppSettings& record);

// The form in which folders are compared for the program-files test: "/" as "\", trailing
// "\" removed, ASCII letters in lower case.
std::string normalise_windows_dir(std::string_view text);

// Whether the folder lies strictly inside one of the program-files folders the environment
// names (ProgramFiles, ProgramFiles(x86), ProgramW6432).
bool in_program_files(const std::filesystem::path& folder,
                      const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace kavri::gui
