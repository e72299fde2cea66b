// A throwaway self-signed ECDSA P-256 certificate and its PKCS#8 key (DER) for the QUIC layer's
// tests and benchmark, which sit below the transport's own session certificate.
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>

#include <kavri/quic/quic.hpp>

namespace kavri::quic {

struct TestCert {
  Bytes cert, key;
};

inline TestCert make_test_cert(const char* cn = "test") {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  gnutls_x509_crt_set_serial(crt, serial, sizeof(serial));
  gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, static_cast<unsigned>(std::strlen(cn)));
  gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn, static_cast<unsigned>(std::strlen(cn)));
  gnutls_x509_crt_set_activation_time(crt, 0);
  gnutls_x509_crt_set_expiration_time(crt, 4102444800);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t d{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d);
  TestCert out;
  out.cert.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d);
  out.key.assign(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

}  // namespace kavri::quic
