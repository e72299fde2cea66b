#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace kavri::core::crypto {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing can be sealed safely
  });
}

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info,
                 std::span<std::uint8_t, 32> out) {
  static const std::array<std::uint8_t, 32> kZeroSalt{};
  if (salt.empty()) salt = kZeroSalt;
  // Fetched once: the lookup costs more than a derivation of a few dozen bytes.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

std::string random_hex(std::size_t n) {
  ensure_sodium();
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

void random_nonce24(std::span<std::uint8_t, 24> out) {
  // ChaCha20 keystream under a per-thread random key, one block position per nonce: unique and
  // unpredictable nonces without a system call per write.
  struct Generator {
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key{};
    std::uint32_t counter = 0;
    pid_t pid = 0;
    bool seeded = false;
    ~Generator() { sodium_memzero(key.data(), key.size()); }
  };
  thread_local Generator g;
  ensure_sodium();
  if (!g.seeded || g.pid != getpid() || g.counter == UINT32_MAX) {
    randombytes_buf(g.key.data(), g.key.size());
    g.counter = 0;
    g.pid = getpid();
    g.seeded = true;
  }
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> stream_nonce{};
  std::array<std::uint8_t, 64> block{};
  crypto_stream_chacha20_ietf_xor_ic(block.data(), block.data(), block.size(), stream_nonce.data(), g.counter++,
                                     g.key.data());
  std::copy_n(block.begin(), out.size(), out.begin());
  sodium_memzero(block.data(), block.size());
}

ReadOutcome read_whole(const std::filesystem::path& path, std::string& out, int& err, ReadLimits limits) {
  out.clear();
  // Non-blocking open: a FIFO opens at once instead of waiting for a writer, and is refused.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (limits.follow_final_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    err = errno;
    if (err == ENOENT) return ReadOutcome::Missing;
    if (err == ELOOP && !limits.follow_final_link) return ReadOutcome::NotRegular;
    return ReadOutcome::Error;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return ReadOutcome::Error;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::NotRegular;
  }
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_bytes) {
    ::close(fd);
    return ReadOutcome::TooLarge;
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the limit at most: a file that grew while being read is still refused.
    const std::size_t room = limits.max_bytes - std::min(limits.max_bytes, out.size()) + 1;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      sodium_memzero(out.data(), out.size());
      out.clear();
      return ReadOutcome::Error;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limits.max_bytes) {
      ::close(fd);
      sodium_memzero(out.data(), out.size());
      out.clear();
      return ReadOutcome::TooLarge;
    }
  }
  ::close(fd);
  return ReadOutcome::Ok;
}

}  // namespace kavri::core::crypto
