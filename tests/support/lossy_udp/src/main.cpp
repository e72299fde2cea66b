// kavri_lossy_udp: the lossy UDP proxy as a program for scripts and multi-process tests.
//
//   kavri_lossy_udp --upstream 127.0.0.1:4433 [--listen 127.0.0.1:0] [--drop 0.05]
//                   [--reorder 0.05] [--depth 3] [--hold-ms 20] [--seed 1] [--forward-only]
//
// Prints "listening <port>" on standard output once bound, then runs until SIGINT or
// SIGTERM, and prints its counters on standard error when it stops.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kavri/test/lossy_udp.hpp"

namespace {

// Splits at the last colon, so "[::1]:4433" gives host "::1" and port 4433. Port 0 passes here
// because --listen uses it to ask for a free port. On failure `out` is left untouched.
bool parse_address(const std::string& text, kavri::test::UdpAddress& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  unsigned long port = std::strtoul(text.c_str() + colon + 1, &end, 10);
  // `*end` catches trailing text such as "44x". The size test catches "host:", where strtoul reads
  // no digits, stops at the terminator and would otherwise pass as port 0.
  if (*end != '\0' || port > 65535 || colon + 1 == text.size()) return false;
  out.host = host;
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

int usage(const char* why) {
  std::fprintf(stderr, "kavri_lossy_udp: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kavri::test::LossyUdpOptions o;
  bool have_upstream = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` past the value, so the loop does not take it for a flag. After the last argument
    // it gives an empty string, which parse_address refuses for want of a colon.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--upstream") {
      if (!parse_address(value(), o.upstream)) return usage("bad --upstream address");
      have_upstream = true;
    } else if (a == "--listen") {
      if (!parse_address(value(), o.listen)) return usage("bad --listen address");
    } else if (a == "--drop" || a == "--reorder") {
      auto s = kavri::test::parse_share(value());
      if (!s) return usage(s.error().message.c_str());
      (a == "--drop" ? o.drop : o.reorder) = *s;
    } else if (a == "--depth") {
      o.reorder_depth = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (a == "--hold-ms") {
      o.hold_max = std::chrono::milliseconds(std::strtoul(value().c_str(), nullptr, 10));
    } else if (a == "--seed") {
      o.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--forward-only") {
      o.forward_only = true;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (!have_upstream) return usage("--upstream is required");

  // sigwait needs these signals blocked. Left at their default action, they would end the process
  // before the counters are printed.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the proxy thread inherits the mask

  auto proxy = kavri::test::LossyUdpProxy::start(o);
  if (!proxy) return usage(proxy.error().message.c_str());
  // Asks the proxy for its port instead of echoing the option, since listening on port 0 leaves
  // the choice to the system.
  std::printf("listening %u\n", static_cast<unsigned>((*proxy)->port()));
  // Standard output is fully buffered when it is a pipe. Without the flush, a script waiting for
  // this line would hang while the program sits in sigwait.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  auto s = (*proxy)->stats();
  std::fprintf(stderr,
               "[lossy-udp] forwarded %llu dropped %llu reordered %llu; back %llu dropped %llu reordered %llu\n",
               static_cast<unsigned long long>(s.forwarded), static_cast<unsigned long long>(s.dropped_forward),
               static_cast<unsigned long long>(s.reordered_forward), static_cast<unsigned long long>(s.backwarded),
               static_cast<unsigned long long>(s.dropped_backward),
               static_cast<unsigned long long>(s.reordered_backward));
  return 0;
}
