// Plan tiers, the compression gate and the in-flight budget.
#include "kavri/core/plan.hpp"

#include "kavri/core/utf8.hpp"

#include <cstdlib>
#include <limits>
#include "kavri/runtime/knobs.hpp"
#include "kavri/runtime/slot.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::core {

namespace {

using runtime::valid_utf8;

// Shared by set_paid_plan_names and paid_plan_names; while it holds nothing, readers get a default
// PaidPlanNames.
runtime::Slot<PaidPlanNames> g_plan_names;


using runtime::ascii_lower;

}  // namespace

void set_paid_plan_names(PaidPlanNames names) { g_plan_names.set(std::move(names)); }

PaidPlanNames paid_plan_names() { return g_plan_names.get().value_or(PaidPlanNames{}); }

int plan_tier(std::string_view plan_name) { return plan_tier(plan_name, paid_plan_names()); }

// The tier is the matching position plus one, and 0 for a blank or unknown plan. Only the plan
// name is lower-cased, so an entry in names that contains capitals can never match.
int plan_tier(std::string_view plan_name, const PaidPlanNames& names) {
  std::string_view t = runtime::trim_unicode_space(plan_name);
  if (t.empty()) return 0;
  std::string low = ascii_lower(t);
  for (int i = 0; i < 3; ++i) {
    if (!names[i].empty() && low == names[i]) return i + 1;
  }
  return 0;
}

bool CompressGate::should_try() {
  // Returns before the counter moves, so forced chunks don't shift the probing rhythm below.
  if (force.load(std::memory_order_relaxed)) return true;
  std::uint64_t before = chunk_counter.fetch_add(1, std::memory_order_relaxed);
  // Chunks 0, 64, 128 and so on are tried even while the gate is closed, so record can see a
  // success and reopen it.
  if (before % 64 == 0) return true;
  // The eighth miss in a row closes the gate.
  return !(skip.load(std::memory_order_relaxed) || miss_streak.load(std::memory_order_relaxed) > 7);
}

bool CompressGate::claim_sniff() {
  bool expected = false;
  return sniffed.compare_exchange_strong(expected, true);
}

void CompressGate::record(bool made_smaller) {
  if (made_smaller) {
    helped.store(true, std::memory_order_relaxed);
    skip.store(false, std::memory_order_relaxed);
    miss_streak.store(0, std::memory_order_relaxed);
    return;
  }
  std::uint32_t cur = miss_streak.load(std::memory_order_relaxed);
  // Stops at the maximum, because wrapping to 0 would reopen the gate. A failed exchange reloads
  // cur, so the limit is tested again on each retry.
  while (cur != std::numeric_limits<std::uint32_t>::max() &&
         !miss_streak.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
  }
}

CompressGate pick_codec_for_name(std::string_view name, bool gate_on) {
  if (!gate_on) return CompressGate(false, true);
  std::size_t cut = name.find_last_of("/\\");
  std::string_view comp = cut == std::string_view::npos ? name : name.substr(cut + 1);
  bool skip = false;
  std::size_t dot = comp.rfind('.');
  // A leading dot doesn't start an extension: ".zip" has none, while "a.tar.GZ" gives "gz".
  if (dot != std::string_view::npos && dot != 0) {
    std::string ext = ascii_lower(comp.substr(dot + 1));
    if (!ext.empty()) {
      for (auto e : kCompressedExtensions) {
        if (ext == e) {
          skip = true;
          break;
        }
      }
    }
  }
  return CompressGate(skip, false);
}

std::optional<std::uint64_t> parse_inflight_budget(std::string_view value) {
  if (!valid_utf8(value)) return std::nullopt;
  std::string_view t = runtime::trim_unicode_space(value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n * 10 + d can't wrap.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  constexpr std::uint64_t kMaxMib = 17592186044415ULL;  // largest count whose bytes fit in u64
  // Larger counts saturate instead of failing.
  if (n > kMaxMib) return std::numeric_limits<std::uint64_t>::max();
  return n * 1048576ULL;
}

std::optional<std::uint64_t> inflight_budget_bytes() {
  const auto v = runtime::knob(runtime::Knob::inflight_budget_mb);
  if (!v) return std::nullopt;
  return parse_inflight_budget(*v);
}

}  // namespace kavri::core
