// The system file dialogs of the transfer pages: the folder chooser for the download folder
// (its answer becomes the Save to folder in the next frame) and whether a dialog is open or its
// answer not yet taken.
#pragma once

namespace kavri::gui {

class App;

void open_out_dir_dialog(App& app);
bool file_dialog_busy(App& app);

}  // namespace kavri::gui
