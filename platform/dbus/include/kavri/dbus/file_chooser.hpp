// System file dialogs through the desktop portal's file chooser
// ("org.freedesktop.portal.FileChooser" on "org.freedesktop.portal.Desktop").
//
// Every call blocks the calling thread while the dialog is open: the portal answers with a
// `Response` signal on a request object once the user closes the dialog. The wait is bounded
// by `DialogOptions::answer_deadline` (10 minutes unless told otherwise); past it the dialog
// is asked to close and the call returns an error.
//
// A cancelled dialog is not an error: an empty list or no path. Errors start with the dialog's
// step ("file dialog: ", "folder dialog: ", "save dialog: "); without a portal on the bus they
// read e.g. "file dialog: no desktop portal on the session bus".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kavri/runtime/result.hpp"

namespace kavri::dbus {

inline constexpr std::chrono::milliseconds kDialogDeadline{10 * 60 * 1000};
// The portal's first answer (the request handle) comes at once; only starting the portal
// on demand takes a moment.
inline constexpr std::chrono::milliseconds kPortalCallTimeout{30'000};

struct DialogOptions {
  // The window the dialog belongs to, as the portal names it ("x11:3a00007",
  // "wayland:<handle>"); empty when unknown.
  std::string parent_window;
  std::string title;
  std::chrono::milliseconds answer_deadline = kDialogDeadline;
  std::chrono::milliseconds call_timeout = kPortalCallTimeout;
  // Set by another thread to give up the dialog (the program is closing): it is asked to
  // close within a tenth of a second and the call returns as if cancelled.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// A named file type for the save dialog: {"HTML", {"html"}} offers "*.html".
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveDialog {
  std::string suggested_name;  // "kavri-speedtest.html"
  std::vector<FileFilter> filters;
};

// One file to open, offered through named filters (the first is chosen).
struct OpenDialog {
  std::vector<FileFilter> filters;
};

// Several files; the paths in the order the dialog returned them, empty when cancelled.
Result<std::vector<std::filesystem::path>> choose_files(const DialogOptions& options = {});

// One file; no value when cancelled.
Result<std::optional<std::filesystem::path>> choose_file(const OpenDialog& dialog, const DialogOptions& options = {});

// One folder; no value when cancelled.
Result<std::optional<std::filesystem::path>> choose_folder(const DialogOptions& options = {});

// Where to save one file; no value when cancelled.
Result<std::optional<std::filesystem::path>> choose_save_path(const SaveDialog& dialog,
                                                              const DialogOptions& options = {});

}  // namespace kavri::dbus
