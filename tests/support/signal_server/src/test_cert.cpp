// Test certificates for the wss test server: a throw-away root and a server certificate
// for the loopback names, made fresh each run with OpenSSL.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "kavri/support/signal_server.hpp"

namespace kavri::support {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  CertPtr c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok &= add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok &= add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok &= add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok &= add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok &= add_ext(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    ok &= add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
    ok &= add_ext(c.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    ok &= add_ext(c.get(), iss, NID_authority_key_identifier, "keyid");
  }
  if (!ok || X509_sign(c.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return c;
}

std::string cert_pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

Result<TestCertificate> make_test_certificate() {
  KeyPtr root_key(EVP_EC_gen("P-256"));
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  if (!root_key || !leaf_key) return fail("test certificate: key generation failed");
  auto root = make_cert(root_key.get(), "Kavri Test Root", nullptr, root_key.get(), 1, true);
  if (!root) return fail("test certificate: root failed");
  auto leaf = make_cert(leaf_key.get(), "localhost", root.get(), root_key.get(), 2, false);
  if (!leaf) return fail("test certificate: leaf failed");
  return TestCertificate{cert_pem(root.get()), cert_pem(leaf.get()), key_pem(leaf_key.get())};
}

}  // namespace kavri::support
