// kavri_pair_bench: the data path of a transfer measured on its own, in one process: the
// host's send session and the receiver's session over one pinned QUIC connection on
// loopback, without signalling or the connection ladder. For the transfer benchmark, beside
// the whole two-engine runs of kavri_driver.
//
//   kavri_pair_bench --dest DIR [--codec none|zstd|lz4] [--level 0..2] PATH...
//
// Prints "hashed <seconds>" once the offered files are hashed and "sent <bytes> <seconds>"
// when every file stands under its final name; exit status 0 on success.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "kavri/agent/catalog.hpp"
#include "kavri/agent/receive_session.hpp"
#include "kavri/agent/sas_gate.hpp"
#include "kavri/agent/send_session.hpp"
#include "kavri/agent/sink.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/test/bad_peer.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  fs::path dest;
  std::uint8_t codec = 1, level = 0;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dest" && i + 1 < argc) dest = argv[++i];
    else if (a == "--codec" && i + 1 < argc) {
      std::string v = argv[++i];
      codec = v == "none" ? 0 : v == "lz4" ? 2 : 1;
    } else if (a == "--level" && i + 1 < argc) level = static_cast<std::uint8_t>(std::atoi(argv[++i]));
    else paths.push_back(a);
  }
  if (dest.empty() || paths.empty()) {
    std::fprintf(stderr, "usage: kavri_pair_bench --dest DIR [--codec none|zstd|lz4] [--level 0..2] PATH...\n");
    return 2;
  }
  set_security_level(0);
  set_sas_confirm_handler([](SasRequest) -> runtime::Task<bool> { co_return true; });
  fs::create_directories(dest);

  // The runtime first, as the application makes it before any catalog: it sets the process's
  // limits (the catalog holds every file open).
  std::optional<runtime::Runtime> runtime_holder;
  runtime_holder.emplace(4, 4);
  const auto t0 = Clock::now();
  auto catalog = live_catalog_new();
  auto added = live_catalog_add_paths(*catalog, paths);
  if (!added) {
    std::fprintf(stderr, "%s\n", added.error().message.c_str());
    return 1;
  }
  run_catalog_scan(std::move(added->jobs), catalog);
  const auto manifests = live_catalog_manifests(*catalog);
  std::uint64_t total = 0;
  for (const auto& m : manifests) total += static_cast<std::uint64_t>(m.size);
  std::printf("hashed %.3f\n", std::chrono::duration<double>(Clock::now() - t0).count());
  std::fflush(stdout);

  int rc = 0;
  {
    runtime::Runtime& rt = *runtime_holder;
    auto pair = rt.spawn(test::connect_quic_pair(rt.executor())).wait();
    if (!pair) {
      std::fprintf(stderr, "%s\n", pair.error().message.c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    PeerSession host;
    host.conn = pair->dialer;
    host.sas = "00000000";
    host.peer_fingerprint = pair->dialer->peer_fingerprint().value_or("");
    auto sending = rt.spawn(send_session(std::move(host), "PAIRBENCHPAIRBENCHPAIRBENCH234", catalog, make_progress(),
                                         codec, level));

    auto [req_tx, req_rx] = runtime::bounded_channel<FileRequest>(16);
    auto [cmd_tx, cmd_rx] = runtime::bounded_channel<bool>(8);  // kept open: closing it pauses
    // The request channel closes when the last sender goes: the callback's copy included.
    struct Requests {
      std::mutex m;
      std::optional<runtime::Sender<FileRequest>> tx;
    };
    auto requests = std::make_shared<Requests>();
    requests->tx.emplace(std::move(req_tx));
    auto args = std::make_shared<ReceiveSessionArgs>();
    args->sink = std::make_shared<FolderSink>(dest);
    args->conn = pair->listener;
    args->on_catalog_files = [requests](std::vector<core::FileManifest> files) {
      FileRequest r;
      for (std::size_t i = 0; i < files.size(); ++i) r.indices.push_back(i);
      std::lock_guard lk(requests->m);
      if (requests->tx) (void)requests->tx->try_send(std::move(r));
    };
    args->requests.emplace(std::move(req_rx));
    args->commands.emplace(std::move(cmd_rx));
    args->progress = make_progress();
    auto receiving = rt.spawn(receive_session(args));

    // Files arrive one after another in catalog order: each look starts at the first file
    // not seen in place yet, so the watching costs little beside the transfer.
    std::size_t in_place = 0;
    auto arrived = [&] {
      for (; in_place < manifests.size(); ++in_place) {
        const auto& m = manifests[in_place];
        const fs::path p = dest / (m.rel_path.empty() ? m.name : m.rel_path);
        std::error_code ec;
        if (fs::file_size(p, ec) != static_cast<std::uintmax_t>(m.size) || ec) return false;
        if (fs::exists(p.string() + ".kavri", ec)) return false;
      }
      return true;
    };
    while (!arrived() && !receiving.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double secs = std::chrono::duration<double>(Clock::now() - t1).count();
    {
      std::lock_guard lk(requests->m);
      requests->tx.reset();  // the receiver's side says goodbye
    }
    auto r = receiving.wait();
    auto h = sending.wait();
    in_place = 0;  // the last word: every file looked at again
    if (!r || !h || !arrived()) {
      std::fprintf(stderr, "pair: receiver %s, host %s\n", r ? "ok" : r.error().message.c_str(),
                   h ? "ok" : h.error().message.c_str());
      rc = 1;
    } else {
      std::printf("sent %llu %.3f\n", static_cast<unsigned long long>(total), secs);
    }
    pair->dialer.reset();
    pair->listener.reset();
  }
  runtime_holder.reset();
  return rc;
}
