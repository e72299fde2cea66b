// One multipart upload in a process of its own, for the tests of a resume after a crash:
//
//   upload_peer ENDPOINT BUCKET FILE KEY
//
// uploads FILE to KEY in BUCKET of the S3 server at ENDPOINT (access key and secret
// "testing", path-style, plain HTTP) over one lane from 127.0.0.1, with the multipart journal
// in the user folder under KAVRI_CONFIG_ROOT. Prints "PROGRESS done total" for each progress
// report, then "SENT n" (the bytes the lane carried) and "OK", or "ERR text"; exit 0 on success.
#include <cstdio>

#include <fmt/format.h>

#include "kavri/runtime/runtime.hpp"
#include "kavri/s3/multipart.hpp"

using namespace kavri;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: upload_peer ENDPOINT BUCKET FILE KEY\n", stderr);
    return 2;
  }
  s3::Profile p{.id = "resume-peer", .provider_id = "minio", .endpoint = argv[1], .region = "", .bucket = argv[2],
                .access_key = "testing", .prefix = "", .path_style = true, .allow_http = true};
  runtime::Runtime rt(2, 2);
  s3::LaneStats stats;
  auto counters = s3::reset_lane_counters(stats, {"127.0.0.1"});
  s3::TransferProgress progress = [](std::uint64_t done, std::uint64_t total) {
    std::fputs(fmt::format("PROGRESS {} {}\n", done, total).c_str(), stdout);
    std::fflush(stdout);
  };
  auto r = rt.spawn(s3::multipart_upload(p, "testing", {"127.0.0.1"}, counters, argv[3], argv[4], progress, 2)).wait();
  std::fputs(fmt::format("SENT {}\n", counters[0]->load()).c_str(), stdout);
  if (!r) {
    std::fputs(fmt::format("ERR {}\n", r.error().message).c_str(), stdout);
    return 1;
  }
  std::fputs("OK\n", stdout);
  return 0;
}
