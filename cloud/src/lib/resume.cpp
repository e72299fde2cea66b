// cloud_uploads.json: format, load and save, the serialised changes, and the steering rules.
#include "kavri/cloud/resume.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include <kavri/core/profile_files.hpp>
#include <kavri/core/strict_json.hpp>
#include <kavri/core/userdirs.hpp>
#include <kavri/runtime/text.hpp>

namespace kavri::cloud {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using core::Json;

namespace {

// Serialises load-change-save within this process. load_resume_store and save_resume_store do not
// take it themselves, because change_store calls them while holding it and a std::mutex must not
// be locked twice by one thread.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// Separate from the store mutex because resume_store_path locks it while change_store may already
// hold the other. The order is therefore store first, folder second.
std::mutex g_folder_m;
std::optional<fs::path> g_test_folder;

OJson opt_json(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }
OJson opt_json(const std::optional<double>& v) { return v ? OJson(*v) : OJson(nullptr); }

Result<double> req_f64(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail("missing field `{}`", key);
  // Integers pass as well, so 5 reads as 5.0. Null does not pass, unlike in nullable_f64.
  if (!it->is_number()) return fail("invalid type for field `{}`: expected a number", key);
  return it->get<double>();
}

Result<std::optional<double>> nullable_f64(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // An absent member and an explicit null mean the same; a value of another type is still an
  // error, not an empty result.
  if (it == obj.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return fail("invalid type for field `{}`: expected a number", key);
  return std::optional<double>(it->get<double>());
}

Result<std::optional<std::int64_t>> opt_i64_nullable(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(KAVRI_TRY(core::as_i64(*it, fmt::format("field `{}`", key))));
}

Result<std::optional<std::uint64_t>> opt_u64_nullable(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(KAVRI_TRY(core::as_u64(*it, fmt::format("field `{}`", key))));
}

// One bad field fails the entry, and with it the map and the whole decode, so load_resume_store
// then gives an empty store.
Result<ResumeEntry> decode_entry(const Json& o) {
  if (!o.is_object()) return fail("invalid type: expected an upload entry");
  ResumeEntry e;
  e.upload_id = KAVRI_TRY(core::req_string(o, "upload_id"));
  e.size = KAVRI_TRY(core::req_u64(o, "size"));
  e.mtime = KAVRI_TRY(core::req_i64(o, "mtime"));
  e.part_size = KAVRI_TRY(core::req_u64(o, "part_size"));
  auto count = KAVRI_TRY(core::req_u64(o, "part_count"));
  // Read as 64 bits and checked before narrowing; otherwise 4294967296 would quietly become 0.
  if (count > UINT32_MAX) return fail("invalid value for field `part_count`");
  e.part_count = static_cast<std::uint32_t>(count);
  e.local_path = KAVRI_TRY(core::nullable_string(o, "local_path"));
  e.inode = KAVRI_TRY(opt_u64_nullable(o, "inode"));
  e.mtime_ns = KAVRI_TRY(opt_i64_nullable(o, "mtime_ns"));
  return e;
}

Result<SpeedtestRecord> decode_record(const Json& o) {
  if (!o.is_object()) return fail("invalid type: expected a speed-test record");
  SpeedtestRecord r;
  r.mb = KAVRI_TRY(core::req_u64(o, "mb"));
  r.parallel = KAVRI_TRY(core::req_u64(o, "parallel"));
  r.single_up_bps = KAVRI_TRY(req_f64(o, "single_up_bps"));
  r.parallel_up_bps = KAVRI_TRY(req_f64(o, "parallel_up_bps"));
  r.single_down_bps = KAVRI_TRY(req_f64(o, "single_down_bps"));
  r.parallel_down_bps = KAVRI_TRY(req_f64(o, "parallel_down_bps"));
  r.protocol = KAVRI_TRY(core::nullable_string(o, "protocol"));
  r.quic_up_bps = KAVRI_TRY(nullable_f64(o, "quic_up_bps"));
  // A record without a time is kept and gets 0.
  r.at = KAVRI_TRY(opt_i64_nullable(o, "at")).value_or(0);
  return r;
}

// An absent section gives an empty map, while one of the wrong type is an error. The first element
// that one() refuses ends the decoding.
template <class T, class F>
Result<std::map<std::string, T>> decode_map(const Json& top, const char* key, F one) {
  std::map<std::string, T> out;
  auto it = top.find(key);
  if (it == top.end()) return out;
  if (!it->is_object()) return fail("invalid type for field `{}`: expected a map", key);
  for (const auto& [k, v] : it->items()) out.emplace(k, KAVRI_TRY(one(v)));
  return out;
}

// Load, change, save under the process-wide lock.
template <class F>
void change_store(F f) {
  std::lock_guard lk(store_mutex());
  ResumeStore s = load_resume_store();
  // f tells whether it changed anything; false skips the write. The lock is held through the save,
  // so two changes cannot both start from the same old contents and lose one.
  if (f(s)) save_resume_store(s);
}

}  // namespace

// The ordered JSON type keeps the members in the order they are assigned here. A member added here
// needs its counterpart in decode_entry or decode_record, or it is lost at the next load and save.
std::string encode_resume_store(const ResumeStore& store) {
  OJson top = OJson::object();
  OJson uploads = OJson::object();
  for (const auto& [k, e] : store.uploads) {
    OJson o = OJson::object();
    o["upload_id"] = e.upload_id;
    o["size"] = e.size;
    o["mtime"] = e.mtime;
    o["part_size"] = e.part_size;
    o["part_count"] = e.part_count;
    // Unset optional members of an upload are left out, while those of a speed-test record are
    // written as null; the decoders accept both forms.
    if (e.local_path) o["local_path"] = *e.local_path;
    if (e.inode) o["inode"] = *e.inode;
    if (e.mtime_ns) o["mtime_ns"] = *e.mtime_ns;
    uploads[k] = std::move(o);
  }
  OJson speedtests = OJson::object();
  for (const auto& [k, r] : store.speedtests) {
    OJson o = OJson::object();
    o["mb"] = r.mb;
    o["parallel"] = r.parallel;
    o["single_up_bps"] = r.single_up_bps;
    o["parallel_up_bps"] = r.parallel_up_bps;
    o["single_down_bps"] = r.single_down_bps;
    o["parallel_down_bps"] = r.parallel_down_bps;
    o["protocol"] = opt_json(r.protocol);
    o["quic_up_bps"] = opt_json(r.quic_up_bps);
    o["at"] = r.at;
    speedtests[k] = std::move(o);
  }
  top["uploads"] = std::move(uploads);
  top["speedtests"] = std::move(speedtests);
  return top.dump(2);
}

Result<ResumeStore> decode_resume_store(std::string_view text) {
  auto v = KAVRI_TRY(core::parse_strict_json(text));
  if (!v.is_object()) return fail("invalid type: expected the store object");
  ResumeStore s;
  s.uploads = KAVRI_TRY((decode_map<ResumeEntry>(v, "uploads", decode_entry)));
  s.speedtests = KAVRI_TRY((decode_map<SpeedtestRecord>(v, "speedtests", decode_record)));
  return s;
}

// Passing nullopt brings back the user's state folder.
void set_resume_store_folder_for_tests(std::optional<fs::path> folder) {
  std::lock_guard lk(g_folder_m);
  g_test_folder = std::move(folder);
}

std::optional<fs::path> resume_store_path() {
  {
    std::lock_guard lk(g_folder_m);
    if (g_test_folder) return *g_test_folder / "cloud_uploads.json";
  }
  auto dir = core::user_state_dir();
  // Without a folder, loading gives an empty store and saving does nothing, so callers need no
  // case of their own.
  if (!dir) return std::nullopt;
  return *dir / "cloud_uploads.json";
}

// Having no path, no readable file or no valid contents all give an empty store, and the caller
// cannot tell which. Code that means to save the result back should go through change_store, which
// holds the lock.
ResumeStore load_resume_store() {
  auto path = resume_store_path();
  if (!path) return {};
  auto text = core::read_profile_file(*path);
  if (!text || !*text) return {};
  auto s = decode_resume_store(**text);
  return s ? std::move(*s) : ResumeStore{};
}

// A failed write is ignored, so callers must not count on the store having reached the disk.
void save_resume_store(const ResumeStore& store) {
  auto path = resume_store_path();
  if (!path) return;
  (void)core::write_profile_file(*path, encode_resume_store(store));
}

void remember_resume_entry(const std::string& key, const ResumeEntry& entry) {
  change_store([&](ResumeStore& s) {
    s.uploads[key] = entry;
    return true;
  });
}

void forget_resume_entry(const std::string& key) {
  // erase gives the number removed, so forgetting an unknown key leaves the file untouched.
  change_store([&](ResumeStore& s) { return s.uploads.erase(key) > 0; });
}

std::optional<SpeedtestRecord> get_speedtest_record(const std::string& server_key) {
  // Reads the file anew on each call, under the lock so as not to overlap a change made by this
  // process.
  std::lock_guard lk(store_mutex());
  auto s = load_resume_store();
  auto it = s.speedtests.find(server_key);
  if (it == s.speedtests.end()) return std::nullopt;
  return it->second;
}

void forget_speedtest_record(const std::string& server_key) {
  change_store([&](ResumeStore& s) { return s.speedtests.erase(server_key) > 0; });
}

void store_speedtest_record(const std::string& server_key, const SpeedtestRecord& record) {
  change_store([&](ResumeStore& s) {
    s.speedtests[server_key] = record;
    return true;
  });
}

std::optional<SpeedtestRecord> tuning_speedtest(const std::string& server_key) {
  // A value that is not valid UTF-8 is ignored. The four off words match after trimming and in any
  // case, so " Off " counts; other values, the empty one included, leave the tuning on.
  if (const char* v = std::getenv("KAVRI_CLOUD_SPEEDTEST_TUNE"); v && runtime::valid_utf8(v)) {
    std::string t = runtime::ascii_lower(runtime::trim(v));
    if (t == "0" || t == "no" || t == "off" || t == "false") return std::nullopt;
  }
  return get_speedtest_record(server_key);
}

bool quic_lane_chosen(std::uint64_t size, bool quic_enabled, bool quic_forced, const std::optional<SpeedtestRecord>& r) {
  // Size and the enabled flag are tested first, so forcing QUIC does not carry a small file over
  // it.
  if (size < kLargeFile || !quic_enabled) return false;
  // Without a record QUIC is tried; a record that lacks a QUIC rate rules it out on the next line.
  if (quic_forced || !r) return true;
  if (!r->quic_up_bps) return false;
  return *r->quic_up_bps >= r->parallel_up_bps;  // false with a NaN on either side
}

// Picks the fewest streams that come within 10 percent of the best measured rate. Rates of 95
// single and 100 parallel give a threshold of 90, so one stream is enough; 40 and 100 give the
// record's parallel count.
unsigned upload_fanout(unsigned client_fanout, const std::optional<SpeedtestRecord>& r) {
  unsigned out = client_fanout;
  if (r) {
    // NaN and negative rates become 0, which keeps the comparisons below well defined.
    auto usable = [](double v) { return std::isnan(v) || v < 0 ? 0.0 : v; };
    double single = usable(r->single_up_bps), parallel = usable(r->parallel_up_bps);
    double best = std::max(single, parallel);
    // With no usable rate, or an infinite one, the client's own fan-out stands.
    if (best > 0 && !std::isinf(best)) {
      double threshold = 0.9 * best;
      if (single >= threshold) {
        out = 1;
      } else if (parallel >= threshold) {
        // The count comes from a file, so it is held to 1..16 before use.
        out = static_cast<unsigned>(std::min<std::uint64_t>(std::max<std::uint64_t>(r->parallel, 1), 16));
      }
    }
  }
  // A client fan-out of 0 still gives one stream.
  return std::max(out, 1u);
}

}  // namespace kavri::cloud
