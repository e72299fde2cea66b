// Loopback throughput of the QUIC layer between two processes (the receiver is forked): N bytes
// over one stream or spread over eight; prints throughput and CPU seconds per GiB of each side.
// Usage: kavri_quic_bench [MiB] [streams...]   (defaults: 1024 MiB, 1 and 8 streams)
// Environment: BENCH_THREADS (runtime threads per side, 2), BENCH_CC (bbr, bbr2), BENCH_MTU
// (path-MTU ceiling, 1452; 0: no discovery), BENCH_STATS (print the sender's congestion
// window, bytes in flight and RTT every 200 ms to stderr).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>

#include <kavri/quic/quic.hpp>
#include <kavri/net/udp_socket.hpp>

#include "../tests/test_cert.hpp"

using namespace kavri;
using namespace kavri::quic;

namespace {

// For each stream count, the parent binds a loopback socket, forks a child that serves on it, then
// dials the child from its own runtime. The child's sink reads the streams that the parent's
// source opens and fills, and its byte count comes back through a pipe. That report ends the timed
// span, and wait4 brings the child's CPU time to set beside the parent's own. The socket must be
// bound and its port read before the fork, since the parent dials that port.
unsigned threads() {
  const char* t = std::getenv("BENCH_THREADS");
  return t ? static_cast<unsigned>(std::atoi(t)) : 2;
}

// User plus system time of all threads of this process, children excluded. Seconds and
// microseconds are summed apart: 1.6 s user and 0.7 s system give 1 + 1300000 / 1e6 = 2.3.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Accepts the streams one after another but reads them concurrently, one spawned task each, so a
// slow stream does not hold up the others. The sum is returned once every reader has ended; the
// first error in join order replaces it.
Task<Result<std::uint64_t>> sink(Connection c, int streams) {
  std::uint64_t total = 0;
  std::vector<runtime::JoinHandle<Result<std::uint64_t>>> readers;
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto st = co_await c.accept_uni();
    if (!st) co_return std::unexpected(st.error());
    // The lambda captures nothing and takes the stream by value: the coroutine frame then owns the
    // stream and does not depend on the lambda object, which dies at the end of this iteration.
    auto reader = [](RecvStream s) -> Task<Result<std::uint64_t>> {
      std::vector<std::uint8_t> buf(256 * 1024);
      std::uint64_t n = 0;
      for (;;) {
        auto r = co_await s.read(buf);
        if (!r) co_return std::unexpected(r.error());
        if (*r == 0) co_return n;
        n += *r;
      }
    };
    readers.push_back(runtime::spawn(ex, reader(std::move(*st))));
  }
  for (auto& r : readers) {
    auto n = co_await r.join();
    if (!n) co_return std::unexpected(n.error());
    total += *n;
  }
  co_return total;
}

// Success means that the peer has acknowledged everything, because each writer waits for that
// after its FIN.
Task<Result<void>> source(Connection c, int streams, std::uint64_t bytes) {
  std::vector<runtime::JoinHandle<Result<void>>> writers;
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    // Waits while the peer's stream limit is reached. The configuration keeps max_streams_uni at
    // its default of 16, so a 17th stream has to wait for the peer to raise the limit.
    auto st = co_await c.open_uni();
    if (!st) co_return std::unexpected(st.error());
    auto writer = [](SendStream s, std::uint64_t n) -> Task<Result<void>> {
      std::vector<std::uint8_t> buf(256 * 1024, 0x5a);
      while (n > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
        auto w = co_await s.write(std::span<const std::uint8_t>(buf.data(), k));
        if (!w) co_return std::unexpected(w.error());
        // write may take just a prefix, so the count falls by what was accepted. The buffer holds
        // one repeated byte, which is why the next write can start at its beginning again.
        n -= *w;
      }
      if (auto f = s.finish(); !f) co_return f;
      co_return co_await s.finished();
    };
    // The division drops the remainder: 1024 MiB over 3 streams is 357913941 bytes each, one byte
    // less in total. The results use the count the receiver reports, not the size asked for.
    writers.push_back(runtime::spawn(ex, writer(std::move(*st), bytes / static_cast<std::uint64_t>(streams))));
  }
  for (auto& w : writers) {
    auto r = co_await w.join();
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace

Config bench_config(const TestCert& own) {
  Config c;
  c.tls.cert_der = own.cert;
  c.tls.key_der = own.key;
  // Client and server both use this configuration, so the protocol names match, as the handshake
  // requires.
  c.tls.alpn = {"bench"};
  // Both ends are this program: the check is not what is being measured.
  c.tls.verify_peer = [](std::span<const std::uint8_t>) -> Result<void> { return {}; };
  c.tls.require_client_cert = true;
  // Packets sized as the product's direct connections size them: path-MTU discovery up to
  // 1452 bytes (BENCH_MTU: another ceiling, 0: discovery off and 1200-byte packets).
  const char* mtu = std::getenv("BENCH_MTU");
  // Text that does not start with a number also parses as 0 and turns discovery off.
  std::size_t ceiling = mtu ? static_cast<std::size_t>(std::strtoul(mtu, nullptr, 10)) : 1452;
  c.transport.mtu_discovery = ceiling > 0;
  if (ceiling > 0) c.transport.mtu_ceiling = ceiling;
  const char* cc = std::getenv("BENCH_CC");
  // The names are compared exactly; an unset variable or another text leaves the default, kCubic.
  if (cc && std::string(cc) == "bbr") c.transport.congestion = CongestionControl::kBbr;
  if (cc && std::string(cc) == "bbr2") c.transport.congestion = CongestionControl::kBbr2;
  return c;
}

// Asks for 16 MiB (16777216 bytes) in each direction, to absorb bursts. The system may grant less:
// Linux caps the request at its rmem_max and wmem_max settings.
void tune(int fd) {
  int b = 16 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &b, sizeof(b));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b, sizeof(b));
}

// The receiving process: accepts one connection and reads `streams` streams to the end.
int run_server(int fd, int streams, int report_fd) {
  // The value returned becomes the child's exit code: 2 for socket or endpoint set-up, 3 for no
  // connection, 4 for a failed read, 5 for a failed report.
  runtime::Runtime rt(threads(), 1);
  auto cert = make_test_cert("bench");
  auto us = net::UdpSocket::adopt(rt.executor(), fd);
  if (!us) return 2;
  auto server = Endpoint::create(rt.executor(), *us, bench_config(cert));
  if (!server) return 2;
  auto conn = rt.spawn(server->accept()).wait();
  if (!conn) return 3;
  auto got = rt.spawn(sink(*conn, streams)).wait();
  if (!got) {
    std::fprintf(stderr, "receive failed: %s\n", got.error().message.c_str());
    return 4;
  }
  // Keeps the endpoint running after the last byte, so that the sender can still get the
  // acknowledgements its writers wait for. The sender's close normally ends the wait; the deadline
  // bounds it at 5 s. The report is written after this, so the wait counts in the measured time.
  auto wait_close = [](Connection c) -> Task<Result<void>> {
    co_await c.closed();
    co_return Result<void>{};
  };
  (void)rt.spawn(runtime::with_deadline(std::chrono::seconds(5), wait_close(*conn))).wait();
  std::uint64_t n = *got;
  if (::write(report_fd, &n, sizeof(n)) != sizeof(n)) return 5;
  return 0;
}

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 8};
  for (int streams : counts) {
    // The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
    // back. As the socket is bound before the fork, datagrams sent before the child has its
    // endpoint wait in the socket's buffer.
    int sfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sfd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t al = sizeof(a);
    ::getsockname(sfd, reinterpret_cast<sockaddr*>(&a), &al);
    tune(sfd);
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 1;
    // Forks before this round's runtime starts its threads: a forked child gets only the calling
    // thread, and locks held by others would stay locked in it.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipefd[0]);
      ::_exit(run_server(sfd, streams, pipefd[1]));
    }
    ::close(pipefd[1]);
    ::close(sfd);
    double cpu0 = cpu_seconds();
    std::chrono::steady_clock::time_point t0, t1;
    {
      runtime::Runtime rt(threads(), 1);
      auto cert = make_test_cert("bench");
      auto cs = net::UdpSocket::bind(rt.executor(), UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      if (!cs) return 1;
      tune((*cs)->native_handle());
      auto client = Endpoint::create(rt.executor(), *cs);
      UdpEndpoint dst(boost::asio::ip::make_address("127.0.0.1"), ntohs(a.sin_port));
      auto conn = rt.spawn(client->connect(dst, bench_config(cert))).wait();
      if (!conn) {
        std::fprintf(stderr, "connect failed: %s\n", conn.error().message.c_str());
        return 1;
      }
      // The clock starts after the handshake, whereas the CPU figures include set-up on both
      // sides.
      t0 = std::chrono::steady_clock::now();
      std::atomic<bool> done{false};
      // The thread uses conn and done by reference, so it has to be joined before they go out of
      // scope, on the failure path too.
      std::thread mon([&] {
        if (!std::getenv("BENCH_STATS")) return;
        while (!done) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          // RTTs are in nanoseconds and printed in microseconds: 250000 becomes 250.
          auto st = conn->stats();
          std::fprintf(stderr, "cwnd %lu in flight %lu srtt %ld us min rtt %ld us mtu %zu sent %lu packets %lu\n",
                       static_cast<unsigned long>(st.cwnd), static_cast<unsigned long>(st.bytes_in_flight),
                       static_cast<long>(st.smoothed_rtt.count() / 1000), static_cast<long>(st.min_rtt.count() / 1000),
                       st.path_mtu, static_cast<unsigned long>(st.bytes_sent),
                       static_cast<unsigned long>(st.packets_sent));
        }
      });
      auto tx = rt.spawn(source(*conn, streams, mib << 20)).wait();
      done = true;
      mon.join();
      if (!tx) {
        std::fprintf(stderr, "send failed: %s\n", tx.error().message.c_str());
        return 1;
      }
      conn->close(0, std::string_view("done"));
    }
    std::uint64_t got = 0;
    // Blocks until the child reports or exits. The parent has closed its own write end, so a child
    // that dies without reporting gives end of file here, and got becomes 0.
    if (::read(pipefd[0], &got, sizeof(got)) != sizeof(got)) got = 0;
    t1 = std::chrono::steady_clock::now();
    int status = 0;
    // wait4 fills in the usage of this one child, so earlier rounds do not add to it.
    rusage child{};
    ::wait4(pid, &status, 0, &child);
    ::close(pipefd[0]);
    double cpu_tx = cpu_seconds() - cpu0;
    double cpu_rx = static_cast<double>(child.ru_utime.tv_sec + child.ru_stime.tv_sec) +
                    static_cast<double>(child.ru_utime.tv_usec + child.ru_stime.tv_usec) / 1e6;
    if (got == 0) {
      // This is the raw wait status, not the exit code: on Linux, exit code 4 shows as 1024.
      std::fprintf(stderr, "receiver failed (status %d)\n", status);
      return 1;
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    // Sizes are binary and rates decimal: 1073741824 bytes in 2 s print as 1.00 GiB and 4.29
    // Gbit/s.
    double gib = static_cast<double>(got) / double(1ull << 30);
    std::printf("quic loopback, two processes: %d stream(s), %.2f GiB in %.2f s = %.2f Gbit/s; CPU s/GiB sender %.2f, "
                "receiver %.2f, both %.2f\n",
                streams, gib, secs, static_cast<double>(got) * 8 / secs / 1e9, cpu_tx / gib, cpu_rx / gib,
                (cpu_tx + cpu_rx) / gib);
  }
  return 0;
}
