// The multipart journal: one small per-user file per integration and object key naming the
// server's upload id with the size and modification time the file had when it began.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/core/plan.hpp"
#include "kavri/core/profile_files.hpp"
#include "kavri/core/userdirs.hpp"
#include "kavri/s3/multipart.hpp"
#include "kavri/s3/sigv4.hpp"

namespace kavri::s3 {

namespace {

// Digits come out lowest first, so each goes to the front: 120 builds "0", "20", "120". Zero never
// enters the loop and would give an empty string, hence its own return.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// The result carries its own quotes, so the format string in journal_to_json puts none around
// these fields.
std::string esc(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

}  // namespace

// mtime_ns goes out as a bare number of up to 39 digits, which journal_from_json reads back from
// the text.
std::string journal_to_json(const MpJournal& j) {
  return fmt::format(R"({{"v":{},"endpoint":{},"bucket":{},"key":{},"upload_id":{},"size":{},"part_size":{},"mtime_ns":{}}})", j.v,
                     esc(j.endpoint), esc(j.bucket), esc(j.key), esc(j.upload_id), j.size, j.part_size, u128_text(j.mtime_ns));
}

// Strict on the eight known fields, each of which must be present with the right type; other
// fields are ignored.
Result<MpJournal> journal_from_json(std::string_view text) {
  // A DOM pass for structure and types; mtime_ns (which may pass 64 bits) from its text.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  // With exceptions off, a syntax error yields a discarded value, which is no object either, so
  // broken text also ends here.
  if (!doc.is_object()) return fail("journal is not a JSON object");
  MpJournal j;
  std::set<std::string> seen;
  // Duplicate keys: nlohmann keeps the last; look for them in the text.
  for (const auto* k : {"v", "endpoint", "bucket", "key", "upload_id", "size", "part_size", "mtime_ns"}) {
    // A string value written by esc cannot pass for a field: its inner quotes carry a backslash,
    // so `"size":` does not match there.
    std::string needle = fmt::format("\"{}\":", k);
    auto first = text.find(needle);
    if (first != std::string_view::npos && text.find(needle, first + 1) != std::string_view::npos)
      return fail("duplicate field `{}`", k);
    if (!doc.contains(k)) return fail("missing field `{}`", k);
  }
  auto str = [&](const char* k, std::string& out) -> Result<void> {
    if (!doc[k].is_string()) return fail("invalid type for `{}`", k);
    out = doc[k].get<std::string>();
    return {};
  };
  auto u64 = [&](const char* k, std::uint64_t& out) -> Result<void> {
    // Refuses negatives, fractions and integers past 64 bits, which nlohmann holds as floating
    // point.
    if (!doc[k].is_number_unsigned()) return fail("invalid value for `{}`", k);
    out = doc[k].get<std::uint64_t>();
    return {};
  };
  KAVRI_TRY(str("endpoint", j.endpoint));
  KAVRI_TRY(str("bucket", j.bucket));
  KAVRI_TRY(str("key", j.key));
  KAVRI_TRY(str("upload_id", j.upload_id));
  std::uint64_t v = 0;
  KAVRI_TRY(u64("v", v));
  // Checked before the cast, which would turn 4294967296 into 0.
  if (v > 0xffffffffu) return fail("invalid value for `v`");
  j.v = static_cast<std::uint32_t>(v);
  KAVRI_TRY(u64("size", j.size));
  KAVRI_TRY(u64("part_size", j.part_size));
  // mtime_ns: its digits from the text, as it may not fit 64 bits.
  auto at = text.find("\"mtime_ns\":");
  // 11 is the length of `"mtime_ns":` with its quotes and colon.
  std::size_t p = at + 11;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r')) ++p;
  std::size_t e = p;
  while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
  // No digits means a sign, a quote or another type; the largest 128-bit value has 39 digits.
  if (e == p || e - p > 39) return fail("invalid value for `mtime_ns`");
  unsigned __int128 m = 0;
  for (std::size_t i = p; i < e; ++i) {
    unsigned __int128 next = m * 10 + static_cast<unsigned>(text[i] - '0');
    // A wrapped product no longer divides back to m. The maximum, ending in 455, passes; one more
    // wraps to 0 and is refused.
    if (next / 10 != m) return fail("invalid value for `mtime_ns`");
    m = next;
  }
  // Any number kind will do, since a value past 64 bits is a float in the DOM.
  if (!doc["mtime_ns"].is_number())
    return fail("invalid value for `mtime_ns`");
  j.mtime_ns = m;
  return j;
}

// Creates the folder as a side effect. Hashing id and key together gives a fixed flat name, so
// slashes in a key make no subfolders.
std::optional<std::filesystem::path> journal_path(std::string_view profile_id, std::string_view key) {
  auto dir = core::user_state_dir();
  if (!dir) return std::nullopt;
  auto folder = *dir / "s3_multipart";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  return folder / (payload_hash_hex(fmt::format("{}|{}", profile_id, key)) + ".json");
}

// An absent, unreadable or malformed journal all look the same to the caller: no journal.
std::optional<MpJournal> read_journal(const std::filesystem::path& path) {
  auto text = core::read_profile_file(path);
  if (!text || !*text) return std::nullopt;
  auto j = journal_from_json(**text);
  if (!j) return std::nullopt;
  return *j;
}

Result<void> write_journal(const std::filesystem::path& path, const MpJournal& j) {
  auto w = core::write_profile_file(path, journal_to_json(j));
  if (!w) return fail("write journal: {}", core::profile_error_text(w.error()));
  return {};
}

// The error code overload keeps a failed removal from throwing; the result is dropped.
void remove_journal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool journal_matches(const MpJournal& j, std::uint64_t size, unsigned __int128 mtime_ns) {
  return j.size == size && j.mtime_ns == mtime_ns;
}

namespace {

// The writer's journal over the per-user file of one integration and key.
class FileJournal final : public objstore::UploadJournal {
 public:
  FileJournal(std::filesystem::path path, const Profile& p, std::string key, std::uint64_t size, unsigned __int128 mtime_ns)
      : path_(std::move(path)), endpoint_(p.endpoint), bucket_(p.bucket), key_(std::move(key)), size_(size), mtime_(mtime_ns) {}

  // A stale journal is still returned, with its last field false, so the caller gets the old
  // upload id either way.
  std::optional<objstore::UploadRecord> load() override {
    auto j = read_journal(path_);
    if (!j) return std::nullopt;
    return objstore::UploadRecord{j->upload_id, j->size, j->part_size, journal_matches(*j, size_, mtime_)};
  }
  // The interface returns nothing, so a failed write is silent. The size comes from the record but
  // the time from construction; a later load matches only if both equal what that journal was
  // built with.
  void save(const objstore::UploadRecord& r) override {
    (void)write_journal(path_, MpJournal{1, endpoint_, bucket_, key_, r.token, r.size, r.part_size, mtime_});
  }
  void clear() override { remove_journal(path_); }

 private:
  std::filesystem::path path_;
  std::string endpoint_, bucket_, key_;
  std::uint64_t size_;
  unsigned __int128 mtime_;
};

}  // namespace

// Returns null when no journal path can be had, so callers must check.
std::shared_ptr<objstore::UploadJournal> file_journal(const Profile& profile, std::string key, std::uint64_t size,
                                                      unsigned __int128 mtime_ns) {
  // Must come before the key is moved into the journal below.
  auto path = journal_path(profile.id, key);
  if (!path) return nullptr;
  return std::make_shared<FileJournal>(std::move(*path), profile, std::move(key), size, mtime_ns);
}

// Parts in flight, at least one, capped by how many fit the budget. With parallelism 8 and 16 MiB
// parts, a 64 MiB budget gives 4 and an 8 MiB one gives 1; an absent or zero budget sets no cap.
std::size_t part_concurrency(std::uint32_t parallelism, std::optional<std::uint64_t> budget, std::uint64_t part_size) {
  std::size_t c = std::max<std::uint32_t>(parallelism, 1);
  // Keeps the division below from dividing by zero.
  part_size = std::max<std::uint64_t>(part_size, 1);
  if (budget && *budget != 0) c = std::min<std::size_t>(c, std::max<std::uint64_t>(*budget / part_size, 1));
  return c;
}

}  // namespace kavri::s3
