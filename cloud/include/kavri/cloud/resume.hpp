// The per-user file cloud_uploads.json: the multipart uploads that can be resumed and the
// latest speed test of each service, and the two rules that a stored speed test steers
// (which lane a large file takes, how many parts a multipart upload keeps in flight).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <kavri/cloud/client.hpp>
#include <kavri/runtime/result.hpp>

namespace kavri::cloud {

struct ResumeEntry {
  std::string upload_id{};
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds; 0 when the upload had none
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;
  // The local file the parts came from: an entry is used only while the file still has this
  // path, inode, size and modification time (nanoseconds). Absent in older files: not used.
  std::optional<std::string> local_path{};
  std::optional<std::uint64_t> inode{};
  std::optional<std::int64_t> mtime_ns{};
  bool operator==(const ResumeEntry&) const = default;
};

struct SpeedtestRecord {
  std::uint64_t mb = 0;
  std::uint64_t parallel = 0;
  double single_up_bps = 0;
  double parallel_up_bps = 0;
  double single_down_bps = 0;
  double parallel_down_bps = 0;
  std::optional<std::string> protocol;
  std::optional<double> quic_up_bps;
  std::int64_t at = 0;
  bool operator==(const SpeedtestRecord&) const = default;
};

struct ResumeStore {
  std::map<std::string, ResumeEntry> uploads;
  std::map<std::string, SpeedtestRecord> speedtests;
  bool operator==(const ResumeStore&) const = default;
};

// The file's text: pretty JSON, two spaces, members in their order, null for an absent
// optional, no line break at the end.
std::string encode_resume_store(const ResumeStore& store);
// Strict: a member given twice, a wrong type or a missing required member fail.
Result<ResumeStore> decode_resume_store(std::string_view text);

// user_state_dir()/cloud_uploads.json, or the folder a test set.
std::optional<std::filesystem::path> resume_store_path();
void set_resume_store_folder_for_tests(std::optional<std::filesystem::path> folder);

// Never fails: a missing, unreadable or invalid file is the empty store.
ResumeStore load_resume_store();
// Best effort: a failed write is not reported.
void save_resume_store(const ResumeStore& store);

// Each loads, changes and saves under one process-wide lock, so uploads side by side keep
// each other's entries.
void remember_resume_entry(const std::string& key, const ResumeEntry& entry);
void forget_resume_entry(const std::string& key);
std::optional<SpeedtestRecord> get_speedtest_record(const std::string& server_key);
void forget_speedtest_record(const std::string& server_key);
void store_speedtest_record(const std::string& server_key, const SpeedtestRecord& record);

// The stored record, unless KAVRI_CLOUD_SPEEDTEST_TUNE is "0", "no", "off" or "false".
std::optional<SpeedtestRecord> tuning_speedtest(const std::string& server_key);

inline constexpr std::uint64_t kLargeFile = 16'777'216;
// Whether a file of `size` bytes tries the QUIC lane (the record as tuning_speedtest gave it).
bool quic_lane_chosen(std::uint64_t size, bool quic_enabled, bool quic_forced, const std::optional<SpeedtestRecord>& r);
// The parts a multipart upload keeps in flight before the budget limit: from the record when
// there is one (1 when a single stream comes within 10 % of the best, else `parallel` up to 16),
// else the client's fan-out; at least 1.
unsigned upload_fanout(unsigned client_fanout, const std::optional<SpeedtestRecord>& r);

}  // namespace kavri::cloud
