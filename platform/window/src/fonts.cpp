#include "kavri/window/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

extern "C" {
extern const unsigned char kavri_dejavu_sans_start[];
extern const unsigned char kavri_dejavu_sans_end[];
}

namespace kavri::window {

namespace {

// Latin-1 and Latin Extended-A and -B (Polish, Swedish and the Western languages), the IPA
// and modifier letters, and the combining marks that accents written apart use (diacritical
// marks with their extended and supplement blocks, the marks for symbols, the half marks);
// Cyrillic with its supplement (Ukrainian, Russian); general punctuation (dashes, quotes,
// ellipsis), currency, letter-like symbols (№), arrows, mathematical operators (the minus
// sign, ≈), technical symbols, geometric shapes, miscellaneous symbols and dingbats (check
// marks, warning sign), the arrows of miscellaneous symbols (⬆ ⬇) that status texts and
// buttons use, and the replacement character.
constexpr ImWchar kRanges[] = {
    0x0020, 0x036F, 0x0400, 0x052F, 0x1AB0, 0x1AFF, 0x1DC0, 0x1DFF, 0x2000, 0x206F,
    0x20A0, 0x20FF, 0x2100, 0x214F, 0x2190, 0x21FF, 0x2200, 0x22FF, 0x2300, 0x23FF,
    0x25A0, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0xFE20, 0xFE2F,
    0xFFFD, 0xFFFD, 0,
};

}  // namespace

std::span<const ImWchar> glyph_ranges() { return {kRanges, std::size(kRanges)}; }

std::vector<ImWchar> glyph_ranges_with(std::span<const char32_t> extra) {
  std::vector<ImWchar> out(kRanges, kRanges + std::size(kRanges) - 1);
  for (char32_t c : extra) {
    if (c < 0x20 || c > 0xFFFF || in_glyph_ranges(c)) continue;
    auto w = static_cast<ImWchar>(c);
    // Neighbouring code points extend the previous pair.
    if (out.size() >= 2 && out.back() + 1 == w && out.back() != 0xFFFD) {
      out.back() = w;
    } else {
      out.push_back(w);
      out.push_back(w);
    }
  }
  out.push_back(0);
  return out;
}

bool in_glyph_ranges(char32_t c) {
  for (std::size_t i = 0; kRanges[i] != 0; i += 2)
    if (c >= kRanges[i] && c <= kRanges[i + 1]) return true;
  return false;
}

std::span<const unsigned char> builtin_dejavu_sans() {
  return {kavri_dejavu_sans_start, static_cast<std::size_t>(kavri_dejavu_sans_end - kavri_dejavu_sans_start)};
}

std::optional<std::string> find_font_file(std::string_view family) {
  static std::mutex m;  // fontconfig's configuration is not safe to build from two threads
  std::lock_guard lk(m);
  if (!FcInit()) return std::nullopt;
  std::string fam(family);
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(fam.c_str()));
  if (!pat) return std::nullopt;
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pat, &res);
  std::optional<std::string> out;
  if (match) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
      std::string path(reinterpret_cast<const char*>(file));
      // Only TrueType and OpenType outlines: the atlas builder reads nothing else.
      auto ext = std::filesystem::path(path).extension().string();
      std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if ((ext == ".ttf" || ext == ".otf") && std::filesystem::exists(path)) out = std::move(path);
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pat);
  return out;
}

ImFont* add_font(ImFontAtlas& atlas, std::string_view family, float pixels, const ImWchar* ranges) {
  if (!ranges) ranges = glyph_ranges().data();
  auto dejavu = builtin_dejavu_sans();
  ImFontConfig base;
  base.FontDataOwnedByAtlas = false;
  base.OversampleH = 1;  // glyphs snap to whole pixels: oversampling would only grow the atlas
  base.OversampleV = 1;
  base.PixelSnapH = true;
  ImFont* font = nullptr;
  auto file = find_font_file(family);
  bool own_is_dejavu = file && std::filesystem::path(*file).filename() == "DejaVuSans.ttf";
  if (file && !own_is_dejavu) {
    ImFontConfig cfg = base;
    cfg.FontDataOwnedByAtlas = true;
    font = atlas.AddFontFromFileTTF(file->c_str(), pixels, &cfg, ranges);
  }
  ImFontConfig fb = base;
  fb.MergeMode = font != nullptr;
  // ImGui reads the data in place (it is never freed: it is part of the program).
  ImFont* fallback = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(dejavu.data()),
                                                static_cast<int>(dejavu.size()), pixels, &fb, ranges);
  font = font ? font : fallback;
  if (auto sym = find_font_file("Symbola"); font && sym && sym->find("Symbola") != std::string::npos) {
    ImFontConfig sc = base;
    sc.FontDataOwnedByAtlas = true;
    sc.MergeMode = true;
    atlas.AddFontFromFileTTF(sym->c_str(), pixels, &sc, ranges);
  }
  return font;
}

bool font_has_glyph(const ImFont& font, char32_t c) {
  if (c > 0xFFFF) return false;  // the atlas uses 16-bit code points
  return const_cast<ImFont&>(font).FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace kavri::window
