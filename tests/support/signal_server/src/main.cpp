// kavri_signal_server: the test signalling server as a helper process for tests that run
// the client in another process. It prints "url <url>" on standard output once listening
// (and writes the wss root certificate to --root-out), then serves until standard input
// closes.
//
//   kavri_signal_server [--bind ADDR] [--port N] [--tls] [--root-out FILE] [--reject STATUS]
//                       [--on-connect JSON]... [--on-join JSON]... [--tell-newcomer]
//                       [--relay-cap BYTES] [--trace]
//
// --trace writes every text message received to standard error, one line each: "text <json>".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "kavri/support/signal_server.hpp"

int main(int argc, char** argv) {
  kavri::support::SignalServerOptions o;
  std::string root_out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--bind") o.bind_address = value();
    else if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoul(value()));
    else if (a == "--tls") o.tls = true;
    else if (a == "--root-out") root_out = value();
    else if (a == "--reject") o.reject_status = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--on-connect") o.on_connect.push_back(value());
    else if (a == "--on-join") o.on_join.push_back(value());
    else if (a == "--tell-newcomer") o.tell_newcomer = true;
    else if (a == "--relay-cap") o.relay_byte_cap = std::stoull(value());
    else if (a == "--trace") o.on_text = [](const std::string& t) { std::cerr << "text " << t << std::endl; };
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  auto server = kavri::support::SignalServer::start(o);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message.c_str());
    return 1;
  }
  if (!root_out.empty()) std::ofstream(root_out) << (*server)->root_pem();
  std::cout << "url " << (*server)->url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
