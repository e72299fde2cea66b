/*
 * Starts object-store servers as child processes and ends them with the objects that own them.
 * Each server class builds an argument list in its command(), passes it to Child::start() and
 * leaves the outcome in port or error. start() reads the child's output into log and probes the
 * port until a connection succeeds, the process ends or 60 seconds pass. Teardown goes through
 * stop(), which the server classes with a data folder call before they delete it. The missing()
 * checks stand apart from this and start no server.
 */
#include "kavri/test_objstore/servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

// POSIX leaves this declaration to the program; start() hands it on so that the server inherits
// the test's environment.
extern char** environ;

namespace kavri::test_objstore {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Makes a real TCP connection to loopback and drops it at once, so true means that something is
// listening there, not that it answers requests yet.
bool accepts(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// mkdtemp overwrites the six X characters in place with a unique suffix, so t holds the real name
// afterwards. An empty path comes back when the folder cannot be made.
fs::path fresh_dir(const char* tag) {
  std::string t = (fs::temp_directory_path() / (std::string("kavri-") + tag + "-XXXXXX")).string();
  if (!::mkdtemp(t.data())) return {};
  return t;
}

bool have(const fs::path& p) { return fs::exists(p); }

}  // namespace

// Leaves sin_port at 0 so that the kernel picks an unused port at bind, then reads the choice back
// with getsockname. The socket is closed before returning because the server has to bind to that
// port itself.
std::uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Leaves port at 0 and sets error on failure. pid_ and out_ may still be set then, and stop()
// cleans them up.
void Child::start(std::vector<std::string> argv, const std::string& cwd, std::uint16_t want_port, bool port_from_output) {
  int out[2];
  // O_CLOEXEC keeps both original ends out of the server. The dup2 copies on 1 and 2 do not carry
  // the flag, so those two are what it writes to.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Standard error shares the pipe, so a start-up failure printed there ends up in log and in the
  // error text.
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so its children end with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is what lets
  // stop() signal the group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // These pointers refer into argv's strings, so argv must stay unchanged until the spawn; the
  // closing nullptr marks the end of the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  // This process has just closed its write end, so read() gives 0 once no other process holds one.
  // The loop below takes that as the server's end.
  out_ = out[0];
  if (pid_ <= 0) {
    error = "cannot start " + argv[0];
    return;
  }
  auto until = std::chrono::steady_clock::now() + 60s;
  std::uint16_t found = 0;
  // Each round waits up to 100 ms for output, then looks for a port that accepts, then checks
  // whether the process has ended.
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) log.append(buf, static_cast<std::size_t>(n));
      if (n == 0) {
        error = "the server ended: " + log;
        return;
      }
    }
    if (port_from_output) {
      // "... listening on 127.0.0.1:PORT"
      auto at = log.find("listening on ");
      auto nl = at == std::string::npos ? std::string::npos : log.find('\n', at);
      if (nl != std::string::npos) {
        auto line = log.substr(at, nl - at);
        found = static_cast<std::uint16_t>(std::atoi(line.substr(line.rfind(':') + 1).c_str()));
      }
    } else if (accepts(want_port)) {
      found = want_port;
    }
    // A port named in the output still has to accept a connection before it is published.
    if (found && accepts(found)) {
      port = found;
      return;
    }
    int st = 0;
    // Catches an exit that the pipe does not show because a descendant still holds it open. The
    // process is reaped here, so pid_ is cleared to keep stop() from signalling a pid that may be
    // reused.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      error = "the server ended: " + log;
      return;
    }
  }
  error = "the server did not come up in 60 s: " + log;
}

Child::~Child() { stop(); }

// Asks the whole group to end with SIGTERM and polls for up to 2 seconds (100 rounds of 20 ms)
// before turning to SIGKILL.
void Child::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> S3rver::missing() {
  if (!have(fs::path(KAVRI_NPM_DIR) / "node_modules/@20minutes/s3rver/package.json"))
    return "@20minutes/s3rver is not installed in tests/support/npm (scripts/install-deps.sh installs it)";
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  return std::nullopt;
}

std::vector<std::string> S3rver::command(const std::string& data_dir, const std::string& address,
                                         const std::vector<std::string>& buckets) {
  // s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in its legacy provider.
  std::vector<std::string> argv = {"node", "--openssl-legacy-provider", KAVRI_OBJSTORE_SERVERS_DIR "/s3rver_server.js", KAVRI_NPM_DIR, data_dir, address};
  // Bucket names come last, so the list can have any length, including none.
  for (auto& b : buckets) argv.push_back(b);
  return argv;
}

S3rver::S3rver(std::vector<std::string> buckets, std::string address) {
  dir_ = fresh_dir("s3rver");
  // No port is chosen beforehand: the script's output names it, and the 0 passed as wanted port is
  // not read.
  start(command(dir_.string(), address, buckets), "", 0, true);
}

std::optional<std::string> Azurite::missing() {
  if (!have(fs::path(KAVRI_NPM_DIR) / "node_modules/azurite/package.json"))
    return "azurite is not installed in tests/support/npm (scripts/install-deps.sh installs it)";
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  return std::nullopt;
}

Azurite::Azurite(std::uint16_t port) {
  dir_ = fresh_dir("azurite");
  // The same number goes to the command line and to start(), which probes it instead of parsing
  // output.
  auto p = port ? port : free_port();
  start(command(p, dir_.string()), "", p, false);
}

std::vector<std::string> Azurite::command(std::uint16_t port, const std::string& data_dir) {
  // Without --disableTelemetry it sends usage reports out, resolving an outside host first.
  return {"node", std::string(KAVRI_NPM_DIR) + "/node_modules/azurite/dist/src/blob/main.js", "--blobHost", "127.0.0.1", "--blobPort",
          std::to_string(port), "--location", data_dir, "--silent", "--skipApiVersionCheck", "--disableTelemetry"};
}

Azurite::~Azurite() {
  // The server must be gone before its folder is removed, as it could still write there; ~Child
  // would stop it too late for that. The error_code overload keeps a failed removal from throwing
  // out of the destructor.
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

S3rver::~S3rver() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Moto::~Moto() { stop(); }

std::optional<std::string> Moto::missing() {
  // Importing the class tests for python3, moto and the server's own dependencies in one go.
  if (std::system("python3 -c 'from moto.server import ThreadedMotoServer' >/dev/null 2>&1") != 0)
    return "moto (with its server) is not installed in the machine's python3";
  return std::nullopt;
}

Moto::Moto() {
  auto p = free_port();
  start(command(p), "", p, false);
}

std::vector<std::string> Moto::command(std::uint16_t p) {
  // The server runs in a thread of its own, so the endless sleep keeps the main thread, and with
  // it the process, alive. The flush matters because Python buffers output that goes to a pipe.
  std::string script =
      "import sys, time\n"
      "from moto.server import ThreadedMotoServer\n"
      "s = ThreadedMotoServer(ip_address='127.0.0.1', port=" + std::to_string(p) + ", verbose=False)\n"
      "s.start()\n"
      "print('moto listening on 127.0.0.1:" + std::to_string(p) + "', flush=True)\n"
      "while True: time.sleep(3600)\n";
  return {"python3", "-c", script};
}

}  // namespace kavri::test_objstore
