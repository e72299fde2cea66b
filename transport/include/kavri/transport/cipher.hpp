// Cipher-suite choice for peer TLS (QUIC and TLS over TCP): the user's setting, and in
// automatic mode the processor's AES instructions and the stored cipher benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::transport {

enum class CipherChoice : std::uint8_t { kAuto = 0, kAes128 = 1, kAes256 = 2, kChaCha20 = 3 };

// "auto", "aes128", "aes256", "chacha20"; anything else is nothing.
std::optional<CipherChoice> parse_cipher_choice(std::string_view text);

// Process-wide setting and benchmark figures (read when a configuration is built).
void set_cipher_choice(CipherChoice choice);
CipherChoice cipher_choice();
// Both figures are kept only when both are finite and above 0; otherwise both become 0.
void set_cipher_bench(double aes_gcm_bps, double chacha_bps);
// The figures held: (AES-GCM rate, ChaCha20 rate), (0, 0) until set.
struct CipherBench {
  double aes_gcm_bps = 0;
  double chacha_bps = 0;
};
CipherBench cipher_bench();

// Suites and groups offered, in preference order (IANA names), and the GnuTLS priority
// string that enables exactly those with TLS 1.3 only.
struct CipherProvider {
  std::vector<std::string> suites;
  std::vector<std::string> groups;
  bool chacha_first = false;  // the automatic choice moved ChaCha20 to the front
  std::string gnutls_priority(bool server_order) const;
};

inline constexpr const char* kSuiteAes256 = "TLS_AES_256_GCM_SHA384";
inline constexpr const char* kSuiteAes128 = "TLS_AES_128_GCM_SHA256";
inline constexpr const char* kSuiteChaCha = "TLS_CHACHA20_POLY1305_SHA256";

CipherProvider cipher_provider(CipherChoice choice);

// The rule behind the automatic order, for tests: ChaCha20 first when the preference is on
// and either the processor lacks AES instructions or ChaCha20 measured strictly faster than
// 1.15 times AES-GCM (both figures above 0).
bool prefer_chacha(bool auto_hw_pref, bool has_aes, double aes_gcm_bps, double chacha_bps);
CipherProvider cipher_provider_with(CipherChoice choice, bool auto_hw_pref, bool has_aes, double aes_gcm_bps,
                                    double chacha_bps);

// `KAVRI_CIPHER_AUTO_HW`: on unless the trimmed value is exactly "0".
bool auto_hw_pref_from(std::optional<std::string_view> value);
bool cpu_has_aes();

}  // namespace kavri::transport
