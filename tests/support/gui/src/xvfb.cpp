#include "kavri/test_gui/xvfb.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

namespace kavri::test_gui {

std::optional<int> rerun_under_xvfb() {
  if (std::getenv("DISPLAY") != nullptr) return std::nullopt;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return -1;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return -1;
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // A server number of its own: parallel tests each start one, and xvfb-run -a races on
  // the first free number.
  std::string server = std::to_string(100 + ::getpid() % 800);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execlp("xvfb-run", "xvfb-run", "-n", server.c_str(), "-s", "-screen 0 1600x1000x24", self.c_str(),
             filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
