// The frame's message steps over the App: the flash message, the toasts and where a clicked
// toast leads (notify.cpp).
#pragma once

#include "kavri/window/window.hpp"
#include "shell/app.hpp"

namespace kavri::gui {

// Ages and draws the flash message (50 ms repaints while it shows).
void flash_frame_step(App& app, window::Frame& frame);

// Ages the toasts, draws them, handles a click (250 ms repaints while any remain).
void toasts_step(App& app, window::Frame& frame);

// Raises the flash message above every window drawn after it in the frame (the modal windows
// and their backdrops): it confirms what was just done, often inside one of those windows.
void raise_flash_message();

// Carries out where a clicked toast leads.
void carry_out_target(App& app, const NotifyTarget& target);

}  // namespace kavri::gui
