// The application icon as a texture of the window ("app-icon"), for the start page's header
// and the collapsed sidebar's header.
#pragma once

#include <optional>

#include <imgui.h>

namespace kavri::gui {

struct AppIconSlot;

// The window icon (64 x 64, drawn in code), uploaded once per slot (the App holds one) on the
// GUI thread; none when the window has no OpenGL context to hold it (headless frames). An
// upload that failed is not tried again.
std::optional<ImTextureID> app_icon_texture(AppIconSlot& slot);

// The icon `d` x `d` points at the cursor, over an empty space when there is no texture. A
// clickable one is a button noted as "app_icon", true in the frame of a click on it.
bool app_icon_image(std::optional<ImTextureID> texture, float d, bool clickable);

}  // namespace kavri::gui
