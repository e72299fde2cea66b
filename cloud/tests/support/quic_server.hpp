// The QUIC upload server of the cloud service double, on the project's QUIC layer: one endpoint
// on 127.0.0.1 with ALPN "kavri-cloud/1" and a self-signed certificate whose SHA-256 the
// double's "/quic-info" announces. It runs on a runtime of its own. For every connection it
// reads one bidirectional stream, checks its byte layout (the 4-byte big-endian header length,
// the compact header {"path","size","token"} in that order, exactly `size` bytes, then the end
// of the stream), stores the file in the double's tree and answers {"ok":true}. It can instead
// answer any reply body, stall (never answer), present another certificate, or present the
// pinned certificate while signing its handshake with another key.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kavri/quic/quic.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::test {

class CloudService;

struct QuicTestCert {
  quic::Bytes cert, key;  // DER, PKCS#8 DER
};
// A self-signed ECDSA P-256 certificate; `expired` puts its validity wholly in the past.
QuicTestCert make_quic_test_cert(const char* cn = "kavri-cloud", bool expired = false);

// What the server saw of one upload.
struct QuicUpload {
  std::string alpn;                 // negotiated
  std::uint32_t header_len = 0;
  std::string header;               // as sent
  std::string path, token;
  std::uint64_t size = 0;
  std::uint64_t received = 0;       // file bytes read
  bool layout_ok = false;
  std::string layout_error;         // why not
  std::optional<quic::CloseInfo> close;  // how the client ended the connection
};

class CloudQuicServer {
 public:
  struct Options {
    QuicTestCert cert = make_quic_test_cert();
    // Present `cert` but sign the handshake with this certificate's key instead.
    std::optional<QuicTestCert> signing_key_of{};
    std::vector<std::string> alpn{"kavri-cloud/1"};
    // Count file bytes without keeping them (benchmarks); nothing is stored in the tree.
    bool sink = false;
  };
  // `tree`: the double whose tree receives the files and whose token is checked (may be null:
  // files kept here only, any token taken).
  static Result<std::unique_ptr<CloudQuicServer>> start(Options options, CloudService* tree);
  static Result<std::unique_ptr<CloudQuicServer>> start(CloudService* tree) { return start(Options{}, tree); }
  ~CloudQuicServer();

  quic::UdpEndpoint address() const { return address_; }
  std::string addr_text() const;       // "127.0.0.1:PORT"
  std::string cert_sha256() const;     // of the presented certificate

  // The body of every later reply instead of {"ok":true} (none: back to storing and ok).
  void set_reply(std::optional<std::string> body);
  // Later uploads are read to their end and never answered.
  void set_stall(bool on);
  // Later uploads are read to their end (and stored), then their reply waits, the connection
  // kept, until release_hold(). held() counts the replies waiting now.
  void set_hold(bool on);
  void release_hold();
  std::size_t held();
  // Waits (at most `limit`) until `n` replies are waiting.
  bool wait_held(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(30'000));

  // While deaf, every datagram that reaches the server or leaves it is dropped: nothing the
  // client sends is acknowledged any more, as on a path that went dead.
  void set_deaf(bool on) { deaf_->store(on); }

  // Every upload whose connection ended, in that order.
  std::vector<QuicUpload> uploads();
  // Waits (at most `limit`) until `n` uploads have ended.
  bool wait_uploads(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(30'000));
  // Connections whose handshake completed.
  std::size_t handshakes() const { return handshakes_.load(); }
  // File bytes read over all uploads so far.
  std::uint64_t bytes_received() const { return bytes_.load(); }
  // The ALPN names of the latest ClientHello that any server of the process received.
  static std::vector<std::string> last_offered_alpn();
  // The bytes of a stored file (not in sink mode).
  std::optional<std::string> file(const std::string& path);

 private:
  CloudQuicServer() = default;
  runtime::Task<void> accept_loop();
  runtime::Task<void> serve(quic::Connection conn);

  std::shared_ptr<std::atomic<bool>> deaf_ = std::make_shared<std::atomic<bool>>(false);
  Options opts_;
  CloudService* tree_ = nullptr;
  std::unique_ptr<runtime::Runtime> rt_;
  quic::Endpoint endpoint_;
  quic::UdpEndpoint address_;
  runtime::JoinHandle<void> loop_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> reply_;
  bool stall_ = false;
  bool hold_ = false;
  bool released_ = false;
  std::size_t held_ = 0;
  std::vector<QuicUpload> uploads_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::atomic<std::size_t> handshakes_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace kavri::test
