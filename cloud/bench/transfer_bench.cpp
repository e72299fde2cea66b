// Upload and download rates of the cloud client against the cloud service double on loopback
// (HTTPS, HTTP/1.1 lane), beside curl moving the same file to and from the same double in the
// same run: one PUT, multipart at fan-out 1, 4 and 8, the QUIC lane to the double's QUIC
// server (on the project's QUIC layer), and one streamed download. The file is
// sparse (zeros), the double counts bodies without keeping them and the download goes to
// /dev/null, so the figures are the client's and the network path's, not the disk's. Prints
// one line per row with its CPU seconds (this process's, the in-process servers' included; curl's
// own for its rows) and the peak resident memory after each row. The QUIC rows come in a pair:
// the lane itself, and the QUIC layer alone with the lane's settings (its client configuration
// and socket, BBR, packets of at most 1,452 bytes) writing the same number of bytes from memory
// to the same server, so the gap between them is the lane's own feeding. The file is read once
// before the rows, so that no row pays for filling the page cache of a fresh sparse file.
//
// KAVRI_CLOUD_BENCH_GIB: the file size in GiB (default 4). KAVRI_CLOUD_BENCH_ONLY: the rows
// to run (see wanted()). KAVRI_CLOUD_BENCH_THREADS: the client runtime's threads. Multipart runs keep the default
// in-flight budget (64 MiB), so memory stays within it whatever the file size.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include <kavri/cloud/quic.hpp>
#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/transfer.hpp>
#include <kavri/cloud/upload.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/proc_stats.hpp>

#include "../tests/support/quic_server.hpp"

namespace fs = std::filesystem;
using namespace kavri;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The peak resident size starts again from the present size (so each row shows its own).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// One row: rate, time, the resident sizes (curl's own peak for its rows) and the one-minute
// load average at its end.
double g_row_start_rss = 0;
double g_row_start_cpu = 0;
// curl's own peak resident size and CPU seconds in its last run.
double g_curl_peak_mib = 0;
double g_curl_cpu = 0;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The peak of a row: this process's resident size at the row's start and its peak during it
// (the start holds what earlier rows left in the allocator's heaps).
void start_row() {
  reset_peak();
  g_row_start_rss = test::status_mib(::getpid(), "VmRSS");
  g_row_start_cpu = cpu_seconds();
}

void row(const char* what, std::uint64_t bytes, double secs, bool child = false) {
  double peak = child ? g_curl_peak_mib : test::status_mib(::getpid(), "VmHWM");
  double cpu = child ? g_curl_cpu : cpu_seconds() - g_row_start_cpu;
  std::printf("%-44s %8.1f MiB/s  %6.2f s  CPU %6.2f s (%5.2f s/GiB)  RSS start %6.1f peak %7.1f MiB  load %5.2f\n", what,
              bytes / 1048576.0 / secs, secs, cpu, cpu / (bytes / 1073741824.0), child ? 0.0 : g_row_start_rss, peak,
              load_average());
  std::fflush(stdout);
  start_row();
}

// curl with the double's root, the token, and the given extra arguments; its time in seconds.
double run_curl(const std::string& root_pem_path, const std::vector<std::string>& args) {
  // /usr/bin/time forks curl from its own small process and reports curl's peak alone (a child
  // of this process would carry this process's peak in its own).
  const std::string peak_file = root_pem_path + ".curl-peak";
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M %U %S", "-o", peak_file, "curl", "-sS", "--http1.1", "--fail", "--cacert", root_pem_path,
                                   "-H", "Authorization: Bearer test-token"};
  if (std::find(args.begin(), args.end(), "-o") == args.end()) argv.insert(argv.end(), {"-o", "/dev/null"});
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  auto t = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv("/usr/bin/time", cargv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = seconds_since(t);
  double kib = 0, user = 0, sys = 0;
  std::ifstream(peak_file) >> kib >> user >> sys;
  g_curl_peak_mib = kib / 1024.0;
  g_curl_cpu = user + sys;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "curl failed (%d)\n", status);
  return s;
}

// KAVRI_CLOUD_BENCH_ONLY: a comma-separated list of rows to run (curlput, put, mp1, mp4, mp8,
// quic, quiclayer, curlget, get); all when unset.
bool wanted(const char* name) {
  const char* only = std::getenv("KAVRI_CLOUD_BENCH_ONLY");
  if (only == nullptr || *only == 0) return true;
  std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

// The QUIC layer alone with the lane's settings: the lane's endpoint and client configuration,
// one stream to the lane's server carrying the lane's header and `size` bytes written from
// memory in pieces of 256 KiB, then the reply. Returns false when anything fails.
runtime::Task<bool> layer_upload(quic::UdpEndpoint service, std::string pin, std::string token, std::uint64_t size) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ep = cloud::bind_cloud_quic_endpoint(ex, service);
  if (!ep) co_return false;
  ep->default_client_config = cloud::quic_client_config(pin);
  auto pending = cloud::connect_cloud_quic(*ep, service);
  if (!pending) co_return false;
  auto conn = co_await std::move(*pending);
  if (!conn) co_return false;
  bool ok = false;
  {
    auto bi = co_await conn->open_bi();
    if (bi) {
      std::string head = cloud::quic_upload_preamble("layer.bin", size, token);
      std::vector<std::uint8_t> buf(256 * 1024, 0);
      ok = static_cast<bool>(
          co_await bi->send.write_all(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())));
      for (std::uint64_t left = size; ok && left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        auto w = co_await bi->send.write(std::span<const std::uint8_t>(buf.data(), n));
        ok = static_cast<bool>(w);
        if (ok) left -= *w;
      }
      if (ok) ok = static_cast<bool>(bi->send.finish());
      if (ok) {
        auto reply = co_await bi->recv.read_to_end(cloud::kQuicReplyLimit);
        ok = reply && std::string(reply->begin(), reply->end()).find("\"ok\":true") != std::string::npos;
      }
    }
  }
  conn->close(0, std::string_view("done"));
  ep->endpoint.close();
  co_return ok;
}

}  // namespace

int main() {
  std::uint64_t gib = 4;
  if (const char* v = std::getenv("KAVRI_CLOUD_BENCH_GIB")) gib = std::max<std::uint64_t>(1, std::strtoull(v, nullptr, 10));
  const std::uint64_t size = gib << 30;
  auto started = test::CloudService::start(test::CloudService::Options{.sink = true});
  if (!started) {
    std::fprintf(stderr, "cloud service double: %s\n", started.error().message.c_str());
    return 1;
  }
  auto& service = **started;
  auto dir = fs::temp_directory_path() / fmt::format("kavri-cloud-bench-{}", ::getpid());
  fs::create_directories(dir);
  auto file = dir / "payload.bin";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
    ::close(fd);
  }
  // Resume records go to the run's own folder, never the user's.
  cloud::set_resume_store_folder_for_tests(dir);
  {
    // Into the page cache once: the first read of a fresh sparse file has the kernel clear every
    // page, which would weigh on the first row alone.
    auto t = std::chrono::steady_clock::now();
    int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<char> buf(4 << 20);
    while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
    std::printf("file read once into the page cache in %.2f s\n", seconds_since(t));
  }
  auto root = dir / "root.pem";
  std::ofstream(root) << service.root_pem();

  unsigned threads = 0;  // KAVRI_CLOUD_BENCH_THREADS: the client runtime's threads (default: all)
  if (const char* v = std::getenv("KAVRI_CLOUD_BENCH_THREADS")) threads = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
  runtime::Runtime rt(threads, threads);
  cloud::CloudClient c;
  c.base_url = service.base_url();
  c.http = cloud::build_cloud_http_client(cloud::HttpMode::kHttp1, service.root_pem());
  c.token_source = []() -> runtime::Task<Result<std::string>> { co_return std::string("test-token"); };
  auto timed = [&](cloud::CloudClient client, std::string remote) {
    auto t = std::chrono::steady_clock::now();
    auto r = rt.spawn(cloud::cloud_upload_file(client, file, remote, nullptr)).wait();
    double s = seconds_since(t);
    if (!r || !*r) std::fprintf(stderr, "upload failed: %s\n", r ? (*r).error().text().c_str() : r.error().message.c_str());
    if (client.quic_forced && (!r || !*r || **r != cloud::UploadLane::kQuic)) std::fprintf(stderr, "QUIC lane not used\n");
    return s;
  };
  std::printf("cloud transfer benchmark: %llu GiB, loopback, HTTPS, HTTP/1.1 lane\n", static_cast<unsigned long long>(gib));

  start_row();
  if (wanted("curlput")) {
    double curl_up = run_curl(root.string(), {"-T", file.string(), "-H", fmt::format("x-kavri-size: {}", size),
                                              service.base_url() + "/file?path=curl.bin"});
    row("curl PUT", size, curl_up, true);
  }
  if (wanted("put")) {
    auto single = c;
    single.measuring = true;
    single.fanout = 1;
    row("kavri one PUT", size, timed(single, "put.bin"));
  }
  for (unsigned ways : {1u, 4u, 8u}) {
    if (!wanted(fmt::format("mp{}", ways).c_str())) continue;
    auto mp = c;
    mp.fanout = ways;
    mp.measuring = true;  // the fan-out as given, no stored speed test
    if (ways == 1) {
      // measuring with fan-out 1 would send one PUT; a plain client with fan-out 1 goes multipart
      mp.measuring = false;
    }
    row(fmt::format("kavri multipart fan-out {}", ways).c_str(), size, timed(mp, fmt::format("mp{}.bin", ways)));
  }
  if (wanted("quic") || wanted("quiclayer")) {
    test::CloudQuicServer::Options qo;
    qo.sink = true;
    auto quic = test::CloudQuicServer::start(qo, &service);
    if (!quic) {
      std::fprintf(stderr, "QUIC server: %s\n", quic.error().message.c_str());
      return 1;
    }
    nlohmann::json info = {{"addr", (*quic)->addr_text()}, {"certSha256", (*quic)->cert_sha256()}, {"enabled", true}};
    service.script(test::CloudRule{.method = "GET", .path = "/quic-info", .times = 0, .reply = test::CloudReply::json(200, info)});
    auto q = c;
    q.quic_enabled = true;
    q.quic_forced = true;
    q.quic_lane = cloud::cloud_quic_lane();
    if (wanted("quic")) {
      start_row();
      row("kavri QUIC lane (server in-process)", size, timed(q, "quic.bin"));
    }
    if (wanted("quiclayer")) {
      start_row();
      auto t = std::chrono::steady_clock::now();
      auto to = (*quic)->address();
      auto ok = rt.spawn(layer_upload(to, (*quic)->cert_sha256(), service.token(), size)).wait();
      double s = seconds_since(t);
      if (!ok || !*ok) std::fprintf(stderr, "QUIC layer upload failed\n");
      row("QUIC layer, lane's settings (same server)", size, s);
    }
  }
  if (wanted("curlget") || wanted("get")) service.put_zeros("down.bin", size);
  if (wanted("curlget")) {
    double curl_down = run_curl(root.string(), {service.base_url() + "/file?path=down.bin"});
    row("curl GET", size, curl_down, true);
  }
  // Into a file beside the payload instead of /dev/null (rows asked for by name only).
  const auto into_file = [&](const char* name) {
    const char* only = std::getenv("KAVRI_CLOUD_BENCH_ONLY");
    return only != nullptr && std::string(",") .append(only).append(",").find(std::string(",") + name + ",") != std::string::npos;
  };
  if (into_file("curlgetfile") || into_file("getfile")) service.put_zeros("down.bin", size);
  if (into_file("curlgetfile")) {
    auto out = dir / "curl-down.bin";
    double curl_down = run_curl(root.string(), {"-o", out.string(), service.base_url() + "/file?path=down.bin"});
    row("curl GET into a file", size, curl_down, true);
    fs::remove(out);
  }
  if (into_file("getfile")) {
    auto out = dir / "kavri-down.bin";
    start_row();
    auto t = std::chrono::steady_clock::now();
    auto r = rt.spawn(cloud::download_file(c, "down.bin", out, nullptr)).wait();
    double s = seconds_since(t);
    if (!r || !*r) std::fprintf(stderr, "download failed: %s\n", r ? (*r).error().text().c_str() : r.error().message.c_str());
    row("kavri GET into a file", size, s);
    fs::remove(out);
  }
  if (wanted("get")) {
    start_row();
    auto t = std::chrono::steady_clock::now();
    auto r = rt.spawn(cloud::download_file(c, "down.bin", "/dev/null", nullptr)).wait();
    double s = seconds_since(t);
    if (!r || !*r) std::fprintf(stderr, "download failed: %s\n", r ? (*r).error().text().c_str() : r.error().message.c_str());
    row("kavri GET", size, s);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
