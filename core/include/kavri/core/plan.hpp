// Small shared policies: the tier of the user's plan, the per-file compression gate that
// the sender's chunk encoders consult, and the in-flight upload budget from the
// environment.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::core {

// The service's three paid plan names, lower case, in ascending order. They are a
// deployment setting: the service decides them, the application sets them at start-up.
using PaidPlanNames = std::array<std::string, 3>;
void set_paid_plan_names(PaidPlanNames names);
PaidPlanNames paid_plan_names();

// 0 for no plan, an empty or unknown name; 1..3 for the paid plans in ascending order.
// The name is trimmed of Unicode white space and ASCII-lower-cased before comparing.
int plan_tier(std::string_view plan_name);
int plan_tier(std::string_view plan_name, const PaidPlanNames& names);

// Compression gate of one file, shared lock-free by every chunk encoder of that file.
struct CompressGate {
  CompressGate() = default;
  CompressGate(bool skip_start, bool force_start) : skip(skip_start), force(force_start) {}

  std::atomic<std::uint64_t> chunk_counter{0};
  std::atomic<std::uint32_t> miss_streak{0};
  std::atomic<bool> skip{false};
  std::atomic<bool> sniffed{false};
  std::atomic<bool> helped{false};
  std::atomic<bool> force{false};

  // Counts one chunk and says whether to try compressing it: always with `force`;
  // otherwise every 64th chunk is tried even when skipped or after more than 7 misses.
  bool should_try();
  // True for exactly one caller: the one that examines the first chunk's content.
  bool claim_sniff();
  // Records whether a compression made the chunk smaller.
  void record(bool made_smaller);
};

inline constexpr std::array<std::string_view, 29> kCompressedExtensions{
    "mp4", "mkv", "mov", "avi", "webm", "mp3", "aac", "flac", "ogg", "jpg", "jpeg", "png", "gif", "webp", "heic",
    "zip", "7z",  "rar", "gz",  "bz2",  "xz",  "zst", "br",   "tgz", "docx", "xlsx", "pptx", "apk", "jar"};

// The starting gate for a file: `force` when the gate is off, else `skip` when the name's
// extension is a known compressed format. Returned in place (the gate is not movable).
CompressGate pick_codec_for_name(std::string_view name, bool gate_on);

// KAVRI_INFLIGHT_BUDGET_MB in bytes (saturating at 2^64-1), or none when unset or invalid.
std::optional<std::uint64_t> inflight_budget_bytes();
// The same rule on a given value (the variable's text).
std::optional<std::uint64_t> parse_inflight_budget(std::string_view value);

}  // namespace kavri::core
