// Network namespaces and helper processes for tests: see kavri/test/netns.hpp.
#include "kavri/test/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace kavri::test {

// A shell that cannot be started, or a command it cannot find, also counts as false.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The exit status is not reported: an empty result may mean a silent command or a failed one.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  return out;
}

Netns::Netns(std::string prefix) : prefix_(std::move(prefix)) {}

Netns::~Netns() {
  // Deleting a namespace deletes the veth ends inside it, and so both ends of each pair.
  for (const auto& [s, full] : names_) sh("ip netns del " + full);
}

// Also requires nft to work inside the probe, since masquerade depends on it. The process id in
// the name keeps test programs running at the same time apart.
bool Netns::available() {
  std::string probe = fmt::format("kvprobe{}", ::getpid());
  if (!sh("ip netns add " + probe)) return false;
  bool nft = sh("ip netns exec " + probe + " nft list tables");
  sh("ip netns del " + probe);
  return nft;
}

Result<std::string> Netns::add(const std::string& short_name) {
  std::string full = fmt::format("{}{}{}", prefix_, ::getpid(), short_name);
  if (!sh("ip netns add " + full)) return fail("cannot create network namespace {}", full);
  // Recorded before lo is brought up, so the destructor removes the namespace even if that step
  // fails.
  names_[short_name] = full;
  if (!sh("ip -n " + full + " link set lo up")) return fail("cannot bring up lo in {}", full);
  return full;
}

// Throws std::out_of_range for a short name that was never added, and so do the methods that look
// names up through it.
const std::string& Netns::name(const std::string& short_name) const { return names_.at(short_name); }

Result<std::pair<std::string, std::string>> Netns::link(const std::string& a, const std::string& a_addr,
                                                       const std::string& b, const std::string& b_addr) {
  // Each end is named after the namespace it leads to: the first link, between "a" and "pub",
  // gives "v1pub" inside "a" and "v1a" inside "pub".
  const int n = ++links_;
  // Made in the first namespace, so the temporary names never meet the host's interfaces.
  std::string ia = fmt::format("v{}{}", n, b), ib = fmt::format("v{}{}", n, a);
  // Linux allows 15 characters in an interface name. The link number stands in front, so cutting
  // the end keeps it.
  if (ia.size() > 15) ia.resize(15);
  if (ib.size() > 15) ib.resize(15);
  const auto& na = name(a);
  const auto& nb = name(b);
  // The first command creates both ends, the second directly in `nb`, so it must precede the rest.
  // The chain stops at the first failure, and whatever was made goes with the namespaces.
  bool ok = sh(fmt::format("ip -n {} link add {} type veth peer name {} netns {}", na, ia, ib, nb)) &&
            sh(fmt::format("ip -n {} addr add {} dev {}", na, a_addr, ia)) &&
            sh(fmt::format("ip -n {} addr add {} dev {}", nb, b_addr, ib)) &&
            sh(fmt::format("ip -n {} link set {} up", na, ia)) && sh(fmt::format("ip -n {} link set {} up", nb, ib));
  if (!ok) return fail("cannot link {} and {}", a, b);
  return std::pair(ia, ib);
}

// A gateway must be reachable when the route is added, so make the link to it first.
Result<void> Netns::route(const std::string& ns, const std::string& how) {
  if (!sh(fmt::format("ip -n {} route add {}", name(ns), how))) return fail("cannot add route {} in {}", how, ns);
  return {};
}

Result<void> Netns::forwarding(const std::string& ns) {
  // This setting belongs to each network namespace, so the host's own forwarding stays as it was.
  if (!exec(ns, "sysctl -q -w net.ipv4.ip_forward=1")) return fail("cannot enable forwarding in {}", ns);
  return {};
}

Result<void> Netns::masquerade(const std::string& ns, const std::string& out_if, NatMapping mapping) {
  const char* how = mapping == NatMapping::kPerDestination ? "masquerade random" : "masquerade";
  // Single quotes keep braces and semicolons from the shell, and the inner double quotes reach
  // nft. The `pre` chain's priority -150 comes after conntrack's -200, so `ct state` is already
  // known: answers to outgoing flows pass as established, and only new ones are dropped. Call this
  // once per namespace, since adding the rules again would append duplicates.
  bool ok = exec(ns, "nft add table ip kvnat") &&
            exec(ns, "nft add chain ip kvnat post '{ type nat hook postrouting priority srcnat; }'") &&
            exec(ns, fmt::format("nft add rule ip kvnat post oifname '\"{}\"' {}", out_if, how)) &&
            // Unsolicited datagrams from outside are dropped before conntrack confirms an
            // entry for them: such an entry would take the port a later outgoing flow needs.
            exec(ns, "nft add chain ip kvnat pre '{ type filter hook prerouting priority -150; }'") &&
            exec(ns, fmt::format("nft add rule ip kvnat pre iifname '\"{}\"' ct state new drop", out_if));
  if (!ok) return fail("cannot set up masquerade in {}", ns);
  return {};
}

bool Netns::exec(const std::string& ns, const std::string& cmd) const { return sh(exec_prefix(ns) + " " + cmd); }

std::string Netns::exec_prefix(const std::string& ns) const { return "ip netns exec " + name(ns); }

// Meant for ChildProcess::start, which uses no shell, so arguments need no quoting. `ip netns
// exec` replaces itself with the command, so the child's pid is the program's own.
std::vector<std::string> Netns::exec_argv(const std::string& ns, std::vector<std::string> argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name(ns)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// ---- child processes ----

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv) {
  // Close-on-exec keeps these descriptors out of children started later. A later child holding a
  // copy of in[1] would keep this one from seeing its input end. The dup2 copies on 0 and 1 do not
  // carry the flag.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail("pipe failed");
  }
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  char tmpl[] = "/tmp/kavri-child-XXXXXX";
  int logfd = ::mkstemp(tmpl);
  c->log_path_ = tmpl;
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  // If the program cannot be run, start has still succeeded in the parent; the failure shows as
  // end of output in read_line. _exit leaves without flushing stdio buffers copied from the
  // parent.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (logfd >= 0) ::dup2(logfd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent must also give up its copies of the child's pipe ends: while it held out[1],
  // reading would never reach end of output.
  if (logfd >= 0) ::close(logfd);
  ::close(in[0]);
  ::close(out[1]);
  c->pid_ = pid;
  c->in_ = in[1];
  c->out_ = out[0];
  return c;
}

ChildProcess::~ChildProcess() {
  // End of input is the request to quit. The loop then waits up to 50 times 20 ms, about one
  // second, before SIGKILL.
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // Marks the child as reaped, so the kill below cannot hit a process that has since been
        // given the same id.
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

Result<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The buffer is searched before the clock is checked. If one read brings "one\ntwo\n", the
    // next call returns "two" without polling, even with a limit of 0.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("no line within {} ms", limit.count());
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    auto n = ::read(out_, buf, sizeof buf);
    // An unfinished last line stays in `buffered_`, where read_all picks it up.
    if (n <= 0) return fail("end of output");
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::read_all(std::chrono::milliseconds limit) {
  std::string out;
  while (true) {
    auto l = read_line(limit);
    if (!l) break;
    out += *l + "\n";
  }
  out += buffered_;
  buffered_.clear();
  return out;
}

std::string ChildProcess::log() const {
  // Opened afresh on each call, so it can be read while the child still runs. The destructor
  // deletes the file, so fetch the log before then.
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kavri::test
