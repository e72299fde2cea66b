/*
 * Brings the account picture from its web address to a texture, across a background task and the
 * GUI thread. A new address clears the old texture and slot and spawns a task, which downloads,
 * decodes and leaves the image in the mutex-guarded slot. The pickup takes it out and builds the
 * texture. Task and pickup both compare the URL with the shared wanted text, so a late download
 * for an earlier address is dropped.
 */
#include "account/avatar.hpp"

#include <kavri/image/image.hpp>

#include <kavri/http/http.hpp>

namespace kavri::gui {

bool avatar_url_allowed(std::string_view url) {
  static constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::optional<window::RgbaImage> decode_avatar(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kAvatarMaxBody) return std::nullopt;
  image::Limits limits;
  limits.max_side = kAvatarMaxSide;
  limits.max_pixels = kAvatarMaxPixels;
  auto picture = image::decode(bytes, limits);
  if (!picture) return std::nullopt;
  image::Picture rgba = image::to_rgba8(*picture);
  window::RgbaImage img;
  img.width = static_cast<int>(rgba.width);
  img.height = static_cast<int>(rgba.height);
  img.rgba = std::move(rgba.data);
  return img;
}

runtime::Task<void> avatar_task(std::string url, std::shared_ptr<SharedTextCell> wanted,
                                std::shared_ptr<Guarded<AvatarSlot>> slot, window::RepaintHandle repaint) {
  if (!avatar_url_allowed(url)) co_return;
  http::Client client;
  http::Request req;
  req.url = url;
  req.max_body = kAvatarMaxBody;
  req.stall_timeout = std::chrono::seconds(15);
  auto reply = co_await client.send(std::move(req));
  if (!reply) co_return;
  auto image = decode_avatar(reply->body);
  if (!image) co_return;
  {
    // The two locks are taken one after the other, never nested: avatar_pickup takes them in the
    // opposite order, and nesting both would risk a deadlock.
    std::lock_guard lk(wanted->m);
    if (wanted->value != url) co_return;  // the picture changed while downloading
  }
  {
    std::lock_guard lk(slot->m);
    slot->value.url = url;
    slot->value.image = std::move(*image);
  }
  repaint.request_repaint();
}

void install_avatar_hook(AvatarGroup& avatar, SessionControl& control, WindowWork work) {
  // The hook keeps this raw pointer, so the group must outlive the hook.
  AvatarGroup* a = &avatar;
  control.avatar_changed = [a, wanted = control.avatar_url, work](std::optional<std::string> url) {
    a->texture.reset();
    {
      std::lock_guard lk(a->slot->m);
      a->slot->value = AvatarSlot{};
    }
    if (url) runtime::spawn(work.runtime, avatar_task(*url, wanted, a->slot, work.repaint));
  };
}

void avatar_pickup(AvatarGroup& avatar, SharedTextCell& wanted) {
  std::optional<window::RgbaImage> image;
  std::optional<std::string> url;
  {
    std::lock_guard lk(avatar.slot->m);
    if (!avatar.slot->value.image) return;
    image = std::move(avatar.slot->value.image);
    url = avatar.slot->value.url;
    // Moving from an optional leaves it engaged; without the reset the next frame would pick up a
    // moved-from image.
    avatar.slot->value.image.reset();
  }
  {
    std::lock_guard lk(wanted.m);
    if (wanted.value != url) return;
  }
  auto tex = window::Texture::from_rgba(*image);
  if (tex) avatar.texture = std::move(*tex);
}

}  // namespace kavri::gui
