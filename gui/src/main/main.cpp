// Kavri: start-up. The window comes with the application shell; until then the
// program starts, reports that it has no display shell yet, and exits cleanly.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "[kavri] started\n");
  return 0;
}
