// The three decoders and two encoders. libpng and libjpeg report a fatal error by a long
// jump; each jump lands in a small function whose own frame holds no object with a
// destructor: everything that owns memory lives in a context struct of the caller, which
// destroys the library's state and frees its buffers on both roads.
#include "kavri/image/image.hpp"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

namespace kavri::image {

namespace {

constexpr std::string_view kNotAnImage = "not a PNG, JPEG or WebP image";

bool is_big_endian() {
  const std::uint16_t one = 1;
  std::uint8_t b = 0;
  std::memcpy(&b, &one, 1);
  return b == 0;
}

Result<void> check_size(std::uint64_t w, std::uint64_t h, const Limits& limits) {
  if (w == 0 || h == 0) return fail("image has no pixels ({}×{})", w, h);
  if (w > limits.max_side || h > limits.max_side || w * h > limits.max_pixels)
    return fail("image too large ({}×{}; at most {}×{})", w, h, limits.max_side, limits.max_side);
  return {};
}

// The decoded layout against the byte limit: checked once the header has told the layout,
// before any pixel buffer is made.
Result<void> check_bytes(std::uint64_t w, std::uint64_t h, std::uint64_t pixel_bytes, const Limits& limits) {
  const std::uint64_t bytes = w * h * pixel_bytes;
  if (bytes <= limits.max_bytes) return {};
  constexpr std::uint64_t kMiB = 1 << 20;
  if (limits.max_bytes % kMiB == 0)
    return fail("image too large ({}×{}, {} MiB decoded; at most {} MiB)", w, h, (bytes + kMiB - 1) / kMiB,
                limits.max_bytes / kMiB);
  return fail("image too large ({}×{}, {} bytes decoded; at most {} bytes)", w, h, bytes, limits.max_bytes);
}

// Deflate turns at most 258 bytes into 2 bits (a length and a distance code of one bit each):
// compressed data shorter than a 1032th of what it stands for cannot be whole.
constexpr std::uint64_t kDeflateMaxRatio = 1032;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// ---- PNG ------------------------------------------------------------------------------

struct PngRead {
  std::string_view in;
  std::size_t pos = 0;
  Limits limits;
  Picture out;
  std::vector<png_bytep> rows;
  char message[200] = {};
  bool too_large = false;
  std::uint32_t declared_w = 0, declared_h = 0;
  std::string refusal;  // a limit's text, when the decoded layout is refused
};

void png_fail(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
  auto* ctx = static_cast<PngRead*>(png_get_io_ptr(png));
  if (ctx->in.size() - ctx->pos < n) png_error(png, "truncated file");
  std::memcpy(out, ctx->in.data() + ctx->pos, n);
  ctx->pos += n;
}

// Everything between setjmp and the last library call; returns false after a long jump.
bool png_read_run(png_structp png, png_infop info, PngRead* ctx) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, ctx, png_read_mem);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  ctx->declared_w = w;
  ctx->declared_h = h;
  if (!check_size(w, h, ctx->limits)) {
    ctx->too_large = true;
    return false;
  }
  const int type = png_get_color_type(png, info);
  const int bits = png_get_bit_depth(png, info);
  const int file_channels = png_get_channels(png, info);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && bits < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (bits == 16 && !is_big_endian()) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) png_error(png, "unsupported pixel layout");
  if (auto ok = check_bytes(w, h, std::uint64_t(channels) * (depth / 8), ctx->limits); !ok) {
    ctx->refusal = ok.error().message;
    return false;
  }
  // The filtered rows of the file (a filter byte each; more with interlacing) are at least
  // this long; what is left of the file must be able to hold them compressed.
  const std::uint64_t file_row = (std::uint64_t(w) * std::uint64_t(bits) * std::uint64_t(file_channels) + 7) / 8;
  const std::uint64_t filtered = std::uint64_t(h) * (file_row + 1);
  const std::uint64_t left = ctx->in.size() - ctx->pos;
  if ((left + 64) * kDeflateMaxRatio < filtered) png_error(png, "truncated file");
  ctx->out.width = w;
  ctx->out.height = h;
  ctx->out.channels = static_cast<std::uint8_t>(channels);
  ctx->out.depth = static_cast<std::uint8_t>(depth);
  const std::size_t row = ctx->out.row_bytes();
  if (png_get_rowbytes(png, info) != row) png_error(png, "unexpected row size");
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    // Each pass fills in rows across the whole picture.
    ctx->out.data.resize(row * h);
    ctx->rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) ctx->rows[y] = ctx->out.data.data() + std::size_t(y) * row;
    png_read_image(png, ctx->rows.data());
  } else {
    // Row by row into reserved memory: only the rows the file really holds are touched.
    ctx->out.data.reserve(row * h);
    for (png_uint_32 y = 0; y < h; ++y) {
      ctx->out.data.resize(std::size_t(y + 1) * row);
      png_read_row(png, ctx->out.data.data() + std::size_t(y) * row, nullptr);
    }
  }
  png_read_end(png, nullptr);
  return true;
}

Result<Picture> decode_png(std::string_view bytes, const Limits& limits) {
  PngRead ctx;
  ctx.in = bytes;
  ctx.limits = limits;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, png_fail, png_warn);
  if (!png) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return fail("png: out of memory");
  }
  const bool ok = png_read_run(png, info, &ctx);
  png_destroy_read_struct(&png, &info, nullptr);
  if (ctx.too_large) {
    auto r = check_size(ctx.declared_w, ctx.declared_h, limits);
    return fail(r.error());
  }
  if (!ctx.refusal.empty()) return fail("{}", ctx.refusal);
  if (!ok) return fail("png: {}", ctx.message);
  return std::move(ctx.out);
}

struct PngWrite {
  const Picture* in = nullptr;
  std::string out;
  std::vector<png_bytep> rows;
  char message[200] = {};
};

void png_write_mem(png_structp png, png_bytep data, png_size_t n) {
  auto* ctx = static_cast<PngWrite*>(png_get_io_ptr(png));
  ctx->out.append(reinterpret_cast<const char*>(data), n);
}
void png_flush_mem(png_structp) {}
void png_write_fail(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<PngWrite*>(png_get_error_ptr(png));
  std::snprintf(ctx->message, sizeof ctx->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}

bool png_write_run(png_structp png, png_infop info, PngWrite* ctx) {
  if (setjmp(png_jmpbuf(png))) return false;
  const Picture& p = *ctx->in;
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, ctx, png_write_mem, png_flush_mem);
  png_set_IHDR(png, info, p.width, p.height, p.depth, kTypes[p.channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  if (p.depth == 16 && !is_big_endian()) png_set_swap(png);
  ctx->rows.resize(p.height);
  for (std::uint32_t y = 0; y < p.height; ++y)
    ctx->rows[y] = const_cast<png_bytep>(p.data.data() + std::size_t(y) * p.row_bytes());
  png_write_image(png, ctx->rows.data());
  png_write_end(png, nullptr);
  return true;
}

// ---- JPEG -----------------------------------------------------------------------------

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool truncated = false;
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
// Warnings are not printed; a premature end of data makes the decode fail, since the library
// would fill the missing rows with grey.
void jpeg_note(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) err->truncated = true;
}

struct JpegRead {
  jpeg_decompress_struct cinfo;
  JpegError err;
  std::string_view in;
  Limits limits;
  Picture out;
  std::vector<std::uint8_t> cmyk_row;
  bool too_large = false;
  std::uint32_t declared_w = 0, declared_h = 0;
  std::string refusal;  // a limit's text, when the decoded layout is refused
};

bool jpeg_read_run(JpegRead* ctx) {
  if (setjmp(ctx->err.jump)) return false;
  jpeg_decompress_struct* cinfo = &ctx->cinfo;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = 768L << 20;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(ctx->in.data()), ctx->in.size());
  jpeg_read_header(cinfo, TRUE);
  ctx->declared_w = cinfo->image_width;
  ctx->declared_h = cinfo->image_height;
  if (!check_size(cinfo->image_width, cinfo->image_height, ctx->limits)) {
    ctx->too_large = true;
    return false;
  }
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  if (cmyk) cinfo->out_color_space = JCS_CMYK;
  else if (cinfo->jpeg_color_space == JCS_GRAYSCALE) cinfo->out_color_space = JCS_GRAYSCALE;
  else cinfo->out_color_space = JCS_RGB;
  if (auto ok = check_bytes(cinfo->image_width, cinfo->image_height,
                            cinfo->out_color_space == JCS_GRAYSCALE ? 1 : 3, ctx->limits);
      !ok) {
    ctx->refusal = ok.error().message;
    return false;
  }
  jpeg_start_decompress(cinfo);
  Picture& p = ctx->out;
  p.width = cinfo->output_width;
  p.height = cinfo->output_height;
  p.depth = 8;
  p.channels = cinfo->out_color_space == JCS_GRAYSCALE ? 1 : 3;
  // Scanline by scanline into reserved memory: a file cut short touches only what it held.
  p.data.reserve(p.row_bytes() * p.height);
  if (cmyk) ctx->cmyk_row.resize(std::size_t(p.width) * 4);
  while (cinfo->output_scanline < cinfo->output_height) {
    p.data.resize(std::size_t(cinfo->output_scanline + 1) * p.row_bytes());
    std::uint8_t* row = p.data.data() + std::size_t(cinfo->output_scanline) * p.row_bytes();
    JSAMPROW rows[1] = {cmyk ? ctx->cmyk_row.data() : row};
    jpeg_read_scanlines(cinfo, rows, 1);
    if (cmyk) {
      // Adobe's CMYK JPEGs store the inks inverted; that is what the saw_Adobe_marker says.
      const bool inverted = cinfo->saw_Adobe_marker;
      for (std::uint32_t x = 0; x < p.width; ++x) {
        unsigned c = ctx->cmyk_row[x * 4], m = ctx->cmyk_row[x * 4 + 1], ye = ctx->cmyk_row[x * 4 + 2],
                 k = ctx->cmyk_row[x * 4 + 3];
        if (!inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
        row[x * 3] = static_cast<std::uint8_t>(c * k / 255);
        row[x * 3 + 1] = static_cast<std::uint8_t>(m * k / 255);
        row[x * 3 + 2] = static_cast<std::uint8_t>(ye * k / 255);
      }
    }
    if (ctx->err.truncated) return false;
  }
  jpeg_finish_decompress(cinfo);
  return !ctx->err.truncated;
}

Result<Picture> decode_jpeg(std::string_view bytes, const Limits& limits) {
  auto ctx = std::make_unique<JpegRead>();
  ctx->in = bytes;
  ctx->limits = limits;
  ctx->cinfo.err = jpeg_std_error(&ctx->err.mgr);
  ctx->err.mgr.error_exit = jpeg_fail;
  ctx->err.mgr.emit_message = jpeg_note;
  const bool ok = jpeg_read_run(ctx.get());
  jpeg_destroy_decompress(&ctx->cinfo);
  if (ctx->too_large) return fail(check_size(ctx->declared_w, ctx->declared_h, limits).error());
  if (!ctx->refusal.empty()) return fail("{}", ctx->refusal);
  if (ctx->err.truncated) return fail("jpeg: truncated file");
  if (!ok) return fail("jpeg: {}", ctx->err.message);
  return std::move(ctx->out);
}

struct JpegWrite {
  jpeg_compress_struct cinfo;
  JpegError err;
  const Picture* in = nullptr;  // 8-bit RGB
  int quality = 85;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
};

bool jpeg_write_run(JpegWrite* ctx) {
  if (setjmp(ctx->err.jump)) return false;
  jpeg_compress_struct* cinfo = &ctx->cinfo;
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &ctx->buf, &ctx->size);
  cinfo->image_width = ctx->in->width;
  cinfo->image_height = ctx->in->height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, ctx->quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row[1] = {const_cast<JSAMPROW>(ctx->in->data.data() + std::size_t(cinfo->next_scanline) * ctx->in->row_bytes())};
    jpeg_write_scanlines(cinfo, row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

// ---- WebP -----------------------------------------------------------------------------

Result<Picture> decode_webp(std::string_view bytes, const Limits& limits) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return fail("webp: not a readable WebP header");
  if (f.width <= 0 || f.height <= 0) return fail("webp: no pixels");
  if (auto ok = check_size(std::uint32_t(f.width), std::uint32_t(f.height), limits); !ok) return fail(ok.error());
  if (auto ok = check_bytes(std::uint32_t(f.width), std::uint32_t(f.height), f.has_alpha ? 4 : 3, limits); !ok)
    return fail(ok.error());
  Picture p;
  p.width = std::uint32_t(f.width);
  p.height = std::uint32_t(f.height);
  p.channels = f.has_alpha ? 4 : 3;
  p.depth = 8;
  p.data.resize(p.row_bytes() * p.height);
  const int stride = static_cast<int>(p.row_bytes());
  const auto* done = f.has_alpha ? WebPDecodeRGBAInto(data, bytes.size(), p.data.data(), p.data.size(), stride)
                                 : WebPDecodeRGBInto(data, bytes.size(), p.data.data(), p.data.size(), stride);
  if (!done) return fail("webp: the image data is truncated or corrupt");
  return p;
}

}  // namespace

std::optional<Format> sniff(std::string_view bytes) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return Format::kPng;
  if (bytes.size() >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return Format::kJpeg;
  if (bytes.size() >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0) return Format::kWebp;
  return std::nullopt;
}

std::string_view mime_of(Format f) {
  switch (f) {
    case Format::kPng: return "image/png";
    case Format::kJpeg: return "image/jpeg";
    case Format::kWebp: return "image/webp";
  }
  return "application/octet-stream";
}

std::uint32_t Picture::sample(std::uint32_t x, std::uint32_t y, std::uint32_t c) const {
  const std::size_t i = (std::size_t(y) * width + x) * channels + c;
  if (depth == 8) return data[i];
  std::uint16_t v;
  std::memcpy(&v, data.data() + i * 2, 2);
  return v;
}

Result<Picture> make_picture(std::uint32_t width, std::uint32_t height, std::uint8_t channels, std::uint8_t depth,
                             const Limits& limits) {
  if (channels < 1 || channels > 4 || (depth != 8 && depth != 16)) return fail("unsupported pixel layout");
  if (auto ok = check_size(width, height, limits); !ok) return fail(ok.error());
  if (auto ok = check_bytes(width, height, std::uint64_t(channels) * (depth / 8), limits); !ok) return fail(ok.error());
  Picture p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.depth = depth;
  p.data.assign(p.row_bytes() * height, 0);
  return p;
}

Result<Info> probe(std::string_view bytes) {
  auto f = sniff(bytes);
  if (!f) return fail("{}", kNotAnImage);
  const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Info info;
  info.format = *f;
  switch (*f) {
    case Format::kPng:
      if (bytes.size() < 24 || std::memcmp(d + 12, "IHDR", 4) != 0) return fail("png: no image header");
      info.width = be32(d + 16);
      info.height = be32(d + 20);
      return info;
    case Format::kWebp: {
      int w = 0, h = 0;
      if (!WebPGetInfo(d, bytes.size(), &w, &h)) return fail("webp: not a readable WebP header");
      info.width = std::uint32_t(w);
      info.height = std::uint32_t(h);
      return info;
    }
    case Format::kJpeg: {
      // The first start-of-frame marker carries the size.
      std::size_t i = 2;
      while (i + 4 <= bytes.size()) {
        if (d[i] != 0xFF) return fail("jpeg: corrupt marker");
        const std::uint8_t m = d[i + 1];
        if (m == 0xFF) { ++i; continue; }
        const std::size_t len = (std::size_t(d[i + 2]) << 8) | d[i + 3];
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
          if (i + 9 > bytes.size()) break;
          info.height = (std::uint32_t(d[i + 5]) << 8) | d[i + 6];
          info.width = (std::uint32_t(d[i + 7]) << 8) | d[i + 8];
          return info;
        }
        if (len < 2) return fail("jpeg: corrupt marker");
        i += 2 + len;
      }
      return fail("jpeg: no frame header");
    }
  }
  return fail("{}", kNotAnImage);
}

Result<Picture> decode(std::string_view bytes, const Limits& limits) {
  auto f = sniff(bytes);
  if (!f) return fail("{}", kNotAnImage);
  switch (*f) {
    case Format::kPng: return decode_png(bytes, limits);
    case Format::kJpeg: return decode_jpeg(bytes, limits);
    case Format::kWebp: return decode_webp(bytes, limits);
  }
  return fail("{}", kNotAnImage);
}

Result<std::string> encode_png(const Picture& p) {
  if (p.empty() || p.channels < 1 || p.channels > 4 || (p.depth != 8 && p.depth != 16) ||
      p.data.size() != p.row_bytes() * p.height)
    return fail("png: nothing to encode");
  PngWrite ctx;
  ctx.in = &p;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, png_write_fail, png_warn);
  if (!png) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png: out of memory");
  }
  const bool ok = png_write_run(png, info, &ctx);
  png_destroy_write_struct(&png, &info);
  if (!ok) return fail("png: {}", ctx.message);
  return std::move(ctx.out);
}

Result<std::string> encode_jpeg(const Picture& p, int quality) {
  if (p.empty() || p.data.size() != p.row_bytes() * p.height) return fail("jpeg: nothing to encode");
  const Picture rgb = to_rgb8(p);
  auto ctx = std::make_unique<JpegWrite>();
  ctx->in = &rgb;
  ctx->quality = quality < 1 ? 1 : quality > 100 ? 100 : quality;
  ctx->cinfo.err = jpeg_std_error(&ctx->err.mgr);
  ctx->err.mgr.error_exit = jpeg_fail;
  ctx->err.mgr.emit_message = jpeg_note;
  const bool ok = jpeg_write_run(ctx.get());
  jpeg_destroy_compress(&ctx->cinfo);
  std::string out;
  if (ok && ctx->buf) out.assign(reinterpret_cast<const char*>(ctx->buf), ctx->size);
  std::free(ctx->buf);
  if (!ok) return fail("jpeg: {}", ctx->err.message);
  return out;
}

namespace {

// Any layout to 8-bit grey/RGB with or without alpha.
Picture convert8(const Picture& p, bool alpha) {
  Picture out;
  out.width = p.width;
  out.height = p.height;
  out.depth = 8;
  out.channels = alpha ? 4 : 3;
  out.data.resize(out.row_bytes() * out.height);
  const bool grey = p.channels <= 2;
  const std::uint32_t max = p.max_value();
  auto to8 = [&](std::uint32_t v) { return static_cast<std::uint8_t>(p.depth == 8 ? v : (v * 255 + max / 2) / max); };
  std::uint8_t* o = out.data.data();
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint8_t r = to8(p.sample(x, y, 0));
      const std::uint8_t g = grey ? r : to8(p.sample(x, y, 1));
      const std::uint8_t b = grey ? r : to8(p.sample(x, y, 2));
      *o++ = r, *o++ = g, *o++ = b;
      if (alpha) *o++ = p.has_alpha() ? to8(p.sample(x, y, p.channels - 1)) : 255;
    }
  return out;
}

}  // namespace

Picture to_rgba8(const Picture& p) {
  if (p.channels == 4 && p.depth == 8) return p;
  return convert8(p, true);
}
Picture to_rgb8(const Picture& p) {
  if (p.channels == 3 && p.depth == 8) return p;
  return convert8(p, false);
}

Picture crop(const Picture& p, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  x = std::min(x, p.width);
  y = std::min(y, p.height);
  w = std::min(w, p.width - x);
  h = std::min(h, p.height - y);
  Picture out;
  out.width = w;
  out.height = h;
  out.channels = p.channels;
  out.depth = p.depth;
  out.data.resize(out.row_bytes() * h);
  const std::size_t px = std::size_t(p.channels) * p.sample_bytes();
  for (std::uint32_t r = 0; r < h; ++r)
    std::memcpy(out.data.data() + std::size_t(r) * out.row_bytes(),
                p.data.data() + std::size_t(y + r) * p.row_bytes() + std::size_t(x) * px, out.row_bytes());
  return out;
}

}  // namespace kavri::image
