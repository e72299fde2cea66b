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
  // An X server of its own, whose display number the server chooses: parallel tests each
  // start one.
  std::vector<std::string> cmd = {"bash", KAVRI_WITH_XVFB, self.string()};
  for (std::size_t i = 1; i < args.size(); ++i) cmd.push_back(args[i]);
  std::vector<char*> argv;
  for (auto& a : cmd) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp("bash", argv.data());
  // bash is missing: the tests run without a display and say so themselves.
}

}  // namespace kavri::test_gui
