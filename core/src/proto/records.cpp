// Writers and strict readers of the peer protocol's JSON records.
#include <array>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "kavri/core/base64.hpp"
#include "kavri/core/proto.hpp"
#include "kavri/runtime/result.hpp"

namespace kavri::core {

namespace {

// Walks the members of one object: known keys go to `on_key(index)`, which must consume
// the value; unknown keys are skipped with their value; any key seen twice fails.
template <std::size_t N, class F>
RecordResult<std::array<bool, N>> read_members(JsonReader& r, const std::array<std::string_view, N>& keys,
                                               F&& on_key) {
  // Returned to the caller, which hands it to require to find absent fields.
  std::array<bool, N> seen{};
  // Names with no entry in keys must be remembered too, or a repeated unknown key would slip
  // through. Known keys need only their flag in seen.
  std::unordered_set<std::string> unknown;
  (void)KAVRI_TRY(r.begin_object());
  std::string key;
  while (true) {
    // Taken before the key is consumed, so a duplicate error points at the repeated member and not
    // at its value.
    const std::size_t key_at = r.offset();
    auto more = r.next_member(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == N) {
      if (!unknown.insert(key).second) {
        return std::unexpected(r.error_at(key_at, fmt::format("duplicate field `{}`", key)));
      }
      (void)KAVRI_TRY(r.skip_value());
      continue;
    }
    // Checked before on_key runs. The list readers append to their target, so a second "features"
    // would otherwise be joined to the first.
    if (seen[idx]) return std::unexpected(r.error_at(key_at, fmt::format("duplicate field `{}`", key)));
    seen[idx] = true;
    (void)KAVRI_TRY(on_key(idx));
  }
  return seen;
}

// Presence is all that is checked: a key whose value was null still counts as seen. With several
// fields missing, the error names the one that comes first in required, whatever the order in the
// body.
template <std::size_t N>
RecordResult<> require(const JsonReader& r, const std::array<bool, N>& seen,
                       const std::array<std::string_view, N>& keys, std::initializer_list<std::size_t> required) {
  for (std::size_t i : required) {
    if (!seen[i]) return std::unexpected(r.error(fmt::format("missing field `{}`", keys[i])));
  }
  return {};
}

// Lets a key's case store its value in one return statement. On failure dst keeps its old value
// and the error travels up through read_members.
template <class T>
RecordResult<> assign(T& dst, RecordResult<T> v) {
  if (!v) return std::unexpected(std::move(v).error());
  dst = std::move(*v);
  return {};
}

// Appends to out without clearing it. When an element fails, the earlier ones stay in out, so the
// caller has to drop the whole record, as the readers below do by returning the error.
RecordResult<> read_string_list(JsonReader& r, std::vector<std::string>& out) {
  (void)KAVRI_TRY(r.begin_array());
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
}

RecordResult<> read_i64_list(JsonReader& r, std::vector<std::int64_t>& out) {
  (void)KAVRI_TRY(r.begin_array());
  while (true) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto v = r.read_i64();
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
}

// Unsigned values travel as non-negative signed 64-bit integers.
RecordResult<std::uint64_t> read_u64(JsonReader& r, std::uint64_t max = INT64_MAX) {
  auto v = r.read_i64();
  if (!v) return std::unexpected(v.error());
  // A caller that narrows the result passes the narrower type's limit as max. With UINT32_MAX,
  // 4294967295 is accepted and 4294967296 is refused, so the later cast to 32 bits loses nothing.
  if (*v < 0 || static_cast<std::uint64_t>(*v) > max) {
    return std::unexpected(r.error_at(r.value_start(), fmt::format("invalid value: {}, expected at most {}", *v, max)));
  }
  return static_cast<std::uint64_t>(*v);
}

// A plain cast would turn 9223372036854775808 into a negative number, which read_u64 refuses on
// the other side. Clamping sends 9223372036854775807 instead.
std::int64_t clamp_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

RecordResult<Hash32> read_hash(JsonReader& r) {
  auto s = r.read_string();
  if (!s) return std::unexpected(s.error());
  auto h = parse_hash_hex(*s);
  // The string is already consumed here, so the error is placed back at the start of the value.
  if (!h) return std::unexpected(r.error_at(r.value_start(), h.error().message));
  return *h;
}

// Runs a whole-body reader: the record, then nothing but whitespace.
template <class T, class F>
RecordResult<T> whole_body(ByteView body, F&& read) {
  JsonReader r(body);
  // The reader has to stop right after its record, since r.finish() then judges what is left. A
  // valid record followed by more text therefore fails as a whole.
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v).error());
  (void)KAVRI_TRY(r.finish());
  return v;
}

void write_string_list(JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// ---- field operations ----

std::string hash_hex(const Hash32& hash) {
  std::string s(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    // High half first: byte 0xA7 becomes 'a' then '7'. parse_hash_hex relies on the same order.
    s[2 * i] = kHexDigits[hash[i] >> 4];
    s[2 * i + 1] = kHexDigits[hash[i] & 0xF];
  }
  return s;
}

Result<Hash32> parse_hash_hex(std::string_view text) {
  if (text.size() != 64) return fail("invalid hash: want 64 lowercase hex chars");
  // nibble would refuse capitals as well; this earlier pass gives them the message about lowercase
  // instead of "not hex".
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return fail("invalid hash: want 64 lowercase hex chars");
  }
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Hash32 h{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid hash: not hex");
    // The shift binds tighter than the bitwise or: 'a' and '7' give 10 << 4 | 7, which is 167 or
    // 0xA7.
    h[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return h;
}

// The key is written even without a hash, as null. Leaving it out would make the Done and manifest
// readers report a missing field, since both list rootHash as required.
void serialize_root_hash_field(JsonWriter& w, const std::optional<Hash32>& hash) {
  w.key("rootHash");
  if (hash) {
    w.string(hash_hex(*hash));
  } else {
    w.null();
  }
}

std::string encode_base64(ByteView bytes) {
  return base64_encode(std::span<const std::uint8_t>(bytes.data, bytes.size));
}

std::optional<Bytes> decode_base64(std::string_view t) {
  auto bytes = base64_decode_canonical(t);
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

// There are three outcomes: null succeeds with an empty optional, a valid string succeeds with its
// bytes, and bad base64 is an error. Callers must not take the empty optional for a failure.
RecordResult<std::optional<Bytes>> deserialize_base64_bytes(JsonReader& r) {
  if (r.take_null()) return std::optional<Bytes>();
  auto s = r.read_string();
  if (!s) return std::unexpected(s.error());
  auto b = decode_base64(*s);
  if (!b) return std::unexpected(r.error_at(r.value_start(), "invalid base64: want canonical padded standard base64"));
  return std::optional<Bytes>(std::move(*b));
}

// ---- writers ----

Bytes serialize_proto_error(std::string_view code, std::string_view message) {
  JsonWriter w;
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  w.end_object();
  return w.bytes();
}

Bytes serialize_done(const Done& d) {
  JsonWriter w;
  w.begin_object();
  w.key("ok");
  w.boolean(d.ok);
  serialize_root_hash_field(w, d.root_hash);
  // An empty message is left out, which deserialize_done accepts because it requires just ok and
  // rootHash.
  if (!d.message.empty()) {
    w.key("message");
    w.string(d.message);
  }
  w.end_object();
  return w.bytes();
}

Bytes serialize_select(const Select& s) {
  JsonWriter w;
  w.begin_object();
  w.key("indices");
  w.begin_array();
  // Indices go out in the order given, with duplicates kept; an empty list is still written as [].
  for (auto i : s.indices) w.i64(i);
  w.end_array();
  w.key("all");
  w.boolean(s.all);
  if (!s.features.empty()) {
    w.key("features");
    write_string_list(w, s.features);
  }
  w.end_object();
  return w.bytes();
}

Bytes serialize_peer_info(std::string_view pub_ip) {
  JsonWriter w;
  w.begin_object();
  w.key("pubIp");
  w.string(pub_ip);
  w.end_object();
  return w.bytes();
}

Bytes serialize_speed_test(std::int64_t size, std::int64_t streams) {
  JsonWriter w;
  w.begin_object();
  w.key("size");
  w.i64(size);
  w.key("streams");
  w.i64(streams);
  w.end_object();
  return w.bytes();
}

// Writes into the caller's writer and returns no bytes, so that a manifest can stand inside a
// catalog's file list or a hello. The caller must already be at a place where a value is expected.
void serialize_file_manifest(JsonWriter& w, const FileManifest& m) {
  w.begin_object();
  w.key("name");
  w.string(m.name);
  w.key("size");
  w.i64(m.size);
  w.key("chunkSize");
  w.i64(m.chunk_size);
  w.key("chunkCount");
  w.i64(m.chunk_count);
  serialize_root_hash_field(w, m.root_hash);
  // From here on a field appears only when it differs from false, zero or empty. The reader
  // requires none of these three, so an omitted one keeps the default of FileManifest.
  if (m.pending) {
    w.key("pending");
    w.boolean(true);
  }
  if (m.hash_eta_ms != 0) {
    w.key("hashEtaMs");
    w.i64(m.hash_eta_ms);
  }
  if (!m.rel_path.empty()) {
    w.key("relPath");
    w.string(m.rel_path);
  }
  w.end_object();
}

Bytes serialize_catalog(const Catalog& c) {
  JsonWriter w;
  w.begin_object();
  w.key("transferId");
  w.string(c.transfer_id);
  w.key("files");
  w.begin_array();
  // A catalog without files still carries "files": [], which deserialize_catalog needs because
  // that key is required.
  for (const auto& m : c.files) serialize_file_manifest(w, m);
  w.end_array();
  if (!c.features.empty()) {
    w.key("features");
    write_string_list(w, c.features);
  }
  if (!c.empty_dirs.empty()) {
    w.key("emptyDirs");
    write_string_list(w, c.empty_dirs);
  }
  if (!c.web_seeds.empty()) {
    w.key("webSeeds");
    write_string_list(w, c.web_seeds);
  }
  w.end_object();
  return w.bytes();
}

Bytes serialize_hello(const Hello& h) {
  JsonWriter w;
  w.begin_object();
  w.key("version");
  w.i64(h.version);
  w.key("transferId");
  w.string(h.transfer_id);
  w.key("manifest");
  serialize_file_manifest(w, h.manifest);
  w.key("streams");
  w.i64(clamp_i64(h.streams));  // every integer on the wire is signed 64-bit
  // The remaining fields are optional on the reading side. Strings are sent when not empty and
  // flags when true, so a false flag is expressed by its absence.
  if (!h.file_nonce.empty()) {
    w.key("fileNonce");
    w.string(h.file_nonce);
  }
  if (!h.codec.empty()) {
    w.key("codec");
    w.string(h.codec);
  }
  if (h.cv) {
    w.key("cv");
    w.boolean(true);
  }
  if (h.cv_layer) {
    w.key("cvLayer");
    w.boolean(true);
  }
  if (h.fec) {
    w.key("fec");
    w.boolean(true);
  }
  w.end_object();
  return w.bytes();
}

Bytes serialize_resume_state(const ResumeState& st) {
  JsonWriter w;
  w.begin_object();
  w.key("haveBitmap");
  // No bitmap is sent as null, while a bitmap of zero bytes is sent as an empty string. The reader
  // keeps the two apart.
  if (st.have_bitmap) {
    w.string(encode_base64(*st.have_bitmap));
  } else {
    w.null();
  }
  w.end_object();
  return w.bytes();
}

Bytes serialize_ack(const Ack& a) {
  JsonWriter w;
  w.begin_object();
  w.key("index");
  w.i64(clamp_i64(a.index));
  w.key("highWater");
  w.i64(clamp_i64(a.high_water));
  // Tests whether a value is set, not whether it is nonzero, so a rate of 0 is still sent.
  if (a.dw_bps) {
    w.key("dwBps");
    w.i64(*a.dw_bps);
  }
  w.end_object();
  return w.bytes();
}

Bytes serialize_fec_nack(const FecNack& n) {
  JsonWriter w;
  w.begin_object();
  w.key("chunks");
  w.begin_array();
  // Each entry becomes a two-element array: index 7 with count 2 is written as [7,2], giving
  // {"chunks":[[7,2]]}.
  for (const auto& [index, count] : n.chunks) {
    w.begin_array();
    w.i64(clamp_i64(index));
    w.i64(count);
    w.end_array();
  }
  w.end_array();
  w.end_object();
  return w.bytes();
}

// ---- readers ----

RecordResult<ProtoError> deserialize_proto_error(ByteView body) {
  return whole_body<ProtoError>(body, [](JsonReader& r) -> RecordResult<ProtoError> {
    static constexpr std::array<std::string_view, 2> kKeys{"code", "message"};
    ProtoError e;
    auto seen = read_members(r, kKeys, [&](std::size_t i) -> RecordResult<> {
      // The index is the key's position in kKeys, so reordering that array would swap the two
      // fields without any error.
      return assign(i == 0 ? e.code : e.message, r.read_string());
    });
    if (!seen) return std::unexpected(seen.error());
    (void)KAVRI_TRY(require(r, *seen, kKeys, {0, 1}));
    return e;
  });
}

RecordResult<Done> deserialize_done(ByteView body) {
  return whole_body<Done>(body, [](JsonReader& r) -> RecordResult<Done> {
    // The case numbers below follow this order, and default takes the last key. A key added here
    // needs its own case, or it would be read as the message.
    static constexpr std::array<std::string_view, 3> kKeys{"ok", "rootHash", "message"};
    Done d;
    auto seen = read_members(r, kKeys, [&](std::size_t i) -> RecordResult<> {
      switch (i) {
        case 0: return assign(d.ok, r.read_bool());
        // Read directly as a hash, with no branch for null like the one in the manifest reader.
        case 1: return assign(d.root_hash, read_hash(r));
        default: return assign(d.message, r.read_string());
      }
    });
    if (!seen) return std::unexpected(seen.error());
    (void)KAVRI_TRY(require(r, *seen, kKeys, {0, 1}));
    return d;
  });
}

RecordResult<Select> deserialize_select(ByteView body) {
  return whole_body<Select>(body, [](JsonReader& r) -> RecordResult<Select> {
    static constexpr std::array<std::string_view, 3> kKeys{"indices", "all", "features"};
    Select s;
    auto seen = read_members(r, kKeys, [&](std::size_t i) -> RecordResult<> {
      switch (i) {
        case 0: return read_i64_list(r, s.indices);
        case 1: return assign(s.all, r.read_bool());
        default: return read_string_list(r, s.features);
      }
    });
    if (!seen) return std::unexpected(seen.error());
    // No field is required, so {} is a valid selection and leaves each member at its default.
    return s;
  });
}

RecordResult<SpeedTest> deserialize_speed_test(ByteView body) {
  return whole_body<SpeedTest>(body, [](JsonReader& r) -> RecordResult<SpeedTest> {
    static constexpr std::array<std::string_view, 2> kKeys{"size", "streams"};
    SpeedTest t;
    auto seen = read_members(r, kKeys, [&](std::size_t i) -> RecordResult<> {
      return assign(i == 0 ? t.size : t.streams, r.read_i64());
    });
    if (!seen) return std::unexpected(seen.error());
    (void)KAVRI_TRY(require(r, *seen, kKeys, {0, 1}));
    return t;
  });
}

RecordResult<PeerInfo> deserialize_peer_info(ByteView body) {
  return whole_body<PeerInfo>(body, [](JsonReader& r) -> RecordResult<PeerInfo> {
    static constexpr std::array<std::string_view, 1> kKeys{"pubIp"};
    PeerInfo p;
    // With one known key the index carries no information. The key isn't required either, so an
    // object without pubIp still succeeds.
    auto seen = read_members(r, kKeys, [&](std::size_t) -> RecordResult<> { return assign(p.pub_ip, r.read_string()); });
    if (!seen) return std::unexpected(seen.error());
    return p;
  });
}

// Consumes one manifest object and stops there, leaving the reader usable for whatever follows.
// The catalog and hello readers depend on this; the ByteView overload adds the check for trailing
// text.
RecordResult<FileManifest> deserialize_file_manifest(JsonReader& r) {
  static constexpr std::array<std::string_view, 8> kKeys{"name",    "size",      "chunkSize", "chunkCount",
                                                         "rootHash", "pending", "hashEtaMs", "relPath"};
  FileManifest m;
  // Remembers where the null stood, so that a refusal decided after the closing brace can still
  // point at it.
  std::optional<std::size_t> null_hash_at;
  auto seen = read_members(r, kKeys, [&](std::size_t i) -> RecordResult<> {
    switch (i) {
      case 0: return assign(m.name, r.read_string());
      case 1: return assign(m.size, r.read_i64());
      case 2: return assign(m.chunk_size, r.read_i64());
      case 3: return assign(m.chunk_count, r.read_i64());
      case 4:
        // A file still being hashed is announced without its hash; whether that is
        // allowed is known only once `pending` has been read, at the object's end.
        if (r.take_null()) {
          null_hash_at = r.value_start();
          return {};
        }
        {
          auto h = read_hash(r);
          if (!h) return std::unexpected(h.error());
          m.root_hash = *h;
        }
        return {};
      case 5: return assign(m.pending, r.read_bool());
      case 6: return assign(m.hash_eta_ms, r.read_i64());
      default: return assign(m.rel_path, r.read_string());
    }
  });
  if (!seen) return std::unexpected(seen.error());
  (void)KAVRI_TRY(require(r, *seen, kKeys, {0, 1, 2, 3, 4}));
  // Waiting until the end makes key order irrelevant: {"rootHash":null,...,"pending":true} is
  // accepted, and the same object without pending is refused. A manifest that has both a hash and
  // pending set to true also passes.
  if (null_hash_at && !m.pending) {
    return std::unexpected(r.error_at(*null_hash_at, "invalid type: null, expected a string"));
  }
  return m;
}

RecordResult<FileManifest> deserialize_file_manifest(ByteView body) {
  return whole_body<FileManifest>(body, [](JsonReader& r) { return deserialize_file_manifest(r); });
}

RecordResult<Catalog> deserialize_catalog(ByteView body) {
  return whole_body<Catalog>(body, [](JsonReader& r) -> RecordResult<Catalog> {
    static constexpr std::array<std::string_view, 5> kKeys{"transferId", "files", "features", "emptyDirs",
                                                           "webSeeds"};
    Catalog c;
    auto seen = read_members(r, kKeys, [&](std::size_t i) -> RecordResult<> {
      switch (i) {
        case 0: return assign(c.transfer_id, r.read_string());
        case 1: {
          (void)KAVRI_TRY(r.begin_array());
          while (true) {
            auto more = r.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            // Reads from the same reader, so error positions refer to the whole catalog body. One
            // bad manifest fails the entire catalog.
            auto m = deserialize_file_manifest(r);
            if (!m) return std::unexpected(m.error());
            c.files.push_back(std::move(*m));
          }
        }
        case 2: return read_string_list(r, c.features);
        case 3: return read_string_list(r, c.empty_dirs);
        default: return read_string_list(r, c.web_seeds);
      }
    });
    if (!seen) return std::unexpected(seen.error());
    (void)KAVRI_TRY(require(r, *seen, kKeys, {0, 1}));
    return c;
  });
}

RecordResult<Hello> deserialize_hello(ByteView body) {
  return whole_body<Hello>(body, [](JsonReader& r) -> RecordResult<Hello> {
    static constexpr std::array<std::string_view, 9> kKeys{"version", "transferId", "manifest", "streams", "fileNonce",
                                                           "codec",   "cv",         "cvLayer",  "fec"};
    Hello h;
    auto seen = read_members(r, kKeys, [&](std::size_t i) -> RecordResult<> {
      switch (i) {
        case 0: {
          // Held to 32 bits before the cast, so 4294967297 is an error and can't pass as version
          // 1.
          auto v = read_u64(r, UINT32_MAX);
          if (!v) return std::unexpected(v.error());
          h.version = static_cast<std::uint32_t>(*v);
          return {};
        }
        case 1: return assign(h.transfer_id, r.read_string());
        // The nested manifest is checked by the same rules as a standalone one, including the one
        // about a null hash.
        case 2: return assign(h.manifest, deserialize_file_manifest(r));
        case 3: return assign(h.streams, read_u64(r));
        case 4: return assign(h.file_nonce, r.read_string());
        case 5: return assign(h.codec, r.read_string());
        case 6: return assign(h.cv, r.read_bool());
        case 7: return assign(h.cv_layer, r.read_bool());
        default: return assign(h.fec, r.read_bool());
      }
    });
    if (!seen) return std::unexpected(seen.error());
    (void)KAVRI_TRY(require(r, *seen, kKeys, {0, 1, 2, 3}));
    return h;
  });
}

// Reads the elements of a positional record, `[v0, v1, ...]`: exactly `count` of them, each
// through `on_element(index)`, which must consume it. `shape` names the record in the error.
template <class F>
RecordResult<> read_positional(JsonReader& r, std::size_t count, std::string_view shape, F&& on_element) {
  (void)KAVRI_TRY(r.begin_array());
  for (std::size_t i = 0; i < count; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    // The array ended early, and i is the number of elements it had.
    if (!*more) return std::unexpected(r.error(fmt::format("invalid length {}, expected {}", i, shape)));
    (void)KAVRI_TRY(on_element(i));
  }
  // One call more than count: it must report the end, which catches extra elements and also steps
  // past the closing bracket.
  auto end = r.next_element();
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(r.error(fmt::format("invalid length, expected {}", shape)));
  return {};
}

// ResumeState and Ack come from the receiver as objects; their positional forms
// ([haveBitmap] and [index, highWater, dwBps]) are read as well.
RecordResult<ResumeState> deserialize_resume_state(ByteView body) {
  return whole_body<ResumeState>(body, [](JsonReader& r) -> RecordResult<ResumeState> {
    ResumeState st;
    // Shared by both forms. Its index is ignored because position 0 and key 0 are the same field.
    auto read_bitmap = [&](std::size_t) { return assign(st.have_bitmap, deserialize_base64_bytes(r)); };
    // The form is chosen by looking ahead without consuming anything, since read_positional and
    // read_members each open their own container.
    if (r.peek() == JsonKind::Array) {
      (void)KAVRI_TRY(read_positional(r, 1, "[haveBitmap]", read_bitmap));
      return st;
    }
    static constexpr std::array<std::string_view, 1> kKeys{"haveBitmap"};
    auto seen = read_members(r, kKeys, read_bitmap);
    if (!seen) return std::unexpected(seen.error());
    (void)KAVRI_TRY(require(r, *seen, kKeys, {0}));
    return st;
  });
}

RecordResult<Ack> deserialize_ack(ByteView body) {
  return whole_body<Ack>(body, [](JsonReader& r) -> RecordResult<Ack> {
    Ack a;
    // dwBps is optional: absent or null both leave it unset.
    auto read_field = [&](std::size_t i) -> RecordResult<> {
      switch (i) {
        // Used for both forms, so the case numbers must match the array positions as well as the
        // order of kKeys below.
        case 0: return assign(a.index, read_u64(r));
        case 1: return assign(a.high_water, read_u64(r));
        default: {
          if (r.take_null()) {
            a.dw_bps.reset();
            return {};
          }
          auto v = r.read_i64();
          if (!v) return std::unexpected(v.error());
          a.dw_bps = *v;
          return {};
        }
      }
    };
    // The two forms differ on dwBps. The array needs all three elements, so [5,9,null] is read and
    // [5,9] fails with "invalid length 2"; the object {"index":5,"highWater":9} is accepted.
    if (r.peek() == JsonKind::Array) {
      (void)KAVRI_TRY(read_positional(r, 3, "[index, highWater, dwBps]", read_field));
      return a;
    }
    static constexpr std::array<std::string_view, 3> kKeys{"index", "highWater", "dwBps"};
    auto seen = read_members(r, kKeys, read_field);
    if (!seen) return std::unexpected(seen.error());
    (void)KAVRI_TRY(require(r, *seen, kKeys, {0, 1}));
    return a;
  });
}

RecordResult<FecNack> deserialize_fec_nack(ByteView body) {
  return whole_body<FecNack>(body, [](JsonReader& r) -> RecordResult<FecNack> {
    static constexpr std::array<std::string_view, 1> kKeys{"chunks"};
    FecNack n;
    auto seen = read_members(r, kKeys, [&](std::size_t) -> RecordResult<> {
      (void)KAVRI_TRY(r.begin_array());
      while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        // An empty chunks array is accepted and leaves the list empty; it is the key itself that
        // must be present.
        if (!*more) return {};
        // Each entry is exactly [index, count].
        (void)KAVRI_TRY(r.begin_array());
        std::uint64_t vals[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
          auto m = r.next_element();
          if (!m) return std::unexpected(m.error());
          if (!*m) return std::unexpected(r.error("invalid length: expected [index, count]"));
          // The limit depends on the position: the index may use the full signed 64-bit range, the
          // count must fit 32 bits. That keeps the cast of vals[1] below exact.
          auto v = read_u64(r, k == 0 ? static_cast<std::uint64_t>(INT64_MAX) : UINT32_MAX);
          if (!v) return std::unexpected(v.error());
          vals[k] = *v;
        }
        auto end = r.next_element();
        if (!end) return std::unexpected(end.error());
        // A third element is refused instead of skipped, so [7,2,1] fails the whole message.
        if (*end) return std::unexpected(r.error("invalid length: expected [index, count]"));
        n.chunks.emplace_back(vals[0], static_cast<std::uint32_t>(vals[1]));
      }
    });
    if (!seen) return std::unexpected(seen.error());
    (void)KAVRI_TRY(require(r, *seen, kKeys, {0}));
    return n;
  });
}

}  // namespace kavri::core
