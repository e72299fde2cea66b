// The per-session self-signed certificate: a fresh ECDSA P-256 key and certificate for every
// transfer session, pinned by the peer through its SHA-256 fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kavri/runtime/result.hpp>

namespace kavri::transport {

struct SessionCert {
  std::vector<std::uint8_t> cert_der;  // X.509 v3, DER
  std::vector<std::uint8_t> key_der;   // PKCS#8 DER of the ECDSA P-256 key
  std::string fingerprint;             // lowercase hex SHA-256 of cert_der
};

// Subject and issuer CN "kavri"; valid 1975-01-01 to 4096-01-01; SAN DNS "kavri" and IP
// 127.0.0.1; key usage digitalSignature and keyEncipherment; extended key usage serverAuth
// and clientAuth; serial from the SHA-256 of the public point. Errors: "keygen: …",
// "cert params: …", "self-sign: …".
Result<SessionCert> generate_self_signed_cert();

}  // namespace kavri::transport
