// Loopback throughput of the QUIC layer: one sender endpoint, one receiver endpoint, N bytes
// over one stream or spread over eight; prints throughput and CPU seconds per GiB.
// Usage: kavri_quic_bench [MiB] [streams...]   (defaults: 1024 MiB, 1 and 8 streams)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <kavri/quic/quic.hpp>
#include <kavri/quic/udp_socket.hpp>

using namespace kavri;
using namespace kavri::quic;

namespace {

std::pair<Bytes, Bytes> make_cert() {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[1] = {1};
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "bench", 5);
  gnutls_x509_crt_set_activation_time(crt, 0);
  gnutls_x509_crt_set_expiration_time(crt, 4102444800);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t d{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d);
  Bytes c(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d);
  Bytes k(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return {c, k};
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

Task<Result<std::uint64_t>> sink(Connection c, int streams) {
  std::uint64_t total = 0;
  std::vector<runtime::JoinHandle<Result<std::uint64_t>>> readers;
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto st = co_await c.accept_uni();
    if (!st) co_return std::unexpected(st.error());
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

Task<Result<void>> source(Connection c, int streams, std::uint64_t bytes) {
  std::vector<runtime::JoinHandle<Result<void>>> writers;
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto st = co_await c.open_uni();
    if (!st) co_return std::unexpected(st.error());
    auto writer = [](SendStream s, std::uint64_t n) -> Task<Result<void>> {
      std::vector<std::uint8_t> buf(256 * 1024, 0x5a);
      while (n > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
        auto w = co_await s.write(std::span<const std::uint8_t>(buf.data(), k));
        if (!w) co_return std::unexpected(w.error());
        n -= *w;
      }
      if (auto f = s.finish(); !f) co_return f;
      co_return co_await s.finished();
    };
    writers.push_back(runtime::spawn(ex, writer(std::move(*st), bytes / static_cast<std::uint64_t>(streams))));
  }
  for (auto& w : writers) {
    auto r = co_await w.join();
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 8};
  const char* cc = std::getenv("BENCH_CC");
  for (int streams : counts) {
    runtime::Runtime rt(4, 1);
    auto [sc, sk] = make_cert();
    auto [cc_, ck] = make_cert();
    auto accept_any = [](std::span<const std::uint8_t>) -> Result<void> { return {}; };
    Config scfg;
    scfg.tls.cert_der = sc;
    scfg.tls.key_der = sk;
    scfg.tls.alpn = {"bench"};
    scfg.tls.verify_peer = accept_any;
    scfg.tls.require_client_cert = true;
    Config ccfg = scfg;
    ccfg.tls.cert_der = cc_;
    ccfg.tls.key_der = ck;
    if (cc && std::string(cc) == "bbr") scfg.transport.congestion = ccfg.transport.congestion = CongestionControl::kBbr2;
    auto lo = UdpEndpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto ss = UdpSocket::bind(rt.executor(), lo);
    auto cs = UdpSocket::bind(rt.executor(), lo);
    if (!ss || !cs) return 1;
    for (int fd : {(*ss)->native_handle(), (*cs)->native_handle()}) {
      int b = 16 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &b, sizeof(b));
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b, sizeof(b));
    }
    auto server = Endpoint::create(rt.executor(), *ss, scfg);
    auto client = Endpoint::create(rt.executor(), *cs);
    auto acc = rt.spawn(server->accept());
    auto conn = rt.spawn(client->connect(server->local_address(), ccfg)).wait();
    auto sconn = acc.wait();
    if (!conn || !sconn) {
      std::fprintf(stderr, "connect failed\n");
      return 1;
    }
    std::uint64_t bytes = mib << 20;
    double cpu0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    auto rx = rt.spawn(sink(*sconn, streams));
    auto tx = rt.spawn(source(*conn, streams, bytes)).wait();
    auto got = rx.wait();
    auto t1 = std::chrono::steady_clock::now();
    double cpu = cpu_seconds() - cpu0;
    if (!tx || !got) {
      std::fprintf(stderr, "transfer failed: %s\n", !tx ? tx.error().message.c_str() : got.error().message.c_str());
      return 1;
    }
    double secs = std::chrono::duration<double>(t1 - t0).count();
    double gib = static_cast<double>(*got) / double(1ull << 30);
    std::printf("quic loopback: %d stream(s), %.2f GiB in %.2f s = %.2f Gbit/s, %.2f CPU s/GiB (both ends)\n",
                streams, gib, secs, static_cast<double>(*got) * 8 / secs / 1e9, cpu / gib);
  }
  return 0;
}
