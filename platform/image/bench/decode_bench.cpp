// Time and peak resident memory of decoding pictures that declare far more pixels than a logo
// ever needs: 8192 × 8192 in 16-bit RGBA cut to 334 bytes, the same whole (about 510 KB, under
// the logo's 512 KiB), and 8-bit RGBA of that size cut short and whole. Each case runs with
// the peak reset first (/proc/self/clear_refs), so VmHWM is that case's own peak.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kavri/image/image.hpp"
#include "../tests/png_fixture.hpp"

namespace {

std::uint64_t status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size()));
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void run(const char* name, const std::string& bytes, const kavri::image::Limits& limits) {
  reset_peak();
  const auto base = status_kib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = kavri::image::decode(bytes, limits);
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const auto peak = status_kib("VmHWM:");
  fmt::print("{:<44} {:>8} bytes  {:>9.1f} ms  peak +{:>7} KiB  {}\n", name, bytes.size(), ms,
             peak > base ? peak - base : 0, r ? fmt::format("decoded {}×{}", r->width, r->height) : r.error().message);
}

}  // namespace

int main() {
  using kavri::image::fixture::png_file;
  const std::string cut16 = png_file(8192, 8192, 16, 6, 8, 334);
  const std::string whole16 = png_file(8192, 8192, 16, 6);
  const std::string cut8 = png_file(8192, 8192, 8, 6, 8, 334);
  const std::string short8 = png_file(8192, 8192, 8, 6, 2048);
  const std::string whole8 = png_file(8192, 8192, 8, 6);
  const std::string logo = png_file(512, 512, 16, 6);
  kavri::image::Limits pick;  // the defaults: a picture picked from disk
  kavri::image::Limits stored;
  stored.max_bytes = 1024ull * 1024 * 8;  // the logo the service sends
  for (int round = 0; round < 2; ++round) {
    fmt::print("round {}\n", round + 1);
    run("16-bit RGBA 8192², cut to 334 bytes", cut16, pick);
    run("16-bit RGBA 8192², whole", whole16, pick);
    run("16-bit RGBA 8192², whole, stored-logo cap", whole16, stored);
    run("8-bit RGBA 8192², cut to 334 bytes", cut8, pick);
    run("8-bit RGBA 8192², a quarter of its rows", short8, pick);
    run("8-bit RGBA 8192², whole", whole8, pick);
    run("16-bit RGBA 512², whole, stored-logo cap", logo, stored);
  }
  return 0;
}
