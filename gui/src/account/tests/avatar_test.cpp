// Account pictures: the three formats decode, anything else (an error page, an oversized
// body, a picture whose header claims too many pixels) gives no avatar.
#include <gtest/gtest.h>

#include <stb_image_write.h>
#include <webp/encode.h>

#include <string>
#include <vector>

#include "account/avatar.hpp"

namespace kavri::gui {
namespace {

// One flat opaque colour, so lossy codecs give it back nearly unchanged and a check of the first
// pixel is enough.
std::vector<std::uint8_t> pixels(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = 200;
    px[i + 1] = 40;
    px[i + 2] = 90;
    px[i + 3] = 255;
  }
  return px;
}

// stb may call this several times for one picture, so every chunk is appended to the string passed
// as ctx.
void append(void* ctx, void* data, int size) {
  auto* out = static_cast<std::string*>(ctx);
  out->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png(int w, int h) {
  std::string out;
  auto px = pixels(w, h);
  stbi_write_png_to_func(append, &out, w, h, 4, px.data(), w * 4);
  return out;
}

std::string jpeg(int w, int h) {
  std::string out;
  auto px = pixels(w, h);
  stbi_write_jpg_to_func(append, &out, w, h, 4, px.data(), 90);
  return out;
}

std::string webp(int w, int h) {
  auto px = pixels(w, h);
  std::uint8_t* data = nullptr;
  std::size_t n = WebPEncodeRGBA(px.data(), w, h, w * 4, 90, &data);
  // The encoder allocated this buffer, so the bytes are copied out before WebPFree releases it.
  std::string out(reinterpret_cast<const char*>(data), n);
  WebPFree(data);
  return out;
}

// The sides differ, so a swap of width and height would show. Red may be 8 off for the lossy
// formats, but alpha must be exactly 255, even for JPEG, which stores none.
TEST(Avatar, TheThreeFormatsDecodeToRgba) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {{"png", png(34, 20)}, {"jpeg", jpeg(34, 20)}, {"webp", webp(34, 20)}};
  for (const auto& c : cases) {
    auto img = decode_avatar(c.body);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->width, 34) << c.name;
    EXPECT_EQ(img->height, 20) << c.name;
    ASSERT_EQ(img->rgba.size(), 34u * 20u * 4u);
    EXPECT_NEAR(img->rgba[0], 200, 8) << c.name;
    EXPECT_EQ(img->rgba[3], 255) << c.name;
  }
}

TEST(Avatar, BadBodiesGiveNoAvatar) {
  // A PNG whose header claims 100000 × 100000 pixels: refused before decoding.
  std::string huge = png(2, 2);
  // PNG numbers are big-endian: 100000 is 0x000186A0 and goes in as 00 01 86 A0.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) huge[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  // Width and height sit at bytes 16 and 20, after the 8-byte signature and the header chunk's
  // length and type.
  put32(16, 100000);
  put32(20, 100000);
  std::string oversized = png(8, 8);
  // One byte over the limit, with a whole PNG still at the front.
  oversized.resize(kAvatarMaxBody + 1, '\0');
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"html error page", "<!doctype html><html><body>404 Not Found</body></html>"},
      {"empty", ""},
      {"oversized body", oversized},
      {"too many pixels", huge},
      {"truncated png", png(16, 16).substr(0, 40)},
      {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"},
      {"bmp", "BM" + std::string(60, '\0')},
      {"riff not webp", "RIFF\x10\x00\x00\x00WAVEfmt "},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_avatar(c.body)) << c.name;
  // The counterpart to the refusals: a long side alone is fine when the pixel count is small.
  EXPECT_TRUE(decode_avatar(png(2048, 1)));
}

// The scheme matches in either case, and a host must follow it.
TEST(Avatar, HttpsOnly) {
  EXPECT_TRUE(avatar_url_allowed("https://pics.example/a.png"));
  EXPECT_TRUE(avatar_url_allowed("HTTPS://pics.example/a.png"));
  EXPECT_FALSE(avatar_url_allowed("http://pics.example/a.png"));
  EXPECT_FALSE(avatar_url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(avatar_url_allowed("https://"));
  EXPECT_FALSE(avatar_url_allowed(""));
}

}  // namespace
}  // namespace kavri::gui
