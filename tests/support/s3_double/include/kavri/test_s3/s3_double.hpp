// An S3 double on loopback for the faults no real server shows: path-style objects, listings
// and multipart uploads in memory (signatures are not checked), with switches for a ListParts
// that pages with IsTruncated, a completion that answers 200 with an <Error> inside, part
// replies without an ETag, reads that ignore Range, and 503 answers to the next requests.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <kavri/runtime/runtime.hpp>
#include <kavri/test/fake_http.hpp>

namespace kavri::test_s3 {

struct Faults {
  std::size_t list_parts_page = 1000;  // parts per ListParts page
  bool error_in_completion = false;    // 200 whose body is <Error><Code>InternalError</Code>…
  bool part_without_etag = false;
  bool ignore_range = false;
  int fail_next = 0;                   // answer this many next requests with 503 SlowDown
  int fail_part = 0;                   // answer the next PUT of this part number with 500
  bool head_without_length = false;    // HEAD answers without Content-Length
  bool short_range = false;            // ranged reads send one byte less than asked
  bool long_range = false;             // ranged reads send one byte more than asked (where the object has it)
  bool listed_parts_short = false;     // ListParts gives every part one byte less than held
};

class S3Double {
 public:
  S3Double(runtime::Runtime& rt, std::string bucket);
  ~S3Double();
  std::string endpoint() const;
  void set_faults(Faults f);
  std::map<std::string, std::string> objects() const;
  std::size_t open_uploads() const;
  int requests() const { return requests_; }
  // Request lines seen, "METHOD target", in order.
  std::vector<std::string> seen() const;
  // The same lines, each after the address it came from: "127.0.0.2 GET /bucket/key".
  std::vector<std::string> seen_from() const;

 private:
  std::optional<std::string> handle(const testing::SeenRequest& r);

  std::string bucket_;
  mutable std::mutex m_;
  Faults faults_;
  std::map<std::string, std::string> objects_;
  struct Upload {
    std::string key;
    std::map<int, std::string> parts;
  };
  std::map<std::string, Upload> uploads_;
  int next_upload_ = 1;
  std::atomic<int> requests_{0};
  std::vector<std::string> seen_;
  std::vector<std::string> peers_;
  std::unique_ptr<testing::TestServer> server_;
};

}  // namespace kavri::test_s3
