// What every acceptance scenario needs: engines run by the test driver as processes of
// their own (optionally inside a network namespace), temporary folders, generated inputs,
// network namespaces wired with veth pairs, NAT and filters, and the checks of received
// files against their sources by BLAKE3 (b3sum) and byte comparison (cmp, diff).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kavri::acceptance {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a shell command line; true on exit status 0. Output is dropped.
bool sh(const std::string& cmd);
// Runs a shell command line and returns its standard output.
std::string run(const std::string& cmd);

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "acc");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// A child process with its standard output and error in files of `dir`.
class Process {
 public:
  Process() = default;
  // `netns`: run inside that namespace (through `ip netns exec`). `env`: NAME=value entries
  // added to this process's environment.
  Process(std::vector<std::string> argv, const fs::path& dir, const std::string& label,
          const std::vector<std::string>& env = {}, const std::string& netns = "");
  ~Process();  // kills a child that still runs
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;

  // The exit status, or none when `limit` passed first (the child keeps running).
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill(int sig);
  bool running();
  std::string out() const;
  std::string err() const;
  // Waits until a line of standard output starts with `prefix`; gives the line.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

// One engine run by the test driver.
struct EngineSpec {
  std::string role;  // "send" or "receive"
  std::string signal_url;
  std::string code;
  std::vector<std::string> options;  // driver options (--transport quic …)
  std::vector<std::string> paths;    // sender: what to offer
  fs::path dest;                     // receiver: the destination folder
  std::vector<std::string> env;
  std::string netns;
  std::chrono::seconds timeout = 240s;
  std::vector<std::string> wrapper;  // runs the driver under this command (strace ...) when set
};
EngineSpec sender_spec(const std::string& signal_url, const std::string& code, std::vector<std::string> options,
                       std::vector<std::string> paths);
EngineSpec receiver_spec(const std::string& signal_url, const std::string& code, std::vector<std::string> options,
                         const fs::path& dest);
Process start_engine(const EngineSpec& spec, const fs::path& logs, const std::string& label);

// One sender and one receiver: the receiver runs to its end (within its time-out), then the
// sender is stopped with SIGTERM.
struct TransferOutcome {
  std::optional<int> send_rc;
  std::optional<int> recv_rc;
  std::string send_out, recv_out, send_err, recv_err;
  // Both outputs and the ends of both error logs, for failure messages.
  std::string describe() const;
};
TransferOutcome run_transfer(const EngineSpec& sender, const EngineSpec& receiver, const fs::path& logs);

// The "sas <digits>" lines an engine printed, in order.
std::vector<std::string> sas_codes(const std::string& out);
// The route of an engine's last session from its "route relayed=R kind=K lan=L" line
// (-1 each when there is none).
struct RouteSeen {
  int relayed = -1;
  int kind = -1;
  int lan = -1;
};
RouteSeen route_of(const std::string& out);
// The value of "stats" key=value pairs the driver prints last.
std::map<std::string, std::uint64_t> driver_stats(const std::string& out);

// A transfer code of 30 characters, different for each call.
std::string fresh_code();

// Inputs.
void write_random_file(const fs::path& p, std::uint64_t size, std::uint64_t seed);
// BLAKE3 of every regular file under `root` by b3sum, keyed by relative path.
std::map<std::string, std::string> b3sum_tree(const fs::path& root);
std::string b3sum_file(const fs::path& p);
// Relative paths of the empty folders under `root`.
std::vector<std::string> empty_dirs(const fs::path& root);
// cmp -s of two files; diff -rq of two trees.
bool cmp_files(const fs::path& a, const fs::path& b);
bool same_tree(const fs::path& a, const fs::path& b);
// Files whose names end in ".kavri" or ".kavri-resume" under `root`.
std::vector<std::string> leftovers(const fs::path& root);

// The driver and helper programs, from the build.
std::string driver_path();
std::string signal_server_path();
std::string lossy_udp_path();

// A signalling test server as a process, optionally inside a namespace and bound to one
// address; serves until dropped. Like the service, it tells a joining member "peerJoined"
// when the room already has one, and the members already there when another joins.
class SignalProcess {
 public:
  SignalProcess(const fs::path& logs, const std::string& netns = "", const std::string& bind = "127.0.0.1");
  ~SignalProcess();
  const std::string& url() const { return url_; }
  bool ok() const { return !url_.empty(); }
  // Every text message the server received so far, in arrival order.
  std::vector<std::string> texts() const;

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
  std::string log_;
};

// Network namespaces made for one test and deleted with it. Names carry the process id.
class Netns {
 public:
  explicit Netns(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  // Creates namespace `n` with loopback up; false when the machine refuses.
  bool add(const std::string& n);
  const std::string& name(const std::string& n) const { return names_.at(n); }
  // A veth pair between two namespaces with an address (CIDR) on each end; ends are named
  // `ifa` and `ifb` inside their namespaces.
  bool link(const std::string& a, const std::string& ifa, const std::string& addr_a, const std::string& b,
            const std::string& ifb, const std::string& addr_b);
  bool exec(const std::string& n, const std::string& cmd);
  std::string out(const std::string& n, const std::string& cmd);

 private:
  std::string tag_;
  std::map<std::string, std::string> names_;
  int links_ = 0;
};

// Runs `fn` on a thread of its own that first enters network namespace `netns`: sockets it
// opens, and threads and processes it starts, belong to that namespace. False when the
// namespace cannot be entered.
bool run_in_netns(const std::string& netns, const std::function<void()>& fn);

// A namespace with nothing but loopback, where scenarios on "loopback" run: engines gather
// interface addresses (ICE host candidates), and this keeps their traffic off the machine's
// own interfaces. With `host_address` it also has 10.99.0.1 on one end of a veth pair whose
// both ends stay inside: a host candidate for ICE, whose traffic the kernel still carries
// over loopback.
struct LoopbackWorld {
  Netns ns{"lo"};
  bool ok = false;
  explicit LoopbackWorld(bool host_address = false) {
    ok = ns.add("h");
    if (ok && host_address)
      ok = ns.exec("h", "ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0 && "
                        "ip link set v0 up && ip link set v1 up");
  }
  const std::string& name() const { return ns.name("h"); }
  // The engine placed in this namespace, announcing its loopback address and asking a STUN
  // port on loopback (nothing answers there unless a test starts a server) instead of the
  // built-in public one.
  EngineSpec place(EngineSpec e) const {
    e.netns = name();
    e.env.push_back("KAVRI_ADVERTISE_IP=127.0.0.1");
    e.env.push_back("KAVRI_STUN_URL=stun:127.0.0.1:3478");
    return e;
  }
};

}  // namespace kavri::acceptance
