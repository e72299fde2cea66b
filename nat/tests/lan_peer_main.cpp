// Helper process for the namespace tests: runs one side of a LAN connection, sends crafted
// beacons, or prints the interface lists, inside whatever network namespace it was started in.
//   kavri_nat_lan_peer receiver|host CODE DEADLINE_MS   -> "ok SAS PEER_FP OWN_FP" or "error TEXT"
//   kavri_nat_lan_peer beacon-v2|beacon-stale CODE SECONDS
//   kavri_nat_lan_peer interfaces                        -> "if NAME ADDR USABLE VIRTUAL", "local ADDR"
#include <cstdio>
#include <cstring>
#include <string>

#include <kavri/core/beacon.hpp>
#include <kavri/nat/interfaces.hpp>
#include <kavri/nat/lan.hpp>
#include <kavri/runtime/runtime.hpp>

using namespace kavri;
using namespace std::chrono_literals;

namespace {

runtime::Task<Result<void>> send_crafted(std::string code, int seconds, bool v2) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto iface = nat::local_addresses();
  if (iface.empty() || !iface[0].is_v4()) co_return fail("no IPv4 address");
  auto sock = nat::lan_multicast_socket(ex, iface[0].to_v4());
  if (!sock) co_return fail(sock.error());
  auto key = core::lan_beacon_key(code);
  if (!key) co_return fail(key.error());
  core::LanBeacon b;
  b.kind = 0;
  b.fingerprint = std::string(64, 'e');
  b.window = v2 ? nat::lan_time_window() : nat::lan_time_window() - 3;
  if (v2) b.required_revision = b.revision = 2;
  auto bytes = core::build_lan_beacon(*key, b);
  if (!bytes) co_return fail(bytes.error());
  boost::asio::ip::udp::endpoint group(boost::asio::ip::make_address_v4(nat::kLanGroup), nat::kLanPort);
  for (int i = 0; i < seconds * 5; ++i) {
    boost::system::error_code ec;
    sock->send_to(boost::asio::buffer(*bytes), group, 0, ec);
    co_await runtime::sleep(200ms);
  }
  co_return Result<void>{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "interfaces") == 0) {
    for (const auto& i : nat::list_interfaces())
      std::printf("if %s %s %d %d\n", i.name.c_str(), i.addr.to_string().c_str(), i.usable, i.is_virtual);
    for (const auto& a : nat::local_addresses()) std::printf("local %s\n", a.to_string().c_str());
    return 0;
  }
  if (argc < 4) return 2;
  std::string mode = argv[1], code = argv[2];
  long n = std::stol(argv[3]);
  runtime::Runtime rt{2, 2};
  if (mode == "beacon-v2" || mode == "beacon-stale") {
    auto r = rt.spawn(send_crafted(code, static_cast<int>(n), mode == "beacon-v2")).wait();
    std::printf("%s\n", r ? "ok" : ("error " + r.error().message).c_str());
    return r ? 0 : 1;
  }
  auto cert = transport::generate_self_signed_cert();
  if (!cert) return 3;
  auto shared = std::make_shared<const transport::SessionCert>(*cert);
  auto r = rt.spawn(nat::lan_connect(std::chrono::milliseconds(n), code, shared, mode == "receiver")).wait();
  if (!r) {
    std::printf("error %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("ok %s %s %s\n", r->sas.c_str(), r->peer_fingerprint.c_str(), cert->fingerprint.c_str());
  std::fflush(stdout);
  // Keep the connection up briefly so the other side finishes its handshake and export.
  std::this_thread::sleep_for(1s);
  return 0;
}
