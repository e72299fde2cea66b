// PNG files written byte by byte for the decoders' limits: the signature, an IHDR with the
// declared size and layout, one IDAT holding zlib's compression of plain rows (filter 0, every
// sample 0) and IEND, each chunk with its CRC. `keep` cuts the file after that many bytes, as
// a download or a copy that stopped early leaves it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavri::image::fixture {

inline void put_be32(std::string& s, std::uint32_t v) {
  s += char(v >> 24), s += char(v >> 16), s += char(v >> 8), s += char(v);
}

inline void put_chunk(std::string& out, const char* type, const std::string& body) {
  put_be32(out, std::uint32_t(body.size()));
  std::string typed = std::string(type, 4) + body;
  out += typed;
  put_be32(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()))));
}

// colour_type: 0 grey, 2 RGB, 4 grey+alpha, 6 RGBA; depth 8 or 16. `rows` of the picture's rows
// are compressed (all of them when it is 0 or larger than the height).
inline std::string png_file(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour_type,
                            std::uint32_t rows = 0, std::size_t keep = 0) {
  const unsigned channels = colour_type == 0 ? 1 : colour_type == 2 ? 3 : colour_type == 4 ? 2 : 4;
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += char(depth), ihdr += char(colour_type), ihdr += '\0', ihdr += '\0', ihdr += '\0';
  put_chunk(out, "IHDR", ihdr);
  if (rows == 0 || rows > height) rows = height;
  const std::size_t raw_size = std::size_t(rows) * (1 + std::size_t(width) * channels * depth / 8);
  // Zeros compress to the same few bytes whatever they stand for; deflated in pieces so the
  // test never holds the raw rows of a large picture.
  z_stream z{};
  deflateInit(&z, 9);
  std::string idat;
  std::vector<Bytef> zeros(1 << 20, 0), buf(1 << 16);
  std::size_t left = raw_size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t n = left < zeros.size() ? left : zeros.size();
    left -= n;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = zeros.data();
    z.avail_in = uInt(n);
    do {
      z.next_out = buf.data();
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", "");
  if (keep != 0 && keep < out.size()) out.resize(keep);
  return out;
}

}  // namespace kavri::image::fixture
