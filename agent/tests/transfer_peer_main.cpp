// One side of a whole transfer for the two-process transfer tests: runs the transfer task as
// the host (offering files, one receiver at a time or through the lobby) or as a receiver
// (asking for every offered file, again after each reconnect, and closing its side once all
// of them are in the destination folder).
//
//   transfer_peer --signal URL --code CODE --role send|receive [--fanout] [--rate BYTES_PER_S]
//                 [--cert FILE] [--file PATH]... [--dest DIR] [--stop-file PATH] [--quic]
//                 [--leave-file PATH] [--exit-on-leave]
//                 [--seed-s3 ENDPOINT] [--seed-url NAME=URL]...
//
// --cert keeps the session certificate in FILE (made on first use), so that a host started
// again presents the same identity. The receiver prints "END status=N line=TEXT" when its
// transfer ends and each reconnect event as "EVENT …"; exit status 0 after a finished
// transfer, 1 otherwise. The host runs until it is killed; with --stop-file it stops its
// transfer (as the Stop button does) once that file exists, prints "HOST stopped" and stays
// alive, so that anything the transfer left running would go on (with --exit-on-leave it exits,
// as a window that quits). The host prints each change
// of its status as "HOST status=N line=TEXT". --quic runs the QUIC session (ICE on loopback, the
// direct-upgrade subflow on unless KAVRI_QUIC_DIRECT_UPGRADE says otherwise) instead of TLS
// lanes. A receiver with --leave-file keeps its side open after the files are in and leaves once that file exists, as the window's Stop does
// (the task aborted, its connection closed with "transfer stopped"), prints "RECV left" and
// stays alive; with --exit-on-leave it exits right after, as a window that quits.
// A host with --seed-s3 mirrors its files as web seeds into the bucket "seeds" of the s3rver
// at ENDPOINT (its built-in key and secret), through the storage client as the application
// does; with --seed-url it offers the given URL as a file's seed instead (a seed the test
// serves itself), without uploading anything.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <kavri/agent/catalog.hpp>
#include <kavri/agent/catalog_path.hpp>
#include <kavri/agent/reconnect.hpp>
#include <kavri/agent/sas_gate.hpp>
#include <kavri/agent/transfer.hpp>
#include <kavri/agent/usage.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/s3/webseed_mirror.hpp>

using namespace kavri;
using namespace kavri::agent;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void out(const std::string& line) {
  static const auto t0 = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  std::fputs(fmt::format("+{}ms {}\n", ms, line).c_str(), stdout);
  std::fflush(stdout);
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// The real sessions with a certificate kept in a file.
class PeerBackends final : public TransferBackends {
 public:
  std::string cert_file;
  Result<transport::SessionCert> make_cert() override {
    if (cert_file.empty()) return TransferBackends::make_cert();
    if (fs::exists(cert_file)) {
      std::ifstream f(cert_file);
      std::string c, k, fp;
      f >> c >> k >> fp;
      return transport::SessionCert{unhex(c), unhex(k), fp};
    }
    auto made = TransferBackends::make_cert();
    if (made) std::ofstream(cert_file) << hex(made->cert_der) << "\n" << hex(made->key_der) << "\n" << made->fingerprint << "\n";
    return made;
  }
};

// As the window's Stop (and its quitting): the QUIC connection is closed with the reason the
// peer reads while its path is still up, then the task goes once the close has left.
void stop_as_the_window_does(runtime::Runtime& rt, runtime::JoinHandle<void>& task, SessionShared& shared) {
  std::optional<quic::Connection> conn;
  {
    std::lock_guard lk(shared.m);
    conn = std::move(shared.datagram_handle);
    shared.datagram_handle.reset();
  }
  if (conn && conn->valid()) {
    conn->close(0, kTransferStoppedReason);
    rt.spawn(abort_after_close(task)).wait();
  } else {
    task.abort();
  }
  task.wait();
}

// The seeds as given, without uploading anything.
runtime::Task<Result<std::map<std::string, std::string>>> fixed_seeds(std::map<std::string, std::string> seeds) {
  co_return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, code, role, dest, cert, stop_file;
  std::vector<std::string> files;
  std::string leave_file;
  bool fanout = false, quic = false, exit_on_leave = false;
  std::uint64_t rate = 0;
  std::string seed_s3;
  std::map<std::string, std::string> seed_urls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--signal") url = next();
    else if (a == "--code") code = next();
    else if (a == "--role") role = next();
    else if (a == "--dest") dest = next();
    else if (a == "--cert") cert = next();
    else if (a == "--stop-file") stop_file = next();
    else if (a == "--file") files.push_back(next());
    else if (a == "--leave-file") leave_file = next();
    else if (a == "--fanout") fanout = true;
    else if (a == "--quic") quic = true;
    else if (a == "--exit-on-leave") exit_on_leave = true;
    else if (a == "--rate") rate = std::stoull(next());
    else if (a == "--seed-s3") seed_s3 = next();
    else if (a == "--seed-url") {
      const std::string v = next();
      const auto eq = v.find('=');
      if (eq != std::string::npos) seed_urls[v.substr(0, eq)] = v.substr(eq + 1);
    }
  }
  set_share_usage(false);
  set_security_level(0);
  runtime::Runtime rt(2, 2);

  auto backends = std::make_shared<PeerBackends>();
  backends->cert_file = cert;
  TransferInputs in;
  in.options.transport = quic ? 1 : 2;  // QUIC, or TLS over direct TCP lanes
  in.options.no_fallback = true;
  in.options.connect_window = 60s;
  in.options.fanout = fanout;
  in.options.rate_limit = rate;
  in.signal_url = url;
  in.code = code;
  in.backends = backends;
  in.progress = make_progress();
  set_rate_limit(*in.progress, rate);
  in.shared = std::make_shared<SessionShared>();

  if (role == "send") {
    auto cat = live_catalog_new();
    auto added = live_catalog_add_paths(*cat, files);
    if (!added) {
      out("ERR " + added.error().message);
      return 1;
    }
    run_catalog_scan(added->jobs, cat);
    in.catalog = cat;
    // Each file under its path in the catalog, as the send page offers it.
    {
      std::lock_guard lk(cat->entries_m);
      for (const auto& job : added->jobs)
        for (const auto& e : cat->entries) {
          const auto* p = std::get_if<PendingEntry>(&e);
          const auto* r = std::get_if<ReadyEntry>(&e);
          if (p && p->id == job.id) in.offered_files.emplace_back(catalog_path(p->name, p->rel_path), job.path);
          if (r && r->id == job.id) in.offered_files.emplace_back(catalog_path(r->name, r->rel_path), job.path);
        }
    }
    if (!seed_s3.empty()) {
      s3::Profile p{.id = "s3-seeds", .name = "Mirror", .provider_id = "minio", .endpoint = seed_s3, .region = "",
                    .bucket = "seeds", .access_key = "S3RVER", .prefix = "outbox", .path_style = true,
                    .allow_http = true};
      s3::MirrorSources src{[p] { return Result<std::vector<s3::Profile>>(std::vector<s3::Profile>{p}); },
                            [](std::string_view) -> Result<std::string> { return std::string("S3RVER"); }};
      set_web_seed_mirror([src](std::string selector, std::vector<std::pair<std::string, std::string>> offered) {
        return s3::mirror_web_seeds(src, std::move(selector), std::move(offered));
      });
      in.web_seed_selector = "mirror";
    } else if (!seed_urls.empty()) {
      set_web_seed_mirror([seed_urls](std::string, std::vector<std::pair<std::string, std::string>>) {
        return fixed_seeds(seed_urls);
      });
      in.web_seed_selector = "fixed";
    }
    in.page = kPageSend;
    out("HOST ready");
    auto shared = in.shared;
    auto task = rt.spawn(transfer_task(std::move(in)));
    // Prints each change of the host's status.
    std::pair<int, std::string> shown{-1, ""};
    auto report = [&] {
      std::pair<int, std::string> now;
      {
        std::lock_guard lk(shared->m);
        now = {static_cast<int>(shared->status), shared->status_line};
      }
      if (now != shown) out(fmt::format("HOST status={} line={}", now.first, now.second));
      shown = std::move(now);
    };
    while (!task.is_finished() && (stop_file.empty() || !fs::exists(stop_file))) {
      report();
      std::this_thread::sleep_for(20ms);
    }
    if (stop_file.empty()) {
      task.wait();
      return 0;
    }
    stop_as_the_window_does(rt, task, *shared);
    out("HOST stopped");
    if (exit_on_leave) return 0;
    for (;;) std::this_thread::sleep_for(1s);
  }

  // Receiver: ask for every file of each catalog it sees (again after a reconnect).
  fs::create_directories(dest);
  auto ch = runtime::bounded_channel<FileRequest>(kGuiRequestCapacity);
  auto requests = std::make_shared<std::optional<runtime::Sender<FileRequest>>>(std::move(ch.first));
  auto catalog = std::make_shared<std::pair<std::mutex, std::vector<core::FileManifest>>>();
  in.file_requests.emplace(std::move(ch.second));
  in.destination = dest;
  in.page = kPageReceive;
  auto shared = in.shared;
  in.hooks.on_catalog_files = [catalog, requests](std::vector<core::FileManifest> list) {
    FileRequest all;
    for (std::uint64_t i = 0; i < list.size(); ++i) all.indices.push_back(i);
    {
      std::lock_guard lk(catalog->first);
      catalog->second = std::move(list);
    }
    if (*requests) (void)(*requests)->try_send(std::move(all));
  };
  in.hooks.on_reconnecting = [shared](const ReconnectEvent& e) {
    if (auto* a = std::get_if<ReconnectEvent::Attempt>(&e.value)) out(fmt::format("EVENT attempt {}", a->attempt));
    if (auto* c = std::get_if<ReconnectEvent::Connected>(&e.value))
      out(fmt::format("EVENT connected sas={} reconnect={}", c->sas, c->reconnect ? 1 : 0));
    if (auto* f = std::get_if<ReconnectEvent::Failed>(&e.value))
      out(fmt::format("EVENT failed attempt={} delay={} reason={}", f->attempt, f->delay.count(), f->reason));
    apply_reconnect_event(*shared, GuiHooks{}, e);
  };
  auto task = rt.spawn(transfer_task(std::move(in)));
  // Closes its side once every offered file is complete in the destination.
  while (!task.is_finished()) {
    if (!leave_file.empty() && fs::exists(leave_file)) {
      // As the window's Stop: the task goes, and the connection it had is closed at once.
      requests->reset();
      stop_as_the_window_does(rt, task, *shared);
      out("RECV left");
      if (exit_on_leave) return 0;
      for (;;) std::this_thread::sleep_for(1s);
    }
    bool done = false;
    {
      std::lock_guard lk(catalog->first);
      if (!catalog->second.empty()) {
        done = true;
        for (const auto& m : catalog->second) {
          std::error_code ec;
          const auto p = fs::path(dest) / m.name;
          if (!fs::exists(p, ec) || fs::file_size(p, ec) != static_cast<std::uintmax_t>(m.size)) done = false;
        }
      }
    }
    if (done && leave_file.empty()) {
      requests->reset();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  task.wait();
  std::lock_guard lk(shared->m);
  out(fmt::format("END status={} line={}", static_cast<int>(shared->status), shared->status_line));
  return shared->status == SessionStatus::Disconnected ? 0 : 1;
}
