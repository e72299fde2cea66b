/*
 * Uploads the icon on first use, keeps the texture in the caller's slot, and draws it over an
 * ImGui item that takes up the same space with or without a texture.
 */
#include "shell/app_icon.hpp"

#include "kavri/window/record.hpp"
#include "kavri/window/texture.hpp"
#include "launch/icon.hpp"
#include "shell/app.hpp"

namespace kavri::gui {

std::optional<ImTextureID> app_icon_texture(AppIconSlot& slot) {
  if (!slot.tried) {
    // Set before the upload, so a failure also uses up the one attempt.
    slot.tried = true;
    window::RgbaImage image{kIconSize, kIconSize, make_window_icon()};
    if (auto tex = window::Texture::from_rgba(image)) slot.texture = std::move(*tex);
  }
  if (!slot.texture || !slot.texture->valid()) return std::nullopt;
  return slot.texture->id();
}

bool app_icon_image(std::optional<ImTextureID> texture, float d, bool clickable) {
  bool clicked = false;
  if (clickable) {
    clicked = ImGui::InvisibleButton("##app_icon", ImVec2(d, d));
    window::note_last_item(window::ItemKind::Button, "app_icon");
  } else {
    ImGui::Dummy(ImVec2(d, d));
  }
  // Takes the rectangle of the item just submitted, so no other item may come in between.
  if (texture) ImGui::GetWindowDrawList()->AddImage(*texture, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return clicked;
}

}  // namespace kavri::gui
