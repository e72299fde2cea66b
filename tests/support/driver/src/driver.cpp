// kavri_driver: one transfer engine in a process of its own, as sender or receiver, for the
// acceptance suite and the benchmark. It plays the part of the window: it fills the send
// list, asks for every offered file on the receive side, confirms the security code at once
// and prints it (so that a test can compare both sides), and leaves when the transfer is over.
//
//   kavri_driver send    --signal URL --code CODE [options] PATH...
//   kavri_driver receive --signal URL --code CODE --dest DIR [options]
//
// Options: --transport auto|quic|https, --relay, --force-turn, --no-fallback, --lan,
// --fanout, --multiconnect, --codec none|zstd|lz4, --zstd-level 0..2, --turn URL
// --turn-user U --turn-pass P, --timeout-secs S (default 900).
//
// The receiver leaves once every offered file is in place and its session has said goodbye;
// the sender serves until SIGTERM or SIGINT, then leaves with status 0.
//
// Standard output, one line per event: "sas <digits>" and "route relayed=0|1 kind=N lan=0|1"
// (the session record's route bytes) for each session, "done" (also when
// the sender is stopped) or "error <text>", and last "stats wire=N done=N resumed=N deliveries=N" from the progress
// record (bytes handed to the wire, bytes done, bytes found already present on resume,
// complete catalog deliveries), each summed over the record's resets from samples taken
// every 50 ms, so the last moments before a reset may be missing. Exit status 0 when the transfer completed, 1 on a transfer
// error, 2 on bad arguments, 3 on the time-out. Every other setting comes from the KAVRI_
// environment variables the engine reads itself.
#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kavri/agent/catalog.hpp"
#include "kavri/agent/progress.hpp"
#include "kavri/agent/sas_gate.hpp"
#include "kavri/agent/session_shared.hpp"
#include "kavri/agent/transfer.hpp"
#include "kavri/agent/usage.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;

namespace {

std::mutex out_m;
volatile std::sig_atomic_t stop_asked = 0;

void on_stop(int) { stop_asked = 1; }

void say(const std::string& line) {
  std::lock_guard lk(out_m);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Args {
  std::string role;
  std::string signal_url;
  std::string code;
  fs::path dest;
  std::vector<std::string> paths;
  SessionParams options;
  std::uint8_t codec = 1;
  std::uint8_t zstd_level = 0;
  std::chrono::seconds timeout{900};
  std::optional<TurnServer> turn;
};

int usage(const std::string& why) {
  std::fprintf(stderr, "kavri_driver: %s\n", why.c_str());
  return 2;
}

std::optional<Args> parse(int argc, char** argv, std::string& err) {
  Args a;
  if (argc < 2) {
    err = "send or receive expected";
    return std::nullopt;
  }
  a.role = argv[1];
  if (a.role != "send" && a.role != "receive") {
    err = "send or receive expected";
    return std::nullopt;
  }
  a.options.connect_window = std::chrono::seconds(600);
  // Route-policy switches, and the parts of the TURN server.
  static const std::map<std::string_view, bool SessionParams::*> kSwitches = {
      {"--relay", &SessionParams::relay},
      {"--force-turn", &SessionParams::force_turn},
      {"--no-fallback", &SessionParams::no_fallback},
      {"--lan", &SessionParams::lan},
      {"--fanout", &SessionParams::fanout},
      {"--multiconnect", &SessionParams::multiconnect},
  };
  static const std::map<std::string_view, std::string TurnServer::*> kTurnParts = {
      {"--turn", &TurnServer::url},
      {"--turn-user", &TurnServer::username},
      {"--turn-pass", &TurnServer::credential},
  };
  for (int i = 2; i < argc; ++i) {
    std::string o = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto need = [&](std::string& into) {
      auto v = value();
      if (!v) err = "missing value for " + o;
      else into = *v;
      return v.has_value();
    };
    std::string v;
    if (auto sw = kSwitches.find(o); sw != kSwitches.end()) {
      a.options.*(sw->second) = true;
    } else if (auto part = kTurnParts.find(o); part != kTurnParts.end()) {
      if (!need(v)) return std::nullopt;
      if (!a.turn) a.turn.emplace();
      (*a.turn).*(part->second) = v;
    } else if (o == "--signal") {
      if (!need(a.signal_url)) return std::nullopt;
    } else if (o == "--code") {
      if (!need(a.code)) return std::nullopt;
    } else if (o == "--dest") {
      if (!need(v)) return std::nullopt;
      a.dest = v;
    } else if (o == "--transport") {
      if (!need(v)) return std::nullopt;
      if (v == "auto") a.options.transport = 0;
      else if (v == "quic") a.options.transport = 1;
      else if (v == "https") a.options.transport = 2;
      else {
        err = "unknown transport " + v;
        return std::nullopt;
      }
    } else if (o == "--codec") {
      if (!need(v)) return std::nullopt;
      a.codec = v == "none" ? 0 : v == "lz4" ? 2 : 1;
    } else if (o == "--zstd-level") {
      if (!need(v)) return std::nullopt;
      a.zstd_level = static_cast<std::uint8_t>(std::stoul(v));
    } else if (o == "--timeout-secs") {
      if (!need(v)) return std::nullopt;
      a.timeout = std::chrono::seconds(std::stoll(v));
    } else if (!o.empty() && o[0] == '-') {
      err = "unknown option " + o;
      return std::nullopt;
    } else {
      a.paths.push_back(o);
    }
  }
  if (a.turn) a.options.turn_servers.push_back(*a.turn);
  if (a.code.empty()) err = "--code is required";
  else if (a.signal_url.empty() && !a.options.lan) err = "--signal is required";
  else if (a.role == "send" && a.paths.empty()) err = "nothing to send";
  else if (a.role == "receive" && a.dest.empty()) err = "--dest is required";
  if (!err.empty()) return std::nullopt;
  return a;
}

// A request's list of indices, whether the request is the list itself or holds one.
template <class R>
void add_index(R& r, std::uint64_t i) {
  if constexpr (requires { r.indices; }) r.indices.push_back(i);
  else r.push_back(i);
}

// A counter of the progress record summed over its resets (each session and each received
// file starts it again from 0), from samples taken every poll.
struct PeakSum {
  std::uint64_t banked = 0;
  std::uint64_t last = 0;
  void see(std::uint64_t v) {
    if (v < last) banked += last;
    last = v;
  }
  std::uint64_t value() const { return banked + last; }
};

// The receive page's side: every offered file is asked for once, as the window does, also
// across reconnects (the engine carries what a lost session did not finish over to the next
// one); the request channel is closed once every file stands under its final name, which
// ends the session with "bye".
struct ReceivePage {
  explicit ReceivePage(fs::path d) : dest(std::move(d)) {}
  const fs::path dest;
  std::mutex m;
  std::optional<runtime::Sender<FileRequest>> requests;
  std::vector<core::FileManifest> files;
  std::size_t asked = 0;  // indices below this were asked for

  // A file under its final name with its size has been verified and moved into place by the
  // engine (whether or not the last catalog copy still shows it as being hashed).
  bool in_place(const core::FileManifest& f) const {
    const fs::path p = dest / (f.rel_path.empty() ? f.name : f.rel_path);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    if (fs::file_size(p, ec) != static_cast<std::uintmax_t>(f.size)) return false;
    return !fs::exists(p.string() + ".kavri", ec);
  }

  void on_catalog(std::vector<core::FileManifest> list) {
    std::lock_guard lk(m);
    files = std::move(list);
    std::fprintf(stderr, "[driver] catalog of %zu files\n", files.size());
    if (!requests || files.size() <= asked) return;
    FileRequest r;
    std::size_t n = 0;
    for (std::size_t i = asked; i < files.size(); ++i) {
      if (in_place(files[i])) continue;
      add_index(r, i);
      ++n;
    }
    asked = files.size();
    if (n == 0) return;
    const bool sent = static_cast<bool>(requests->try_send(std::move(r)));
    std::fprintf(stderr, "[driver] asked for %zu files%s\n", n, sent ? "" : " (request dropped)");
  }

  // Looked at every 50 ms: files arrive in the order asked, so each look goes on from the
  // first file not yet seen in place, and only the last word looks at every file again.
  bool all_received() {
    std::lock_guard lk(m);
    if (files.empty()) return false;
    if (seen > files.size()) seen = 0;  // a new catalog
    while (seen < files.size() && in_place(files[seen])) ++seen;
    if (seen < files.size()) return false;
    for (const auto& f : files)
      if (!in_place(f)) {
        seen = 0;
        return false;
      }
    return true;
  }
  std::size_t seen = 0;  // files[0, seen) were in place when last looked at

  void close() {
    std::lock_guard lk(m);
    requests.reset();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string err;
  auto parsed = parse(argc, argv, err);
  if (!parsed) return usage(err);
  Args a = std::move(*parsed);

  // The window's security-code dialog: confirm at once, but print the code for the test.
  set_security_level(0);
  set_sas_confirm_handler([](SasRequest) -> runtime::Task<bool> { co_return true; });
  // No usage reports to the signalling server from a test engine.
  set_share_usage(false);

  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  runtime::Runtime rt(4, 4);
  TransferInputs in;
  in.options = a.options;
  in.signal_url = a.signal_url;
  in.code = a.code;
  in.destination = a.dest;
  in.progress = make_progress();
  in.shared = std::make_shared<SessionShared>();
  in.catalog = live_catalog_new();
  in.offer_slot = std::make_shared<OfferSlot>();
  in.codec = a.codec;
  in.zstd_level = a.zstd_level;

  auto page = std::make_shared<ReceivePage>(a.dest);
  std::optional<runtime::Sender<PauseRequest>> pauses;
  if (a.role == "send") {
    in.page = kPageSend;
    auto added = live_catalog_add_paths(*in.catalog, a.paths);
    if (!added) return usage(added.error().message);
    for (const auto& s : added->skipped) std::fprintf(stderr, "[driver] skipped %s\n", s.c_str());
    for (const auto& p : a.paths) in.offered_files.emplace_back(fs::path(p).filename().string(), p);
    start_catalog_scan(std::move(added->jobs), in.catalog);
  } else {
    in.page = kPageReceive;
    std::error_code ec;
    fs::create_directories(a.dest, ec);
    auto [rtx, rrx] = runtime::bounded_channel<FileRequest>(kGuiRequestCapacity);
    auto [ptx, prx] = runtime::bounded_channel<PauseRequest>(kGuiPauseCapacity);
    page->requests.emplace(std::move(rtx));
    pauses.emplace(std::move(ptx));  // kept open: the page never pauses
    in.file_requests.emplace(std::move(rrx));
    in.pause_requests.emplace(std::move(prx));
    in.hooks.on_catalog_files = [page](std::vector<core::FileManifest> files) { page->on_catalog(std::move(files)); };
    auto shared_for_hook = in.shared;
    in.hooks.on_reconnecting = [shared_for_hook](const ReconnectEvent& e) {
      if (auto* f = std::get_if<ReconnectEvent::Failed>(&e.value))
        std::fprintf(stderr, "[driver] attempt %u failed: %s\n", f->attempt, f->reason.c_str());
      apply_reconnect_event(*shared_for_hook, GuiHooks{}, e);  // the page's usual effects
    };
  }
  auto shared = in.shared;
  auto progress = in.progress;
  auto task = rt.spawn(transfer_task(std::move(in)));

  const auto deadline = std::chrono::steady_clock::now() + a.timeout;
  std::string last_sas;
  std::pair<SessionStatus, std::string> last_status{SessionStatus::Idle, ""};
  bool closed_requests = false;
  int rc = 3;
  PeakSum wire, done_bytes, resumed;
  std::uint64_t wire_at_connect = 0;  // for the bytes the last session put on the wire
  for (;;) {
    wire.see(progress->wire_bytes.load());
    done_bytes.see(progress->done_bytes.load());
    resumed.see(progress->resumed_bytes.load());
    SessionStatus status;
    std::string line, sas;
    bool relayed = false, lan = false;
    unsigned kind = 0;
    {
      std::lock_guard lk(shared->m);
      status = shared->status;
      line = shared->status_line;
      sas = shared->sas;
      relayed = shared->relayed;
      lan = shared->lan;
      kind = shared->route_kind;
    }
    if (std::make_pair(status, line) != last_status) {
      if (status == SessionStatus::Connected && last_status.first != SessionStatus::Connected)
        wire_at_connect = wire.value();
      last_status = {status, line};
      std::fprintf(stderr, "[driver] status %u %s\n", static_cast<unsigned>(status), line.c_str());
    }
    if (!sas.empty() && sas != last_sas) {
      last_sas = sas;
      say("sas " + sas);
      say(fmt::format("route relayed={} kind={} lan={}", relayed ? 1 : 0, kind, lan ? 1 : 0));
    }
    if (task.is_finished()) {
      if (status == SessionStatus::Error) {
        say("error " + line);
        rc = 1;
      } else {
        say("done");
        rc = 0;
      }
      break;
    }
    if (a.role == "receive" && !closed_requests && page->all_received()) {
      closed_requests = true;
      page->close();
    }
    if (stop_asked) {
      // A stopped host has done its work; a stopped receiver has not.
      say(a.role == "send" ? "done" : "error stopped");
      rc = a.role == "send" ? 0 : 1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      say("error timed out");
      rc = 3;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wire.see(progress->wire_bytes.load());
  done_bytes.see(progress->done_bytes.load());
  resumed.see(progress->resumed_bytes.load());
  // written: chunk bytes this process put into files (never reset, unlike done, whose
  // count drops to zero at each file's end, often before a 50 ms look has seen the last chunk).
  say(fmt::format("stats wire={} lastwire={} done={} resumed={} written={} deliveries={}", wire.value(),
                  wire.value() - wire_at_connect, done_bytes.value(), resumed.value(),
                  progress->disk_written_bytes.load(), progress->complete_deliveries.load()));
  task.abort();
  std::fflush(stdout);
  // The runtime is dropped here, which cancels whatever still runs.
  return rc;
}
