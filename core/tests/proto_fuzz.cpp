// Fuzz target for every reader of peer records: each record reader, the manifest and
// catalog checks, and the field codecs. Whatever a reader accepts must survive a
// write-and-read round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kavri/core/error_class.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/core/proto.hpp"

using namespace kavri::core;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whatever `read` accepts is given to `look` (checks that must not crash) and reads back the
// same after `write`.
template <class Read, class Write, class Look>
void round_trips(ByteView body, Read read, Write write, Look look) {
  if (auto v = read(body)) {
    look(*v);
    auto again = read(write(*v));
    check(again && *again == *v);
  }
}

template <class Read, class Write>
void round_trips(ByteView body, Read read, Write write) {
  round_trips(body, read, write, [](const auto&) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView body(std::span<const std::uint8_t>(data, size));
  std::string_view text = body.text();

  round_trips(body, deserialize_catalog, serialize_catalog, [](const Catalog& c) {
    for (const auto& m : c.files) (void)validate_manifest(m);
    (void)validate_empty_dirs(c.empty_dirs);
  });
  round_trips(body, deserialize_hello, serialize_hello, [](const Hello& h) { (void)validate_manifest(h.manifest); });
  if (auto e = deserialize_proto_error(body)) {
    auto again = deserialize_proto_error(serialize_proto_error(e->code, e->message));
    check(again && *again == *e);
  }
  round_trips(body, deserialize_done, serialize_done);
  round_trips(body, deserialize_select, serialize_select);
  if (auto t = deserialize_speed_test(body)) {
    auto again = deserialize_speed_test(serialize_speed_test(t->size, t->streams));
    check(again && *again == *t);
  }
  if (auto p = deserialize_peer_info(body)) {
    auto again = deserialize_peer_info(serialize_peer_info(p->pub_ip));
    check(again && *again == *p);
  }
  round_trips(body, deserialize_resume_state, serialize_resume_state);
  round_trips(body, deserialize_ack, serialize_ack);
  round_trips(body, deserialize_fec_nack, serialize_fec_nack);
  {
    JsonReader r(body);
    if (auto b = deserialize_base64_bytes(r); b && *b) check(decode_base64(encode_base64(**b)) == **b);
  }
  if (auto b = decode_base64(text)) check(encode_base64(*b) == text);  // canonical means unique
  if (auto h = parse_hash_hex(text)) check(hash_hex(*h) == text);
  if (auto parts = split_rel_path(text)) check(!parts->empty());
  (void)is_safe_file_name(text);
  (void)classify_error(text);
  (void)missing_chunks(body, static_cast<std::int64_t>(size % 4096));
  return 0;
}
