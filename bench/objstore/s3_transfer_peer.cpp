// One signed S3 transfer of the storage page in a process of its own, for the benchmark that
// sets it beside other S3 tools (its peak memory and CPU are this process's):
//
//   kavri_bench_s3_transfer put|get ENDPOINT ACCESS SECRET BUCKET KEY FILE PARALLELISM ADDR[,ADDR...]
//
// put: FILE to KEY as a multipart upload of 16 MiB parts (its journal under KAVRI_CONFIG_ROOT,
// so a killed upload resumes in the next process); get: KEY into FILE in ranges. Path-style
// URLs, plain HTTP. Prints "PROGRESS done total" per report, "SENT n" per lane (the bytes it
// carried), then "OK" or "ERR text"; exit 0 on success.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kavri/runtime/runtime.hpp"
#include "kavri/s3/multipart.hpp"

using namespace kavri;

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fputs("usage: kavri_bench_s3_transfer put|get ENDPOINT ACCESS SECRET BUCKET KEY FILE PARALLELISM ADDR[,ADDR...]\n", stderr);
    return 2;
  }
  std::string op = argv[1];
  s3::Profile p{.id = "bench", .provider_id = "minio", .endpoint = argv[2], .region = "", .bucket = argv[5],
                .access_key = argv[3], .prefix = "", .path_style = true, .allow_http = true};
  std::string secret = argv[4], key = argv[6], file = argv[7];
  auto parallelism = static_cast<std::uint32_t>(std::strtoul(argv[8], nullptr, 10));
  std::vector<std::string> addrs;
  for (std::string_view rest = argv[9]; !rest.empty();) {
    auto c = rest.find(',');
    addrs.emplace_back(rest.substr(0, c));
    rest = c == std::string_view::npos ? std::string_view{} : rest.substr(c + 1);
  }
  runtime::Runtime rt(4, 4);
  s3::LaneStats stats;
  auto counters = s3::reset_lane_counters(stats, addrs);
  s3::TransferProgress progress = [](std::uint64_t done, std::uint64_t total) {
    std::fputs(fmt::format("PROGRESS {} {}\n", done, total).c_str(), stdout);
    std::fflush(stdout);
  };
  Result<void> r = fail("unknown operation {}", op);
  if (op == "put")
    r = rt.spawn(s3::multipart_upload(p, secret, addrs, counters, file, key, progress, parallelism)).wait();
  else if (op == "get")
    r = rt.spawn(s3::ranged_download(p, secret, addrs, counters, key, file, progress, parallelism)).wait();
  for (std::size_t i = 0; i < counters.size(); ++i) std::fputs(fmt::format("SENT {} {}\n", addrs[i], counters[i]->load()).c_str(), stdout);
  if (!r) {
    std::fputs(fmt::format("ERR {}\n", r.error().message).c_str(), stdout);
    return 1;
  }
  std::fputs("OK\n", stdout);
  return 0;
}
