// Benchmark report <-> JSON tree.
#include "main/settings/bench_json.hpp"

#include <cmath>
#include <span>

#include <fmt/format.h>

namespace kavri::gui {

namespace {

using agent::BenchReport;
using agent::DiskBench;

// The values of a record given as an object or an array, one slot per field (nullptr when
// the field is missing; a JSON null is a present value).
Result<std::vector<const JsonValue*>> record_slots(const JsonValue& v, std::span<const char* const> keys,
                                                  std::string_view name) {
  // Every slot starts as nullptr, and a slot still null at the end means the field was missing.
  // The pointers lead into v's own tree, so v must outlive the result.
  std::vector<const JsonValue*> slots(keys.size(), nullptr);
  if (const auto* a = v.as_array()) {
    // The array form has no names, so position decides the field and the length must match
    // exactly: a report given as an array needs 8 elements, and one of 7 is refused even if the
    // absent one is optional.
    if (a->size() != keys.size()) {
      return fail("invalid length {}, expected struct {} with {} elements", a->size(), name, keys.size());
    }
    for (std::size_t i = 0; i < keys.size(); ++i) slots[i] = &(*a)[i];
    return slots;
  }
  const auto* o = v.as_object();
  if (!o) return fail("invalid type: expected struct {}", name);
  // Object members may come in any order. A key that matches no field is skipped without an error,
  // while a known key seen twice fails on its second appearance, because its slot is already
  // taken.
  for (const auto& [key, value] : *o) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (key != keys[i]) continue;
      if (slots[i]) return fail("duplicate field `{}`", key);
      slots[i] = &value;
    }
  }
  return slots;
}

// Accepts a number in whichever of the three forms the tree holds it, so a whole number such as
// 500 is read as 500.0. A null is present but is no number, so it ends in the type error, not the
// missing-field one.
Result<double> rate(const JsonValue* v, const char* key) {
  if (!v) return fail("missing field `{}`", key);
  if (const auto* d = std::get_if<double>(&v->v)) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&v->v)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return static_cast<double>(*i);
  return fail("invalid type for field `{}`: expected f64", key);
}

Result<std::optional<double>> optional_rate(const JsonValue* v, const char* key) {
  // A missing field and an explicit null both mean no value. Anything else must pass rate(), so a
  // string here is still an error.
  if (!v || v->is_null()) return std::optional<double>();
  auto r = rate(v, key);
  if (!r) return std::unexpected(r.error());
  return std::optional<double>(*r);
}

// Stricter than rate(): only the unsigned form is accepted. A number held as signed gets the
// "invalid value" message, one held as double the "invalid type" message.
Result<std::uint64_t> count(const JsonValue* v, const char* key) {
  if (!v) return fail("missing field `{}`", key);
  if (const auto* u = std::get_if<std::uint64_t>(&v->v)) return *u;
  if (std::holds_alternative<std::int64_t>(v->v)) return fail("invalid value for field `{}`: expected u64", key);
  return fail("invalid type for field `{}`: expected u64", key);
}

// The order is part of the format: it gives the positions of the array form and must match
// out_fields in disk_from_json, index by index.
constexpr const char* kDiskKeys[] = {"write_bps",     "read_bps",       "write_head_bps", "write_tail_bps",
                                     "rand_read_bps", "rand_read_iops", "rand_write_bps", "rand_write_iops"};
// bench_report_from_json addresses the slots by these positions, s[0] for when_ms up to s[7] for
// crypto_chacha_bps, so moving a name means changing the index there too.
constexpr const char* kReportKeys[] = {"when_ms",  "mib",        "dir",          "disk",
                                       "hash_bps", "crypto_bps", "loopback_bps", "crypto_chacha_bps"};

Result<DiskBench> disk_from_json(const JsonValue* v) {
  if (!v) return fail("missing field `disk`");
  auto slots = record_slots(*v, kDiskKeys, "DiskBench");
  if (!slots) return std::unexpected(slots.error());
  // Pairs each slot with a member of d by index, so one loop can read all eight rates. Slot 4, for
  // example, is rand_read_bps both here and in kDiskKeys.
  double* out_fields[8];
  DiskBench d;
  out_fields[0] = &d.write_bps;
  out_fields[1] = &d.read_bps;
  out_fields[2] = &d.write_head_bps;
  out_fields[3] = &d.write_tail_bps;
  out_fields[4] = &d.rand_read_bps;
  out_fields[5] = &d.rand_read_iops;
  out_fields[6] = &d.rand_write_bps;
  out_fields[7] = &d.rand_write_iops;
  for (std::size_t i = 0; i < 8; ++i) {
    auto r = rate((*slots)[i], kDiskKeys[i]);
    // All eight rates are required, and the first bad one ends the read with its own error.
    if (!r) return std::unexpected(r.error());
    *out_fields[i] = *r;
  }
  return d;
}

// JSON has no NaN or infinity, so a rate that is not finite is written as an empty value.
JsonValue rate_json(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(); }

}  // namespace

Result<BenchReport> bench_report_from_json(const JsonValue& v) {
  auto slots_r = record_slots(v, kReportKeys, "BenchReport");
  if (!slots_r) return std::unexpected(slots_r.error());
  const auto& s = *slots_r;
  // Fields are read in the order of kReportKeys, so when several are bad the error names the first
  // of them. The half-filled r is never returned.
  BenchReport r;
  auto when = count(s[0], "when_ms");
  if (!when) return std::unexpected(when.error());
  r.when_ms = *when;
  auto mib = count(s[1], "mib");
  if (!mib) return std::unexpected(mib.error());
  r.mib = *mib;
  if (!s[2]) return fail("missing field `dir`");
  const auto* dir = std::get_if<std::string>(&s[2]->v);
  if (!dir) return fail("invalid type for field `dir`: expected a string");
  r.dir = *dir;
  auto disk = disk_from_json(s[3]);
  if (!disk) return std::unexpected(disk.error());
  r.disk = *disk;
  auto hash = rate(s[4], "hash_bps");
  if (!hash) return std::unexpected(hash.error());
  r.hash_bps = *hash;
  auto crypto = rate(s[5], "crypto_bps");
  if (!crypto) return std::unexpected(crypto.error());
  r.crypto_bps = *crypto;
  auto loopback = optional_rate(s[6], "loopback_bps");
  if (!loopback) return std::unexpected(loopback.error());
  r.loopback_bps = *loopback;
  auto chacha = optional_rate(s[7], "crypto_chacha_bps");
  if (!chacha) return std::unexpected(chacha.error());
  r.crypto_chacha_bps = *chacha;
  return r;
}

JsonValue bench_report_to_json(const BenchReport& r) {
  const DiskBench& d = r.disk;
  JsonValue disk = JsonValue::object({
      {"write_bps", rate_json(d.write_bps)},
      {"read_bps", rate_json(d.read_bps)},
      {"write_head_bps", rate_json(d.write_head_bps)},
      {"write_tail_bps", rate_json(d.write_tail_bps)},
      {"rand_read_bps", rate_json(d.rand_read_bps)},
      {"rand_read_iops", rate_json(d.rand_read_iops)},
      {"rand_write_bps", rate_json(d.rand_write_bps)},
      {"rand_write_iops", rate_json(d.rand_write_iops)},
  });
  // The required members come first, in the order of kReportKeys; disk is moved in and must not be
  // used afterwards.
  JsonObject members = {
      {"when_ms", JsonValue(r.when_ms)},   {"mib", JsonValue(r.mib)},
      {"dir", JsonValue(r.dir)},           {"disk", std::move(disk)},
      {"hash_bps", rate_json(r.hash_bps)}, {"crypto_bps", rate_json(r.crypto_bps)},
  };
  // An unset optional rate is left out altogether, and optional_rate() reads the missing field
  // back as unset.
  if (r.loopback_bps) members.emplace_back("loopback_bps", rate_json(*r.loopback_bps));
  if (r.crypto_chacha_bps) members.emplace_back("crypto_chacha_bps", rate_json(*r.crypto_chacha_bps));
  return JsonValue::object(std::move(members));
}

}  // namespace kavri::gui
