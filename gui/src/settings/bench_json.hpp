// The JSON form of a benchmark report, as the settings file stores it under `hw_bench`.
#pragma once

#include <kavri/agent/bench_report.hpp>
#include <kavri/runtime/result.hpp>

#include "settings/json_value.hpp"

namespace kavri::gui {

// Reads a report from an object with the report's keys (unknown keys skipped, a key given
// twice or a required key missing is a failure) or from an array of exactly eight values in
// field order; the same for `disk`. Counts take non-negative integers, rates any number;
// `loopback_bps` and `crypto_chacha_bps` may be missing or null.
Result<agent::BenchReport> bench_report_from_json(const JsonValue& v);

// The report as an object; `loopback_bps` and `crypto_chacha_bps` only when present, a rate
// that is not finite as null.
JsonValue bench_report_to_json(const agent::BenchReport& r);

}  // namespace kavri::gui
