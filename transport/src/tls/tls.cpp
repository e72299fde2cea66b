// Pinned TLS 1.3 configurations and GnuTLS session set-up for peer links.
#include "kavri/transport/tls.hpp"

#include <gnutls/x509.h>
#include <fmt/format.h>


namespace kavri::transport {

Result<void> check_pinned_cert(std::string_view expected_fp, std::span<const std::uint8_t> cert_der) {
  std::string got = core::cert_fingerprint(cert_der);
  if (got.size() != expected_fp.size()) return fail("{}", kPinMismatch);
  unsigned char acc = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    acc |= static_cast<unsigned char>(got[i] ^ expected_fp[i]);
  }
  if (acc != 0) return fail("{}", kPinMismatch);
  return {};
}

std::string PinnedVerifier::debug_text() const {
  std::string suites;
  if (provider_) {
    for (const auto& s : provider_->suites) suites += (suites.empty() ? "" : ", ") + s;
  }
  return fmt::format("PinnedVerifier {{ peer_fp: \"{}\", provider: [{}] }}", peer_fp_, suites);
}

namespace {

Result<PeerTlsConfig> base_config(TlsRole role, std::string_view peer_fp) {
  PeerTlsConfig c;
  c.role = role;
  auto provider = std::make_shared<const CipherProvider>(cipher_provider(cipher_choice()));
  c.provider = provider;
  c.verifier = std::make_shared<const PinnedVerifier>(std::string(peer_fp), provider);
  return c;
}

Result<void> check_cert_loads(const PeerTlsConfig& c) {
  auto creds = TlsCredentials::make(c);
  if (!creds) return std::unexpected(creds.error());
  return {};
}

}  // namespace

Result<PeerTlsConfig> peer_tls_server_config(const SessionCert& cert, std::string_view peer_fp) {
  auto c = KAVRI_TRY(base_config(TlsRole::kServer, peer_fp));
  c.cert_der = cert.cert_der;
  c.key_der = cert.key_der;
  c.alpn = {std::string(kPeerAlpn)};
  c.require_client_cert = true;
  c.server_order = cipher_choice() == CipherChoice::kAuto && c.provider->chacha_first;
  KAVRI_TRY(check_cert_loads(c));
  return c;
}

Result<PeerTlsConfig> peer_tls_client_config(const SessionCert& cert, std::string_view peer_fp) {
  auto c = KAVRI_TRY(base_config(TlsRole::kClient, peer_fp));
  c.cert_der = cert.cert_der;
  c.key_der = cert.key_der;
  c.alpn = {std::string(kPeerAlpn)};
  KAVRI_TRY(check_cert_loads(c));
  return c;
}

Result<PeerTlsConfig> tls_client_config(std::string_view server_fp, std::string_view alpn) {
  auto c = KAVRI_TRY(base_config(TlsRole::kClient, server_fp));
  c.alpn = {std::string(alpn)};
  return c;
}

Result<std::shared_ptr<TlsCredentials>> TlsCredentials::make(const PeerTlsConfig& cfg) {
  std::shared_ptr<TlsCredentials> t(new TlsCredentials());
  int rv = gnutls_certificate_allocate_credentials(&t->cred_);
  if (rv < 0) return fail("{}", gnutls_strerror(rv));
  if (!cfg.cert_der.empty()) {
    gnutls_datum_t cert{const_cast<unsigned char*>(cfg.cert_der.data()), static_cast<unsigned>(cfg.cert_der.size())};
    gnutls_datum_t key{const_cast<unsigned char*>(cfg.key_der.data()), static_cast<unsigned>(cfg.key_der.size())};
    rv = gnutls_certificate_set_x509_key_mem2(t->cred_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
    if (rv < 0) return fail("{}", gnutls_strerror(rv));
  }
  return t;
}

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

namespace {

int pinned_verify(gnutls_session_t session) {
  auto* ctx = static_cast<TlsPinContext*>(gnutls_session_get_ptr(session));
  if (ctx == nullptr || !ctx->verifier) return -1;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    // A server that only asks for a client certificate accepts a client without one.
    if (ctx->peer_cert_optional) return 0;
    ctx->error = "peer presented no certificate";
    return -1;
  }
  auto r = ctx->verifier->verify(std::span<const std::uint8_t>(certs[0].data, certs[0].size));
  if (!r) {
    ctx->error = r.error().message;
    return -1;
  }
  return 0;
}

}  // namespace

Result<void> configure_tls_session(gnutls_session_t session, const PeerTlsConfig& cfg, const TlsCredentials& creds,
                                   TlsPinContext& ctx) {
  const char* errpos = nullptr;
  std::string prio = cfg.priority();
  int rv = gnutls_priority_set_direct(session, prio.c_str(), &errpos);
  if (rv < 0) return fail("tls priority: {}", gnutls_strerror(rv));
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds.get());
  if (rv < 0) return fail("tls credentials: {}", gnutls_strerror(rv));
  if (cfg.role == TlsRole::kServer) {
    gnutls_certificate_server_set_request(session, cfg.require_client_cert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
    ctx.peer_cert_optional = !cfg.require_client_cert;
  }
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : cfg.alpn) {
    protos.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                                    static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    if (rv < 0) return fail("tls alpn: {}", gnutls_strerror(rv));
  }
  ctx.verifier = cfg.verifier;
  gnutls_session_set_ptr(session, &ctx);
  gnutls_session_set_verify_function(session, pinned_verify);
  return {};
}

Result<core::Bytes32> export_sas_secret_tls(gnutls_session_t session) {
  core::Bytes32 out{};
  int rv = gnutls_prf_rfc5705(session, kSasExportLabel.size(), kSasExportLabel.data(), 0, "", out.size(),
                              reinterpret_cast<char*>(out.data()));
  if (rv < 0) return fail("{}", gnutls_strerror(rv));
  return out;
}

}  // namespace kavri::transport
