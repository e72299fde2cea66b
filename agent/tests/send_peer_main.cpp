// The sending process of the two-process receive tests. It listens on loopback QUIC, pins the
// receiving process's certificate and serves one connection, either with the scripted sender
// (real send lanes for the chunk data, reporting "file <name> missing <n> sent <m>" for every
// file the receiver confirmed) or, with --session 1, with the product's send session over a
// live catalog, reporting "acked-bytes <n>" at the end. With --die-after-acks K it kills itself
// with SIGKILL once K chunks are acknowledged, in the middle of the file; --rate limits the
// send session's bytes per second so that moment comes before the file is done.
//
//   kavri_send_peer --dir D --file PATH [--file PATH ...] [--direct 1] [--lanes N]
//                   [--chunk BYTES] [--die-after-acks K] [--session 1] [--rate BYTES]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <thread>

#include "kavri/agent/catalog.hpp"
#include "kavri/agent/send_session.hpp"
#include "kavri/transport/cert.hpp"
#include "kavri/transport/quic_config.hpp"
#include "kavri/transport/udp.hpp"
#include "receive_peer_files.hpp"
#include "send_peer_script.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  std::vector<fs::path> paths;
  bool direct = false;
  std::uint64_t lanes = 3;
  std::int64_t chunk = 65536;
  std::uint64_t die_after = 0;
  bool real_session = false;
  std::uint64_t rate = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--file") paths.emplace_back(v);
    else if (k == "--direct") direct = v == "1";
    else if (k == "--lanes") lanes = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--chunk") chunk = std::atoll(v.c_str());
    else if (k == "--die-after-acks") die_after = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--session") real_session = v == "1";
    else if (k == "--rate") rate = std::strtoull(v.c_str(), nullptr, 10);
  }
  if (dir.empty() || paths.empty()) {
    std::fprintf(stderr, "usage: kavri_send_peer --dir D --file PATH [--direct 1]\n");
    return 64;
  }
  std::vector<send_peer::OfferedFile> files;
  for (const auto& p : paths) {
    auto m = send_peer::manifest_for(p, p.filename().string(), chunk);
    if (!m) {
      say("manifest: " + m.error().message);
      return 2;
    }
    files.push_back({p, *m});
  }
  auto recv_fp = receive_test::wait_for_file(dir / "recv.fp", 60s);
  if (!recv_fp) {
    say("no receiver");
    return 3;
  }
  runtime::Runtime rt(4, 4);
  auto cert = transport::generate_self_signed_cert();
  if (!cert) return 2;
  auto scfg = transport::peer_quic_server_config(*cert, *recv_fp);
  auto sock = transport::udp_socket_new(0);
  if (!scfg || !sock) return 2;
  auto ep = transport::endpoint_from_socket(rt.executor(), std::move(*sock), *scfg);
  if (!ep) {
    say("listen: " + ep.error().message);
    return 2;
  }
  auto accepted = rt.spawn(runtime::with_deadline(60s, ep->accept()));
  receive_test::write_whole(dir / "send.addr", fmt::format("{} {}\n", ep->local_address().port(), cert->fingerprint));
  auto c = accepted.wait();
  if (!c) {
    say("accept: " + c.error().message);
    return 3;
  }
  auto conn = transport::SingleQuicConn::make(*c, *ep);
  if (real_session) {
    auto cat = agent::live_catalog_new();
    for (const auto& p : paths) {
      auto job = agent::live_catalog_add_file(*cat, p.string(), p.filename().string());
      if (!job) {
        say("catalog: " + job.error().message);
        return 2;
      }
      agent::hash_catalog_item(*job, *cat);
    }
    auto progress = agent::make_progress();
    if (rate > 0) agent::set_rate_limit(*progress, rate);
    if (die_after > 0) {
      const std::uint64_t chunk_bytes = static_cast<std::uint64_t>(agent::chunk_size_for(1));
      std::thread([progress, die_after, chunk_bytes] {
        while (progress->acked_bytes.load() < die_after * chunk_bytes) std::this_thread::sleep_for(2ms);
        say("dying");
        ::kill(::getpid(), SIGKILL);
      }).detach();
    }
    agent::PeerSession session;
    session.conn = conn;
    session.sas = "12345678";
    session.peer_fingerprint = *recv_fp;
    session.role = 0;
    auto r = rt.spawn(agent::send_session(session, "receive-peers", cat, progress, 0, 0)).wait();
    say(fmt::format("acked-bytes {}", progress->acked_bytes.load()));
    if (!r) {
      say("serve failed: " + r.error().message);
      return 4;
    }
    say("served");
    return 0;
  }
  send_peer::Options opt;
  opt.tagged = !direct;
  opt.lanes = lanes;
  opt.on_ack = [die_after](std::uint64_t acked) {
    if (die_after > 0 && acked >= die_after) {
      say("dying");
      ::kill(::getpid(), SIGKILL);
    }
  };
  opt.on_file_done = [](const core::FileManifest& m, std::size_t missing, std::uint64_t sent) {
    say(fmt::format("file {} missing {} sent {}", m.name, missing, sent));
  };
  auto r = rt.spawn(send_peer::serve(conn, files, opt, agent::make_progress())).wait();
  if (!r) {
    say("serve failed: " + r.error().message);
    return 4;
  }
  say("served");
  // Let the receiver's close reach us before the endpoint goes away.
  auto closed = [](transport::PeerConnPtr p) -> runtime::Task<Result<void>> {
    co_await p->closed();
    co_return Result<void>{};
  };
  (void)rt.spawn(runtime::with_deadline(2s, closed(conn))).wait();
  return 0;
}
