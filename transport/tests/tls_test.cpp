// Per-session certificate, cipher choice, pin check and pinned GnuTLS sessions over a
// socket pair.
#include <kavri/transport/tls.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <gnutls/x509.h>
#include <gtest/gtest.h>

namespace kavri::transport {
namespace {

TEST(SessionCertTest, FieldsAndFingerprint) {
  auto c = generate_self_signed_cert();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->fingerprint, core::cert_fingerprint(c->cert_der));
  EXPECT_EQ(c->fingerprint.size(), 64u);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{c->cert_der.data(), static_cast<unsigned>(c->cert_der.size())};
  ASSERT_GE(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  char buf[256];
  size_t n = sizeof(buf);
  ASSERT_GE(gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "kavri");
  n = sizeof(buf);
  ASSERT_GE(gnutls_x509_crt_get_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "kavri");
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);  // 4096-01-01
  n = sizeof(buf);
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, buf, &n, nullptr), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(buf, n), "kavri");
  n = sizeof(buf);
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 1, buf, &n, nullptr), GNUTLS_SAN_IPADDRESS);
  EXPECT_EQ(std::string(buf, n), std::string("\x7f\x00\x00\x01", 4));
  unsigned usage = 0;
  ASSERT_GE(gnutls_x509_crt_get_key_usage(crt, &usage, nullptr), 0);
  EXPECT_EQ(usage, unsigned(GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT));
  unsigned char serial[40];
  n = sizeof(serial);
  ASSERT_GE(gnutls_x509_crt_get_serial(crt, serial, &n), 0);
  // Twenty digest bytes; DER drops leading zero bytes, so one key in 128 gives a shorter serial.
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 20u);
  EXPECT_EQ(serial[0] & 0x80, 0);
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, nullptr), GNUTLS_PK_ECDSA);
  gnutls_x509_crt_deinit(crt);
  auto c2 = generate_self_signed_cert();
  ASSERT_TRUE(c2);
  EXPECT_NE(c2->fingerprint, c->fingerprint);
}

TEST(PinCheck, Table) {
  auto c = generate_self_signed_cert();
  ASSERT_TRUE(c);
  std::string upper = c->fingerprint;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  std::string colons;
  for (std::size_t i = 0; i < c->fingerprint.size(); i += 2) {
    colons += (i ? ":" : "") + c->fingerprint.substr(i, 2);
  }
  EXPECT_TRUE(check_pinned_cert(c->fingerprint, c->cert_der));
  for (const std::string& bad : {upper, colons, std::string(), c->fingerprint.substr(0, 63), std::string(64, '0')}) {
    auto r = check_pinned_cert(bad, c->cert_der);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, kPinMismatch);
  }
}

TEST(CipherChoiceTest, AutomaticOrder) {
  struct Case {
    bool pref, aes;
    double aes_bps, chacha_bps;
    bool chacha_first;
  } cases[] = {
      {true, false, 0, 0, true},      // no AES instructions
      {true, true, 100, 115, false},  // not strictly above 1.15x
      {true, true, 100, 116, true},
      {true, true, 0, 116, false},
      {false, false, 0, 0, false},  // preference off
  };
  for (const auto& k : cases) {
    auto p = cipher_provider_with(CipherChoice::kAuto, k.pref, k.aes, k.aes_bps, k.chacha_bps);
    ASSERT_EQ(p.suites.size(), 9u);
    EXPECT_EQ(p.suites.front() == kSuiteChaCha, k.chacha_first);
    EXPECT_EQ(p.chacha_first, k.chacha_first);
    if (k.chacha_first) {
      EXPECT_EQ(p.suites[1], kSuiteAes256);
      EXPECT_EQ(p.suites[2], kSuiteAes128);
      EXPECT_EQ(p.suites[5], "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");
    }
  }
  EXPECT_EQ(cipher_provider_with(CipherChoice::kAes256, true, false, 0, 0).suites,
            std::vector<std::string>{kSuiteAes256});
  EXPECT_TRUE(auto_hw_pref_from(std::nullopt));
  EXPECT_FALSE(auto_hw_pref_from("0"));
  EXPECT_FALSE(auto_hw_pref_from("  0 "));
  EXPECT_TRUE(auto_hw_pref_from("00"));
  EXPECT_TRUE(auto_hw_pref_from("false"));
  EXPECT_EQ(parse_cipher_choice("chacha20"), CipherChoice::kChaCha20);
  EXPECT_FALSE(parse_cipher_choice("AES128"));
}

// One TLS handshake between two pinned configurations over a socket pair.
struct Outcome {
  bool client_ok = false, server_ok = false;
  std::string client_err, server_err, suite;
  core::Bytes32 client_secret{}, server_secret{};
};

Outcome handshake(const PeerTlsConfig& client, const PeerTlsConfig& server) {
  ::signal(SIGPIPE, SIG_IGN);
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Outcome out;
  auto run = [](const PeerTlsConfig& cfg, int fd, bool& ok, std::string& err, core::Bytes32& secret,
                std::string* suite) {
    gnutls_session_t s;
    gnutls_init(&s, (cfg.role == TlsRole::kServer ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
    auto creds = TlsCredentials::make(cfg);
    TlsPinContext ctx;
    auto r = configure_tls_session(s, cfg, **creds, ctx);
    if (!r) {
      err = r.error().message;
      ::shutdown(fd, SHUT_RDWR);
      gnutls_deinit(s);
      return;
    }
    gnutls_transport_set_int(s, fd);
    int rv;
    do {
      rv = gnutls_handshake(s);
    } while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
    if (rv < 0) {
      err = ctx.error.empty() ? gnutls_strerror(rv) : ctx.error;
    } else {
      ok = true;
      secret = *export_sas_secret_tls(s);
      if (suite) *suite = gnutls_cipher_get_name(gnutls_cipher_get(s));
    }
    gnutls_bye(s, GNUTLS_SHUT_WR);
    ::shutdown(fd, SHUT_RDWR);
    gnutls_deinit(s);
  };
  std::thread t([&] { run(server, sv[1], out.server_ok, out.server_err, out.server_secret, nullptr); });
  run(client, sv[0], out.client_ok, out.client_err, out.client_secret, &out.suite);
  t.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return out;
}

TEST(PinnedTls, RightPinWrongPinNoClientCert) {
  auto a = *generate_self_signed_cert();
  auto b = *generate_self_signed_cert();
  auto other = *generate_self_signed_cert();
  auto ok = handshake(*peer_tls_client_config(a, b.fingerprint), *peer_tls_server_config(b, a.fingerprint));
  ASSERT_TRUE(ok.client_ok) << ok.client_err;
  ASSERT_TRUE(ok.server_ok) << ok.server_err;
  EXPECT_EQ(ok.client_secret, ok.server_secret);

  auto wrong = handshake(*peer_tls_client_config(a, other.fingerprint), *peer_tls_server_config(b, a.fingerprint));
  EXPECT_FALSE(wrong.client_ok);
  EXPECT_EQ(wrong.client_err, kPinMismatch);

  auto wrong_client =
      handshake(*peer_tls_client_config(other, b.fingerprint), *peer_tls_server_config(b, a.fingerprint));
  EXPECT_FALSE(wrong_client.server_ok);
  EXPECT_EQ(wrong_client.server_err, kPinMismatch);

  auto nocert = handshake(*tls_client_config(b.fingerprint, kPeerAlpn), *peer_tls_server_config(b, a.fingerprint));
  EXPECT_FALSE(nocert.server_ok);
  // In TLS 1.3 the client finishes first; it learns of the refusal on its first read.
}

TEST(PinnedTls, ChosenSuiteIsNegotiated) {
  auto a = *generate_self_signed_cert();
  auto b = *generate_self_signed_cert();
  for (auto [choice, name] : {std::pair{CipherChoice::kAes128, "AES-128-GCM"}, std::pair{CipherChoice::kAes256, "AES-256-GCM"},
                              std::pair{CipherChoice::kChaCha20, "CHACHA20-POLY1305"}}) {
    set_cipher_choice(choice);
    auto r = handshake(*peer_tls_client_config(a, b.fingerprint), *peer_tls_server_config(b, a.fingerprint));
    EXPECT_TRUE(r.client_ok) << r.client_err;
    EXPECT_EQ(r.suite, name);
  }
  set_cipher_choice(CipherChoice::kAuto);
}

}  // namespace
}  // namespace kavri::transport
