// Small networks for tests, made of Linux network namespaces: each namespace stands for a
// host, a NAT router or the public internet; veth pairs join them, routes and forwarding
// make routers, and nftables masquerade makes NATs (keeping the source port where it can,
// or picking a fresh random port for every new destination). Everything made is removed
// when the `Netns` object goes. Needs root (CAP_NET_ADMIN); tests skip when
// `Netns::available()` says no.
//
//   Netns net("kvice");
//   auto a = net.add("a"), pub = net.add("pub");
//   auto [a_if, pub_if] = *net.link("a", "10.1.0.2/24", "pub", "10.1.0.1/24");
//   net.route("a", "default via 10.1.0.1");
//   auto child = ChildProcess::start(net.exec_argv("pub", {"/path/server", "--bind", "10.1.0.1"}));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kavri/runtime/result.hpp"

namespace kavri::test {

// Runs a shell command with its output discarded; true when it exits with status 0.
bool sh(const std::string& cmd);
// Runs a shell command and returns what it wrote on standard output.
std::string run_capture(const std::string& cmd);

enum class NatMapping {
  kPortPreserving,  // one mapping per inside address and port, whatever the destination
  kPerDestination,  // a new random outside port for every destination
};

class Netns {
 public:
  // Namespace names are `prefix`, the process id and the short name.
  explicit Netns(std::string prefix);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  // Whether this process may make namespaces (it tries one).
  static bool available();

  // A new namespace with its loopback up; the full name.
  Result<std::string> add(const std::string& short_name);
  const std::string& name(const std::string& short_name) const;
  // A veth pair between two namespaces, each end with its address ("10.0.0.1/24") and up;
  // the interface names in `a` and in `b`.
  Result<std::pair<std::string, std::string>> link(const std::string& a, const std::string& a_addr,
                                                  const std::string& b, const std::string& b_addr);
  // `ip route add <how>` inside the namespace ("default via 10.0.0.1").
  Result<void> route(const std::string& ns, const std::string& how);
  // IPv4 forwarding on: the namespace routes between its links.
  Result<void> forwarding(const std::string& ns);
  // Source NAT of everything leaving through `out_if` to that interface's address; from
  // outside only answers to what went out get in (address- and port-dependent filtering).
  Result<void> masquerade(const std::string& ns, const std::string& out_if, NatMapping mapping);
  // Runs a shell command inside the namespace; true on status 0.
  bool exec(const std::string& ns, const std::string& cmd) const;
  // The command line that runs `argv` inside the namespace.
  std::vector<std::string> exec_argv(const std::string& ns, std::vector<std::string> argv) const;
  std::string exec_prefix(const std::string& ns) const;

 private:
  std::string prefix_;
  std::map<std::string, std::string> names_;
  int links_ = 0;
};

// A child process with pipes on its standard input and output (standard error goes to a
// file of its own, readable with `log`). Dropping it closes its input, then kills it if it is
// still there after a short wait.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv);
  ~ChildProcess();
  // The next line of its standard output without the line end, or an error at end of
  // output or after `limit`.
  Result<std::string> read_line(std::chrono::milliseconds limit);
  // All of its standard output until it ends (at most `limit`).
  std::string read_all(std::chrono::milliseconds limit);
  std::string log() const;
  int pid() const { return pid_; }

 private:
  ChildProcess() = default;
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::string log_path_;
};

}  // namespace kavri::test
