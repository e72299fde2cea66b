// The diagnostic records' JSON: strict readers and compact writers.
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "kavri/agent/diagnostics.hpp"

namespace kavri::agent::diag {

namespace {

using Json = nlohmann::json;

// Refuses a document in which one object names a key twice (the DOM parser would keep the
// last value silently).
struct DuplicateKeyCheck : nlohmann::json_sax<Json> {
  // A stack with one key set per open object, the innermost on top. In {"a":{"a":1}} the inner "a"
  // goes into its own set, so the text passes; {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> objects;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    objects.emplace_back();
    return true;
  }
  // insert().second is false for a key already in the set, and a false return from a SAX handler
  // stops the parse, so parse_strict gives nothing.
  bool key(string_t& k) override { return objects.back().insert(k).second; }
  bool end_object() override {
    // Dropping the set lets sibling objects reuse the same keys, as the rows of one segment do.
    objects.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Reads the text twice: the SAX pass finds syntax errors and repeated keys, the second builds the
// tree. The last argument of sax_parse refuses anything but whitespace after the value, so "{} x"
// fails.
std::optional<Json> parse_strict(std::string_view text) {
  DuplicateKeyCheck check;
  if (!Json::sax_parse(text.begin(), text.end(), &check, Json::input_format_t::json, true)) return std::nullopt;
  // With exceptions turned off a failed parse comes back as a discarded value, which the next line
  // tests.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Thrown by the readers below for a missing or mistyped field; read_strict turns it into an empty
// result, so it does not reach the callers of the parse functions.
struct Bad {};

// Null when the key is absent, and also when `o` is not an object, since the library's find then
// gives end(). The pointer refers into `o` and lasts only as long as the document does.
const Json* find(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
const Json& need(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (!v) throw Bad{};
  return *v;
}
// The parser stores 5 as unsigned and -5 as signed, so parsed text normally takes the last return.
// The inner branch admits a signed value that is not negative; -5, 5.0 and "5" are all refused.
std::uint64_t as_u64(const Json& v) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && !v.is_number_float() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
    throw Bad{};
  }
  return v.get<std::uint64_t>();
}
std::uint32_t as_u32(const Json& v) {
  // Read at full width first, so that 4294967296 is refused instead of wrapping to 0.
  std::uint64_t n = as_u64(v);
  if (n > std::numeric_limits<std::uint32_t>::max()) throw Bad{};
  return static_cast<std::uint32_t>(n);
}
std::int64_t as_i64(const Json& v) {
  // Unsigned values must be tested first, because is_number_integer() is true for them too.
  // Without the range check 9223372036854775808 would turn into a negative number.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Bad{};
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  throw Bad{};
}
// Integers count as numbers here, so a rate written as 5 reads as 5.0.
double as_f64(const Json& v) {
  if (!v.is_number()) throw Bad{};
  return v.get<double>();
}
bool as_bool(const Json& v) {
  if (!v.is_boolean()) throw Bad{};
  return v.get<bool>();
}
std::string as_str(const Json& v) {
  if (!v.is_string()) throw Bad{};
  return v.get<std::string>();
}
const Json& as_obj(const Json& v) {
  if (!v.is_object()) throw Bad{};
  return v;
}
const Json& as_arr(const Json& v) {
  if (!v.is_array()) throw Bad{};
  return v;
}
// An absent key and an explicit null both mean "not measured"; a value of another type still
// refuses the record.
std::optional<double> opt_f64(const Json& o, const char* key) {
  const Json* v = find(o, key);
  if (!v || v->is_null()) return std::nullopt;
  return as_f64(*v);
}

// Each field may be missing or null and then keeps the default of RungRow, but a field of the
// wrong type refuses the whole row.
RungRow read_rung(const Json& j) {
  as_obj(j);
  RungRow r;
  if (const Json* v = find(j, "rung"); v && !v->is_null()) r.rung = as_str(*v);
  if (const Json* v = find(j, "ms"); v && !v->is_null()) r.ms = as_u64(*v);
  if (const Json* v = find(j, "err"); v && !v->is_null()) r.err = as_str(*v);
  return r;
}

// Expects `j` to be an object, which read_row has checked. Keys it does not know are ignored; a
// missing "rungs" gives an empty list, while a null one is refused by as_arr.
ConnectRow read_connect(const Json& j) {
  ConnectRow r;
  r.ts = as_u64(need(j, "ts"));
  r.role = as_str(need(j, "role"));
  r.transport = as_str(need(j, "transport"));
  r.relayed = as_bool(need(j, "relayed"));
  r.turn = as_bool(need(j, "turn"));
  r.multiconnect = as_bool(need(j, "multiconnect"));
  r.subflows = as_u64(need(j, "subflows"));
  if (const Json* v = find(j, "rungs"))
    for (const auto& e : as_arr(*v)) r.rungs.push_back(read_rung(e));
  r.net = as_str(need(j, "net"));
  return r;
}

// Like read_connect, relies on read_row's object check. The counters, flags and achieved_bps are
// required; stage rates, bottleneck, links and hw are optional, since each role measures only its
// own stages.
TransferRow read_transfer(const Json& j) {
  TransferRow r;
  r.ts = as_u64(need(j, "ts"));
  r.role = as_str(need(j, "role"));
  r.transport = as_str(need(j, "transport"));
  r.relayed = as_bool(need(j, "relayed"));
  r.turn = as_bool(need(j, "turn"));
  r.relay_limited = as_bool(need(j, "relay_limited"));
  r.multiconnect = as_bool(need(j, "multiconnect"));
  r.subflows = as_u64(need(j, "subflows"));
  r.chunk_size = as_i64(need(j, "chunk_size"));
  r.streams = as_i64(need(j, "streams"));
  r.wall_ms = as_u64(need(j, "wall_ms"));
  r.bytes = as_u64(need(j, "bytes"));
  r.achieved_bps = as_f64(need(j, "achieved_bps"));
  r.read_bps = opt_f64(j, "read_bps");
  r.hash_bps = opt_f64(j, "hash_bps");
  r.codec_bps = opt_f64(j, "codec_bps");
  r.net_bps = opt_f64(j, "net_bps");
  r.verify_bps = opt_f64(j, "verify_bps");
  r.write_bps = opt_f64(j, "write_bps");
  if (const Json* v = find(j, "bottleneck"); v && !v->is_null()) r.bottleneck = as_str(*v);
  if (const Json* v = find(j, "links")) {
    for (const auto& e : as_arr(*v)) {
      as_obj(e);
      LinkRow l;
      l.index = as_u64(need(e, "index"));
      l.bytes = as_u64(need(e, "bytes"));
      l.bps = opt_f64(e, "bps");
      r.links.push_back(l);
    }
  }
  // The hardware block is all or nothing: once present it must hold its four basic rates, and only
  // crypto_chacha_bps may be left out.
  if (const Json* v = find(j, "hw"); v && !v->is_null()) {
    as_obj(*v);
    HwCeilings h;
    h.disk_read_bps = as_f64(need(*v, "disk_read_bps"));
    h.disk_write_bps = as_f64(need(*v, "disk_write_bps"));
    h.hash_bps = as_f64(need(*v, "hash_bps"));
    h.crypto_bps = as_f64(need(*v, "crypto_bps"));
    h.crypto_chacha_bps = opt_f64(*v, "crypto_chacha_bps");
    r.hw = h;
  }
  r.net = as_str(need(j, "net"));
  return r;
}

// Dispatches on "kind". An unknown kind is an error, not a row to skip, so a single such row makes
// parse_segment refuse the whole file.
Row read_row(const Json& j) {
  as_obj(j);
  const std::string kind = as_str(need(j, "kind"));
  if (kind == "connect") return read_connect(j);
  if (kind == "transfer") return read_transfer(j);
  throw Bad{};
}

// Written with the keys in declaration order.
using OJson = nlohmann::ordered_json;

// Leaves the key out when there is no value; opt_f64 reads the absence back as no value.
void put_opt(OJson& o, const char* key, const std::optional<double>& v) {
  if (v) o[key] = *v;
}

// The keys appear in the text in the order they are assigned here. Names and types must match
// read_connect and read_transfer, or written rows can no longer be read back.
OJson to_json(const Row& row) {
  OJson o = OJson::object();
  if (const auto* c = std::get_if<ConnectRow>(&row)) {
    o["kind"] = "connect";
    o["ts"] = c->ts;
    o["role"] = c->role;
    o["transport"] = c->transport;
    o["relayed"] = c->relayed;
    o["turn"] = c->turn;
    o["multiconnect"] = c->multiconnect;
    o["subflows"] = c->subflows;
    OJson rungs = OJson::array();
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array.
    for (const auto& r : c->rungs) rungs.push_back(OJson{{"rung", r.rung}, {"ms", r.ms}, {"err", r.err}});
    o["rungs"] = std::move(rungs);
    o["net"] = c->net;
    return o;
  }
  const auto& t = std::get<TransferRow>(row);
  o["kind"] = "transfer";
  o["ts"] = t.ts;
  o["role"] = t.role;
  o["transport"] = t.transport;
  o["relayed"] = t.relayed;
  o["turn"] = t.turn;
  o["relay_limited"] = t.relay_limited;
  o["multiconnect"] = t.multiconnect;
  o["subflows"] = t.subflows;
  o["chunk_size"] = t.chunk_size;
  o["streams"] = t.streams;
  o["wall_ms"] = t.wall_ms;
  o["bytes"] = t.bytes;
  o["achieved_bps"] = t.achieved_bps;
  put_opt(o, "read_bps", t.read_bps);
  put_opt(o, "hash_bps", t.hash_bps);
  put_opt(o, "codec_bps", t.codec_bps);
  put_opt(o, "net_bps", t.net_bps);
  put_opt(o, "verify_bps", t.verify_bps);
  put_opt(o, "write_bps", t.write_bps);
  if (t.bottleneck) o["bottleneck"] = *t.bottleneck;
  // Written even when empty, as [], so a transfer without per-link figures still has the key.
  OJson links = OJson::array();
  for (const auto& l : t.links) {
    OJson e{{"index", l.index}, {"bytes", l.bytes}};
    put_opt(e, "bps", l.bps);
    links.push_back(std::move(e));
  }
  o["links"] = std::move(links);
  if (t.hw) {
    OJson h{{"disk_read_bps", t.hw->disk_read_bps},
           {"disk_write_bps", t.hw->disk_write_bps},
           {"hash_bps", t.hw->hash_bps},
           {"crypto_bps", t.hw->crypto_bps}};
    put_opt(h, "crypto_chacha_bps", t.hw->crypto_chacha_bps);
    o["hw"] = std::move(h);
  }
  o["net"] = t.net;
  return o;
}

}  // namespace

namespace {
// `read` applied to the strict parse of `json`; nothing when the text or the record is bad.
template <class Read>
auto read_strict(std::string_view json, Read read) -> std::optional<decltype(read(std::declval<const Json&>()))> {
  auto j = parse_strict(json);
  if (!j) return std::nullopt;
  // Both the readers' own refusals and the library's conversion errors end here as an empty
  // result; other exceptions, such as running out of memory, pass through.
  try {
    return read(*j);
  } catch (const Bad&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<Row> parse_row(std::string_view json) { return read_strict(json, read_row); }

std::optional<Segment> parse_segment(std::string_view json) {
  return read_strict(json, [](const Json& j) {
    as_obj(j);
    Segment s;
    s.v = as_u32(need(j, "v"));
    // One bad row throws out of the loop, so a segment is read completely or not at all.
    for (const auto& e : as_arr(need(j, "rows"))) s.rows.push_back(read_row(e));
    return s;
  });
}

// Checks the shape only. Whether the salt decodes to 32 bytes and is recent enough is left to
// salt_is_fresh.
std::optional<Salt> parse_salt(std::string_view json) {
  return read_strict(json, [](const Json& j) {
    as_obj(j);
    return Salt{as_str(need(j, "salt")), as_u64(need(j, "since"))};
  });
}

std::string row_json(const Row& row) { return to_json(row).dump(); }

// Joins the rows by hand around row_json: version 1 with two rows gives {"v":1,"rows":[A,B]}, and
// no rows gives an empty array. parse_segment reads this form back.
std::string segment_json(const Segment& seg) {
  std::string out = "{\"v\":" + std::to_string(seg.v) + ",\"rows\":[";
  for (std::size_t i = 0; i < seg.rows.size(); ++i) {
    if (i) out += ',';
    out += row_json(seg.rows[i]);
  }
  return out + "]}";
}

std::string salt_json(const Salt& s) {
  // The salt goes through the library so that it is quoted and escaped; the number needs neither.
  return "{\"salt\":" + Json(s.salt).dump() + ",\"since\":" + std::to_string(s.since) + "}";
}

}  // namespace kavri::agent::diag
