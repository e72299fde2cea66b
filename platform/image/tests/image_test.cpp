// The decoders on generated pictures of every layout, on files cut short or damaged, and on
// headers declaring far more pixels than they hold; the encoders' round trips; crop and the
// resampling filters.
#include <gtest/gtest.h>

#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "kavri/image/image.hpp"
#include "png_fixture.hpp"

namespace kavri::image {
namespace {

// A picture whose samples vary over x, y and the channel, so a swapped or shifted sample shows.
Picture pattern(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth) {
  auto p = make_picture(w, h, channels, depth);
  EXPECT_TRUE(p);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < channels; ++c) {
        const std::size_t i = (std::size_t(y) * w + x) * channels + c;
        const std::uint32_t v = (x * 37 + y * 11 + c * 71) * (depth == 16 ? 257 : 1) + (depth == 16 ? x : 0);
        if (depth == 8) p->data[i] = static_cast<std::uint8_t>(v);
        else {
          const auto s = static_cast<std::uint16_t>(v);
          std::memcpy(p->data.data() + i * 2, &s, 2);
        }
      }
  return *p;
}

std::string webp_of(const Picture& rgba) {
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeLosslessRGBA(rgba.data.data(), int(rgba.width), int(rgba.height),
                                               int(rgba.row_bytes()), &out);
  std::string s(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return s;
}

std::string png_of(const Picture& p) {
  auto r = encode_png(p);
  EXPECT_TRUE(r) << r.error().message;
  return r.value_or("");
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = char(v >> 24), s[at + 1] = char(v >> 16), s[at + 2] = char(v >> 8), s[at + 3] = char(v);
}

TEST(ImageCodecs, PngKeepsEveryLayoutAndDepth) {
  for (std::uint8_t ch : {1, 2, 3, 4})
    for (std::uint8_t d : {8, 16}) {
      const Picture p = pattern(23, 17, ch, d);
      const std::string png = png_of(p);
      ASSERT_EQ(sniff(png), Format::kPng);
      auto back = decode(png);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, p) << int(ch) << " channels, " << int(d) << " bits";
    }
}

TEST(ImageCodecs, PaletteAndTransparencyExpandToRgba) {
  // A grey PNG with a tRNS chunk marking grey 0 transparent gains an alpha channel.
  Picture grey = pattern(4, 4, 1, 8);
  std::string png = png_of(grey);
  // Insert a tRNS chunk for grey value 0 before IDAT.
  const std::size_t idat = png.find("IDAT") - 4;
  std::string trns("\0\0\0\x02tRNS\0\0", 10);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(trns.data() + 4), 6);
  trns += std::string(4, '\0');
  put_be32(trns, 10, std::uint32_t(crc));
  png.insert(idat, trns);
  auto back = decode(png);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->channels, 2);
  EXPECT_EQ(back->sample(0, 0, 1), 0u);    // grey 0 is transparent
  EXPECT_EQ(back->sample(1, 0, 1), 255u);
}

TEST(ImageCodecs, JpegRoundTripIsCloseAndRgb) {
  const Picture p = pattern(64, 48, 4, 16);
  auto jpg = encode_jpeg(p, 95);
  ASSERT_TRUE(jpg) << jpg.error().message;
  EXPECT_EQ(sniff(*jpg), Format::kJpeg);
  auto back = decode(*jpg);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->width, 64u);
  EXPECT_EQ(back->height, 48u);
  EXPECT_EQ(back->channels, 3);
  EXPECT_EQ(back->depth, 8);
  // Smaller at a lower quality.
  auto low = encode_jpeg(p, 20);
  ASSERT_TRUE(low);
  EXPECT_LT(low->size(), jpg->size());
}

TEST(ImageCodecs, WebpDecodesExactlyWhenLossless) {
  Picture p = pattern(31, 9, 4, 8);
  for (std::size_t i = 3; i < p.data.size(); i += 4) p.data[i] = static_cast<std::uint8_t>(128 + i % 100);
  auto back = decode(webp_of(p));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);
}

TEST(ImageCodecs, FormatComesFromContentNotName) {
  EXPECT_EQ(decode("this is a text file ending in .png").error().message, "not a PNG, JPEG or WebP image");
  EXPECT_FALSE(decode(""));
  EXPECT_EQ(sniff(png_of(pattern(2, 2, 3, 8))), Format::kPng);
  auto info = probe(png_of(pattern(5, 7, 3, 8)));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 5u);
  EXPECT_EQ(info->height, 7u);
  auto jinfo = probe(*encode_jpeg(pattern(33, 21, 3, 8), 80));
  ASSERT_TRUE(jinfo) << jinfo.error().message;
  EXPECT_EQ(jinfo->width, 33u);
  EXPECT_EQ(jinfo->height, 21u);
}

TEST(ImageCodecs, TruncatedFilesAreRefused) {
  const Picture p = pattern(40, 40, 3, 8);
  const std::string files[] = {png_of(p), *encode_jpeg(p, 90), webp_of(to_rgba8(p))};
  const char* prefixes[] = {"png: ", "jpeg: ", "webp: "};
  for (int f = 0; f < 3; ++f) {
    const std::string& whole = files[f];
    for (double cut : {0.2, 0.5, 0.9}) {
      const std::string part = whole.substr(0, std::max<std::size_t>(30, std::size_t(double(whole.size()) * cut)));
      auto r = decode(part);
      ASSERT_FALSE(r) << prefixes[f] << " cut at " << cut;
      EXPECT_EQ(r.error().message.rfind(prefixes[f], 0), 0u) << r.error().message;
    }
  }
}

TEST(ImageCodecs, CorruptFilesAreRefused) {
  const Picture p = pattern(40, 40, 3, 8);
  std::string png = png_of(p);
  png[png.find("IDAT") + 8] ^= 0x55;  // the chunk's CRC no longer matches
  auto r = decode(png);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("png: ", 0), 0u);

  std::string jpg = *encode_jpeg(p, 90);
  // Damage every byte of the quantisation and Huffman tables' markers.
  for (std::size_t i = 2; i < 200 && i < jpg.size(); ++i)
    if (std::uint8_t(jpg[i - 1]) == 0xFF && (std::uint8_t(jpg[i]) == 0xDB || std::uint8_t(jpg[i]) == 0xC4)) jpg[i] = char(0x01);
  r = decode(jpg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("jpeg: ", 0), 0u) << r.error().message;

  std::string webp = webp_of(to_rgba8(p));
  for (std::size_t i = 21; i < webp.size(); ++i) webp[i] = char(webp[i] ^ 0xA5);
  r = decode(webp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("webp: ", 0), 0u);
}

TEST(ImageCodecs, DecompressionBombsAreRefusedByTheirHeader) {
  // A tiny PNG whose header declares 65535 × 65535 (the header's CRC made right again).
  std::string png = png_of(pattern(8, 8, 4, 8));
  put_be32(png, 16, 65535);
  put_be32(png, 20, 65535);
  put_be32(png, 29, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  auto r = decode(png);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "image too large (65535×65535; at most 8192×8192)");

  // A WebP with an extended header declaring a 65535 × 65535 canvas.
  const std::string inner = webp_of(pattern(8, 8, 4, 8)).substr(12);
  std::string vp8x("VP8X\x0a\0\0\0\x10\0\0\0", 12);
  for (int k = 0; k < 2; ++k) vp8x += std::string("\xfe\xff\0", 3);  // 65534 + 1, 24 bits
  std::string webp = "RIFF" + std::string(4, '\0') + "WEBP" + vp8x + inner;
  const std::uint32_t riff = std::uint32_t(webp.size() - 8);
  std::memcpy(webp.data() + 4, &riff, 4);
  r = decode(webp);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message == "image too large (65535×65535; at most 8192×8192)" ||
              r.error().message.rfind("webp: ", 0) == 0)
      << r.error().message;

  // The limits themselves: one pixel past a side.
  Limits small;
  small.max_side = 16;
  small.max_pixels = 256;
  EXPECT_TRUE(decode(png_of(pattern(16, 16, 3, 8)), small));
  EXPECT_EQ(decode(png_of(pattern(17, 2, 3, 8)), small).error().message, "image too large (17×2; at most 16×16)");
}

TEST(ImageCodecs, TheDecodedBytesAreCappedBeforeDecoding) {
  // 8192 × 8192 is within the pixel limit, but in 16-bit RGBA its pixels take 512 MiB: the
  // header alone refuses it, cut short (334 bytes) or whole.
  const std::string cut = fixture::png_file(8192, 8192, 16, 6, 8, 334);
  ASSERT_EQ(cut.size(), 334u);
  auto r = decode(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "image too large (8192×8192, 512 MiB decoded; at most 256 MiB)");
  // The cap counts the decoded layout's channels and sample bytes, one byte past it refused.
  struct Case {
    std::uint32_t w, h;
    std::uint8_t depth, colour;
    std::uint64_t max_bytes;
    const char* error;  // "" : within the limits
  } cases[] = {
      {64, 64, 16, 6, 64 * 64 * 8, ""},
      {64, 64, 16, 6, 64 * 64 * 8 - 1, "image too large (64×64, 32768 bytes decoded; at most 32767 bytes)"},
      {64, 64, 8, 2, 64 * 64 * 3, ""},
      {64, 64, 8, 0, 64 * 64 - 1, "image too large (64×64, 4096 bytes decoded; at most 4095 bytes)"},
  };
  for (const auto& c : cases) {
    Limits l;
    l.max_bytes = c.max_bytes;
    auto d = decode(fixture::png_file(c.w, c.h, c.depth, c.colour), l);
    if (*c.error) {
      ASSERT_FALSE(d) << c.error;
      EXPECT_EQ(d.error().message, c.error);
    } else {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(d->width, c.w);
    }
  }
  // The other decoders and a picture made in memory keep the same cap.
  Limits tiny;
  tiny.max_bytes = 40 * 40 * 3 - 1;
  const Picture p = pattern(40, 40, 3, 8);
  EXPECT_EQ(decode(*encode_jpeg(p, 90), tiny).error().message, "image too large (40×40, 4800 bytes decoded; at most 4799 bytes)");
  // (WebP's own header says whether it keeps the opaque alpha channel.)
  EXPECT_EQ(decode(webp_of(to_rgba8(p)), tiny).error().message.rfind("image too large (40×40, ", 0), 0u);
  EXPECT_FALSE(make_picture(40, 40, 3, 8, tiny));
}

TEST(ImageCodecs, APngTooShortForItsPixelsFailsAsTruncated) {
  // 8-bit RGBA at 8192 × 8192 is within every limit; 334 bytes cannot hold its 256 MiB of
  // rows, however well they compress, and a file whose rows stop early fails where they stop.
  for (const std::string& png : {fixture::png_file(8192, 8192, 8, 6, 8, 334), fixture::png_file(8192, 8192, 8, 6, 8)}) {
    auto r = decode(png);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("png: ", 0), 0u) << r.error().message;
  }
  EXPECT_EQ(decode(fixture::png_file(8192, 8192, 8, 6, 8, 334)).error().message, "png: truncated file");
  // Whole files within the limits decode, however far their rows compress.
  for (std::uint8_t colour : {0, 2, 6}) {
    auto whole = decode(fixture::png_file(1024, 768, 8, colour));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->height, 768u);
    EXPECT_TRUE(std::all_of(whole->data.begin(), whole->data.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(ImageResize, ConstantPicturesStayConstant) {
  for (Filter f : {Filter::kTriangle, Filter::kLanczos3}) {
    auto p = make_picture(50, 30, 4, 8);
    for (std::size_t i = 0; i < p->data.size(); i += 4) p->data[i] = 200, p->data[i + 1] = 10, p->data[i + 2] = 90, p->data[i + 3] = 255;
    for (auto [w, h] : {std::pair{13u, 7u}, std::pair{120u, 64u}, std::pair{1u, 1u}}) {
      const Picture r = resize(*p, w, h, f);
      ASSERT_EQ(r.width, w);
      ASSERT_EQ(r.height, h);
      for (std::size_t i = 0; i < r.data.size(); i += 4) {
        ASSERT_EQ(r.data[i], 200);
        ASSERT_EQ(r.data[i + 3], 255);
      }
    }
  }
}

TEST(ImageResize, TransparentPixelsLendNoColour) {
  // Left half opaque red, right half fully transparent green: no green may appear.
  auto p = make_picture(40, 10, 4, 8);
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) {
      std::uint8_t* px = &p->data[(y * 40 + x) * 4];
      if (x < 20) {
        px[0] = 255, px[3] = 255;
      } else {
        px[1] = 255, px[3] = 0;
      }
    }
  const Picture r = resize(*p, 15, 4, Filter::kLanczos3);
  for (std::size_t i = 0; i < r.data.size(); i += 4)
    if (r.data[i + 3] > 0) {
      EXPECT_EQ(r.data[i + 1], 0) << "pixel " << i / 4;
    }
}

TEST(ImageResize, SixteenBitsStaySixteenBits) {
  const Picture p = pattern(64, 64, 4, 16);
  const Picture r = resize(p, 20, 20, Filter::kLanczos3);
  EXPECT_EQ(r.depth, 16);
  EXPECT_EQ(r.channels, 4);
  EXPECT_EQ(r.data.size(), 20u * 20 * 4 * 2);
  EXPECT_EQ(resize(p, 64, 64, Filter::kLanczos3), p);
}

TEST(ImageCrop, CutsTheRectangle) {
  const Picture p = pattern(10, 8, 3, 16);
  const Picture c = crop(p, 3, 2, 4, 5);
  ASSERT_EQ(c.width, 4u);
  ASSERT_EQ(c.height, 5u);
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 4; ++x)
      for (std::uint32_t k = 0; k < 3; ++k) ASSERT_EQ(c.sample(x, y, k), p.sample(x + 3, y + 2, k));
  EXPECT_EQ(crop(p, 8, 6, 10, 10).width, 2u);  // clipped to the picture
}

TEST(ImageConvert, ToRgba8SpreadsGreyAndScalesDepth) {
  auto p = make_picture(1, 1, 2, 16);
  const std::uint16_t v[2] = {65535, 32768};
  std::memcpy(p->data.data(), v, 4);
  const Picture q = to_rgba8(*p);
  EXPECT_EQ(q.data, (std::vector<std::uint8_t>{255, 255, 255, 128}));
  EXPECT_EQ(to_rgb8(*p).data, (std::vector<std::uint8_t>{255, 255, 255}));
}

}  // namespace
}  // namespace kavri::image
