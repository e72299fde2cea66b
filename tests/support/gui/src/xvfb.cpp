#include "kavri/test_gui/xvfb.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

namespace kavri::test_gui {

void exec_under_xvfb_without_display() {
  if (std::getenv("DISPLAY") != nullptr) return;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t end = all.find('\0', i);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, i, end - i);
    i = end + 1;
  }
  // A server number of its own: parallel tests each start one, and xvfb-run -a races on
  // the first free number.
  std::string server = std::to_string(100 + ::getpid() % 800);
  std::vector<std::string> cmd = {"xvfb-run", "-n", server, "-s", "-screen 0 1600x1000x24", self.string()};
  for (std::size_t i = 1; i < args.size(); ++i) cmd.push_back(args[i]);
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp("xvfb-run", argv.data());
  // xvfb-run is missing: the tests run without a display and say so themselves.
}

}  // namespace kavri::test_gui
