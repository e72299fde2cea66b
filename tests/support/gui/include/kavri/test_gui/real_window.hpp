// Driving real kavri windows for whole runs: an Xvfb server of its own per window, the test
// signalling server as a helper process, and kavri processes started with their own home and
// configuration, files or a link as arguments. The window writes what each frame drew to a
// file (KAVRI_TEST_ITEMS_FILE), so a test finds a button by its visible label and clicks it
// through xdotool as a person would; texts and screenshots are read back the same way.
//
//   auto sig = SignalServerProcess::start(signal_server_exe);
//   KavriOptions o;
//   o.exe = kavri;
//   o.signal_url = (*sig)->url();
//   o.args = {file};
//   auto a = KavriWindow::start(o);
//   (*a)->click("Send", "##central");
//
// Waits poll what the window drew and end with an error after a generous limit; they order
// the steps, they do not measure them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kavri/runtime/result.hpp>

namespace kavri::test_gui {

using std::chrono::seconds;

// A child process with its output in a log file; stopped (SIGTERM, then SIGKILL) when dropped.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                     const std::map<std::string, std::string>& env,
                                                     const std::filesystem::path& log, bool keep_stdin = false);
  ~ChildProcess();
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit (at most `limit`); the exit status, or none.
  std::optional<int> wait_exit(seconds limit);
  void stop();
  // How the process ended, in words ("exit status 127", "signal 11"), or "running".
  std::string how_ended();
  std::string log() const;
  // The write end of the child's standard input (when kept), -1 otherwise.
  int stdin_fd() const { return stdin_fd_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  bool signalled_ = false;
  std::filesystem::path log_;
};

// An Xvfb server on a display number it picks itself.
class XServer {
 public:
  static Result<std::unique_ptr<XServer>> start(int width = 1600, int height = 1000);
  ~XServer();
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::string display_;
  pid_t pid_ = -1;
};

// The test signalling server (kavri_signal_server), plain ws on loopback.
class SignalServerProcess {
 public:
  static Result<std::unique_ptr<SignalServerProcess>> start(const std::string& exe, const std::filesystem::path& dir);
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<ChildProcess> proc_;
  std::string url_;
};

// One item a frame drew, in window pixels.
struct WindowItem {
  int kind = 0;  // window::ItemKind
  bool enabled = true;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string window;
  std::string label;
  // What the tours check: the rectangle drawing was clipped to where the item was drawn,
  // whether its window scrolls vertically, the label's width in its font and the code points
  // of the label that font has no glyph for.
  float clip_x0 = 0, clip_y0 = 0, clip_x1 = 0, clip_y1 = 0;
  bool scrolls = false;
  float text_width = 0;
  std::vector<char32_t> missing;
  float cx() const { return (x0 + x1) / 2; }
  float cy() const { return (y0 + y1) / 2; }
};
struct WindowItems {
  std::uint64_t frame = 0;
  std::uint64_t rendered = 0;  // frames the window rendered before this one
  std::vector<WindowItem> items;
  std::string focused;  // the label of the text field taking the keys, if any
  // The first item with exactly this label, in the ImGui window of that name or one of its
  // child windows when given ("##sidebar", "##central", a modal's title).
  const WindowItem* find(std::string_view label, std::string_view window = {}) const;
  bool has(std::string_view label) const { return find(label) != nullptr; }
  // The first item whose label contains `part`.
  const WindowItem* find_containing(std::string_view part) const;
};

struct KavriOptions {
  std::string exe;
  std::string name = "kavri";  // for folders and logs
  std::vector<std::string> args;
  std::string signal_url;
  // Written into gui_settings.json besides the signalling URL, the save folder, the chosen
  // security level and the start page switched off: extra JSON members, "\"key\": value".
  std::vector<std::string> settings;
  std::string security_profile = "standard";  // the level chosen at an earlier start ("" for none)
  std::string language = "en";
  bool show_start_page = false;
  std::map<std::string, std::string> env;  // more environment
  std::filesystem::path root;              // the run's folder; a temporary one when empty
  // Run kavri as a Wayland client of a weston compositor (drawn into the X server, which gives
  // it a pointer and a keyboard) with no X display of its own: no XWayland either.
  bool wayland = false;
};

// Whether the Wayland runs can start here (weston installed).
bool wayland_compositor_available();

class KavriWindow {
 public:
  // Starts an X server and kavri on it, and waits until its window shows a first frame.
  static Result<std::unique_ptr<KavriWindow>> start(KavriOptions options);
  ~KavriWindow();

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& downloads() const { return downloads_; }
  const std::string& display() const { return x_->display(); }
  pid_t pid() const { return proc_->pid(); }
  // Whether the kavri process still runs.
  bool running() const { return proc_ && proc_->running(); }

  // What the latest frame drew.
  WindowItems items() const;
  // Polls the frames until `pred` holds; the items that satisfied it, or an error naming
  // `what` with the labels last seen.
  Result<WindowItems> wait_until(const std::function<bool(const WindowItems&)>& pred, std::string_view what,
                                 seconds limit = seconds(120)) const;
  // Waits for an enabled item with this label (in that ImGui window, when given) and clicks
  // its centre.
  Result<void> click(std::string_view label, std::string_view window = {}, seconds limit = seconds(120));
  Result<void> click_at(float x, float y);
  // Types text into the focused field (xdotool type), presses keys ("ctrl+v", "Return").
  Result<void> type(std::string_view text);
  // Clicks the text field with this label (unless it takes the keys already), waits until a
  // frame shows it taking the keys, erases the last `erase` characters it holds (End, then that
  // many BackSpaces: plain keys, each seen in a frame of its own) and types `text` into it.
  Result<void> type_into(std::string_view field, std::string_view text, std::size_t erase = 0);
  // Waits until a frame shows the text field with this label taking the keys.
  Result<void> wait_focused(std::string_view field, seconds limit = seconds(120)) const;
  Result<void> key(std::string_view keys);
  // A PNG of the window's screen.
  Result<void> screenshot(const std::filesystem::path& png) const;
  // The same once the screen has settled: the frame after `seen_frame` (where the test saw
  // what it waited for) is drawn, and two shots in a row agree (a compositor shows the last
  // frame a moment after it is drawn).
  Result<void> settled_screenshot(const std::filesystem::path& png, std::uint64_t seen_frame = 0) const;
  // From starting the process to its first frame.
  std::chrono::steady_clock::duration time_to_first_frame() const { return first_frame_; }
  // The window's inner size in pixels.
  Result<std::pair<int, int>> size() const;
  // Ends the process (SIGTERM); its exit status.
  std::optional<int> stop();
  std::string log() const;
  // The X window that takes the input (a decimal id, for programs that talk to it).
  const std::string& window_id() const { return wid_; }
  // A click of `button` (1 left, 3 right) repeated `count` times at a point of the window.
  Result<void> click_at(float x, float y, int button, int count);

 private:
  Result<std::string> xdo(const std::string& args) const;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<ChildProcess> compositor_;  // weston, for Wayland runs
  std::unique_ptr<ChildProcess> proc_;
  std::filesystem::path root_, home_, downloads_, items_file_;
  std::string wid_;
  bool own_root_ = false;
  std::chrono::steady_clock::duration first_frame_{};
};

// The sender of a window transfer (below): a window named "sender" in `root`, started with
// `what` (a file or a folder) and the signalling server at `signal_url`, usage sharing off.
KavriOptions transfer_sender(const std::string& exe, const std::filesystem::path& root,
                             const std::filesystem::path& what, const std::string& signal_url);

// Two windows with one transfer started between them, as the benchmarks drive it: the sender
// (started from `sender`, what to send among its arguments) clicks Send once `ready` holds for
// what it drew (within `ready_limit`); the receiver (the same options, named "receiver", in
// `receiver_root`) opens the link with the code the sender then shows, and clicks Receive and
// Download all (within `download_limit`).
struct WindowTransfer {
  std::unique_ptr<KavriWindow> sender, receiver;
};
Result<WindowTransfer> start_window_transfer(const KavriOptions& sender, const std::filesystem::path& receiver_root,
                                             const std::function<bool(const WindowItems&)>& ready,
                                             seconds ready_limit, seconds download_limit = seconds(120));

// Runs a shell command with DISPLAY set; its output and exit status.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::string& cmd, const std::string& display = "");

// A command (a program, or "bash script args") on an X server of its own with a 1600x1000
// screen (tests/support/gui/scripts/with_xvfb.sh: the server chooses a free display), HOME set
// to `home` and the XDG data and config folders inside it (home/data, home/config); `env` goes
// to env(1) before them ("-u KAVRI_GUI_PAGE", "KAVRI_CONFIG_ROOT=/x").
CommandResult run_under_xvfb(const std::string& command, const std::filesystem::path& home,
                             const std::string& env = "");
// `dir` emptied: removed with what it holds and made again. Returns `dir`.
std::filesystem::path emptied_folder(const std::filesystem::path& dir);
// kavri's configuration folder `config`, made, with gui_settings.json holding `settings_json`.
// Returns `config`.
std::filesystem::path write_gui_settings(const std::filesystem::path& config, std::string_view settings_json);

// The "key value" lines of a script's output, by key (a later line wins); others are skipped.
std::map<std::string, std::string> output_values(const std::string& output);

// Writes a file of `n` bytes drawn from a generator seeded with `seed`, its folders made first.
void write_random(const std::filesystem::path& p, std::size_t n, unsigned seed);
// Byte-for-byte equality of two files.
bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b);
// Every regular file under `dir`, as paths relative to it, sorted.
std::vector<std::string> files_under(const std::filesystem::path& dir);

}  // namespace kavri::test_gui
