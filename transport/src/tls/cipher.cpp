// Cipher-suite order for peer TLS.
#include "kavri/transport/cipher.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>

#include <cpuid.h>

#include <kavri/runtime/env.hpp>
#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::transport {
namespace {

using runtime::trim;

std::atomic<std::uint8_t> g_choice{0};
std::atomic<std::uint64_t> g_aes_bits{0};
std::atomic<std::uint64_t> g_chacha_bits{0};

const std::vector<std::string>& default_suites() {
  static const std::vector<std::string> s = {
      kSuiteAes256,
      kSuiteAes128,
      kSuiteChaCha,
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
  };
  return s;
}

}  // namespace

std::optional<CipherChoice> parse_cipher_choice(std::string_view text) {
  if (text == "auto") return CipherChoice::kAuto;
  if (text == "aes128") return CipherChoice::kAes128;
  if (text == "aes256") return CipherChoice::kAes256;
  if (text == "chacha20") return CipherChoice::kChaCha20;
  return std::nullopt;
}

void set_cipher_choice(CipherChoice choice) { g_choice.store(static_cast<std::uint8_t>(choice)); }
CipherChoice cipher_choice() { return static_cast<CipherChoice>(g_choice.load()); }

void set_cipher_bench(double aes_gcm_bps, double chacha_bps) {
  bool ok = std::isfinite(aes_gcm_bps) && std::isfinite(chacha_bps) && aes_gcm_bps > 0 && chacha_bps > 0;
  g_aes_bits.store(std::bit_cast<std::uint64_t>(ok ? aes_gcm_bps : 0.0));
  g_chacha_bits.store(std::bit_cast<std::uint64_t>(ok ? chacha_bps : 0.0));
}

CipherBench cipher_bench() {
  return {std::bit_cast<double>(g_aes_bits.load()), std::bit_cast<double>(g_chacha_bits.load())};
}

bool auto_hw_pref_from(std::optional<std::string_view> value) {
  if (!value) return true;
  return trim(*value) != "0";
}

bool cpu_has_aes() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & (1u << 25)) != 0;
}

bool prefer_chacha(bool auto_hw_pref, bool has_aes, double aes, double chacha) {
  if (!auto_hw_pref) return false;
  if (!has_aes) return true;
  // 1.15 is not exact in binary: compare chacha/aes > 115/100 without it.
  return aes > 0 && chacha > 0 && chacha * 100.0 > aes * 115.0;
}

CipherProvider cipher_provider_with(CipherChoice choice, bool auto_hw_pref, bool has_aes, double aes, double chacha) {
  CipherProvider p;
  p.groups = {"X25519", "secp256r1", "secp384r1"};
  switch (choice) {
    case CipherChoice::kAes128: p.suites = {kSuiteAes128}; return p;
    case CipherChoice::kAes256: p.suites = {kSuiteAes256}; return p;
    case CipherChoice::kChaCha20: p.suites = {kSuiteChaCha}; return p;
    case CipherChoice::kAuto: break;
  }
  p.suites = default_suites();
  if (prefer_chacha(auto_hw_pref, has_aes, aes, chacha)) {
    std::erase(p.suites, std::string(kSuiteChaCha));
    p.suites.insert(p.suites.begin(), kSuiteChaCha);
    p.chacha_first = true;
  }
  return p;
}

CipherProvider cipher_provider(CipherChoice choice) {
  static const bool pref = auto_hw_pref_from(runtime::knob(runtime::Knob::cipher_auto_hw));
  static const bool aes = cpu_has_aes();
  return cipher_provider_with(choice, pref, aes, std::bit_cast<double>(g_aes_bits.load()),
                              std::bit_cast<double>(g_chacha_bits.load()));
}

std::string CipherProvider::gnutls_priority(bool server_order) const {
  // TLS 1.3 only: the TLS 1.2 suites of the list are never negotiated, so only the three
  // TLS 1.3 AEADs map to GnuTLS cipher names.
  std::string p = "NONE:+VERS-TLS1.3";
  for (const auto& s : suites) {
    if (s == kSuiteAes256) p += ":+AES-256-GCM";
    if (s == kSuiteAes128) p += ":+AES-128-GCM";
    if (s == kSuiteChaCha) p += ":+CHACHA20-POLY1305";
  }
  p += ":+AEAD:+SHA256:+SHA384";
  for (const auto& g : groups) {
    if (g == "X25519") p += ":+GROUP-X25519";
    if (g == "secp256r1") p += ":+GROUP-SECP256R1";
    if (g == "secp384r1") p += ":+GROUP-SECP384R1";
  }
  p += ":+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-EDDSA-ED25519"
       ":+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512"
       ":+SIGN-RSA-PSS-SHA256:+SIGN-RSA-PSS-SHA384:+SIGN-RSA-PSS-SHA512"
       ":+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512:+CTYPE-X509:+COMP-NULL";
  if (server_order) p += ":%SERVER_PRECEDENCE";
  return p;
}

}  // namespace kavri::transport
