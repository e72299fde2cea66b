// Records of the peer protocol that travel as JSON bodies of control frames between the
// sender and the receiver of a transfer: ProtoError, Done, Select, SpeedTest, PeerInfo,
// Catalog, FileManifest and Hello, with their byte-exact writers and strict readers, and
// the field codecs they share (root-hash text, canonical base64).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/core/proto_json.hpp"
#include "kavri/runtime/result.hpp"

namespace kavri::core {

using Hash32 = std::array<std::uint8_t, 32>;

struct ProtoError {
  std::string code;     // snake_case, e.g. "bad_manifest"
  std::string message;  // human-readable detail
  // The kind of a local failure behind it (a missing folder, a full disk), for this side's
  // own words; it never travels: a peer's ProtoError is kOther. Not part of the value.
  ErrorKind kind = ErrorKind::kOther;
  bool operator==(const ProtoError& o) const { return code == o.code && message == o.message; }
};

struct Done {
  bool ok = false;
  Hash32 root_hash{};
  std::string message;  // empty when there is none
  bool operator==(const Done&) const = default;
};

struct Select {
  std::vector<std::int64_t> indices;
  bool all = false;
  std::vector<std::string> features;
  bool operator==(const Select&) const = default;
};

struct SpeedTest {
  std::int64_t size = 0;
  std::int64_t streams = 0;
  bool operator==(const SpeedTest&) const = default;
};

struct PeerInfo {
  std::string pub_ip;
  bool operator==(const PeerInfo&) const = default;
};

struct FileManifest {
  std::string name;
  std::int64_t size = 0;
  std::int64_t chunk_size = 0;
  std::int64_t chunk_count = 0;
  // Absent only while the sender is still hashing (`pending`); written as `null` then.
  std::optional<Hash32> root_hash;
  bool pending = false;
  std::int64_t hash_eta_ms = 0;
  std::string rel_path;
  bool operator==(const FileManifest&) const = default;
};

struct Catalog {
  std::string transfer_id;
  std::vector<FileManifest> files;
  std::vector<std::string> features;
  std::vector<std::string> empty_dirs;
  std::vector<std::string> web_seeds;
  bool operator==(const Catalog&) const = default;
};

// The per-file header the sender writes before the file's data.
struct Hello {
  std::uint32_t version = 1;
  std::string transfer_id;
  FileManifest manifest;
  std::uint64_t streams = 0;
  std::string file_nonce;  // 32 lowercase hex digits, or empty
  std::string codec;       // "zstd", "lz4", or empty for uncompressed
  bool cv = false;
  bool cv_layer = false;
  bool fec = false;
  bool operator==(const Hello&) const = default;
};

// The receiver's answer to a Hello: which chunks it already holds.
struct ResumeState {
  std::optional<Bytes> have_bitmap;  // none when it holds no chunk; bit i = byte i/8, mask 0x80 >> i%8
  bool operator==(const ResumeState&) const = default;
};

// The receiver's acknowledgement of one chunk record.
struct Ack {
  std::uint64_t index = 0;
  std::uint64_t high_water = 0;         // chunks of the file held after this record
  std::optional<std::int64_t> dw_bps;  // disk-write rate, when reported
  bool operator==(const Ack&) const = default;
};

// The receiver's request for more repair symbols: (chunk index, symbol count) pairs.
struct FecNack {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> chunks;
  bool operator==(const FecNack&) const = default;
};

// ---- writers (cannot fail) ----
Bytes serialize_proto_error(std::string_view code, std::string_view message);
Bytes serialize_done(const Done& done);
Bytes serialize_select(const Select& select);
Bytes serialize_peer_info(std::string_view pub_ip);
Bytes serialize_speed_test(std::int64_t size, std::int64_t streams);
Bytes serialize_catalog(const Catalog& catalog);
Bytes serialize_hello(const Hello& hello);
Bytes serialize_resume_state(const ResumeState& state);
Bytes serialize_ack(const Ack& ack);
Bytes serialize_fec_nack(const FecNack& nack);
// Writes one manifest object at the writer's position.
void serialize_file_manifest(JsonWriter& w, const FileManifest& m);

// ---- readers of peer input ----
RecordResult<ProtoError> deserialize_proto_error(ByteView body);
RecordResult<Done> deserialize_done(ByteView body);
RecordResult<Select> deserialize_select(ByteView body);
RecordResult<SpeedTest> deserialize_speed_test(ByteView body);
RecordResult<PeerInfo> deserialize_peer_info(ByteView body);
RecordResult<Catalog> deserialize_catalog(ByteView body);
RecordResult<Hello> deserialize_hello(ByteView body);
RecordResult<ResumeState> deserialize_resume_state(ByteView body);
RecordResult<Ack> deserialize_ack(ByteView body);
RecordResult<FecNack> deserialize_fec_nack(ByteView body);
// Reads one manifest object at the reader's position.
RecordResult<FileManifest> deserialize_file_manifest(JsonReader& r);
// A whole body holding one manifest object.
RecordResult<FileManifest> deserialize_file_manifest(ByteView body);

// ---- field operations ----

// Appends the member "rootHash" with the hash's text; `null` when the hash is absent.
void serialize_root_hash_field(JsonWriter& w, const std::optional<Hash32>& hash);
// 64 lowercase hex characters, high nibble first.
std::string hash_hex(const Hash32& hash);
// "invalid hash: want 64 lowercase hex chars" / "invalid hash: not hex".
Result<Hash32> parse_hash_hex(std::string_view text);

// Reads a base64 byte string: `null` gives none, a canonical standard-base64 string its bytes.
RecordResult<std::optional<Bytes>> deserialize_base64_bytes(JsonReader& r);
// Standard base64 with padding (RFC 4648 section 4).
std::string encode_base64(ByteView bytes);
// Canonical decoding only: padding required, leftover bits zero, alphabet strict.
std::optional<Bytes> decode_base64(std::string_view text);

}  // namespace kavri::core
