// The system file dialogs of the transfer pages, through the desktop portal.
#include <mutex>

#include <kavri/dbus/file_chooser.hpp>

#include "kit/text.hpp"
#include "transfer_tab/page_parts.hpp"

namespace kavri::gui::transfer_parts {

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

}  // namespace kavri::gui::transfer_parts
