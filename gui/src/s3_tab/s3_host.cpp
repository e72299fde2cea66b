#include "s3_tab/s3_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <imgui.h>

#include <kavri/dbus/file_chooser.hpp>
#include <kavri/signal/state.hpp>

#include "kit/rows.hpp"
#include "offthread/off_thread.hpp"
#include "kit/setting_widgets.hpp"
#include "s3_tab/profiles_work.hpp"
#include "s3_tab/s3_page.hpp"
#include "shell/notices.hpp"
#include "update/update_rows.hpp"

namespace kavri::gui {

namespace {

std::filesystem::path default_downloads() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / "Downloads";
}

}  // namespace

void StorageHost::reset() {
  // The file's steps keep their lane: the new account's read comes after the writes asked for
  // before it (each of those writes only for the account it was asked for).
  ProfilesFileWork file;
  if (s3) {
    for (S3Transfer& t : s3->transfers) t.task.abort();
    file = s3->file;
  }
  s3.emplace(new_s3_tab(default_downloads()));
  s3->file = std::move(file);
  start_profiles_read(*s3, work.work);
  apply_settings();
}

void StorageHost::finish_writes() {
  if (s3) finish_profiles_work_here(*s3);
}

void StorageHost::apply_settings() {
  if (!s3) return;
  S3TabState& st = *s3;
  const StorageSettings& s = settings;
  st.save_dir = s.dest_dir.empty() ? default_downloads() : std::filesystem::path(s.dest_dir);
  st.parallel = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(s.parallelism, 1, 32));
  st.multiconnect = s.multipath;
  st.selected_ifaces = s.ifaces;
}

PickLocalPath StorageHost::picker() {
  // The portal's file dialogs run off the GUI thread; the window keeps drawing while one is
  // open, and its answer (or why no dialog opened) comes back at the drain of off-thread work.
  // The dialog is given up when the program closes.
  OffThread& off = work.work;
  return PickLocalPath([&off](PickFor what, std::function<void(PickAnswer)> answer) {
    off.run(
        [what, stop = off.stopping()] {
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

void StorageHost::page(window::Frame& frame, const PickLocalPath& pick) {
  if (!s3) reset();
  S3TabState& st = *s3;
  s3_page(st, frame, work.runtime, work.work, pick);
  StorageSettings& s = settings;
  s.dest_dir = st.save_dir.string();
  s.parallelism = std::clamp<std::uint32_t>(st.parallel, 1, 32);
  s.multipath = st.multiconnect;
  s.ifaces = st.selected_ifaces;
}

PageSlot StorageHost::page_slot() {
  return {NavTarget::Storages, "nav.connections", PageHead::None, [this, pick = picker()](PageContext& c) {
            ImGui::BeginChild("page-scroll", ImVec2(0, 0), false, 0);
            update_required_banner(signal::upgrade_notice());
            notices_panel(c.notices);
            page(c.frame, pick);
            ImGui::EndChild();
            return PageIntent{};
          }};
}

bool StorageHost::transfers_running() const { return s3 && !s3->transfers.empty(); }

void StorageHost::activity_section(window::Frame& frame) {
  if (!transfers_running()) return;
  frame.request_repaint_after(std::chrono::milliseconds(150));
  vspace(8);
  card(14, [&] { draw_activity_storage_card(*s3, frame.now); });
}

}  // namespace kavri::gui
