// Fuzzes the readers of store replies (S3 and Azure XML, GCS and token JSON, dates) with
// untrusted bytes: none may crash, and what a listing reader accepts must be sane.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavri/objstore/replies.hpp"

using namespace kavri::objstore::replies;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_xml(text);
  (void)xml_error(text);
  (void)json_error(text);
  for (auto reader : {s3_list, azure_list, gcs_list}) {
    if (auto l = reader(text)) {
      for (const auto& o : l->objects)
        if (o.key.empty()) __builtin_trap();
      if (l->next && l->next->empty()) __builtin_trap();
    }
  }
  (void)gcs_object(text);
  (void)s3_upload_id(text);
  (void)s3_uploads(text);
  if (auto p = s3_parts(text))
    for (const auto& [n, sz, etag] : p->parts)
      if (n == 0 || n > 10000) __builtin_trap();
  (void)oauth_token(text);
  (void)parse_rfc3339(text);
  (void)parse_http_date(text);
  // Escaped text read back as an element's text is the text itself.
  if (auto doc = parse_xml("<a>" + xml_escape(text) + "</a>"); doc && doc->text != text) {
    // Only texts that are not valid XML characters may fail to come back.
    for (unsigned char c : text)
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return 0;
    if (text.find('\r') != std::string_view::npos) return 0;  // XML folds line ends
    __builtin_trap();
  }
  return 0;
}
