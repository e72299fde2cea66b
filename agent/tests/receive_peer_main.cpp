// The receiving process of the two-process receive tests. It dials the sending process over
// loopback QUIC (each side pins the other's certificate) and runs receiver sessions on one
// file sink, one connection after another as a reconnecting transfer does, until every
// offered file is saved. It asks for all files as soon as a catalog arrives and reports on
// standard output: "held <name> <index>" for chunks a resume journal already holds, "chunk <index>"
// for every chunk record that reaches verification, "refetch <path>" for a file asked for again
// from the start, "session <n> failed: <text>", "complete".
//
//   kavri_receive_peer --dir D --out O [--sessions N] [--tamper INDEX] [--wait-secs S] [--block-on PATH]
//
// With --block-on, the catalog's hook first opens PATH for reading on the runtime thread that
// runs it ("blocking on PATH"): a FIFO there holds that thread as a stuck step would. SIGTERM
// and SIGINT end the process as the program's own signals do: the runtime is dropped and the
// process leaves with status 143 ("stopped").
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "kavri/agent/receive_session.hpp"
#include "kavri/agent/resume.hpp"
#include "kavri/transport/cert.hpp"
#include "kavri/transport/quic_config.hpp"
#include "kavri/transport/udp.hpp"
#include "receive_peer_files.hpp"

namespace fs = std::filesystem;
using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;

namespace {

std::mutex g_out;
volatile std::sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
void say(const std::string& line) {
  std::lock_guard lk(g_out);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

struct Page {
  std::mutex mu;
  std::optional<runtime::Sender<FileRequest>> requests;
  bool asked = false;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir, out;
  int sessions = 1;
  std::int64_t tamper_index = -1;
  int wait_secs = 60;
  std::string block_on;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--out") out = v;
    else if (k == "--sessions") sessions = std::atoi(v.c_str());
    else if (k == "--tamper") tamper_index = std::atoll(v.c_str());
    else if (k == "--wait-secs") wait_secs = std::atoi(v.c_str());
    else if (k == "--block-on") block_on = v;
  }
  if (dir.empty() || out.empty()) {
    std::fprintf(stderr, "usage: kavri_receive_peer --dir D --out O [--sessions N] [--tamper I]\n");
    return 64;
  }
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);
  runtime::Runtime rt(4, 4);
  auto cert = transport::generate_self_signed_cert();
  if (!cert) {
    say("cert: " + cert.error().message);
    return 2;
  }
  receive_test::write_whole(dir / "recv.fp", cert->fingerprint);
  auto sink = std::make_shared<FolderSink>(out);
  bool tampered = false;
  std::string last_addr;
  for (int n = 1; n <= sessions; ++n) {
    auto addr = receive_test::wait_for_file(dir / "send.addr", std::chrono::seconds(wait_secs), last_addr);
    if (!addr) {
      say("no sender");
      return 3;
    }
    last_addr = *addr;
    std::istringstream in(*addr);
    std::uint16_t port = 0;
    std::string fp;
    in >> port >> fp;
    auto ccfg = transport::peer_quic_client_config(*cert, fp);
    auto ep = transport::bind_udp_endpoint(rt.executor(), std::nullopt);
    if (!ccfg || !ep) {
      say("set-up failed");
      return 2;
    }
    quic::UdpEndpoint remote(boost::asio::ip::make_address("127.0.0.1"), port);
    auto c = rt.spawn(runtime::with_deadline(10s, ep->connect(remote, *ccfg))).wait();
    if (!c) {
      say(fmt::format("session {} failed: connect: {}", n, c.error().message));
      continue;
    }
    auto page = std::make_shared<Page>();
    auto [req_tx, req_rx] = runtime::bounded_channel<FileRequest>(16);
    auto [cmd_tx, cmd_rx] = runtime::bounded_channel<bool>(8);
    page->requests.emplace(std::move(req_tx));
    auto args = std::make_shared<ReceiveSessionArgs>();
    args->sink = sink;
    args->conn = transport::SingleQuicConn::make(*c, *ep);
    args->requests.emplace(std::move(req_rx));
    args->commands.emplace(std::move(cmd_rx));
    args->progress = make_progress();
    args->finished = std::make_shared<FinishedFilePage>();
    args->on_refetch = [](const std::string& file) { say("refetch " + file); };
    auto finished = args->finished;
    args->on_catalog_files = [page, finished, out, block_on](std::vector<core::FileManifest> files) {
      if (!block_on.empty()) {
        say("blocking on " + block_on);
        const int fd = ::open(block_on.c_str(), O_RDONLY);
        if (fd >= 0) ::close(fd);
      }
      std::lock_guard lk(page->mu);
      if (page->asked || !page->requests) return;
      FileRequest all;
      std::lock_guard rl(finished->rows->mu);
      for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& m = files[i];
        const std::string rel = m.rel_path.empty() ? m.name : m.rel_path;
        auto j = load_resume_journal(out / (rel + ".kavri-resume"), m);
        for (std::int64_t k = 0; k < m.chunk_count; ++k)
          if (j->is_marked(k)) say(fmt::format("held {} {}", m.name, k));
        finished->rows->rows.push_back(FileRow{m.name, m.rel_path, 0, 1});
        all.indices.push_back(i);
      }
      (void)page->requests->try_send(std::move(all));
      page->asked = true;
    };
    // Once every row is done the page closes its request channel: the session ends with "bye".
    finished->repaint = [page, finished] {
      bool all = true;
      {
        std::lock_guard rl(finished->rows->mu);
        for (auto& r : finished->rows->rows) all = all && r.state == 3;
      }
      if (all) {
        std::lock_guard lk(page->mu);
        page->requests.reset();
      }
    };
    args->tamper = [&tampered, tamper_index](std::int64_t i, std::vector<std::uint8_t>& body) {
      say(fmt::format("chunk {}", i));
      std::lock_guard lk(g_out);
      if (i == tamper_index && !tampered && !body.empty()) {
        body[0] ^= 0x01;
        tampered = true;
      }
    };
    auto session = rt.spawn(receive_session(args));
    while (!session.is_finished() && !g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (g_stop) {
      say("stopped");
      return 143;  // the runtime goes with `rt`, whatever its tasks are doing
    }
    auto r = session.wait();
    bool all_done = false;
    {
      std::lock_guard lk(page->mu);
      all_done = page->asked && !page->requests;
    }
    if (r && all_done) {
      say("complete");
      return 0;
    }
    say(fmt::format("session {} failed: {}", n, r ? std::string("ended before every file arrived") : r.error().message));
  }
  return 1;
}
