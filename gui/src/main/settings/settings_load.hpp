// Loading the settings record: the user's gui_settings.json, else a machine-wide defaults.json,
// else the empty record; never fails and reports nothing. A damaged or unreadable user file
// gives the empty record and no defaults file is consulted.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "main/settings/app_settings.hpp"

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

// The whole load, with its fall-backs and the fix-up.
AppSettings load_gui_settings(const DefaultsSources& sources = {});

// defaults.json in the folder, read directly (never sealed); nothing when it cannot be read
// or does not parse.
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
