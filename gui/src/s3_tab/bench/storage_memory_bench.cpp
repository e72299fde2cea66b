// What the Storages page's transfers leave in the window: the real kavri under Xvfb, connected
// to s3rver on loopback through an integration made in its editor, uploads a large file and a
// folder of many small files chosen in the desktop portal's file chooser (a dbusmock portal on
// the window's session bus, gnome-keyring for the secret), then downloads both. The window's
// resident memory (VmRSS) is sampled throughout; printed: after start, once connected, the
// highest sample and the kernel's peak (VmHWM), at the end of each transfer, and idle a few
// and many seconds after the last one ends.
//
//   kavri_s3_memory_bench KAVRI [MIB=300] [FILES=500] [IDLE_SECONDS=30]
//   (under an X server: xvfb-run -a -s "-screen 0 1600x1000x24" ...)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <kavri/test/proc_stats.hpp>
#include <kavri/test_gui/real_window.hpp>
#include <kavri/test_objstore/servers.hpp>

#include "mock_bus.hpp"

using namespace kavri;
using namespace kavri::test_gui;
using kavri::test::status_mib;
namespace fs = std::filesystem;

namespace {

// The highest VmRSS of a process, sampled every 50 ms while it lives.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      const double r = status_mib(pid_, "VmRSS");
      double seen = peak_.load();
      while (r > seen && !peak_.compare_exchange_weak(seen, r)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  double peak() const { return peak_; }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

void say(pid_t pid, const char* when) {
  std::printf("%-34s rss %7.1f MiB   peak (VmHWM) %7.1f MiB   (anonymous %.1f, file %.1f)\n", when,
              status_mib(pid, "VmRSS"), status_mib(pid, "VmHWM"), status_mib(pid, "RssAnon"), status_mib(pid, "RssFile"));
}

// The mappings holding the most resident memory, from /proc/PID/smaps: where what stays is.
void largest_mappings(pid_t pid, int count) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<std::pair<double, std::string>> maps;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      current = line;
    } else if (line.starts_with("Rss:")) {
      maps.emplace_back(std::strtod(line.c_str() + 4, nullptr) / 1024.0, current);
    }
  }
  std::sort(maps.begin(), maps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (int i = 0; i < count && i < static_cast<int>(maps.size()); ++i)
    std::printf("  %7.1f MiB  %s\n", maps[i].first, maps[i].second.c_str());
}

// A step that did not happen: the run ends through main's catch, so the window, its X server,
// the bus and s3rver are all stopped on the way out.
[[noreturn]] void give_up(const std::string& what, const KavriWindow* w = nullptr) {
  std::fprintf(stderr, "%s\n", what.c_str());
  if (w) std::fprintf(stderr, "%s\n", w->log().c_str());
  throw std::runtime_error(what);
}

void must(const Result<void>& r, const KavriWindow& w) {
  if (!r) give_up(r.error().message, &w);
}

WindowItems until_shown(KavriWindow& w, const std::string& text) {
  auto r = w.wait_until([&](const WindowItems& i) { return i.find_containing(text) != nullptr; }, "\"" + text + "\"",
                        seconds(900));
  if (!r) give_up(r.error().message, &w);
  return *r;
}

// The "•••" menu of the object row showing `name`, and its entry `entry` (again at the
// button's new place when the rows moved between the frame read and the press).
void row_menu(KavriWindow& w, const std::string& name, const std::string& entry) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto rows = w.wait_until(
        [&](const WindowItems& i) {
          for (const auto& it : i.items)
            if (it.label == name && it.window.find("s3_rows") != std::string::npos) return true;
          return false;
        },
        "the row of " + name);
    if (!rows) give_up(rows.error().message, &w);
    const WindowItem* row = nullptr;
    for (const auto& it : rows->items)
      if (it.label == name && it.window.find("s3_rows") != std::string::npos) row = &it;
    const WindowItem* more = nullptr;
    for (const auto& it : rows->items)
      if (it.label == "\u2022\u2022\u2022" && it.y0 <= row->cy() && it.y1 >= row->cy()) more = &it;
    if (!more) give_up("no menu button on the row of " + name, &w);
    must(w.click_at(more->cx(), more->cy()), w);
    if (w.wait_until([&](const WindowItems& i) { return i.has(entry); }, entry, seconds(15))) {
      must(w.click(entry), w);
      return;
    }
    must(w.key("Escape"), w);
  }
  give_up("the row menu of " + name + " did not open", &w);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KAVRI [MIB] [FILES] [IDLE_SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string kavri = argv[1];
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  const int files = argc > 3 ? std::atoi(argv[3]) : 500;
  const int idle_seconds = argc > 4 ? std::atoi(argv[4]) : 30;
  if (auto why = test_objstore::S3rver::missing()) give_up(*why);

  const fs::path root = fs::temp_directory_path() / ("kavri_s3_memory_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path local = root / "local";
  write_random(local / "big.bin", mib << 20, 7);
  // Every tenth file lies in the folder itself: s3rver lists no folder that holds only
  // folders in a delimited listing (S3 does), and the folder would never be seen to download.
  for (int i = 0; i < files; ++i) {
    const fs::path dir = i % 10 == 0 ? local / "tree" : local / "tree" / fmt::format("d{}", i % 10);
    write_random(dir / fmt::format("f{:04}.bin", i), 1000 + 37 * i, 100 + i);
  }
  const fs::path saved = root / "saved";
  fs::create_directories(saved);

  int rc = 0;
  try {
    test_objstore::S3rver srv({"media"});
    if (!srv.ok()) give_up(srv.error);
    dbus::test::MockBus bus(true);
    bus.start({"--template", KAVRI_PORTAL_MOCK, "-p",
               fmt::format(R"({{"uris": ["file://{}"], "folder_uris": ["file://{}"], "opened": "{}"}})",
                           (local / "big.bin").string(), (local / "tree").string(), (root / "opened").string())},
              "org.freedesktop.portal.Desktop");
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) give_up("no session bus");

    KavriOptions o;
    o.exe = kavri;
    o.name = "s3-memory";
    o.root = root / "window";
    o.env["DBUS_SESSION_BUS_ADDRESS"] = address;
    o.settings = {fmt::format(R"("s3_dest_dir": "{}")", saved.string())};
    auto started = KavriWindow::start(o);
    if (!started) give_up(started.error().message);
    KavriWindow& w = **started;
    const pid_t pid = w.pid();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up work done
    say(pid, "after start");
    std::printf("largest mappings after start:\n");
    largest_mappings(pid, 8);
    const double start_rss = status_mib(pid, "VmRSS");
    RssSampler sampler(pid);

    // The integration, made in the editor as a user makes it, and connected.
    must(w.click("Storages", "##sidebar"), w);
    must(w.click("+ New integration"), w);
    must(w.wait_focused("s3_name"), w);
    must(w.type("Shelf"), w);
    must(w.click("Amazon S3"), w);
    must(w.click("MinIO"), w);
    for (auto [field, text] : {std::pair{"s3_endpoint", srv.endpoint()}, std::pair{"s3_bucket", std::string("media")},
                               std::pair{"s3_access_key", std::string(test_objstore::S3rver::kKey)},
                               std::pair{"s3_secret", std::string(test_objstore::S3rver::kSecret)}})
      must(w.type_into(field, text), w);
    must(w.click("Allow http:// (Azure: use the Azurite emulator)"), w);  // s3rver answers plain http
    if (!w.wait_until([](const WindowItems& i) { const auto* b = i.find("Save"); return b && b->enabled; },
                      "the form complete"))
      give_up("the form did not complete", &w);
    must(w.click("Save"), w);
    until_shown(w, "Integration saved.");
    must(w.click("Connect"), w);
    until_shown(w, "(empty)");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    say(pid, "connected");

    must(w.click("\u2b06 Upload file\u2026"), w);
    until_shown(w, "Uploaded big.bin");
    say(pid, fmt::format("uploaded {} MiB", mib).c_str());
    must(w.click("\u2b06 Upload folder\u2026"), w);
    until_shown(w, fmt::format("Uploaded {} file(s) from tree/", files));
    say(pid, fmt::format("uploaded {} files", files).c_str());
    must(w.click("\u21bb"), w);
    auto listed = w.wait_until([](const WindowItems& i) { return i.has("big.bin") && i.has("tree"); }, "both listed",
                               seconds(60));
    if (!listed) std::printf("the folder was not listed after its upload: its download is left out\n");
    row_menu(w, "big.bin", "\u2b07 Download");
    until_shown(w, "Saved big.bin");
    say(pid, fmt::format("downloaded {} MiB", mib).c_str());
    if (listed) {
      row_menu(w, "tree", "\u2b07 Folder");
      until_shown(w, fmt::format("Saved {} object(s) from tree/", files));
      say(pid, fmt::format("downloaded {} files", files).c_str());
    }

    const double peak = sampler.peak();
    std::printf("%-34s rss %7.1f MiB\n", "highest sample", peak);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    say(pid, "idle 3 s after the last transfer");
    std::this_thread::sleep_for(std::chrono::seconds(std::max(0, idle_seconds - 3)));
    const double idle = status_mib(pid, "VmRSS");
    say(pid, fmt::format("idle {} s after the last transfer", idle_seconds).c_str());
    std::printf("idle minus start: %+.1f MiB (bound: +64 MiB)\nlargest mappings idle:\n", idle - start_rss);
    largest_mappings(pid, 12);
    // What the connection holds: the same window disconnected from the store.
    must(w.click("Disconnect"), w);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    say(pid, "disconnected, 5 s later");
    if (!same_file_contents(local / "big.bin", saved / "big.bin") ||
        (listed && files_under(saved / "tree") != files_under(local / "tree"))) {
      std::fprintf(stderr, "the downloads differ from the uploads\n");
      rc = 1;
    }
    w.stop();
  } catch (const std::exception&) {
    rc = 1;
  }
  fs::remove_all(root);
  return rc;
}
