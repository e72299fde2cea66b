// The same loopback transfer of one large file run twice in one go: between two kavri windows
// (Send, the link, Receive, Download all) and between two kavri_driver engines. The data rate of
// each is the file's size over the time from the first bytes on disk (the partial file appears)
// to the complete file; besides it, the receiving process's CPU time and the frames the
// receiving window drew while the data moved.
//
//   kavri_window_transfer_bench KAVRI SIGNAL_SERVER DRIVER [SIZE_MIB=4096] [WORK_DIR=/tmp]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <kavri/test/proc_stats.hpp>
#include <kavri/test_gui/real_window.hpp>

using namespace kavri;
using namespace kavri::test_gui;
using kavri::test::cpu_seconds;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void make_file(const fs::path& p, std::uint64_t size) {
  // Only the size is compared; the content of an existing file is not read.
  if (fs::exists(p) && fs::file_size(p) == size) return;
  std::ofstream out(p, std::ios::binary);
  // The fixed seed gives the same bytes for the same size, so runs transfer identical data, and
  // the pseudo-random words leave compression little to gain.
  std::mt19937_64 g(7);
  // 131,072 words of 8 bytes make 1 MiB for each write.
  std::vector<std::uint64_t> buf(1 << 17);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& v : buf) v = g();
    auto n = std::min<std::uint64_t>(left, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// `seconds` has a meaning only when `ok` is true; on a time-out both keep their defaults.
struct Timing {
  double seconds = 0;
  bool ok = false;
};

// From the first bytes in `dest` to the complete `name` there.
Timing watch(const fs::path& dest, const std::string& name, std::uint64_t size, std::chrono::seconds limit,
             const std::function<void()>& each = {}) {
  // The directory is polled about every 5 ms, and that interval plus the cost of a pass limits how
  // exact the measured time is.
  Timing t;
  std::optional<Clock::time_point> first;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    // With the error code, a `dest` that does not exist yet ends the walk and counts as holding no
    // files instead of throwing.
    std::error_code ec;
    bool any = false;
    // A regular file under any name and at any depth counts, so a partial file starts the clock
    // before `name` exists.
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) any = true;
    if (any && !first) first = Clock::now();
    // The name alone is not enough: a shorter file under the final name keeps the loop waiting.
    if (fs::exists(dest / name, ec) && fs::file_size(dest / name, ec) == size) {
      t.seconds = std::chrono::duration<double>(Clock::now() - *first).count();
      t.ok = true;
      return t;
    }
    // The callback runs only on passes that did not find the complete file.
    if (each) each();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return t;
}

}  // namespace

// Exit code 2 means wrong usage and 1 a failed step. The failure paths return before the clean-up
// at the end, so what the run wrote stays under `work`.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s KAVRI SIGNAL_SERVER DRIVER [SIZE_MIB] [WORK_DIR]\n", argv[0]);
    return 2;
  }
  const std::string kavri = argv[1], signal = argv[2], driver = argv[3];
  // The argument is in MiB; the default 4096 shifted left by 20 is 4,294,967,296 bytes.
  const std::uint64_t size = (argc > 4 ? std::stoull(argv[4]) : 4096ull) << 20;
  const fs::path work = fs::path(argc > 5 ? argv[5] : "/tmp") / ("kavri_window_bench_" + std::to_string(::getpid()));
  fs::create_directories(work / "src");
  const fs::path file = work / "src/big.bin";
  std::printf("file: %llu MiB\n", static_cast<unsigned long long>(size >> 20));
  make_file(file, size);
  auto sig = SignalServerProcess::start(signal, work);
  if (!sig) {
    std::fprintf(stderr, "%s\n", sig.error().message.c_str());
    return 1;
  }
  const std::map<std::string, std::string> loopback = {{"KAVRI_ADVERTISE_IP", "127.0.0.1"},
                                                       {"KAVRI_STUN_URL", "stun:127.0.0.1:3478"}};

  // The windows.
  double window_rate = 0;
  {
    // Sent once the file is hashed.
    auto pair = start_window_transfer(
        transfer_sender(kavri, work / "w_sender", file, (*sig)->url()), work / "w_receiver",
        [](const WindowItems& i) { return i.has("1 file(s)") && !i.find_containing("hashing"); },
        std::chrono::seconds(600));
    if (!pair) return std::fprintf(stderr, "%s\n", pair.error().message.c_str()), 1;
    auto& sender = pair->sender;
    auto& receiver = pair->receiver;
    // These baselines are read after both windows have started, which keeps process start-up out
    // of the differences.
    const double cpu0 = cpu_seconds(receiver->pid());
    const double scpu0 = cpu_seconds(sender->pid());
    const auto frames0 = receiver->items().frame;
    auto t = watch(receiver->downloads(), "big.bin", size, std::chrono::seconds(1200));
    // The closing readings directly follow the watch, before any printing or stopping can add to
    // them.
    const double cpu = cpu_seconds(receiver->pid()) - cpu0;
    const double scpu = cpu_seconds(sender->pid()) - scpu0;
    const auto frames = receiver->items().frame - frames0;
    // This test must precede the division below, since `seconds` stays 0 when the watch times out.
    if (!t.ok) return std::fprintf(stderr, "window transfer did not complete\n"), 1;
    // The rate is in bytes per second and is divided by 1048576 for display: 4096 MiB in 8 s
    // prints as 512.0 MiB/s.
    window_rate = static_cast<double>(size) / t.seconds;
    std::printf("windows: %.2f s, %.1f MiB/s, receiver cpu %.2f s, sender cpu %.2f s, receiver frames %llu (%.1f/s)\n",
                t.seconds, window_rate / 1048576.0, cpu, scpu, static_cast<unsigned long long>(frames),
                static_cast<double>(frames) / t.seconds);
    // Both windows stop before the drivers start, so the two transfers do not compete for the
    // machine.
    receiver->stop();
    sender->stop();
  }
  fs::remove_all(work / "w_receiver");

  // The drivers.
  double driver_rate = 0;
  {
    // Both drivers get the same code on their command lines, which takes the place of the link
    // between the windows.
    const std::string code = "BENCHBENCHBENCHBENCHBENCHBENCH";
    auto env = loopback;
    env["KAVRI_CONFIG_ROOT"] = (work / "d_sender_cfg").string();
    auto s = ChildProcess::spawn({driver, "send", "--signal", (*sig)->url(), "--code", code, file.string()}, env,
                                 work / "d_sender.log");
    // Each driver has its own configuration root. The map is shared, so this overwrite has to come
    // after the sender's spawn.
    env["KAVRI_CONFIG_ROOT"] = (work / "d_receiver_cfg").string();
    // The directory must exist before the watch, because `fs::is_empty` in the callback throws on
    // a missing path.
    fs::create_directories(work / "d_dest");
    auto r = ChildProcess::spawn({driver, "receive", "--signal", (*sig)->url(), "--code", code, "--dest",
                                  (work / "d_dest").string(), "--timeout-secs", "1200"},
                                 env, work / "d_receiver.log");
    if (!s || !r) return std::fprintf(stderr, "driver spawn failed\n"), 1;
    // The sender hashes first; the receiver's CPU is counted from its first bytes.
    std::optional<double> cpu0;
    auto t = watch(work / "d_dest", "big.bin", size, std::chrono::seconds(1500), [&] {
      // The optional keeps the first reading; later passes leave it alone.
      if (!cpu0 && !fs::is_empty(work / "d_dest")) cpu0 = cpu_seconds((*r)->pid());
    });
    // If no callback pass saw a file, the baseline is 0 and the process's whole CPU time is
    // reported.
    const double cpu = cpu_seconds((*r)->pid()) - cpu0.value_or(0);
    if (!t.ok) return std::fprintf(stderr, "driver transfer did not complete\n%s\n", (*r)->log().c_str()), 1;
    driver_rate = static_cast<double>(size) / t.seconds;
    std::printf("drivers: %.2f s, %.1f MiB/s, receiver cpu %.2f s\n", t.seconds, driver_rate / 1048576.0, cpu);
    (void)(*r)->wait_exit(std::chrono::seconds(60));
    (*s)->stop();
  }
  // A value below 1 means the windows were slower: 450 MiB/s against 500 MiB/s prints 0.900.
  std::printf("ratio windows/drivers: %.3f\n", window_rate / driver_rate);
  fs::remove_all(work / "d_dest");
  fs::remove_all(work / "w_sender");
  // The variable's presence counts, not its value; when set, the source file and the driver logs
  // stay.
  if (!std::getenv("KAVRI_BENCH_KEEP_FILE")) fs::remove_all(work);
  return 0;
}
