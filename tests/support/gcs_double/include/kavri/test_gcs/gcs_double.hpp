// A Google Cloud Storage double on loopback, written from the JSON API's documented requests:
// the service-account token exchange (a JWT signed RS256, checked against the key's public
// half), object metadata and media reads with ranges, media and resumable uploads, paged
// listings with prefixes and delimiters, deletion and copies. Objects live in memory.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/fake_http.hpp>

namespace kavri::test_gcs {

struct ServiceAccountKey {
  std::string email;
  std::string json;        // the key file as the console gives it
  std::string public_pem;  // for the double to check signatures with
};
// A fresh RSA key in a service-account key file whose token_uri is `token_uri`.
ServiceAccountKey make_key(std::string email, std::string token_uri);

class GcsDouble {
 public:
  GcsDouble(runtime::Runtime& rt, std::string bucket);
  ~GcsDouble();
  std::string url() const;        // the store URL
  std::string token_uri() const;  // where keys must send their JWTs
  // The key whose signatures the token endpoint accepts (set before any exchange).
  void trust(std::string email, std::string public_pem);
  // Lifetime of the tokens it issues.
  void set_token_lifetime(int seconds) { lifetime_ = seconds; }
  // Reads answer 200 with the whole object whatever their Range.
  void set_ignore_range(bool on) { ignore_range_ = on; }
  int token_exchanges() const { return exchanges_; }
  std::map<std::string, std::string> objects() const;

 private:
  std::optional<std::string> handle(const testing::SeenRequest& r);
  std::optional<std::string> token(const testing::SeenRequest& r);

  std::string bucket_;
  mutable std::mutex m_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, std::pair<std::string, std::string>> sessions_;  // id -> (name, bytes)
  std::map<std::string, std::int64_t> generation_;
  std::set<std::string> tokens_;
  std::string email_, public_pem_;
  std::atomic<int> lifetime_{3600};
  std::atomic<bool> ignore_range_{false};
  std::atomic<int> exchanges_{0};
  std::int64_t next_gen_ = 1;
  int next_session_ = 1;
  std::unique_ptr<testing::TestServer> server_;
};

}  // namespace kavri::test_gcs
