#include "transfer_tab/file_dialogs.hpp"

#include <mutex>

#include <kavri/dbus/file_chooser.hpp>

#include "kit/text.hpp"
#include "shell/app.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui {

namespace transfer_parts {

void open_dialog(App& app, DialogKind kind) {
  auto slot = pages(app).dialog;
  if (!pages(app).open_dialog) return;
  {
    std::lock_guard lk(slot->m);
    if (slot->open) return;  // one dialog at a time
    slot->open = true;
    slot->answer.reset();
  }
  window::RepaintHandle repaint = app.shell.repaint;
  auto done = [repaint] { repaint.request_repaint(); };
  pages(app).open_dialog(kind, slot, done);
}

// The portal's file chooser off the GUI thread; the GUI keeps drawing while it is open, and the
// answer is stored into the slot by the frame that takes it. The dialog is given up when the
// program closes.
void portal_dialog(OffThread& work, DialogKind kind, std::shared_ptr<DialogSlot> slot, std::function<void()> done) {
  work.run(
      [kind, stop = work.stopping()] {
        dbus::DialogOptions options;
        options.cancel = stop;
        DialogAnswer a;
        a.kind = kind;
        if (kind == DialogKind::Files) {
          auto r = dbus::choose_files(options);
          if (!r)
            a.error = r.error().message;
          else
            for (const auto& p : *r) a.paths.push_back(utf8_lossy(p.string()));
        } else {
          auto r = dbus::choose_folder(options);
          if (!r)
            a.error = r.error().message;
          else if (*r)
            a.paths.push_back(utf8_lossy((*r)->string()));
        }
        return a;
      },
      [slot, done](DialogAnswer a) {
        {
          std::lock_guard lk(slot->m);
          slot->open = false;
          slot->answer = std::move(a);
        }
        if (done) done();
      });
}

bool dialog_open(App& app) {
  std::lock_guard lk(pages(app).dialog->m);
  return pages(app).dialog->open;
}

}  // namespace transfer_parts

using namespace transfer_parts;

void open_out_dir_dialog(App& app) { open_dialog(app, DialogKind::OutDir); }

bool file_dialog_busy(App& app) {
  std::lock_guard lk(pages(app).dialog->m);
  return pages(app).dialog->open || pages(app).dialog->answer.has_value();
}

}  // namespace kavri::gui
