// Writes the window icon as a PNG file (the desktop entry's icon): kavri_icon_png <file.png>.
#include <cstdio>

#include "kavri/window/capture.hpp"
#include "launch/icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavri_icon_png <file.png>\n");
    return 2;
  }
  using namespace kavri;
  auto written = window::write_png(argv[1], window::RgbaImage{gui::kIconSize, gui::kIconSize, gui::make_window_icon()});
  if (!written) {
    std::fprintf(stderr, "kavri_icon_png: %s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
