// The root certificates that "wss" servers are verified against: the Mozilla root set,
// embedded at build time, plus roots a test injects. The system's store is never read.
#include <mutex>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "kavri/signal/testing.hpp"
#include <boost/asio/ssl/context.hpp>

#include "ws.hpp"

namespace kavri::signal::detail {
extern const char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootCount;
}  // namespace kavri::signal::detail

namespace kavri::signal {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> parse_pem(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(bio);
  return out;
}

struct Roots {
  std::mutex m;
  std::once_flag once;
  std::vector<X509Ptr> builtin;
  std::vector<X509Ptr> extra;
};
Roots& roots() {
  static Roots r;
  return r;
}

}  // namespace

namespace detail {

void load_roots(boost::asio::ssl::context& ctx) {
  auto& r = roots();
  std::call_once(r.once, [&] { r.builtin = parse_pem(kBuiltinRootsPem); });
  X509_STORE* store = X509_STORE_new();
  for (const auto& x : r.builtin) X509_STORE_add_cert(store, x.get());
  {
    std::lock_guard lk(r.m);
    for (const auto& x : r.extra) X509_STORE_add_cert(store, x.get());
  }
  SSL_CTX_set_cert_store(ctx.native_handle(), store);  // takes ownership
}

}  // namespace detail

namespace testing {

void set_extra_root_certificates(std::optional<std::string> pem) {
  auto parsed = pem ? parse_pem(*pem) : std::vector<X509Ptr>{};
  auto& r = roots();
  std::lock_guard lk(r.m);
  r.extra = std::move(parsed);
}

std::size_t builtin_root_count() {
  auto& r = roots();
  std::call_once(r.once, [&] { r.builtin = parse_pem(detail::kBuiltinRootsPem); });
  return r.builtin.size();
}

}  // namespace testing

}  // namespace kavri::signal
