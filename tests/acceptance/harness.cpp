// The acceptance harness: child processes, namespaces and file checks.
#include "harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace kavri::acceptance {

// True only when the shell ran and the command exited with 0. The redirection is appended as text,
// so in a list joined with ";" it covers just the last command.
bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Collects standard output alone and drops the exit status: a command that fails, or a pipe that
// cannot be opened, shows up only as short or empty output.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 65536> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

namespace {

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, so that one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A file that cannot be opened reads as an empty string, so output can be asked for before the
// child has created its log.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
  // mkdtemp overwrites the six X in place, hence the writable local string.
  std::string t = (fs::temp_directory_path() / ("kavri-" + tag + "-XXXXXX")).string();
  path_ = ::mkdtemp(t.data());
}

TempDir::~TempDir() {
  // The variable only has to exist, with whatever value, for the folder and its logs to stay for
  // inspection.
  if (std::getenv("KAVRI_ACCEPTANCE_KEEP")) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Forks and runs argv with its output going to label.out and label.err in dir. The files are
// truncated on opening, so two processes sharing a folder need different labels.
Process::Process(std::vector<std::string> argv, const fs::path& dir, const std::string& label,
                 const std::vector<std::string>& env, const std::string& netns) {
  out_ = dir / (label + ".out");
  err_ = dir / (label + ".err");
  // ip replaces itself with the command it is given, so pid_ is still the command's own pid for
  // signals and exit status.
  if (!netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
  const std::string out = out_.string(), err = err_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The descriptors opened here vanish at exec, while the copies dup2 makes on 0, 1 and 2 do not
    // inherit the close-on-exec flag and stay open.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int n = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // putenv keeps the pointer it is given, so each entry needs a copy of its own. This runs in
    // the child and leaves the test's environment alone.
    for (const auto& kv : env) ::putenv(::strdup(kv.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when exec fails. _Exit skips the exit handlers and stdio buffers copied from
    // the test process; 127 is the shell's code for a command not found.
    std::_Exit(127);
  }
}

Process::~Process() {
  // A child still held is killed and reaped, so none outlives its object. Once status_ is set the
  // pid has been reaped and may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// The source gives up its pid, or its destructor would kill the child that now belongs to this
// object.
Process::Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_), out_(std::move(o.out_)), err_(std::move(o.err_)) {
  o.pid_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended first; after the overwrite nothing would be left to reap it.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    pid_ = o.pid_;
    status_ = o.status_;
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    o.pid_ = -1;
  }
  return *this;
}

// Polls every 20 ms until the child ends or the limit passes, which gives nullopt and leaves the
// child running. The status is cached because waitpid can collect it only once; later calls return
// the same value.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  // A failed fork or a moved-from object answers -1 at once, distinct from the nullopt of a
  // time-out.
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported as a shell does: SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is tested after waitpid, so a limit of zero still polls once; running() depends
    // on that.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Process::kill(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool Process::running() { return pid_ > 0 && !wait(0ms); }

std::string Process::out() const { return slurp(out_); }
std::string Process::err() const { return slurp(err_); }

// Reads the whole output file again on each round and returns the first line starting with prefix.
// It gives up at the limit or as soon as the child has ended.
std::optional<std::string> Process::wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream in(out());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return line;
    if (std::chrono::steady_clock::now() >= end || !running()) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

EngineSpec sender_spec(const std::string& signal_url, const std::string& code, std::vector<std::string> options,
                       std::vector<std::string> paths) {
  EngineSpec e;
  e.role = "send";
  e.signal_url = signal_url;
  e.code = code;
  e.options = std::move(options);
  e.paths = std::move(paths);
  return e;
}

EngineSpec receiver_spec(const std::string& signal_url, const std::string& code, std::vector<std::string> options,
                         const fs::path& dest) {
  EngineSpec e;
  e.role = "receive";
  e.signal_url = signal_url;
  e.code = code;
  e.options = std::move(options);
  e.dest = dest;
  return e;
}

// Builds the command line from the inside out: driver, role and flags, then options, then paths,
// and last the wrapper in front. Process puts the namespace prefix before all of it, giving "ip
// netns exec NAME strace ... driver receive ...".
Process start_engine(const EngineSpec& s, const fs::path& logs, const std::string& label) {
  // KAVRI_ACCEPTANCE_TIMEOUT_SECS caps every engine's time-out, for quick local runs.
  auto limit = s.timeout.count();
  // The cap can only lower the value: 1200 with a cap of 60 passes 60. The spec keeps its 1200,
  // and run_transfer still derives its own wait from that.
  if (const char* cap = std::getenv("KAVRI_ACCEPTANCE_TIMEOUT_SECS")) limit = std::min<long>(limit, std::atol(cap));
  std::vector<std::string> argv = {driver_path(), s.role, "--code", s.code, "--timeout-secs", std::to_string(limit)};
  if (!s.signal_url.empty()) {
    argv.push_back("--signal");
    argv.push_back(s.signal_url);
  }
  if (s.role == "receive") {
    argv.push_back("--dest");
    argv.push_back(s.dest.string());
  }
  argv.insert(argv.end(), s.options.begin(), s.options.end());
  argv.insert(argv.end(), s.paths.begin(), s.paths.end());
  argv.insert(argv.begin(), s.wrapper.begin(), s.wrapper.end());
  return Process(argv, logs, label, s.env, s.netns);
}

namespace {
// Counts bytes, so the cut may fall inside a multi-byte character.
std::string tail(const std::string& s, std::size_t n) { return s.size() <= n ? s : "…" + s.substr(s.size() - n); }
}  // namespace

std::string TransferOutcome::describe() const {
  return fmt::format("sender exit {} out:\n{}\nerr:\n{}\nreceiver exit {} out:\n{}\nerr:\n{}", send_rc.value_or(-1),
                     send_out, tail(send_err, 3000), recv_rc.value_or(-1), recv_out, tail(recv_err, 3000));
}

// Runs one sender and one receiver to the end. The log labels are fixed, so a second transfer with
// the same logs folder overwrites the first one's output.
TransferOutcome run_transfer(const EngineSpec& sender, const EngineSpec& receiver, const fs::path& logs) {
  Process s = start_engine(sender, logs, "sender");
  Process r = start_engine(receiver, logs, "receiver");
  TransferOutcome o;
  // The extra 30 s let the receiver report its own time-out before the harness gives up on it.
  o.recv_rc = r.wait(std::chrono::seconds(receiver.timeout.count() + 30));
  // The host serves until it is stopped.
  s.kill(SIGTERM);
  o.send_rc = s.wait(60s);
  // Output is read only after both waits, when a process that ended has written everything.
  o.send_out = s.out();
  o.recv_out = r.out();
  o.send_err = s.err();
  o.recv_err = r.err();
  return o;
}

// Codes come in the order they were printed, so back() is the latest one.
std::vector<std::string> sas_codes(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("sas ", 0) == 0) v.push_back(line.substr(4));
  return v;
}

RouteSeen route_of(const std::string& out) {
  RouteSeen r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // Parsed into a temporary, so a line that matches only in part cannot spoil the result. The
    // last complete route line wins.
    RouteSeen x;
    if (std::sscanf(line.c_str(), "route relayed=%d kind=%d lan=%d", &x.relayed, &x.kind, &x.lan) == 3) r = x;
  }
  return r;
}

// "stats a=3 b=4" gives {a:3, b:4}. A name seen again takes the later value, words without "=" are
// skipped, and a value that does not start as a number makes stoull throw.
std::map<std::string, std::uint64_t> driver_stats(const std::string& out) {
  std::map<std::string, std::uint64_t> m;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("stats ", 0) != 0) continue;
    std::istringstream kv(line.substr(6));
    for (std::string w; kv >> w;) {
      auto eq = w.find('=');
      if (eq != std::string::npos) m[w.substr(0, eq)] = std::stoull(w.substr(eq + 1));
    }
  }
  return m;
}

std::string fresh_code() {
  static std::atomic<std::uint64_t> n{0};
  // The counter separates calls within one process; the pid and the clock separate processes
  // running at the same time.
  std::mt19937_64 g(static_cast<std::uint64_t>(::getpid()) * 1000003u + n++ +
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string c;
  // 32 divides the generator's 2^64 values evenly, so each character of the alphabet is equally
  // likely.
  for (int i = 0; i < 30; ++i) c.push_back(alphabet[g() % 32]);
  return c;
}

// The same seed and size always give the same bytes. Data goes out in blocks of 1 MiB (2^17 words
// of 8 bytes), the last one cut: size 4321 fills a whole block and writes its first 4321 bytes.
// Size 0 leaves an empty file.
void write_random_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 g(seed);
  std::vector<std::uint64_t> buf(1 << 17);
  while (size > 0) {
    for (auto& w : buf) w = g();
    const std::uint64_t n = std::min<std::uint64_t>(size, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    size -= n;
  }
}

std::map<std::string, std::string> b3sum_tree(const fs::path& root) {
  std::map<std::string, std::string> m;
  // Changing into root makes the names relative, so trees under different roots compare equal. NUL
  // separators keep names with spaces whole, and -r skips b3sum when there are no files.
  std::string out = run("cd " + quote(root.string()) + " && find . -type f -print0 | sort -z | xargs -0 -r b3sum");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // A hash contains no spaces, so the first double space is the separator even if the name has
    // one too.
    auto sp = line.find("  ");
    if (sp == std::string::npos) continue;
    m[line.substr(sp + 2)] = line.substr(0, sp);
  }
  return m;
}

std::string b3sum_file(const fs::path& p) {
  std::string out = run("b3sum --no-names " + quote(p.string()));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Complements b3sum_tree, which sees only files. The result is sorted because directory iteration
// has no fixed order.
std::vector<std::string> empty_dirs(const fs::path& root) {
  std::vector<std::string> v;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_directory() && fs::is_empty(e.path())) v.push_back(fs::relative(e.path(), root).string());
  std::sort(v.begin(), v.end());
  return v;
}

bool cmp_files(const fs::path& a, const fs::path& b) {
  return sh("cmp -s " + quote(a.string()) + " " + quote(b.string()));
}

// diff exits with 0 only when both sides hold the same names with the same contents; symbolic
// links are compared as links, not followed.
bool same_tree(const fs::path& a, const fs::path& b) {
  return sh("diff -rq --no-dereference " + quote(a.string()) + " " + quote(b.string()));
}

// A root that does not exist yields an empty list, not an exception.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(root, ec)) {
    const std::string n = e.path().filename().string();
    // The length test must come first, since the unsigned subtraction would wrap for a name
    // shorter than the suffix.
    auto ends = [&](const std::string& s) { return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
    if (ends(".kavri") || ends(".kavri-resume") || ends(".kavri-resume.tmp")) v.push_back(fs::relative(e.path(), root).string());
  }
  return v;
}

std::string driver_path() { return KAVRI_DRIVER; }
std::string signal_server_path() { return KAVRI_SIGNAL_SERVER; }
std::string lossy_udp_path() { return KAVRI_LOSSY_UDP; }

// Starts the server and blocks until it prints its first line or closes its output, so the url is
// settled when the constructor returns.
SignalProcess::SignalProcess(const fs::path& logs, const std::string& netns, const std::string& bind) {
  // One pipe keeps the server alive, the other brings back its url. Close-on-exec matters: an
  // engine started later that inherited the write end of the first would keep the server from
  // seeing its input close.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  // Like the service, the server tells a newcomer that the room has a peer, and a first
  // member only when the second joins; what it receives goes to its log for the tests.
  std::vector<std::string> argv = {signal_server_path(), "--bind", bind, "--tell-newcomer", "--trace"};
  if (!netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
  const std::string err = (logs / "signal.err").string();
  log_ = err;
  pid_ = ::fork();
  if (pid_ == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  // The first line is "url <url>"; a server that does not start leaves the url empty.
  FILE* f = ::fdopen(out[0], "r");
  std::array<char, 512> line{};
  if (f && std::fgets(line.data(), line.size(), f)) {
    std::string l = line.data();
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.rfind("url ", 0) == 0) url_ = l.substr(4);
  }
  // The stream owns the descriptor, so this closes the read end as well.
  if (f) std::fclose(f);
}

// Reads the server's error log, where each received message is a line starting with "text ".
std::vector<std::string> SignalProcess::texts() const {
  std::vector<std::string> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("text ", 0) == 0) out.push_back(line.substr(5));
  return out;
}

SignalProcess::~SignalProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the server stops when its input closes
  if (pid_ > 0) {
    // Up to 100 polls of 20 ms give the server about 2 s to stop by itself before it is killed.
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// setns moves only the calling thread, so a short-lived thread enters the namespace and the caller
// stays where it is. Sockets opened by fn keep that namespace after the thread ends. False means
// fn was not run.
bool run_in_netns(const std::string& netns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

Netns::Netns(const std::string& tag) : tag_(tag) {}

Netns::~Netns() {
  // Processes inside are killed first, because a namespace lives on while a process still uses it,
  // even after its name is deleted.
  for (auto& [_, n] : names_) sh("ip netns pids " + n + " | xargs -r kill -9; ip netns del " + n);
}

bool Netns::add(const std::string& n) {
  // The pid keeps the names of parallel test runs apart.
  const std::string full = fmt::format("kva{}{}{}", ::getpid(), tag_, n);
  if (!sh("ip netns add " + full)) return false;
  // Recorded before the loopback is brought up, so the destructor removes the namespace even if
  // that step fails.
  names_[n] = full;
  return sh("ip -n " + full + " link set lo up");
}

bool Netns::link(const std::string& a, const std::string& ifa, const std::string& addr_a, const std::string& b,
                 const std::string& ifb, const std::string& addr_b) {
  // Both ends start in the caller's namespace and need unique temporary names. Linux allows 15
  // characters, so the pid is cut to six digits: pid 1234567 with links_ 0 gives kv234567l0a.
  const std::string ta = fmt::format("kv{}l{}a", ::getpid() % 1000000, links_), tb = fmt::format("kv{}l{}b", ::getpid() % 1000000, links_);
  ++links_;
  const std::string& na = names_.at(a);
  const std::string& nb = names_.at(b);
  // Each step needs the one before it, and the chain stops at the first failure. The final names
  // are set only after the move, so they need to be unique just within their own namespace. An
  // empty address leaves that end without one.
  return sh("ip link add " + ta + " type veth peer name " + tb) && sh("ip link set " + ta + " netns " + na) &&
         sh("ip link set " + tb + " netns " + nb) && sh("ip -n " + na + " link set " + ta + " name " + ifa) &&
         sh("ip -n " + nb + " link set " + tb + " name " + ifb) &&
         (addr_a.empty() || sh("ip -n " + na + " addr add " + addr_a + " dev " + ifa)) &&
         (addr_b.empty() || sh("ip -n " + nb + " addr add " + addr_b + " dev " + ifb)) &&
         sh("ip -n " + na + " link set " + ifa + " up") && sh("ip -n " + nb + " link set " + ifb + " up");
}

// Quoting hands cmd whole to the inner shell, so its pipes and redirections also run inside the
// namespace. A name that was not added makes at() throw.
bool Netns::exec(const std::string& n, const std::string& cmd) {
  return sh("ip netns exec " + names_.at(n) + " sh -c " + quote(cmd));
}

std::string Netns::out(const std::string& n, const std::string& cmd) {
  return run("ip netns exec " + names_.at(n) + " sh -c " + quote(cmd));
}

}  // namespace kavri::acceptance
