#include "kavri/window/peer_text.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "kavri/window/fonts.hpp"

using namespace kavri::window;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An ImGui context of its own with the window's font atlas, drawing with the renderer's
// large-mesh support as the OpenGL 3 backend has it.
class Context {
 public:
  Context() {
    prev_ = ImGui::GetCurrentContext();
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    font_ = add_font(*io.Fonts, "sans-serif", 15.0f);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)));
  }
  ~Context() {
    ImGui::DestroyContext(ctx_);
    ImGui::SetCurrentContext(prev_);
  }
  ImFont& font() { return *font_; }

 private:
  ImGuiContext* prev_ = nullptr;
  ImGuiContext* ctx_ = nullptr;
  ImFont* font_ = nullptr;
};

}  // namespace

TEST(PeerText, DrawableTextSettlesBytesBreaksAndControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b\xC3", "a\uFFFDb\uFFFD"},
      {"\xED\xA0\x80x", "\uFFFD\uFFFD\uFFFDx"},  // an encoded surrogate is not UTF-8
      {"one\r\ntwo\rthree\nfour\u2028five\u0085six", "one\ntwo\nthree\nfour\nfive\nsix"},
      {"tab\there", "tab\there"},
      {"bell\a esc\x1B del\x7F c1\u009B.", "bell esc del c1."},
      {"e\u0301 = \u00E9", "\u00E9 = \u00E9"},  // composed where Unicode has the letter
      {"zero\u200Dwidth", "zero\u200Dwidth"},
  };
  for (const auto& c : cases) EXPECT_EQ(drawable_text(c.in, nullptr), c.out) << c.in;
  EXPECT_EQ(one_line_text("name\r\nof\ta\nfile\u2029.txt", nullptr), "name of a file .txt");
  EXPECT_EQ(drawable_text("abcdef", nullptr, 3), "abc…");
  EXPECT_EQ(drawable_text("abc", nullptr, 3), "abc");
  // A long text is read only as far as the characters kept, cut between characters.
  EXPECT_EQ(drawable_text(repeat("\u00E9", 5000), nullptr, 2), "\u00E9\u00E9…");
  EXPECT_EQ(one_line_text("x" + repeat("\u0301", 5000), nullptr, 8), "x\u0301\u0301\u0301");
}

TEST(PeerText, CombiningMarksAreKeptOnlyWhereTheFontHasThemAndNeverPiledHigh) {
  // With no font, the glyph ranges decide: the diacritical marks are in them, Hebrew points
  // are not.
  EXPECT_EQ(drawable_text("q\u0301\u0302", nullptr), "q\u0301\u0302");
  EXPECT_EQ(drawable_text("\u05D0\u05B0x", nullptr), "\u05D0x");
  // A pile of marks on one letter keeps three; the next letter starts again.
  EXPECT_EQ(drawable_text("q" + repeat("\u0300", 40) + "x\u0300", nullptr), "q\u0300\u0300\u0300x\u0300");
  // The window's own font draws the diacritical marks.
  Context c;
  EXPECT_TRUE(font_has_glyph(c.font(), U'\u0301'));
  EXPECT_TRUE(font_has_glyph(c.font(), U'\u0323'));
  EXPECT_EQ(drawable_text("q\u0323\u0301", &c.font()), "q\u0323\u0301");
  // A font without them leaves them out instead of drawing boxes.
  ImFontAtlas bare;
  ImFont* plain = bare.AddFontDefault();
  bare.Build();
  EXPECT_EQ(drawable_text("q\u0323\u0301.", plain), "q.");
}

TEST(PeerText, ElidedToAWidthWithTheFullTextWhenItFits) {
  Context c;
  const float size = 15.0f;
  const std::string name = repeat("long-file-name-", 17);  // 255 bytes
  const std::string cut = elide_to_width(name, c.font(), size, 200);
  EXPECT_TRUE(cut.ends_with("…")) << cut;
  EXPECT_LE(c.font().CalcTextSizeA(size, FLT_MAX, 0, cut.c_str()).x, 200.0f);
  EXPECT_TRUE(name.starts_with(cut.substr(0, cut.size() - std::string("…").size())));
  EXPECT_EQ(elide_to_width("short.txt", c.font(), size, 200), "short.txt");
}

TEST(PeerText, ElidedInTheMiddleKeepsBothEnds) {
  Context c;
  const float size = 15.0f;
  const std::string line = "Amazon S3 \u00b7 " + repeat("bucket-", 20) + "z\u00fcrich-archive";
  const std::string cut = elide_middle_to_width(line, c.font(), size, 162);
  EXPECT_LE(c.font().CalcTextSizeA(size, FLT_MAX, 0, cut.c_str()).x, 162.0f);
  const auto dots = cut.find("\u2026");
  ASSERT_NE(dots, std::string::npos) << cut;
  EXPECT_TRUE(line.starts_with(cut.substr(0, dots))) << cut;
  EXPECT_TRUE(line.ends_with(cut.substr(dots + std::string("\u2026").size()))) << cut;
  EXPECT_TRUE(cut.ends_with("archive")) << cut;  // the end, never cut off, is what tells buckets apart
  EXPECT_EQ(elide_middle_to_width("short", c.font(), size, 162), "short");
}

TEST(PeerText, WrappedLinesCoverTheTextAndKeepToTheWidth) {
  Context c;
  const float size = 15.0f;
  const std::string text = "first paragraph " + repeat("word ", 60) + "\n\n" + repeat("x", 300) + "\nend";
  const auto lines = wrap_lines(text, c.font(), size, 180);
  ASSERT_GT(lines.size(), 6u);
  std::size_t at = 0;
  for (const auto& l : lines) {
    EXPECT_GE(l.begin, at);
    EXPECT_LE(l.end, text.size());
    EXPECT_LE(l.width, 180.5f) << text.substr(l.begin, l.end - l.begin);
    // Between lines only blanks and line breaks are skipped.
    for (std::size_t i = at; i < l.begin; ++i) EXPECT_TRUE(text[i] == ' ' || text[i] == '\n') << i;
    at = l.end;
  }
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(lines_size(lines, size).y, size * static_cast<float>(lines.size()));
  EXPECT_EQ(wrap_lines("", c.font(), size, 100).size(), 1u);
}

TEST(PeerText, AWrappedTextOfAnyLengthDrawsOnlyWhatIsInSight) {
  // 60,000 characters wrapped, the window scrolled to their end: ImGui's own wrapped text
  // would hand every glyph above the window to the renderer in one piece, past its 16-bit
  // vertex indices.
  Context c;
  const std::string text = repeat("lorem ipsum dolor sit amet ", 2222);
  for (int frame = 0; frame < 3; ++frame) {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("long");
    wrapped_text(text, 0);
    ImGui::SetScrollY(ImGui::GetScrollMaxY());
    ImGui::End();
    ImGui::Render();
  }
  const ImDrawData* dd = ImGui::GetDrawData();
  ASSERT_NE(dd, nullptr);
  int vertices = 0;
  for (int i = 0; i < dd->CmdListsCount; ++i) vertices += dd->CmdLists[i]->VtxBuffer.Size;
  // A window of about 25 lines of about 90 glyphs.
  EXPECT_LT(vertices, 4 * 25 * 120);
  EXPECT_GT(vertices, 4 * 10 * 20);
}
