// Benchmark report <-> JSON tree.
#include "settings/bench_json.hpp"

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
  // The slots point into v and own nothing, so v must outlive them. Their order follows keys,
  // whatever the order of the input.
  std::vector<const JsonValue*> slots(keys.size(), nullptr);
  if (const auto* a = v.as_array()) {
    // An array must match the field count exactly, so no slot stays null in this form, and even
    // optional fields need an element, which may be null.
    if (a->size() != keys.size()) {
      return fail("invalid length {}, expected struct {} with {} elements", a->size(), name, keys.size());
    }
    for (std::size_t i = 0; i < keys.size(); ++i) slots[i] = &(*a)[i];
    return slots;
  }
  const auto* o = v.as_object();
  if (!o) return fail("invalid type: expected struct {}", name);
  for (const auto& [key, value] : *o) {
    // A key that matches no name falls through the loop and is ignored.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (key != keys[i]) continue;
      // A filled slot marks a repeat. This also holds after a JSON null, since the slot then
      // points to a null value and is not itself nullptr.
      if (slots[i]) return fail("duplicate field `{}`", key);
      slots[i] = &value;
    }
  }
  return slots;
}

// Accepts all three number forms of the tree, so a rate written as 5 reads as 5.0; integers beyond
// 2^53 may be rounded. A JSON null is a type error here.
Result<double> rate(const JsonValue* v, const char* key) {
  if (!v) return fail("missing field `{}`", key);
  if (const auto* d = std::get_if<double>(&v->v)) return *d;
  if (const auto* u = std::get_if<std::uint64_t>(&v->v)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v->v)) return static_cast<double>(*i);
  return fail("invalid type for field `{}`: expected f64", key);
}

// Missing and null both mean unset. Any other value goes through rate, so a string still fails
// instead of being dropped.
Result<std::optional<double>> optional_rate(const JsonValue* v, const char* key) {
  if (!v || v->is_null()) return std::optional<double>();
  return std::optional<double>(KAVRI_TRY(rate(v, key)));
}

// Takes only the unsigned form. An integer held as signed is reported as a bad value, and a double
// as a bad type, even when it is whole.
Result<std::uint64_t> count(const JsonValue* v, const char* key) {
  if (!v) return fail("missing field `{}`", key);
  if (const auto* u = std::get_if<std::uint64_t>(&v->v)) return *u;
  if (std::holds_alternative<std::int64_t>(v->v)) return fail("invalid value for field `{}`: expected u64", key);
  return fail("invalid type for field `{}`: expected u64", key);
}

// The order must match out_fields in disk_from_json, which pairs names and members by index.
constexpr const char* kDiskKeys[] = {"write_bps",     "read_bps",       "write_head_bps", "write_tail_bps",
                                     "rand_read_bps", "rand_read_iops", "rand_write_bps", "rand_write_iops"};
// bench_report_from_json picks its slots by these positions, 0 for when_ms to 7 for
// crypto_chacha_bps, so a reordering here must be repeated there.
constexpr const char* kReportKeys[] = {"when_ms",  "mib",        "dir",          "disk",
                                       "hash_bps", "crypto_bps", "loopback_bps", "crypto_chacha_bps"};

Result<DiskBench> disk_from_json(const JsonValue* v) {
  // Must come first, as the next step dereferences v.
  if (!v) return fail("missing field `disk`");
  const auto slots = KAVRI_TRY(record_slots(*v, kDiskKeys, "DiskBench"));
  DiskBench d;
  double* out_fields[] = {&d.write_bps,     &d.read_bps,       &d.write_head_bps, &d.write_tail_bps,
                          &d.rand_read_bps, &d.rand_read_iops, &d.rand_write_bps, &d.rand_write_iops};
  for (std::size_t i = 0; i < std::size(out_fields); ++i) *out_fields[i] = KAVRI_TRY(rate(slots[i], kDiskKeys[i]));
  return d;
}

// JSON has no notation for NaN or infinity, so such a rate becomes null.
JsonValue rate_json(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(); }

}  // namespace

// Fields are checked in key order, so with several bad ones the error names the earliest. The disk
// record is nested and may itself be an object or an array, independently of the outer form.
Result<BenchReport> bench_report_from_json(const JsonValue& v) {
  const auto s = KAVRI_TRY(record_slots(v, kReportKeys, "BenchReport"));
  BenchReport r;
  r.when_ms = KAVRI_TRY(count(s[0], "when_ms"));
  r.mib = KAVRI_TRY(count(s[1], "mib"));
  if (!s[2]) return fail("missing field `dir`");
  const auto* dir = std::get_if<std::string>(&s[2]->v);
  if (!dir) return fail("invalid type for field `dir`: expected a string");
  r.dir = *dir;
  r.disk = KAVRI_TRY(disk_from_json(s[3]));
  r.hash_bps = KAVRI_TRY(rate(s[4], "hash_bps"));
  r.crypto_bps = KAVRI_TRY(rate(s[5], "crypto_bps"));
  r.loopback_bps = KAVRI_TRY(optional_rate(s[6], "loopback_bps"));
  r.crypto_chacha_bps = KAVRI_TRY(optional_rate(s[7], "crypto_chacha_bps"));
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
  // The members every report has, listed in the order of kReportKeys; the two optional ones can
  // only follow at the end.
  JsonObject members = {
      {"when_ms", JsonValue(r.when_ms)},   {"mib", JsonValue(r.mib)},
      {"dir", JsonValue(r.dir)},           {"disk", std::move(disk)},
      {"hash_bps", rate_json(r.hash_bps)}, {"crypto_bps", rate_json(r.crypto_bps)},
  };
  // An unset rate leaves its key out altogether, while a set one that is not finite is written as
  // null. The reader takes both as unset.
  if (r.loopback_bps) members.emplace_back("loopback_bps", rate_json(*r.loopback_bps));
  if (r.crypto_chacha_bps) members.emplace_back("crypto_chacha_bps", rate_json(*r.crypto_chacha_bps));
  return JsonValue::object(std::move(members));
}

}  // namespace kavri::gui
