#include <malloc.h>

#include "launch/program_main.hpp"

int main(int argc, char** argv) {
  // Transfer buffers (parts and ranges of several MiB) come from their own mappings and go back
  // to the system when freed: glibc would otherwise raise its mapping threshold after the first
  // such free and keep later buffers in its heap, so an idle window held what its transfers
  // once used.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return kavri::gui::program_main(argc, argv);
}
