// coturn launcher for tests: see kavri/test/coturn.hpp.
#include "kavri/test/coturn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kavri::test {

namespace {

constexpr const char* kBinary = "/usr/bin/turnserver";

// A port free for UDP on 127.0.0.1 right now; the server binds it a moment later.
Result<std::uint16_t> free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return fail("socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return fail("bind: {}", std::strerror(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends a STUN Binding request and waits up to `wait` for any answer.
bool answers_binding(std::uint16_t port, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::array<unsigned char, 20> req{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  RAND_bytes(req.data() + 8, 12);
  ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  bool ok = ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  if (ok) {
    std::array<unsigned char, 1500> buf{};
    ok = ::recv(fd, buf.data(), buf.size(), 0) >= 20;
  }
  ::close(fd);
  return ok;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool coturn_available() { return ::access(kBinary, X_OK) == 0; }

std::string CoturnServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::string CoturnServer::log() const {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().filename().string().starts_with("turn") && e.path().extension() == ".log") out += read_file(e.path());
  }
  return out;
}

Result<std::unique_ptr<CoturnServer>> CoturnServer::start(const CoturnOptions& o) {
  if (!coturn_available()) return fail("coturn: {} not installed", kBinary);
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavri-coturn-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail("coturn: temp dir: {}", std::strerror(errno));
  std::unique_ptr<CoturnServer> s(new CoturnServer());
  s->dir_ = tmpl;

  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = free_udp_port();
    if (!port) return fail("coturn: {}", port.error().message);
    s->port_ = *port;
    // Relay ports from a band of their own above the listening port's neighbourhood.
    unsigned min_port = 20000 + (static_cast<unsigned>(::getpid()) * 7 + attempt * 997) % 30000;
    std::ofstream cfg(s->dir_ + "/turnserver.conf", std::ios::trunc);
    cfg << "listening-ip=127.0.0.1\n"
        << "relay-ip=127.0.0.1\n"
        << "listening-port=" << s->port_ << "\n"
        << "min-port=" << min_port << "\nmax-port=" << (min_port + 200) << "\n"
        << "no-tcp\nno-tls\nno-dtls\nno-tcp-relay\nno-cli\nno-rfc5780\n"
        << "fingerprint\nlt-cred-mech\n"
        << "realm=" << o.realm << "\n"
        // The server refuses loopback peers by default; the tests relay between two local clients.
        << "allow-loopback-peers\nno-multicast-peers\n"
        << "userdb=" << s->dir_ << "/turndb\n"
        << "pidfile=" << s->dir_ << "/turnserver.pid\n"
        << "log-file=" << s->dir_ << "/turn.log\nsimple-log\nno-stdout-log\n";
    for (const auto& [u, p] : o.users) cfg << "user=" << u << ":" << p << "\n";
    if (o.static_auth_secret) cfg << "use-auth-secret\nstatic-auth-secret=" << *o.static_auth_secret << "\n";
    if (o.default_lifetime) cfg << "max-allocate-lifetime=" << o.default_lifetime->count() << "\n";
    for (const auto& l : o.extra_lines) cfg << l << "\n";
    cfg.close();

    std::string conf = s->dir_ + "/turnserver.conf";
    pid_t pid = ::fork();
    if (pid < 0) return fail("coturn: fork: {}", std::strerror(errno));
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execl(kBinary, kBinary, "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    s->pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        s->pid_ = -1;
        break;
      }
      if (answers_binding(s->port_, std::chrono::milliseconds(100))) return s;
    }
    if (!exited) return fail("coturn: no answer on port {} within 10 s; log:\n{}", s->port_, s->log());
    // The port was taken in the meantime, or the config was refused: try another port.
  }
  return fail("coturn: did not start; log:\n{}", s->log());
}

CoturnServer::~CoturnServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string time_limited_username(std::chrono::seconds valid_for, const std::string& name) {
  long long expiry = static_cast<long long>(std::time(nullptr)) + valid_for.count();
  if (name.empty()) return std::to_string(expiry);
  return fmt::format("{}:{}", expiry, name);
}

std::string time_limited_password(const std::string& secret, const std::string& username) {
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace kavri::test
