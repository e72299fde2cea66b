// Readers of store replies (XML of S3 and Azure, JSON of GCS). They take outside input: each
// refuses what it cannot read with an error and never trusts a size or count it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kavri/runtime/result.hpp"

namespace kavri::objstore::replies {

// A small element tree: names without namespace prefixes, text of the element itself.
struct XmlNode {
  std::string name;
  std::string text;
  std::vector<XmlNode> children;
  const XmlNode* child(std::string_view n) const;
  std::string child_text(std::string_view n) const;  // empty when absent
};
// Refuses malformed XML, more than 64 levels and documents over 64 MiB. Control characters
// that XML cannot carry (a store that lists a key holding one writes it anyway) are read as
// they were meant.
Result<XmlNode> parse_xml(std::string_view doc);
// Text with & < > " ' escaped.
std::string xml_escape(std::string_view text);

struct StoreError {
  std::string code;
  std::string message;
};
// The <Error><Code/><Message/></Error> of S3 and Azure; none when the body holds no such root.
std::optional<StoreError> xml_error(std::string_view body);
// GCS's {"error":{"code":..,"message":..,"errors":[{"reason":..}]}}.
std::optional<StoreError> json_error(std::string_view body);

struct RawObject {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;
  std::optional<std::int64_t> modified;
};
struct RawList {
  std::vector<RawObject> objects;
  std::vector<std::string> prefixes;
  std::optional<std::string> next;  // continuation token, marker or page token
};
// "+" as a space and %XX as its byte: keys of a listing asked for with encoding-type=url.
std::optional<std::string> url_decode(std::string_view s);
// ListObjectsV2; keys and prefixes decoded when the reply says EncodingType url.
Result<RawList> s3_list(std::string_view body);
Result<RawList> azure_list(std::string_view body);    // List Blobs
Result<RawList> gcs_list(std::string_view body);      // objects.list
Result<RawObject> gcs_object(std::string_view body);  // an object resource

Result<std::string> s3_upload_id(std::string_view body);  // InitiateMultipartUpload
struct RawUploads {
  std::vector<std::pair<std::string, std::string>> uploads;  // key, upload id
  std::optional<std::pair<std::string, std::string>> next;   // key marker, upload-id marker
};
Result<RawUploads> s3_uploads(std::string_view body);  // ListMultipartUploads, decoded as s3_list
struct RawParts {
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::string>> parts;  // number, size, etag
  std::optional<std::string> next_marker;
};
Result<RawParts> s3_parts(std::string_view body);  // ListParts

struct Token {
  std::string access_token;
  std::int64_t expires_in = 0;
};
Result<Token> oauth_token(std::string_view body);

// Timestamps: RFC 3339 ("2024-05-01T10:00:00.000Z") and RFC 1123 ("Wed, 01 May 2024 10:00:00 GMT").
std::optional<std::int64_t> parse_rfc3339(std::string_view t);
std::optional<std::int64_t> parse_http_date(std::string_view t);

}  // namespace kavri::objstore::replies
