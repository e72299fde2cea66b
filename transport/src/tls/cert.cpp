// Per-session self-signed ECDSA P-256 certificate, made with GnuTLS.
#include "kavri/transport/cert.hpp"

#include <array>
#include <ctime>
#include <memory>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <kavri/core/identity.hpp>

namespace kavri::transport {
namespace {

struct KeyGuard {
  gnutls_x509_privkey_t k = nullptr;
  ~KeyGuard() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct CrtGuard {
  gnutls_x509_crt_t c = nullptr;
  ~CrtGuard() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};
struct DatumGuard {
  gnutls_datum_t d{};
  ~DatumGuard() {
    if (d.data) gnutls_free(d.data);
  }
};

// A coordinate as exactly 32 big-endian bytes (GnuTLS may add a sign byte or drop zeros).
std::array<std::uint8_t, 32> coord32(const gnutls_datum_t& d) {
  std::array<std::uint8_t, 32> out{};
  std::size_t n = d.size;
  const std::uint8_t* p = d.data;
  while (n > 32 && *p == 0) {
    ++p;
    --n;
  }
  if (n <= 32) std::copy(p, p + n, out.begin() + static_cast<std::ptrdiff_t>(32 - n));
  return out;
}

std::time_t utc(int year, int mon, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  return timegm(&tm);
}

}  // namespace

Result<SessionCert> generate_self_signed_cert() {
  KeyGuard key;
  int rv = gnutls_x509_privkey_init(&key.k);
  if (rv >= 0) {
    rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  if (rv < 0) return fail("keygen: {}", gnutls_strerror(rv));

  CrtGuard crt;
  auto params = [&]() -> int {
    int r = gnutls_x509_crt_init(&crt.c);
    if (r < 0) return r;
    if ((r = gnutls_x509_crt_set_version(crt.c, 3)) < 0) return r;
    // Serial: SHA-256 of the uncompressed public point, first 20 bytes, top bit cleared.
    gnutls_ecc_curve_t curve;
    DatumGuard x, y;
    if ((r = gnutls_x509_privkey_export_ecc_raw(key.k, &curve, &x.d, &y.d, nullptr)) < 0) return r;
    std::array<std::uint8_t, 65> point{};
    point[0] = 0x04;
    auto xs = coord32(x.d), ys = coord32(y.d);
    std::copy(xs.begin(), xs.end(), point.begin() + 1);
    std::copy(ys.begin(), ys.end(), point.begin() + 33);
    std::array<std::uint8_t, 32> digest{};
    if ((r = gnutls_hash_fast(GNUTLS_DIG_SHA256, point.data(), point.size(), digest.data())) < 0) return r;
    digest[0] &= 0x7f;
    if ((r = gnutls_x509_crt_set_serial(crt.c, digest.data(), 20)) < 0) return r;
    if ((r = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, "kavri", 5)) < 0) return r;
    if ((r = gnutls_x509_crt_set_issuer_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, "kavri", 5)) < 0) return r;
    if ((r = gnutls_x509_crt_set_activation_time(crt.c, utc(1975, 1, 1))) < 0) return r;
    if ((r = gnutls_x509_crt_set_expiration_time(crt.c, utc(4096, 1, 1))) < 0) return r;
    if ((r = gnutls_x509_crt_set_key(crt.c, key.k)) < 0) return r;
    if ((r = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, "kavri", 5, GNUTLS_FSAN_SET)) < 0) {
      return r;
    }
    const unsigned char ip[4] = {127, 0, 0, 1};
    if ((r = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_APPEND)) < 0) {
      return r;
    }
    if ((r = gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT)) < 0) {
      return r;
    }
    if ((r = gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0) return r;
    if ((r = gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_CLIENT, 0)) < 0) return r;
    return 0;
  };
  if ((rv = params()) < 0) return fail("cert params: {}", gnutls_strerror(rv));

  rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0);
  if (rv < 0) return fail("self-sign: {}", gnutls_strerror(rv));

  SessionCert out;
  DatumGuard der;
  if ((rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der.d)) < 0) {
    return fail("self-sign: {}", gnutls_strerror(rv));
  }
  out.cert_der.assign(der.d.data, der.d.data + der.d.size);
  DatumGuard pk;
  if ((rv = gnutls_x509_privkey_export2_pkcs8(key.k, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &pk.d)) < 0) {
    return fail("keygen: {}", gnutls_strerror(rv));
  }
  out.key_der.assign(pk.d.data, pk.d.data + pk.d.size);
  gnutls_memset(pk.d.data, 0, pk.d.size);
  out.fingerprint = core::cert_fingerprint(out.cert_der);
  return out;
}

}  // namespace kavri::transport
