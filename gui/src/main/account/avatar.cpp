/*
 * Brings the account picture from its URL to a texture in three steps. The avatar_changed hook
 * drops the old picture and spawns avatar_task, which downloads and decodes the new one and leaves
 * its pixels in a slot behind a mutex; avatar_pickup then takes them out and makes the texture.
 * The wanted URL is compared both before the slot is filled and after it is emptied, so a picture
 * overtaken by a newer URL is dropped. A failed download or decode ends quietly, without a
 * picture.
 */
#include "main/account/avatar.hpp"

#include <stb_image.h>
#include <webp/decode.h>

#include <cstring>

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

// The size stated in the header is checked before decoding, so a small file that declares a huge
// picture is refused before its pixels are allocated.
std::optional<window::RgbaImage> decode_avatar(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kAvatarMaxBody) return std::nullopt;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  auto fits = [](long long w, long long h) {
    return w > 0 && h > 0 && static_cast<unsigned long long>(w) * static_cast<unsigned long long>(h) <= kAvatarMaxPixels;
  };
  window::RgbaImage img;
  // WebP: RIFF....WEBP.
  if (bytes.size() >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
    int w = 0, h = 0;
    if (!WebPGetInfo(data, bytes.size(), &w, &h) || !fits(w, h)) return std::nullopt;
    img.width = w;
    img.height = h;
    img.rgba.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    if (!WebPDecodeRGBAInto(data, bytes.size(), img.rgba.data(), img.rgba.size(), w * 4)) return std::nullopt;
    return img;
  }
  // PNG and JPEG only: stb would also take other formats, which a picture URL has no need of.
  const bool png = bytes.size() >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
  const bool jpeg = bytes.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
  if (!png && !jpeg) return std::nullopt;
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &n) || !fits(w, h)) return std::nullopt;
  // The final 4 asks for four channels, so the buffer holds w * h * 4 bytes whatever channel count
  // n reports.
  unsigned char* px = stbi_load_from_memory(data, len, &w, &h, &n, 4);
  if (!px) return std::nullopt;
  // The load writes w and h again, so the limit is tested once more before they size the copy.
  if (!fits(w, h)) {
    stbi_image_free(px);
    return std::nullopt;
  }
  img.width = w;
  img.height = h;
  img.rgba.assign(px, px + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(px);
  return img;
}

// The parameters are taken by value because the coroutine outlives the call that spawns it; the
// shared pointers keep both cells alive until it ends.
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

void install_avatar_hook(App& app) {
  // The hook keeps this raw pointer, so the App must stay at the same address for as long as the
  // hook can be called.
  App* a = &app;
  app.transfer.control.avatar_changed = [a](std::optional<std::string> url) {
    a->avatar.texture.reset();
    {
      std::lock_guard lk(a->avatar.slot->m);
      a->avatar.slot->value = AvatarSlot{};
    }
    if (url)
      runtime::spawn(a->rt.handle(), avatar_task(*url, a->transfer.control.avatar_url, a->avatar.slot, a->shell.repaint));
  };
}

// Moves the image out under the lock, so the texture is made without holding it and the next call
// finds the slot empty. The two mutexes are taken one after the other, never nested, here and in
// avatar_task, so they cannot deadlock.
void avatar_pickup(App& app) {
  std::optional<window::RgbaImage> image;
  std::optional<std::string> url;
  {
    std::lock_guard lk(app.avatar.slot->m);
    if (!app.avatar.slot->value.image) return;
    image = std::move(app.avatar.slot->value.image);
    url = app.avatar.slot->value.url;
    app.avatar.slot->value.image.reset();
  }
  {
    std::lock_guard lk(app.transfer.control.avatar_url->m);
    if (app.transfer.control.avatar_url->value != url) return;
  }
  auto tex = window::Texture::from_rgba(*image);
  if (tex) app.avatar.texture = std::move(*tex);
}

}  // namespace kavri::gui
