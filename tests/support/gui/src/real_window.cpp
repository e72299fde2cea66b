/*
 * Runs real kavri processes, each on an Xvfb display of its own, and drives them with xdotool. A
 * window's root folder holds its settings, home, downloads and logs, and also the text file in
 * which the process lists the items it drew. Waits poll that file; clicks take an item's place
 * from it, move the pointer and press only after a newer frame has appeared. The same child
 * process wrapper runs kavri, weston and the signalling server. Tear-down ends the application
 * before the servers it is connected to.
 */
#include "kavri/test_gui/real_window.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace fs = std::filesystem;

namespace kavri::test_gui {

namespace {

// Marks a variable in an environment map that the child must not have at all, as opposed to one
// set to an empty string.
constexpr const char* kUnset = "\x01unset";

// A file that cannot be opened reads as empty text, so the polling callers may ask before it
// exists.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Inside single quotes the shell takes every character literally except the quote itself, which is
// written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The process id keeps test processes running side by side apart, and the counter does so for
// several windows of one process.
fs::path fresh_dir(std::string_view name) {
  static int n = 0;
  return emptied_folder(fs::temp_directory_path() / fmt::format("kavri_window_{}_{}_{}", name, ::getpid(), n++));
}

// Escapes only quotes and backslashes, so the text must hold no control characters such as line
// breaks.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

KavriOptions transfer_sender(const std::string& exe, const fs::path& root, const fs::path& what,
                             const std::string& signal_url) {
  KavriOptions so;
  so.exe = exe;
  so.name = "sender";
  so.root = root;
  so.args = {what.string()};
  so.signal_url = signal_url;
  so.settings = {"\"share_usage\": false"};
  return so;
}

// Starts the sender, waits for `ready`, sends, reads the code off the sender's screen and opens a
// second window on the link made from it. It returns as soon as "Download all" has been clicked,
// with both windows still running, so the caller has to wait for the files.
Result<WindowTransfer> start_window_transfer(const KavriOptions& so, const fs::path& receiver_root,
                                             const std::function<bool(const WindowItems&)>& ready,
                                             seconds ready_limit, seconds download_limit) {
  WindowTransfer t;
  auto sender = KavriWindow::start(so);
  if (!sender) return fail("{}", sender.error().message);
  t.sender = std::move(*sender);
  auto shown = t.sender->wait_until(ready, "ready to send", ready_limit);
  if (!shown || !t.sender->click("Send", "##central")) return fail("send failed");
  // The code: the read-only field of the central panel the sender shows once it sends.
  std::string code;
  (void)t.sender->wait_until(
      [&](const WindowItems& items) {
        for (const auto& it : items.items)
          if (it.kind == 4 && !it.enabled && it.label.size() >= 26 && it.window.starts_with("##central")) {
            code = it.label;
            return true;
          }
        return false;
      },
      "code");
  // The receiver shares the sender's executable, signalling address and settings; only name, root
  // and arguments differ.
  KavriOptions ro = so;
  ro.name = "receiver";
  ro.root = receiver_root;
  ro.args = {"kavri://r/" + code};
  auto receiver = KavriWindow::start(ro);
  if (!receiver) return fail("{}", receiver.error().message);
  t.receiver = std::move(*receiver);
  // The limit covers the wait for an enabled "Download all" button, not the download that the
  // click starts.
  if (!t.receiver->click("Receive", "##central") || !t.receiver->click("Download all", "##central", download_limit))
    return fail("receive failed\n{}", t.receiver->log());
  return t;
}

// The command goes through the shell, so callers quote what needs it. Standard error is mixed into
// the output, and a shell ended by a signal gives status -1. As a prefix, DISPLAY applies only to
// the first simple command in the text.
CommandResult run_command(const std::string& cmd, const std::string& display) {
  CommandResult r;
  std::string full = display.empty() ? cmd : "DISPLAY=" + display + " " + cmd;
  FILE* p = ::popen((full + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// `env` and `command` go in unquoted because each may hold several words, such as A=1 B=2. The
// folder variables stand after `env`, so they win over the same names in it.
CommandResult run_under_xvfb(const std::string& command, const fs::path& home, const std::string& env) {
  return run_command(fmt::format("env {1} HOME={0} XDG_DATA_HOME={0}/data XDG_CONFIG_HOME={0}/config bash {2} {3}",
                                 shell_quote(home.string()), env, shell_quote(KAVRI_WITH_XVFB), command));
}

// Whatever the folder held is deleted, so it must not be one that a running process still uses.
fs::path emptied_folder(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

fs::path write_gui_settings(const fs::path& config, std::string_view settings_json) {
  fs::create_directories(config);
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // process is started on it.
  std::ofstream(config / "gui_settings.json") << settings_json;
  return config;
}

// Splits each line at its first space: "size 1280 900" gives the key size with the value "1280
// 900". Lines without a space are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> output_values(const std::string& output) {
  std::map<std::string, std::string> kv;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp != std::string::npos) kv[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return kv;
}

// The same seed gives the same bytes on every platform, since the standard fixes the generator's
// sequence; each byte is the low eight bits of one draw.
void write_random(const fs::path& p, std::size_t n, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::mt19937 g(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(g());
  std::ofstream(p, std::ios::binary) << data;
}

// Two missing files count as different: both have to be regular files.
bool same_file_contents(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
  if (fs::file_size(a, ec) != fs::file_size(b, ec)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  // A short read sets end of file and stops the loop after its bytes are compared. A file of
  // exactly 1 MiB takes a second round that reads and compares zero bytes.
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
  return true;
}

// Paths are relative to `dir` and sorted, because directory iteration has no set order. A folder
// that cannot be opened gives an empty list.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// ChildProcess

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                          const std::map<std::string, std::string>& env,
                                                          const fs::path& log, bool keep_stdin) {
  // Success here means only that the fork worked. When the program cannot be run, the child writes
  // the reason to the log and exits with 127, which callers notice through running() or
  // how_ended().
  if (argv.empty()) return fail("spawn: no program");
  int in_pipe[2] = {-1, -1};
  if (keep_stdin && ::pipe(in_pipe) != 0) return fail("spawn: pipe: {}", std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) return fail("spawn: fork: {}", std::strerror(errno));
  if (pid == 0) {
    // The log is emptied at each start. Both output streams share this one open file and so one
    // write position, which keeps them from overwriting each other.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // The child must not keep the pipe's write end: with a copy of it open, its input would not
    // end when the parent closes the other copy.
    if (keep_stdin) {
      ::dup2(in_pipe[0], 0);
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
    } else {
      // Without a pipe the child reads end of file at once instead of taking input from the test's
      // terminal.
      int nul = ::open("/dev/null", O_RDONLY);
      if (nul >= 0) ::dup2(nul, 0);
    }
    // This runs after the fork, so the test's own environment stays as it is. Variables not named
    // in the map are inherited.
    for (const auto& [k, v] : env) {
      if (v == kUnset)
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    // The pointers borrow the strings in `argv`, which stay alive up to the exec; the closing null
    // pointer marks the end of the list for execvp.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Said in the log (with no allocation: the parent may have held a lock at the fork).
    const char* why = std::strerror(errno);
    const char head[] = "spawn: exec failed: ";
    (void)!::write(2, head, sizeof head - 1);
    (void)!::write(2, args[0], std::strlen(args[0]));
    (void)!::write(2, ": ", 2);
    (void)!::write(2, why, std::strlen(why));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
  }
  auto p = std::unique_ptr<ChildProcess>(new ChildProcess());
  p->pid_ = pid;
  p->log_ = log;
  if (keep_stdin) {
    ::close(in_pipe[0]);
    // Holding the write end keeps the child's input open until stop() closes it.
    p->stdin_fd_ = in_pipe[1];
  }
  return p;
}

// The system hands out an exit status only once, so the first call that sees the end stores it and
// later calls answer from there. An end by signal is stored as 128 plus its number: SIGTERM, 15,
// becomes 143.
bool ChildProcess::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    signalled_ = WIFSIGNALED(st);
    return false;
  }
  // Zero means the child is still alive. An error from waitpid counts as ended, with no status
  // stored.
  return r == 0;
}

std::string ChildProcess::how_ended() {
  if (running()) return "running";
  if (!status_) return "ended, status unknown";
  // The flag tells apart two ends with the same stored number: 143 is reported as signal 15 after
  // a SIGTERM, but as exit status 143 when the program returned that itself.
  return signalled_ ? fmt::format("ended by signal {}", *status_ - 128) : fmt::format("ended with exit status {}", *status_);
}

// An empty result means either that the time ran out or that the process ended with its status
// unknown.
std::optional<int> ChildProcess::wait_exit(seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

// Closing the input comes first, as the cue for a child that ends with its input. One still
// running then gets SIGTERM and 20 seconds before SIGKILL. Calling this again is harmless: the
// descriptor is marked closed, and a process already reaped is not signalled, as its id may belong
// to another by then.
void ChildProcess::stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(seconds(20))) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(seconds(10));
  }
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::log() const { return read_file(log_); }

// XServer

Result<std::unique_ptr<XServer>> XServer::start(int width, int height) {
  // The server picks a free display itself and reports the number through this pipe, so tests
  // running side by side need not agree on numbers, and the report also tells that the server is
  // up.
  int fds[2];
  if (::pipe(fds) != 0) return fail("xvfb: pipe: {}", std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) return fail("xvfb: fork: {}", std::strerror(errno));
  if (pid == 0) {
    ::close(fds[0]);
    int nul = ::open("/dev/null", O_RDWR);
    if (nul >= 0) {
      ::dup2(nul, 0);
      ::dup2(nul, 1);
      ::dup2(nul, 2);
    }
    // A descriptor from pipe() stays open across the exec under the same number, so the number can
    // be passed as an argument.
    std::string fd = std::to_string(fds[1]);
    std::string screen = fmt::format("{}x{}x24", width, height);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  // Reads one byte at a time up to the line break: "99" and a line break give display ":99". If
  // the server dies, its end of the pipe closes and the read returns nothing, which ends the loop
  // early. The 30 seconds apply to each byte.
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // The object takes over the process before the number is checked, so that on failure its
  // destructor stops the server.
  auto x = std::unique_ptr<XServer>(new XServer());
  x->pid_ = pid;
  if (number.empty()) return fail("xvfb: the server did not report its display");
  x->display_ = ":" + number;
  return x;
}

XServer::~XServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int st = 0;
  // Allows about five seconds, 500 rounds of 10 ms, before SIGKILL. Each way out of the loop or
  // after it reaps the process, so no zombie is left.
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &st, 0);
}

// SignalServerProcess

Result<std::unique_ptr<SignalServerProcess>> SignalServerProcess::start(const std::string& exe, const fs::path& dir) {
  auto s = std::unique_ptr<SignalServerProcess>(new SignalServerProcess());
  auto log = dir / "signal_server.log";
  // Like the service, the server tells a newcomer that the room already has a peer (without
  // that the second one to join never starts its half of the connection), and a first member
  // only when the second joins: told at once, a host would start its connection attempts
  // alone, and the receiver would find it on whatever rung it had walked down to.
  auto p = ChildProcess::spawn({exe, "--bind", "127.0.0.1", "--tell-newcomer"}, {}, log, true);
  if (!p) return fail(p.error());
  s->proc_ = std::move(*p);
  // The server announces its address in a log line starting with "url ". The log is read afresh in
  // each round, and a server that has ended is reported at once with its log instead of after the
  // full 30 seconds.
  const auto end = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    std::istringstream in(read_file(log));
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("url ")) {
        s->url_ = line.substr(4);
        return s;
      }
    if (!s->proc_->running()) return fail("signal server ended: {}", read_file(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("signal server did not start: {}", read_file(log));
}

// WindowItems

const WindowItem* WindowItems::find(std::string_view label, std::string_view window) const {
  // An empty `window` matches everywhere. Otherwise the item must be in that window or in a child
  // of it, whose name continues after a slash: "##central" matches "##central/list" but not
  // "##central2". The first match wins.
  for (const auto& it : items)
    if (it.label == label && (window.empty() || it.window == window ||
                              (it.window.size() > window.size() && it.window.starts_with(window) &&
                               it.window[window.size()] == '/')))
      return &it;
  return nullptr;
}

const WindowItem* WindowItems::find_containing(std::string_view part) const {
  for (const auto& it : items)
    if (it.label.find(part) != std::string::npos) return &it;
  return nullptr;
}

// KavriWindow

bool wayland_compositor_available() { return run_command("command -v weston").status == 0; }

// Goes in a fixed order: folders and settings, X server, compositor if asked for, process, first
// frame, window id. An early return destroys the half-built object, which stops whatever was
// already started. A root made here is marked as owned, so the destructor may delete it.
Result<std::unique_ptr<KavriWindow>> KavriWindow::start(KavriOptions o) {
  auto w = std::unique_ptr<KavriWindow>(new KavriWindow());
  if (o.root.empty()) {
    o.root = fresh_dir(o.name);
    w->own_root_ = true;
  }
  w->root_ = o.root;
  w->home_ = o.root / "home";
  w->downloads_ = o.root / "downloads";
  fs::create_directories(w->home_);
  fs::create_directories(w->downloads_);
  w->items_file_ = o.root / "items.txt";
  // A restart in the same root must not read the previous process's last frame (its frame
  // number is ahead of the new process's, so no new frame would ever seem to come).
  fs::remove(w->items_file_);

  // The settings are joined as JSON text. Entries of `o.settings` are complete members, such as
  // "share_usage": false, and go in as they are; the strings before them are quoted and escaped
  // here.
  std::string settings = "{" + fmt::format("\"signal\": {}, \"out_dir\": {}, \"show_start_page\": {}, \"language\": {}",
                                           json_string(o.signal_url), json_string(w->downloads_.string()),
                                           o.show_start_page ? "true" : "false", json_string(o.language));
  if (!o.security_profile.empty()) settings += ", \"security_profile\": " + json_string(o.security_profile);
  for (const auto& extra : o.settings) settings += ", " + extra;
  settings += "}";
  const fs::path config = write_gui_settings(o.root / "config", settings);

  auto x = XServer::start();
  if (!x) return fail(x.error());
  w->x_ = std::move(*x);

  // Wayland runs: weston's X11 back end draws its output into a window of this X server, and
  // kavri reaches it through a socket in a private runtime folder only.
  fs::path runtime_dir;
  const std::string wayland_socket = "wayland-kavri-test";
  if (o.wayland) {
    runtime_dir = o.root / "xdg-runtime";
    fs::create_directories(runtime_dir);
    // A Wayland runtime folder is meant to be accessible to its owner alone, whatever the umask
    // made of it.
    fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    auto c = ChildProcess::spawn({"weston", "--backend=x11-backend.so", "--use-pixman", "--shell=kiosk-shell.so",
                                  "--socket=" + wayland_socket, "--width=1280", "--height=800", "--idle-time=0",
                                  "--no-config"},
                                 {{"DISPLAY", w->x_->display()},
                                  {"XDG_RUNTIME_DIR", runtime_dir.string()},
                                  {"WAYLAND_DISPLAY", kUnset},
                                  {"WAYLAND_SOCKET", kUnset}},
                                 o.root / "weston.log");
    if (!c) return fail(c.error());
    w->compositor_ = std::move(*c);
    const auto end = std::chrono::steady_clock::now() + seconds(60);
    // Weston is ready once both its lock file and its socket exist. Checking that it still runs
    // turns an early exit into an error with its log, without waiting out the minute.
    while (!fs::exists(runtime_dir / (wayland_socket + ".lock")) || !fs::exists(runtime_dir / wayland_socket)) {
      if (!w->compositor_->running()) return fail("weston ended: {}", w->compositor_->log());
      if (std::chrono::steady_clock::now() > end) return fail("weston did not start: {}", w->compositor_->log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::map<std::string, std::string> env = {
      {"DISPLAY", w->x_->display()},
      {"HOME", w->home_.string()},
      {"XDG_CONFIG_HOME", (w->home_ / ".config").string()},
      {"XDG_DATA_HOME", (w->home_ / ".local/share").string()},
      {"KAVRI_CONFIG_ROOT", config.string()},
      {"KAVRI_TEST_ITEMS_FILE", w->items_file_.string()},
      {"KAVRI_GUI_PAGE", kUnset},
      {"WAYLAND_DISPLAY", kUnset},
      {"SDL_VIDEODRIVER", kUnset},
      // Loopback runs: this machine's address is 127.0.0.1 and no STUN server of the service
      // is asked.
      {"KAVRI_ADVERTISE_IP", "127.0.0.1"},
      {"KAVRI_STUN_URL", "stun:127.0.0.1:3478"},
      // No session bus: the keychain answers "unavailable" at once and nobody is signed in.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavri-test-bus"},
  };
  if (o.wayland) {
    // With DISPLAY gone the process cannot fall back to X11 unnoticed, so a run that shows a
    // window did so through weston.
    env["DISPLAY"] = kUnset;
    env["WAYLAND_DISPLAY"] = wayland_socket;
    env["XDG_RUNTIME_DIR"] = runtime_dir.string();
  }
  // The caller's variables come last and replace the ones above, for instance with the bus address
  // of an account's own session.
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> argv = {o.exe};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  const auto spawned = std::chrono::steady_clock::now();
  auto p = ChildProcess::spawn(argv, env, o.root / (o.name + ".log"));
  if (!p) return fail(p.error());
  w->proc_ = std::move(*p);

  auto first = w->wait_until([](const WindowItems& i) { return i.frame >= 1; }, "the first frame", seconds(90));
  if (!first) return fail("{}\n{}", first.error().message, w->log());
  // Counted from just before the process was started until the poll saw a frame, so it can include
  // one polling pause of 25 ms.
  w->first_frame_ = std::chrono::steady_clock::now() - spawned;
  // Input goes to the window that holds kavri's surface: weston's own on Wayland runs.
  auto wid = w->xdo(o.wayland ? "search --sync --onlyvisible --class weston" : "search --sync --onlyvisible --class kavri");
  if (!wid) return fail(wid.error());
  std::string id = *wid;
  // The search prints one window id a line; the first one is used.
  if (auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
  if (id.empty()) return fail("no kavri window on {}", w->x_->display());
  w->wid_ = id;
  // No window manager runs under Xvfb: the window gets the keyboard from the test.
  (void)w->xdo("windowfocus --sync " + w->wid_);
  return w;
}

KavriWindow::~KavriWindow() {
  // Each process is a client of the next one stopped: kavri of the compositor or the X server, the
  // compositor of the X server. Ending them in this order lets each shut down with its display
  // still there.
  if (proc_) proc_->stop();
  proc_.reset();
  compositor_.reset();
  x_.reset();
  // A root given by the caller is left alone. Setting KAVRI_KEEP_WINDOW_RUNS keeps the folders
  // made here too, with their logs and settings.
  if (own_root_ && !std::getenv("KAVRI_KEEP_WINDOW_RUNS")) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

// The --sync forms of xdotool can wait without end, so timeout cuts them off after 60 seconds and
// its non-zero status becomes the error. The arguments pass through the shell and must already be
// quoted.
Result<std::string> KavriWindow::xdo(const std::string& args) const {
  auto r = run_command("timeout 60 xdotool " + args, x_->display());
  if (r.status != 0) return fail("xdotool {}: status {}: {}", args, r.status, r.output);
  return r.output;
}

// The file starts with a "frame N rendered M" line. After it come an optional "focused" line and
// one line per item: kind, enabled, the four box edges and the window, each ended by a tab, and
// then the label. A missing file gives no items, which a waiting caller treats as not yet there.
WindowItems KavriWindow::items() const {
  WindowItems out;
  std::istringstream in(read_file(items_file_));
  std::string line;
  if (std::getline(in, line) && line.starts_with("frame ")) {
    char* end = nullptr;
    out.frame = std::strtoull(line.c_str() + 6, &end, 10);
    if (end && std::string_view(end).starts_with(" rendered ")) out.rendered = std::strtoull(end + 10, nullptr, 10);
  }
  while (std::getline(in, line)) {
    if (line.starts_with("focused\t")) {
      out.focused = line.substr(8);
      continue;
    }
    std::vector<std::string> f;
    std::size_t start = 0;
    // Only the first seven tabs separate fields, so that the label may contain tabs itself;
    // `start` ends up at the label's first character.
    for (int i = 0; i < 7; ++i) {
      auto tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (f.size() != 7) continue;
    WindowItem it;
    it.kind = std::atoi(f[0].c_str());
    it.enabled = f[1] == "1";
    it.x0 = std::strtof(f[2].c_str(), nullptr);
    it.y0 = std::strtof(f[3].c_str(), nullptr);
    it.x1 = std::strtof(f[4].c_str(), nullptr);
    it.y1 = std::strtof(f[5].c_str(), nullptr);
    it.window = f[6];
    it.label = line.substr(start);
    // The tours' fields after the label: "\t| x0 y0 x1 y1 scrolls width missing".
    if (auto tab = it.label.rfind("\t| "); tab != std::string::npos) {
      std::istringstream extra(it.label.substr(tab + 3));
      std::string missing;
      int scrolls = 0;
      extra >> it.clip_x0 >> it.clip_y0 >> it.clip_x1 >> it.clip_y1 >> scrolls >> it.text_width >> missing;
      it.scrolls = scrolls != 0;
      // A dash stands for no missing code points. Otherwise they are hexadecimal numbers with
      // commas between them: "41,20AC" gives U+0041 and U+20AC.
      if (missing != "-") {
        std::istringstream cps(missing);
        std::string cp;
        while (std::getline(cps, cp, ','))
          if (!cp.empty()) it.missing.push_back(static_cast<char32_t>(std::strtoul(cp.c_str(), nullptr, 16)));
      }
      it.label.resize(tab);
    }
    out.items.push_back(std::move(it));
  }
  return out;
}

// The condition is tested before the process and the clock, so it is tried at least once, and a
// last frame that meets it counts even if the process has ended since. On failure the message
// lists the items last seen, with their windows.
Result<WindowItems> KavriWindow::wait_until(const std::function<bool(const WindowItems&)>& pred,
                                            std::string_view what, seconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  WindowItems last;
  for (;;) {
    last = items();
    if (pred(last)) return last;
    if (!proc_->running()) break;
    if (std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string seen;
  for (const auto& it : last.items)
    seen += fmt::format(" [{}{} @{}]", it.label, it.enabled ? "" : " (disabled)", it.window);
  return fail("waiting for {}: not seen by frame {} (process {}); items:{}", what, last.frame, proc_->how_ended(),
              seen);
}

// Coordinates are relative to the window and cut to whole pixels. The frame number is read before
// the move, so the frame waited for is newer than the one on screen when the pointer set out. A
// `count` of 2 makes a double click, with 60 ms between the clicks.
Result<void> KavriWindow::click_at(float x, float y, int button, int count) {
  const auto before = items().frame;
  auto moved = xdo(fmt::format("mousemove --window {} {} {}", wid_, static_cast<int>(x), static_cast<int>(y)));
  if (!moved) return fail(moved.error());
  auto hovered = wait_until([&](const WindowItems& i) { return i.frame > before; }, "a frame after the move",
                            seconds(30));
  if (!hovered) return fail(hovered.error());
  auto clicked = xdo(fmt::format("click --repeat {} --delay 60 {}", count, button));
  if (!clicked) return fail(clicked.error());
  return {};
}

Result<void> KavriWindow::click_at(float x, float y) {
  const auto before = items().frame;
  auto moved = xdo(fmt::format("mousemove --window {} {} {}", wid_, static_cast<int>(x), static_cast<int>(y)));
  if (!moved) return fail(moved.error());
  // The pointer's move is drawn (hover) before the button goes down.
  auto hovered = wait_until([&](const WindowItems& i) { return i.frame > before; }, "a frame after the move",
                            seconds(30));
  if (!hovered) return fail(hovered.error());
  auto clicked = xdo("click 1");
  if (!clicked) return fail(clicked.error());
  return {};
}

// The limit applies only to the wait for an enabled item. After that there are up to ten attempts
// at pointing, each with its own wait for a new frame.
Result<void> KavriWindow::click(std::string_view label, std::string_view window, seconds limit) {
  auto found = wait_until(
      [&](const WindowItems& i) {
        auto* it = i.find(label, window);
        return it && it->enabled;
      },
      fmt::format("an enabled \"{}\"", label), limit);
  if (!found) return fail(found.error());
  // Point at the item, and once a frame drew it where the pointer is (a window sized to its
  // contents moves after its first frame), click.
  WindowItem at = *found->find(label, window);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto before = items().frame;
    auto moved = xdo(fmt::format("mousemove --window {} {} {}", wid_, static_cast<int>(at.cx()), static_cast<int>(at.cy())));
    if (!moved) return fail(moved.error());
    auto next = wait_until([&](const WindowItems& i) { return i.frame > before && i.find(label, window); },
                           fmt::format("\"{}\" after the pointer moved", label), seconds(30));
    if (!next) return fail(next.error());
    const WindowItem* now = next->find(label, window);
    // Exact comparison of the floats works because an item at rest is written out as the same text
    // in both frames. If a dialog moved from x 100 to x 80 in between, the next attempt aims at
    // its new centre and compares with that place.
    if (now->x0 == at.x0 && now->y0 == at.y0 && now->x1 == at.x1 && now->y1 == at.y1) {
      auto clicked = xdo("click 1");
      if (!clicked) return fail(clicked.error());
      return {};
    }
    at = *now;
  }
  return fail("\"{}\" kept moving", label);
}

Result<void> KavriWindow::type(std::string_view text) {
  // The double dash ends xdotool's options, so text that begins with a dash is typed and not
  // parsed.
  auto r = xdo("type --delay 15 -- " + shell_quote(text));
  if (!r) return fail(r.error());
  return {};
}

// The field name must equal the focused name in the items file exactly; part of it is not enough.
Result<void> KavriWindow::wait_focused(std::string_view field, seconds limit) const {
  auto focused = wait_until([&](const WindowItems& i) { return i.focused == field; },
                            fmt::format("the field \"{}\" taking the keys", field), limit);
  if (!focused) return fail(focused.error());
  return {};
}

// Clicks only when the field does not have the keys yet, and types only after the process has
// reported the focus, since keys sent earlier would go elsewhere. To replace "abc", pass an
// `erase` of 3: the caret goes to the end and three BackSpaces follow. With 0 the text goes in
// where the caret stands.
Result<void> KavriWindow::type_into(std::string_view field, std::string_view text, std::size_t erase) {
  if (items().focused != field) {
    auto clicked = click(field);
    if (!clicked) return clicked;
  }
  auto focused = wait_focused(field);
  if (!focused) return focused;
  if (erase > 0) {
    auto end = key("End");
    if (!end) return end;
    auto back = xdo(fmt::format("key --delay 15 --repeat {} BackSpace", erase));
    if (!back) return fail(back.error());
  }
  return type(text);
}

// Takes xdotool's key names, such as Return or ctrl+a. They reach the shell unquoted, so they must
// hold none of its special characters.
Result<void> KavriWindow::key(std::string_view keys) {
  auto r = xdo("key " + std::string(keys));
  if (!r) return fail(r.error());
  return {};
}

// Captures the root window, so the picture shows the whole display, with everything around and
// above kavri's window.
Result<void> KavriWindow::screenshot(const fs::path& png) const {
  fs::create_directories(png.parent_path());
  auto r = run_command("import -window root " + shell_quote(png.string()), x_->display());
  if (r.status != 0) return fail("import: {}", r.output);
  return {};
}

Result<void> KavriWindow::settled_screenshot(const fs::path& png, std::uint64_t seen_frame) const {
  // The frame after the one that showed the change (which lays it out again) follows within a
  // few milliseconds; the shots below take longer than that.
  (void)seen_frame;
  auto first = screenshot(png);
  if (!first) return first;
  const fs::path again = png.string() + ".again.png";
  // Ends when two shots in a row have the same bytes; until then the newer one replaces the older.
  // After 20 differing shots the latest stands and the call still succeeds, so a picture that
  // keeps moving is no error here.
  for (int shot = 0; shot < 20; ++shot) {
    auto next = screenshot(again);
    if (!next) return next;
    if (same_file_contents(png, again)) break;
    fs::rename(again, png);
  }
  std::error_code ec;
  fs::remove(again, ec);
  return {};
}

Result<std::pair<int, int>> KavriWindow::size() const {
  // With --shell the geometry comes as NAME=value lines, of which only the width and the height
  // are read.
  auto r = xdo("getwindowgeometry --shell " + wid_);
  if (!r) return fail(r.error());
  int w = 0, h = 0;
  std::istringstream in(*r);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("WIDTH=")) w = std::atoi(line.c_str() + 6);
    if (line.starts_with("HEIGHT=")) h = std::atoi(line.c_str() + 7);
  }
  if (w <= 0 || h <= 0) return fail("no size for window {}: {}", wid_, *r);
  return std::pair{w, h};
}

// Asks the process to end and hands its exit status to the test. Unlike the destructor it does not
// go on to SIGKILL: after 30 seconds the result is empty and the process may still be running. The
// object and its log stay usable afterwards.
std::optional<int> KavriWindow::stop() {
  if (!proc_) return std::nullopt;
  ::kill(proc_->pid(), SIGTERM);
  return proc_->wait_exit(seconds(30));
}

std::string KavriWindow::log() const { return proc_ ? proc_->log() : std::string(); }

}  // namespace kavri::test_gui
