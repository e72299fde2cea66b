// Put and get of one large object (1 GiB unless a size in MiB is given) through the
// object-store client against s3rver and azurite on loopback, beside rclone and curl moving
// the same bytes to the same servers in the same run. Prints wall time, rate and the CPU
// each client spent per GiB (the servers' own CPU is not counted).
//   kavri_bench_objstore [MiB]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kavri/objstore/azure.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/test_objstore/servers.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_of(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_of(u);
}

struct Row {
  std::string tool{}, op{}, store{};
  double secs = 0, cpu = 0;
  bool ok = false;
  std::string note{};
};

void print(const Row& r, std::uint64_t bytes) {
  double gib = static_cast<double>(bytes) / (1ULL << 30);
  if (!r.ok) {
    fmt::print("{:<10} {:<4} {:<8} failed: {}\n", r.tool, r.op, r.store, r.note);
    return;
  }
  fmt::print("{:<10} {:<4} {:<8} {:8.2f} s {:9.1f} MiB/s {:7.2f} CPU s/GiB\n", r.tool, r.op, r.store, r.secs,
             static_cast<double>(bytes) / (1 << 20) / r.secs, r.cpu / gib);
}

// Runs a program with extra environment; wall time and its CPU (children's rusage).
Row run_tool(std::string tool, std::string op, std::string store, std::vector<std::string> argv, std::vector<std::string> env) {
  Row r{tool, op, store};
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // A CA bundle named for AWS tools makes rclone refuse its own HTTP transport.
    unsetenv("AWS_CA_BUNDLE");
    for (auto& e : env) putenv(e.data());
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  rusage u{};
  wait4(pid, &st, 0, &u);
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpu_of(u);
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!r.ok) r.note = fmt::format("{} exited {}", argv[0], WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return r;
}

runtime::Task<Result<void>> put_file(objstore::StorePtr s, objstore::Path p, fs::path file) {
  auto w = s->put_multipart(p, 8);
  std::ifstream in(file, std::ios::binary);
  std::string buf(8 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    KAVRI_CO_TRY(co_await w->write(std::string_view(buf).substr(0, n)));
  }
  auto m = co_await w->finish();
  if (!m) co_return fail(m.error());
  co_return Result<void>{};
}

runtime::Task<Result<std::uint64_t>> get_all(objstore::StorePtr s, objstore::Path p) {
  auto reader = co_await s->get(p, 16 << 20);
  if (!reader) co_return fail(reader.error());
  std::uint64_t got = 0;
  while (true) {
    auto piece = co_await (*reader)->next();
    if (!piece) co_return fail(piece.error());
    if (!*piece) break;
    got += (*piece)->size();
  }
  co_return got;
}

Row client_put(runtime::Runtime& rt, objstore::StorePtr s, std::string store, const fs::path& file) {
  Row r{"kavri", "put", store};
  double c0 = self_cpu();
  auto t0 = Clock::now();
  auto res = rt.spawn(put_file(s, *objstore::Path::parse("bench/big.bin"), file)).wait();
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = self_cpu() - c0;
  r.ok = res.has_value();
  if (!res) r.note = res.error().message;
  return r;
}

Row client_get(runtime::Runtime& rt, objstore::StorePtr s, std::string store, std::uint64_t want) {
  Row r{"kavri", "get", store};
  double c0 = self_cpu();
  auto t0 = Clock::now();
  auto res = rt.spawn(get_all(s, *objstore::Path::parse("bench/big.bin"))).wait();
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = self_cpu() - c0;
  r.ok = res && *res == want;
  if (!r.ok) r.note = res ? fmt::format("{} bytes of {}", *res, want) : res.error().message;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::uint64_t bytes = mib << 20;
  if (auto why = test_objstore::S3rver::missing()) {
    fmt::print(stderr, "{}\n", *why);
    return 1;
  }
  auto dir = fs::temp_directory_path() / fmt::format("kavri-objstore-bench-{}", getpid());
  fs::create_directories(dir);
  auto file = dir / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint32_t x = 12345;
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (auto& c : block) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  bool have_rclone = std::system("rclone version >/dev/null 2>&1") == 0;
  runtime::Runtime rt(4, 4);
  std::vector<Row> rows;
  fmt::print("object of {} MiB; s3rver and azurite on 127.0.0.1\n", mib);

  {
    test_objstore::S3rver srv({"bench"});
    if (!srv.ok()) {
      fmt::print(stderr, "s3rver: {}\n", srv.error);
      return 1;
    }
    objstore::S3Config c;
    c.bucket = "bench";
    c.endpoint = srv.endpoint();
    c.virtual_hosted = false;
    c.allow_http = true;
    c.credentials = objstore::S3Credentials{"S3RVER", "S3RVER"};
    auto s3 = *objstore::make_s3(c);
    rows.push_back(client_put(rt, s3, "s3rver", file));
    rows.push_back(client_get(rt, s3, "s3rver", bytes));
    std::string url = srv.endpoint() + "/bench/curl.bin";
    std::vector<std::string> sig = {"--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
    std::vector<std::string> put = {"curl", "-s", "-f", "-T", file.string()};
    put.insert(put.end(), sig.begin(), sig.end());
    put.push_back(url);
    rows.push_back(run_tool("curl", "put", "s3rver", put, {}));
    std::vector<std::string> get = {"curl", "-s", "-f", "-o", "/dev/null"};
    get.insert(get.end(), sig.begin(), sig.end());
    get.push_back(url);
    rows.push_back(run_tool("curl", "get", "s3rver", get, {}));
    if (have_rclone) {
      std::vector<std::string> env = {"RCLONE_CONFIG_B_TYPE=s3", "RCLONE_CONFIG_B_PROVIDER=Other", "RCLONE_CONFIG_B_ACCESS_KEY_ID=S3RVER",
                                      "RCLONE_CONFIG_B_SECRET_ACCESS_KEY=S3RVER", "RCLONE_CONFIG_B_ENDPOINT=" + srv.endpoint(),
                                      "RCLONE_CONFIG_B_FORCE_PATH_STYLE=true", "RCLONE_CONFIG=/dev/null"};
      rows.push_back(run_tool("rclone", "put", "s3rver", {"rclone", "copyto", file.string(), "b:bench/rclone.bin"}, env));
      rows.push_back(run_tool("rclone", "get", "s3rver", {"rclone", "cat", "b:bench/rclone.bin"}, env));
    }
  }
  if (!test_objstore::Azurite::missing()) {
    // rclone reaches the emulator only on its own port.
    test_objstore::Azurite srv(10000);
    if (srv.ok()) {
      objstore::AzureConfig c;
      c.container = "bench";
      c.emulator = true;
      c.endpoint = srv.endpoint();
      auto az = *objstore::make_azure_store(c);
      (void)rt.spawn(az->create_container()).wait();
      rows.push_back(client_put(rt, az, "azurite", file));
      rows.push_back(client_get(rt, az, "azurite", bytes));
      if (have_rclone) {
        // Emulator mode with the emulator's address: without an endpoint this rclone builds
        // Azure's own host name even in emulator mode.
        std::vector<std::string> env = {"RCLONE_CONFIG_A_TYPE=azureblob", "RCLONE_CONFIG_A_USE_EMULATOR=true",
                                        "RCLONE_CONFIG_A_ENDPOINT=" + srv.endpoint(), "RCLONE_CONFIG=/dev/null"};
        rows.push_back(run_tool("rclone", "put", "azurite", {"rclone", "copyto", file.string(), "a:bench/rclone.bin"}, env));
        rows.push_back(run_tool("rclone", "get", "azurite", {"rclone", "cat", "a:bench/rclone.bin"}, env));
      }
    }
  }
  for (auto& r : rows) print(r, bytes);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
