// The object-store client beside rclone and s3cmd on the same loopback servers in one run:
// upload and download of one object (1 GiB unless sizes are given) at parallelism 1, 4 and 8
// against s3rver, moto and azurite, each row a process of its own so that its peak resident
// memory is its own; then a sparse upload (60 GiB unless given) to the store in memory, which
// refuses part numbers above 10,000 as S3 does, to show how many parts the writer needs.
//
//   kavri_bench_objstore [--sizes-mib 1024,4096] [--par 1,4,8] [--servers s3rver,moto,azurite]
//                        [--tools kavri,held,rclone,s3cmd] [--sparse-gib 60] [--src-dir /dev/shm] [--row-limit-s 600]
//                        [--range-mib 16]
//
// Rates are bytes over the row's wall time in MB/s (10^6 bytes); memory is the row's peak
// resident set (ru_maxrss of the process and its children). rclone and s3cmd are configured to
// the loopback server only (no configuration file of the user is read) and always move the
// bytes (--ignore-times: an object already there is sent again). Kavri's download is the one
// download road at the row's parallelism; the "held" rows (asked for with --tools) run it with
// every range held whole before it is written, as a store without streamed reads does.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kavri/objstore/azure.hpp"
#include "kavri/objstore/download.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/test_mem/mem_store.hpp"
#include "kavri/test_objstore/servers.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using Clock = std::chrono::steady_clock;

namespace {

// How long one row may take (--row-limit-s).
std::chrono::seconds g_row_limit{600};
// The download road's range size (--range-mib); the road's own when 0.
std::uint64_t g_range_mib = 0;

struct Row {
  std::string tool{}, op{}, store{};
  std::uint64_t bytes = 0;
  unsigned par = 1;
  double secs = 0;
  long peak_kib = 0;
  bool ok = false;
  std::string note{};
};

void print(const Row& r) {
  if (!r.ok) {
    fmt::print("{:<7} {:<4} {:<8} {:>6} MiB p{:<2} failed: {}\n", r.tool, r.op, r.store, r.bytes >> 20, r.par, r.note);
  } else {
    fmt::print("{:<7} {:<4} {:<8} {:>6} MiB p{:<2} {:8.2f} s {:9.1f} MB/s {:8.1f} MiB peak RSS{}{}\n", r.tool, r.op, r.store,
               r.bytes >> 20, r.par, r.secs, static_cast<double>(r.bytes) / 1e6 / r.secs, r.peak_kib / 1024.0,
               r.note.empty() ? "" : "  ", r.note);
  }
  std::fflush(stdout);
}

// Runs `child` (returning an exit code; it may print one note line to the pipe) or a program
// in a process of its own: wall time and the process's peak memory.
Row run_row(Row r, const std::function<int(int note_fd)>& child) {
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    r.note = "pipe failed";
    return r;
  }
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    int code = child(pipefd[1]);
    _exit(code);
  }
  close(pipefd[1]);
  // A row that does not end within the row limit is stopped and reported as such (a server
  // that stops answering must not hold the whole run).
  int st = 0;
  rusage u{};
  bool stopped = false;
  while (wait4(pid, &st, WNOHANG, &u) == 0) {
    if (Clock::now() - t0 > g_row_limit) {
      kill(pid, SIGKILL);
      wait4(pid, &st, 0, &u);
      stopped = true;
      break;
    }
    usleep(5'000);
  }
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  std::string note;
  char buf[512];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) note.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  if (stopped) note = fmt::format("stopped after {} s without an end{}{}", std::chrono::duration_cast<std::chrono::seconds>(g_row_limit).count(),
                                  note.empty() ? "" : ": ", note);
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_kib = u.ru_maxrss;
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  while (!note.empty() && note.back() == '\n') note.pop_back();
  r.note = note;
  if (!r.ok && r.note.empty()) r.note = fmt::format("exited {}", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  if (r.bytes > 0) print(r);
  return r;
}

int exec_program(std::vector<std::string> argv, std::vector<std::string> env, int note_fd, const std::string& out_file = "") {
  for (auto& e : env) putenv(e.data());
  // A CA bundle named for AWS tools makes rclone refuse its own HTTP transport.
  unsetenv("AWS_CA_BUNDLE");
  int out = open(out_file.empty() ? "/dev/null" : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  // Errors go to the note, so a failed row says why.
  dup2(note_fd, 2);
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  execvp(a[0], a.data());
  _exit(127);
}

void note(int fd, const std::string& text) { (void)!write(fd, text.data(), text.size()); }

struct Target {
  std::string name;
  std::function<Result<objstore::StorePtr>()> store;  // built inside the row's process
};

runtime::Task<Result<void>> put_file(objstore::StorePtr s, fs::path file, unsigned par) {
  objstore::WriterOptions o;
  o.max_in_flight = par;
  o.total = fs::file_size(file);
  auto w = s->put_multipart(*objstore::Path::parse("bench/kavri.bin"), std::move(o));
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

// A store whose ranged reads hold each range whole before it is written (Store::read_range's
// default): the road as it was before ranges streamed, for the rows beside it.
class HeldRanges final : public objstore::Store {
 public:
  explicit HeldRanges(objstore::StorePtr inner) : inner_(std::move(inner)) {}
  std::string_view kind() const override { return inner_->kind(); }
  runtime::Task<Result<objstore::ObjectMeta>> head(objstore::Path p) override { return inner_->head(std::move(p)); }
  runtime::Task<Result<std::string>> get_range(objstore::Path p, objstore::GetRange r, std::optional<std::string> m) override {
    return inner_->get_range(std::move(p), r, std::move(m));
  }
  runtime::Task<Result<objstore::ObjectMeta>> put(objstore::Path p, std::string b) override { return inner_->put(std::move(p), std::move(b)); }
  runtime::Task<Result<std::unique_ptr<objstore::PartSink>>> start_parts(objstore::Path p) override {
    return inner_->start_parts(std::move(p));
  }
  runtime::Task<Result<objstore::ListPage>> list_page(objstore::Path p, bool d, std::optional<std::string> t) override {
    return inner_->list_page(std::move(p), d, std::move(t));
  }
  runtime::Task<Result<void>> remove(objstore::Path p) override { return inner_->remove(std::move(p)); }
  runtime::Task<Result<void>> copy(objstore::Path a, objstore::Path b) override { return inner_->copy(std::move(a), std::move(b)); }

 private:
  objstore::StorePtr inner_;
};

// The one download road, as the storage page runs it: `par` ranges of 16 MiB in flight.
runtime::Task<Result<std::uint64_t>> get_file(objstore::StorePtr s, fs::path out_path, unsigned par) {
  std::vector<objstore::StorePtr> stores{s};
  auto src = co_await objstore::store_source(std::move(stores), *objstore::Path::parse("bench/kavri.bin"));
  if (!src) co_return fail(src.error());
  std::uint64_t size = src->size;
  objstore::DownloadOptions opt;
  opt.parallelism = par;
  if (g_range_mib) opt.range_size = g_range_mib << 20;
  auto r = co_await objstore::download_to_file(std::move(*src), out_path, opt);
  if (!r) co_return fail(r.error());
  co_return size;
}

int kavri_child(const Target& t, bool put, const fs::path& file, const fs::path& out, std::uint64_t bytes, unsigned par, int fd,
                bool held = false) {
  auto s = t.store();
  if (!s) {
    note(fd, s.error().message);
    return 1;
  }
  if (held) *s = std::make_shared<HeldRanges>(*s);
  runtime::Runtime rt(4, 4);
  if (put) {
    auto r = rt.spawn(put_file(*s, file, par)).wait();
    if (!r) note(fd, r.error().message);
    return r ? 0 : 1;
  }
  auto r = rt.spawn(get_file(*s, out, par)).wait();
  if (!r) note(fd, r.error().message);
  if (r && *r != bytes) note(fd, fmt::format("{} bytes of {}", *r, bytes));
  return r && *r == bytes ? 0 : 1;
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto c = s.find(',');
    out.emplace_back(s.substr(0, c));
    s = c == std::string_view::npos ? std::string_view{} : s.substr(c + 1);
  }
  return out;
}

bool has(const std::vector<std::string>& v, std::string_view x) { return std::find(v.begin(), v.end(), x) != v.end(); }

void make_source(const fs::path& file, std::uint64_t mib) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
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

// The S3 rows of one server: kavri, rclone and s3cmd, upload then download, each parallelism.
void s3_rows(const std::string& name, const std::string& endpoint, const std::string& key, const std::string& secret,
             const std::string& bucket, const std::vector<std::string>& tools, const std::vector<unsigned>& pars,
             const fs::path& file, const fs::path& work, std::uint64_t bytes, std::vector<Row>& rows) {
  Target t{name, [=]() -> Result<objstore::StorePtr> {
             objstore::S3Config c;
             c.bucket = bucket;
             c.endpoint = endpoint;
             c.virtual_hosted = false;
             c.allow_http = true;
             c.credentials = objstore::S3Credentials{key, secret};
             return objstore::make_s3(c);
           }};
  auto hostport = endpoint.substr(endpoint.find("//") + 2);
  std::vector<std::string> renv = {"RCLONE_CONFIG=/dev/null", "RCLONE_CONFIG_B_TYPE=s3", "RCLONE_CONFIG_B_PROVIDER=Other",
                                   "RCLONE_CONFIG_B_ACCESS_KEY_ID=" + key, "RCLONE_CONFIG_B_SECRET_ACCESS_KEY=" + secret,
                                   "RCLONE_CONFIG_B_ENDPOINT=" + endpoint, "RCLONE_CONFIG_B_FORCE_PATH_STYLE=true"};
  auto s3cfg = work / ("s3cmd-" + name + ".cfg");
  {
    std::ofstream c(s3cfg);
    c << "[default]\naccess_key = " << key << "\nsecret_key = " << secret << "\nhost_base = " << hostport
      << "\nhost_bucket = " << hostport << "\nuse_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n"
      << "check_ssl_certificate = False\nmultipart_chunk_size_mb = 5\n";
  }
  auto out = work / "download.bin";
  for (unsigned p : pars) {
    for (bool put : {true, false}) {
      std::string op = put ? "put" : "get";
      if (has(tools, "kavri"))
        rows.push_back(run_row(Row{"kavri", op, name, bytes, p}, [&](int fd) { return kavri_child(t, put, file, out, bytes, p, fd); }));
      if (has(tools, "held") && !put)
        rows.push_back(run_row(Row{"held", op, name, bytes, p}, [&](int fd) { return kavri_child(t, put, file, out, bytes, p, fd, true); }));
      if (has(tools, "rclone")) {
        std::vector<std::string> argv =
            put ? std::vector<std::string>{"rclone", "copyto", file.string(), "b:" + bucket + "/bench/rclone.bin", "--s3-upload-concurrency",
                                           std::to_string(p), "--s3-chunk-size", "5M", "--ignore-times"}
                : std::vector<std::string>{"rclone", "copyto", "b:" + bucket + "/bench/rclone.bin", out.string(), "--multi-thread-streams",
                                           std::to_string(p), "--multi-thread-cutoff", "1", "--ignore-times"};
        rows.push_back(run_row(Row{"rclone", op, name, bytes, p}, [&](int fd) { return exec_program(argv, renv, fd); }));
      }
      if (has(tools, "s3cmd") && p == 1) {
        std::vector<std::string> argv =
            put ? std::vector<std::string>{"s3cmd", "-c", s3cfg.string(), "--no-progress", "put", file.string(), "s3://" + bucket + "/bench/s3cmd.bin"}
                : std::vector<std::string>{"s3cmd", "-c", s3cfg.string(), "--no-progress", "--force", "get", "s3://" + bucket + "/bench/s3cmd.bin",
                                           out.string()};
        rows.push_back(run_row(Row{"s3cmd", op, name, bytes, p}, [&](int fd) { return exec_program(argv, {}, fd); }));
      }
      std::error_code ec;
      fs::remove(out, ec);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sizes = {"1024"}, servers = {"s3rver", "moto", "azurite"}, tools = {"kavri", "rclone", "s3cmd"};
  std::vector<unsigned> pars = {1, 4, 8};
  std::uint64_t sparse_gib = 60;
  std::string src_dir = "/dev/shm";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--sizes-mib") sizes = split(v);
    else if (a == "--servers") servers = split(v);
    else if (a == "--tools") tools = split(v);
    else if (a == "--sparse-gib") sparse_gib = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--src-dir") src_dir = v;
    else if (a == "--row-limit-s") g_row_limit = std::chrono::seconds(std::stoll(v));
    else if (a == "--range-mib") g_range_mib = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--par") {
      pars.clear();
      for (auto& p : split(v)) pars.push_back(static_cast<unsigned>(std::stoul(p)));
    } else {
      fmt::print(stderr, "unknown option {}\n", a);
      return 2;
    }
  }
  auto work = fs::temp_directory_path() / fmt::format("kavri-objstore-bench-{}", getpid());
  fs::create_directories(work);
  auto src = fs::path(src_dir) / fmt::format("kavri-objstore-bench-{}.bin", getpid());
  std::vector<Row> rows;
  double load[1] = {0};
  for (auto& size : sizes) {
    std::uint64_t mib = std::stoull(size), bytes = mib << 20;
    make_source(src, mib);
    if (getloadavg(load, 1) == 1) fmt::print("object of {} MiB; load average {:.1f} on {} cores\n", mib, load[0], sysconf(_SC_NPROCESSORS_ONLN));
    if (has(servers, "s3rver") && !test_objstore::S3rver::missing()) {
      test_objstore::S3rver srv({"bench"});
      if (srv.ok()) s3_rows("s3rver", srv.endpoint(), "S3RVER", "S3RVER", "bench", tools, pars, src, work, bytes, rows);
      else fmt::print("s3rver: {}\n", srv.error);
    }
    if (has(servers, "moto") && !test_objstore::Moto::missing()) {
      test_objstore::Moto srv;
      if (srv.ok()) {
        auto made = run_row(Row{"curl", "mb", "moto"}, [&](int fd) {
          return exec_program({"curl", "-s", "-f", "-X", "PUT", srv.endpoint() + "/bench"}, {}, fd);
        });
        if (!made.ok) fmt::print("moto: create bucket: {}\n", made.note);
        s3_rows("moto", srv.endpoint(), "testing", "testing", "bench", tools, pars, src, work, bytes, rows);
      }
    }
    if (has(servers, "azurite") && !test_objstore::Azurite::missing()) {
      // rclone reaches the emulator only on its own port.
      test_objstore::Azurite srv(10000);
      if (srv.ok()) {
        auto endpoint = srv.endpoint();
        Target t{"azurite", [=]() -> Result<objstore::StorePtr> {
                   objstore::AzureConfig c;
                   c.container = "bench";
                   c.emulator = true;
                   c.endpoint = endpoint;
                   auto s = objstore::make_azure_store(c);
                   if (!s) return std::unexpected(s.error());
                   return objstore::StorePtr(*s);
                 }};
        (void)run_row(Row{"kavri", "mb", "azurite"}, [&](int) {
          runtime::Runtime rt(2, 2);
          objstore::AzureConfig c;
          c.container = "bench";
          c.emulator = true;
          c.endpoint = endpoint;
          return rt.spawn((*objstore::make_azure_store(c))->create_container()).wait() ? 0 : 1;
        });
        std::vector<std::string> aenv = {"RCLONE_CONFIG=/dev/null", "RCLONE_CONFIG_A_TYPE=azureblob", "RCLONE_CONFIG_A_USE_EMULATOR=true",
                                         "RCLONE_CONFIG_A_ENDPOINT=" + endpoint};
        auto out = work / "download.bin";
        for (unsigned p : pars) {
          for (bool put : {true, false}) {
            std::string op = put ? "put" : "get";
            if (has(tools, "kavri"))
              rows.push_back(run_row(Row{"kavri", op, "azurite", bytes, p}, [&](int fd) { return kavri_child(t, put, src, out, bytes, p, fd); }));
            if (has(tools, "held") && !put)
              rows.push_back(run_row(Row{"held", op, "azurite", bytes, p},
                                     [&](int fd) { return kavri_child(t, put, src, out, bytes, p, fd, true); }));
            if (has(tools, "rclone")) {
              std::vector<std::string> argv =
                  put ? std::vector<std::string>{"rclone", "copyto", src.string(), "a:bench/rclone.bin", "--azureblob-upload-concurrency",
                                                 std::to_string(p), "--ignore-times"}
                      : std::vector<std::string>{"rclone", "copyto", "a:bench/rclone.bin", out.string(), "--multi-thread-streams",
                                                 std::to_string(p), "--multi-thread-cutoff", "1", "--ignore-times"};
              rows.push_back(run_row(Row{"rclone", op, "azurite", bytes, p}, [&](int fd) { return exec_program(argv, aenv, fd); }));
            }
            std::error_code ec;
            fs::remove(out, ec);
          }
        }
      }
    }
    std::error_code ec;
    fs::remove(src, ec);
  }
  if (sparse_gib > 0) {
    // Zeros through the writer to a store that keeps sizes only: the store's part count is the
    // writer's, and a part number above 10,000 is refused as S3 refuses it.
    std::uint64_t bytes = sparse_gib << 30;
    rows.push_back(run_row(Row{"kavri", "put", "memory", bytes, 8}, [&](int fd) {
      auto store = test_mem::make_mem_store({.keep_bytes = false});
      runtime::Runtime rt(4, 4);
      auto r = rt.spawn([](objstore::StorePtr s, std::uint64_t total) -> runtime::Task<Result<void>> {
                   objstore::WriterOptions o;
                   o.max_in_flight = 8;
                   o.total = total;  // the part size follows from it, as the upload road passes it
                   auto w = s->put_multipart(*objstore::Path::parse("sparse.bin"), std::move(o));
                   static const std::string zeros(8 << 20, '\0');
                   for (std::uint64_t at = 0; at < total; at += zeros.size())
                     KAVRI_CO_TRY(co_await w->write(std::string_view(zeros).substr(0, std::min<std::uint64_t>(zeros.size(), total - at))));
                   auto m = co_await w->finish();
                   if (!m) co_return fail(m.error());
                   co_return Result<void>{};
                 }(store, bytes))
                   .wait();
      auto st = store->part_stats();
      note(fd, fmt::format("{}parts sent {}, highest part number {}, refused {}, parts of the object {}", r ? "" : r.error().message + "; ",
                           st.parts_received, st.highest_part_number, st.refused_parts, st.completed_parts));
      return r ? 0 : 1;
    }));
  }
  fmt::print("\nall rows:\n");
  for (auto& r : rows) print(r);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
