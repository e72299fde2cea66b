#include "s3_tab/s3_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <kavri/dbus/file_chooser.hpp>

#include "kit/rows.hpp"
#include "offthread/off_thread.hpp"
#include "kit/setting_widgets.hpp"
#include "s3_tab/profiles_work.hpp"
#include "s3_tab/s3_page.hpp"
#include "shell/app.hpp"

namespace kavri::gui {

namespace {

std::filesystem::path default_downloads() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / "Downloads";
}

}  // namespace

void reset_storage_page(App& app) {
  // The file's steps keep their lane: the new account's read comes after the writes asked for
  // before it (each of those writes only for the account it was asked for).
  ProfilesFileWork file;
  if (app.s3) {
    for (S3Transfer& t : app.s3->transfers) t.task.abort();
    file = app.s3->file;
  }
  app.s3.emplace(new_s3_tab(default_downloads()));
  app.s3->file = std::move(file);
  start_profiles_read(*app.s3, app.rt.work());
  apply_storage_settings(app);
}

void finish_storage_writes(App& app) {
  if (app.s3) finish_profiles_work_here(*app.s3);
}

void apply_storage_settings(App& app) {
  if (!app.s3) return;
  S3TabState& st = *app.s3;
  const StorageSettings& s = app.settings.storage;
  st.save_dir = s.dest_dir.empty() ? default_downloads() : std::filesystem::path(s.dest_dir);
  st.parallel = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(s.parallelism, 1, 32));
  st.multiconnect = s.multipath;
  st.selected_ifaces = s.ifaces;
}

PickLocalPath storage_picker(App& app) {
  // The portal's file dialogs run off the GUI thread; the window keeps drawing while one is
  // open, and its answer (or why no dialog opened) comes back at the drain of off-thread work.
  // The dialog is given up when the program closes.
  OffThread& work = app.rt.work();
  return PickLocalPath([&work](PickFor what, std::function<void(PickAnswer)> answer) {
    work.run(
        [what, stop = work.stopping()] {
          dbus::DialogOptions options;
          options.cancel = stop;
          PickAnswer a;
          a.what = what;
          if (what == PickFor::UploadFile) {
            auto r = dbus::choose_files(options);
            if (!r)
              a.error = r.error().message;
            else if (!r->empty())
              a.path = r->front().string();
          } else {
            auto r = dbus::choose_folder(options);
            if (!r)
              a.error = r.error().message;
            else if (*r)
              a.path = (*r)->string();
          }
          return a;
        },
        std::move(answer));
  });
}

void storage_page(App& app, window::Frame& frame, const PickLocalPath& pick) {
  if (!app.s3) reset_storage_page(app);
  S3TabState& st = *app.s3;
  s3_page(st, frame, app.rt.handle(), app.rt.work(), pick);
  StorageSettings& s = app.settings.storage;
  s.dest_dir = st.save_dir.string();
  s.parallelism = std::clamp<std::uint32_t>(st.parallel, 1, 32);
  s.multipath = st.multiconnect;
  s.ifaces = st.selected_ifaces;
}

bool storage_transfers_running(const App& app) { return app.s3 && !app.s3->transfers.empty(); }

void storage_activity_section(App& app, window::Frame& frame) {
  if (!storage_transfers_running(app)) return;
  frame.request_repaint_after(std::chrono::milliseconds(150));
  vspace(8);
  card(14, [&] { draw_activity_storage_card(*app.s3, frame.now); });
}

}  // namespace kavri::gui
