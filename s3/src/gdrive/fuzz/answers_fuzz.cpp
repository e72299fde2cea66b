// What the Drive client reads from outside: Drive's and the token endpoint's answers, the
// probe's Range header, a range answer's Content-Range, and a browser's request to the
// loopback listener.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../internal.hpp"
#include "kavri/s3/gdrive_client.hpp"

using namespace kavri::s3::gdrive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kavri::http::Response r;
  r.status = size > 0 && data[0] == 'x' ? 500 : 200;
  r.body = std::string(in);
  (void)drive_json_meta("files.get", r);
  (void)drive_json_id("files.create (folder)", r);
  std::optional<std::string> next;
  (void)detail::read_file_list("files.list", r, next);
  (void)parse_probe_range(in);
  (void)detail::parse_content_range(in);
  (void)clip_body(body_text(r));
  (void)detail::target_query(detail::loopback_target(in));
  return 0;
}
