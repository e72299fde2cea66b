// Pinned TLS 1.3 for peer links through GnuTLS. Peers have no certificate authority: each
// side accepts exactly the certificate whose SHA-256 fingerprint it was told, and TLS still
// verifies the handshake signature with that certificate's key. Shared by the QUIC
// configurations and the TLS-over-TCP lanes; this library does not depend on QUIC.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include <kavri/core/identity.hpp>
#include <kavri/runtime/result.hpp>
#include <kavri/transport/cert.hpp>
#include <kavri/transport/cipher.hpp>

namespace kavri::transport {

inline constexpr std::string_view kPinMismatch = "kavri: peer certificate fingerprint mismatch (pin failed)";
inline constexpr std::string_view kPeerAlpn = "kavri/1";
// TLS 1.3 exporter label of the security-code key material (32 bytes, empty context).
inline constexpr std::string_view kSasExportLabel = "EXPORTER-kavri-sas";

// Accepts the certificate when the lowercase hex SHA-256 of its DER equals `expected_fp`
// byte for byte (constant time once the lengths match); otherwise kPinMismatch.
Result<void> check_pinned_cert(std::string_view expected_fp, std::span<const std::uint8_t> cert_der);

// The certificate check of peer connections, in the client role (checking the server) and
// the server role (checking the client, whose certificate is required).
class PinnedVerifier {
 public:
  PinnedVerifier(std::string peer_fp, std::shared_ptr<const CipherProvider> provider)
      : peer_fp_(std::move(peer_fp)), provider_(std::move(provider)) {}
  Result<void> verify(std::span<const std::uint8_t> end_entity_der) const {
    return check_pinned_cert(peer_fp_, end_entity_der);
  }
  const std::string& peer_fp() const { return peer_fp_; }
  const std::shared_ptr<const CipherProvider>& provider() const { return provider_; }
  std::string debug_text() const;

 private:
  std::string peer_fp_;
  std::shared_ptr<const CipherProvider> provider_;
};

enum class TlsRole { kClient, kServer };

// One side's TLS configuration of a peer link.
struct PeerTlsConfig {
  TlsRole role = TlsRole::kClient;
  std::vector<std::uint8_t> cert_der;  // empty: no certificate presented
  std::vector<std::uint8_t> key_der;
  std::shared_ptr<const CipherProvider> provider;
  std::shared_ptr<const PinnedVerifier> verifier;
  std::vector<std::string> alpn;
  bool require_client_cert = false;  // server role
  bool server_order = false;         // server picks by its own suite order
  std::string priority() const { return provider->gnutls_priority(server_order); }
};

Result<PeerTlsConfig> peer_tls_server_config(const SessionCert& cert, std::string_view peer_fp);
Result<PeerTlsConfig> peer_tls_client_config(const SessionCert& cert, std::string_view peer_fp);
// A client without a certificate, pinning the server and offering one protocol.
Result<PeerTlsConfig> tls_client_config(std::string_view server_fp, std::string_view alpn);

// GnuTLS set-up for TLS over TCP. Credentials hold the configuration's certificate.
class TlsCredentials {
 public:
  static Result<std::shared_ptr<TlsCredentials>> make(const PeerTlsConfig& cfg);
  ~TlsCredentials();
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// What the pinned check of one GnuTLS session records; the session's user pointer
// (gnutls_session_set_ptr) must point to it while the handshake runs.
struct TlsPinContext {
  std::shared_ptr<const PinnedVerifier> verifier;
  std::string error;  // kPinMismatch (or another refusal) after a failed check
  bool peer_cert_optional = false;  // server role without a required client certificate
};

// Applies priorities, credentials, the client-certificate request, ALPN, zero tickets and the
// pinned check (through `ctx`, set as the session pointer) to a session made with
// gnutls_init(role | GNUTLS_NO_TICKETS).
Result<void> configure_tls_session(gnutls_session_t session, const PeerTlsConfig& cfg, const TlsCredentials& creds,
                                   TlsPinContext& ctx);

// 32 bytes of TLS 1.3 exporter output under kSasExportLabel with an empty context.
Result<core::Bytes32> export_sas_secret_tls(gnutls_session_t session);

}  // namespace kavri::transport
