// Drive behind the object-store interface: keys resolved one name at a time from the store's
// root folder (of several items of one name, the one created first), listings of whole
// folders bounded as every Drive listing, ranged media reads checked against the range and
// the version asked for, and the resumable upload session as the multipart writer's part
// sink (parts in order, one in flight).
#include "kavri/s3/gdrive_store.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <variant>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "kavri/objstore/resumable.hpp"
#include "kavri/runtime/text.hpp"

namespace kavri::s3::gdrive {

using objstore::GetRange;
using objstore::HeldPart;
using objstore::ListPage;
using objstore::ObjectMeta;
using objstore::PartSink;
using objstore::Path;

std::string drive_version(const FileMeta& m) {
  // Another file that takes the name is another object, whatever its bytes: the id is part
  // of the version.
  if (m.head_revision_id && !m.head_revision_id->empty()) return m.id + "/" + *m.head_revision_id;
  if (m.md5_checksum && !m.md5_checksum->empty()) return m.id + "/" + *m.md5_checksum;
  return m.id + "/" + m.modified_time.value_or("");
}

std::string drive_version_id(std::string_view version) { return std::string(version.substr(0, version.find('/'))); }

namespace {

constexpr std::string_view kItemFields = "id,name,mimeType,size,modifiedTime,createdTime,md5Checksum,headRevisionId";
constexpr std::size_t kChunkUnit = 256 * 1024;  // every chunk of a session but the last
constexpr std::size_t kErrorBodyCap = 64 * 1024;

// Of two items of one name, the one the store's key names.
bool named_first(const FileMeta& a, const FileMeta& b) {
  const std::string ca = a.created_time.value_or(""), cb = b.created_time.value_or("");
  if (ca != cb) return ca < cb;
  return a.id < b.id;
}

// "2026-01-02T03:04:05.678Z" as Unix seconds.
std::optional<std::int64_t> unix_seconds(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  std::tm tm{};
  if (std::sscanf(t->c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::optional<std::uint64_t> size_of(const FileMeta& m) {
  if (!m.size) return std::nullopt;
  return runtime::decimal_count(*m.size);
}

// A name that can stand in a key.
bool keyable(const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; }

std::string join(const std::string& at, const std::string& name) { return at.empty() ? name : at + "/" + name; }

bool is_2xx(long s) { return s >= 200 && s <= 299; }

std::string native_text() {
  return "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive itself";
}

// The refusal of a change to an item that is no longer the one listed at its path.
Error changed_since_listed(const Path& p) {
  return Error(fmt::format("{} changed in Google Drive since it was listed — list the folder again", p.str()));
}

struct Located {
  FileMeta meta;
  std::string parent;
};

class DriveStore final : public objstore::Store {
 public:
  DriveStore(DriveSession s, DriveStoreConfig c) : s_(std::move(s)), cfg_(std::move(c)) {
    std::string r = trim_slashes(cfg_.root);
    std::size_t i = 0;
    while (i <= r.size() && !r.empty()) {
      auto j = r.find('/', i);
      if (j == std::string::npos) j = r.size();
      if (j > i) root_.push_back(r.substr(i, j - i));
      i = j + 1;
    }
  }

  std::string_view kind() const override { return "gdrive"; }
  objstore::ListLimits list_limits() const override {
    return {s_.options->limits.list_pages, s_.options->limits.list_entries};
  }
  std::uint64_t max_parts() const override { return UINT64_MAX; }

  std::optional<Duration> limit() const {
    if (cfg_.request_timeout.count() == 0) return std::nullopt;
    return Duration(cfg_.request_timeout);
  }

  // The children of `parent` (only those named `name` when given), every page, bounded as
  // every Drive listing is.
  Task<Result<std::vector<FileMeta>>> children(std::string parent, std::optional<std::string> name, KindFilter f) {
    const DriveLimits& limits = s_.options->limits;
    std::string q;
    if (name) q = fmt::format("name = '{}' and ", escape_drive_query(*name));
    q += fmt::format("'{}' in parents and trashed = false", escape_drive_query(parent));
    if (f == KindFilter::kFolder) q += fmt::format(" and mimeType = '{}'", kDriveFolderMime);
    if (f == KindFilter::kNotFolder) q += fmt::format(" and mimeType != '{}'", kDriveFolderMime);
    std::vector<FileMeta> out;
    std::string token;
    std::unordered_set<std::string> seen_tokens;
    for (std::size_t pages = 0;; ++pages) {
      if (pages == limits.list_pages)
        co_return fail("files.list: more than {} pages in one folder — Drive's listing does not end", limits.list_pages);
      std::vector<std::pair<std::string, std::string>> query = {
          {"q", q},
          {"pageSize", std::to_string(std::clamp<std::uint32_t>(cfg_.page_size, 1, 1000))},
          {"fields", fmt::format("nextPageToken,files({})", kItemFields)}};
      if (!token.empty()) query.emplace_back("pageToken", token);
      std::string url = s_.options->endpoints.api_base + "/files?" + detail::form_encode(query);
      BuildRequest build = [&] { return detail::base_request(*s_.http, "GET", url); };
      auto resp = co_await drive_authorized_request(s_, "files.list", s_.options->timings.request_limit, build);
      if (!resp) co_return fail(resp.error());
      if (!is_2xx(resp->status)) co_return fail("{}", detail::http_error("files.list", *resp));
      std::optional<std::string> next;
      auto files = detail::read_file_list("files.list", *resp, next);
      if (!files) co_return fail(files.error());
      if (files->size() > limits.list_entries - out.size())
        co_return fail("files.list: more than {} entries in one folder — Drive's listing does not end", limits.list_entries);
      for (auto& m : *files) out.push_back(std::move(m));
      if (!next || next->empty()) co_return out;
      if (!seen_tokens.insert(*next).second)
        co_return fail("files.list: Drive gave a page token it had given before — its listing would never end");
      token = *next;
    }
  }

  // The item of `name` in `parent` that the key names: the one created first.
  Task<Result<std::optional<FileMeta>>> pick(std::string parent, std::string name, KindFilter f) {
    auto all = co_await children(std::move(parent), name, f);
    if (!all) co_return fail(all.error());
    std::optional<FileMeta> best;
    for (auto& m : *all)
      if (m.name == name && (!best || named_first(m, *best))) best = std::move(m);
    co_return best;
  }

  // The folder of `segs` below the store's root; missing folders are made when `create`.
  Task<Result<std::optional<std::string>>> folder(std::vector<std::string> segs, bool create) {
    using Out = std::optional<std::string>;
    std::vector<std::string> all = root_;
    all.insert(all.end(), segs.begin(), segs.end());
    std::string current = "root";
    AsyncMutex::Guard guard;
    bool locked = false;
    for (const auto& seg : all) {
      auto retry = detail::request_retries(s_);
      for (int attempt = 0;; ++attempt) {
        auto found = co_await pick(current, seg, KindFilter::kFolder);
        if (!found) co_return fail(found.error());
        if (*found) {
          current = (*found)->id;
          break;
        }
        if (!create) co_return Out();
        // Folders are made one at a time in a session, looked up again under the lock, so
        // uploads into one new folder at once make it once.
        if (!locked) {
          guard = co_await s_.folder_lock->lock();
          locked = true;
          --attempt;  // the look-up again is no attempt of the create
          continue;
        }
        nlohmann::json body = {{"name", seg}, {"mimeType", kDriveFolderMime}, {"parents", {current}}};
        std::string url = s_.options->endpoints.api_base + "/files?fields=id";
        std::string text = body.dump();
        BuildRequest build = [&] {
          auto r = detail::base_request(*s_.http, "POST", url);
          r.headers.emplace_back("Content-Type", "application/json");
          r.body = text;
          return r;
        };
        auto resp = co_await drive_authorized_request(s_, "files.create (folder)", s_.options->timings.request_limit, build,
                                                      Repeat::kNo);
        // A create whose answer was lost may have made the folder: it is looked up first.
        bool again = resp ? http::retryable_status(resp->status) : http::retryable_error(resp.error());
        if (again && co_await retry.wait_before_next(attempt, &resp)) continue;
        if (!resp) co_return fail(resp.error());
        auto id = drive_json_id("files.create (folder)", *resp);
        if (!id) co_return fail(id.error());
        current = *id;
        break;
      }
    }
    co_return Out(current);
  }

  // The key's segments, or an error for a key no Drive item can have.
  static Result<std::vector<std::string>> key_segments(const Path& p, std::string_view step) {
    if (p.is_root()) return fail("{}: an object needs a name", step);
    std::vector<std::string> out;
    for (auto seg : p.segments()) {
      if (seg.empty()) return fail("{} {}: Drive has no item with an empty name", step, p.str());
      out.emplace_back(seg);
    }
    return out;
  }

  Task<Result<std::optional<Located>>> locate(const Path& p, KindFilter f, std::string_view step) {
    auto segs = key_segments(p, step);
    if (!segs) co_return fail(segs.error());
    std::string name = segs->back();
    segs->pop_back();
    auto dir = co_await folder(std::move(*segs), false);
    if (!dir) co_return fail(dir.error());
    if (!*dir) co_return std::optional<Located>();
    auto item = co_await pick(**dir, name, f);
    if (!item) co_return fail(item.error());
    if (!*item) co_return std::optional<Located>();
    co_return std::optional<Located>(Located{std::move(**item), **dir});
  }

  ObjectMeta meta_of(Path p, const FileMeta& m) const {
    return ObjectMeta{std::move(p), size_of(m).value_or(0), drive_version(m), unix_seconds(m.modified_time)};
  }

  Task<Result<FileMeta>> file_meta(const std::string& id) {
    std::string url = s_.options->endpoints.api_base + "/files/" + detail::path_segment(id) + "?fields=" + std::string(kItemFields);
    BuildRequest build = [&] { return detail::base_request(*s_.http, "GET", url); };
    auto resp = co_await drive_authorized_request(s_, "files.get", s_.options->timings.request_limit, build);
    if (!resp) co_return fail(resp.error());
    if (resp->status == 404) co_return fail(ErrorKind::kNotFound, "files.get: the file is gone from Google Drive");
    if (!is_2xx(resp->status)) co_return fail("{}", detail::http_error("files.get", *resp));
    co_return drive_json_meta("files.get", *resp);
  }

  Task<Result<ObjectMeta>> head(Path path) override {
    auto found = co_await locate(path, KindFilter::kNotFolder, "head");
    if (!found) co_return fail(found.error().context(fmt::format("head {}", path.str())));
    if (!*found) co_return fail(ErrorKind::kNotFound, "head {}: no such file in Drive", path.str());
    co_return meta_of(std::move(path), (*found)->meta);
  }

  // Exactly the bytes [start, end) of file `id` of `size` bytes: a partial answer must name
  // them in its Content-Range, with the file's length as the complete length.
  Task<Result<std::string>> media_range(const std::string& id, std::uint64_t start, std::uint64_t end, std::uint64_t size,
                                        std::shared_ptr<std::atomic<std::uint64_t>> arrived) {
    struct Shared {
      std::mutex m;
      std::string data;
      std::string error_body;
      bool overflow = false;
      std::uint64_t counted = 0;
    };
    auto sh = std::make_shared<Shared>();
    const std::uint64_t n = end - start;
    std::string url = s_.options->endpoints.api_base + "/files/" + detail::path_segment(id) + "?alt=media";
    std::string range = fmt::format("bytes={}-{}", start, end - 1);
    auto stall = std::chrono::duration_cast<std::chrono::seconds>(s_.options->timings.stall_limit);
    auto take_back = [sh, arrived] {
      if (arrived) arrived->fetch_sub(sh->counted);
      sh->counted = 0;
    };
    BuildRequest build = [&] {
      {
        std::lock_guard lk(sh->m);
        take_back();
        sh->data.clear();
        sh->error_body.clear();
        sh->overflow = false;
      }
      auto r = detail::base_request(*s_.http, "GET", url);
      r.headers.emplace_back("Range", range);
      r.max_body = SIZE_MAX;
      r.stall_timeout = std::max(stall, std::chrono::seconds(1));
      r.flow_sink = [sh, arrived, n](long status, std::string_view piece) {
        std::lock_guard lk(sh->m);
        if (status != 200 && status != 206) {
          if (sh->error_body.size() < kErrorBodyCap) sh->error_body.append(piece.substr(0, kErrorBodyCap));
          return http::SinkAnswer::kTaken;
        }
        if (sh->data.size() + piece.size() > n) {
          sh->overflow = true;
          return http::SinkAnswer::kRefuse;
        }
        sh->data.append(piece);
        sh->counted += piece.size();
        if (arrived) arrived->fetch_add(piece.size());
        return http::SinkAnswer::kTaken;
      };
      r.flow = std::make_shared<http::Flow>();
      return r;
    };
    auto resp = co_await drive_authorized_request(s_, "ranged download", limit(), build);
    std::lock_guard lk(sh->m);
    Result<std::string> out = [&]() -> Result<std::string> {
      if (sh->overflow) return fail("Drive ignored the byte range — retry with Parallel = 1");
      if (!resp) return fail(resp.error());
      if (resp->status == 404) return fail(ErrorKind::kNotFound, "ranged download: the file is gone from Google Drive");
      if (resp->status != 200 && resp->status != 206) {
        http::Response shown;
        shown.body = sh->error_body;
        return fail("ranged download: HTTP {} {}", resp->status, clip_body(body_text(shown)));
      }
      if (sh->data.size() != n) return fail("ranged download: got {} bytes of the {} requested", sh->data.size(), n);
      if (resp->status == 206) {
        auto v = detail::printable_header(*resp, "content-range");
        auto named = v ? detail::parse_content_range(*v) : std::nullopt;
        if (!named) return fail("ranged download: a partial answer without a usable Content-Range");
        if (named->first != start || named->last != end - 1)
          return fail("ranged download: Drive sent bytes {}-{} for the range {}-{}", named->first, named->last, start, end - 1);
        if (named->total != size)
          return fail("ranged download: the file changed in Google Drive during the download — download it again");
      } else if (start != 0 || n != size) {
        // A whole file in place of a range is the range only when the range is the file.
        return fail("Drive ignored the byte range — retry with Parallel = 1");
      }
      return std::move(sh->data);
    }();
    if (!out) take_back();
    co_return out;
  }

  Task<Result<std::string>> get_range(Path path, GetRange range, std::optional<std::string> if_match) override {
    if (range.length == 0) co_return std::string();
    std::string what = fmt::format("get {} bytes {}-{}", path.str(), range.offset, range.offset + range.length - 1);
    // The ranges of one pinned download come from the file the first one found: the version
    // check after each read holds them to it, so the key is not looked up for each range.
    std::optional<FileMeta> m_held = if_match ? pinned(path.str(), *if_match) : std::nullopt;
    if (!m_held) {
      auto found = co_await locate(path, KindFilter::kNotFolder, "get");
      if (!found) co_return fail(found.error().context(what));
      if (!*found) co_return fail(ErrorKind::kNotFound, "{}: no such file in Drive", what);
      m_held = std::move((*found)->meta);
    }
    std::optional<FileMeta> now;
    auto bytes = co_await file_range(*m_held, range, if_match, path.str(), what, &now);
    if (bytes && now) pin(path.str(), std::move(*now));
    co_return bytes;
  }

  // The bytes of `range` of the file `m`; with `version`, of that version only, the file's
  // metadata as read after the bytes going to `now`. `subject` names the file in errors.
  Task<Result<std::string>> file_range(const FileMeta& m, GetRange range, std::optional<std::string> version,
                                       std::string subject, std::string what, std::optional<FileMeta>* now_out) {
    std::string pinned = version ? *version : drive_version(m);
    if (drive_version(m) != pinned)
      co_return fail("{}: {} changed in Google Drive since it was listed — list the folder again", what, subject);
    auto size = size_of(m);
    if (!size) co_return fail("{}: {}", what, native_text());
    if (range.offset >= *size) co_return std::string();
    std::uint64_t end = std::min(*size, range.offset + range.length);
    auto bytes = co_await media_range(m.id, range.offset, end, *size, range.arrived);
    if (!bytes) co_return fail(bytes.error().context(what));
    if (version) {
      // Drive's media reads take no If-Match: the version is asked again once the bytes are
      // in, and bytes of any other version than the one asked for are never handed on.
      auto now = co_await file_meta(m.id);
      if (!now || drive_version(*now) != pinned) {
        if (range.arrived) range.arrived->fetch_sub(bytes->size());
        if (!now && !failed_with(now, ErrorKind::kNotFound)) co_return fail(now.error().context(what));
        co_return fail("{}: {} changed in Google Drive during the download — download it again", what, subject);
      }
      if (now_out) *now_out = std::move(*now);
    }
    co_return std::move(*bytes);
  }

  // Every file below the folder `prefix`, walked by id: a folder's files first, then each of
  // its folders' whole trees, items of one name in the order they were made.
  Task<Result<std::vector<DriveItem>>> walk(Path prefix) {
    std::string subject = prefix.is_root() ? "/" : prefix.str();
    std::vector<std::string> segs;
    for (auto seg : prefix.segments()) segs.emplace_back(seg);
    std::vector<DriveItem> out;
    if (std::any_of(segs.begin(), segs.end(), [](auto& s) { return s.empty(); })) co_return out;
    auto dir = co_await folder(segs, false);
    if (!dir) co_return fail(dir.error().context(fmt::format("list {}", subject)));
    if (!*dir) co_return out;
    struct Pending {
      std::string at;
      std::string id;
      std::vector<std::string> folder_ids;  // below the walked folder, this one's included
    };
    std::vector<Pending> pending = {{prefix.str(), **dir, {}}};
    std::unordered_set<std::string> listed;
    std::size_t entries = 0;
    const std::size_t limit = s_.options->limits.list_entries;
    auto before = [](const FileMeta* a, const FileMeta* b) { return a->name != b->name ? a->name < b->name : named_first(*a, *b); };
    while (!pending.empty()) {
      Pending here = std::move(pending.back());
      pending.pop_back();
      // A folder named inside itself is walked once.
      if (!listed.insert(here.id).second) continue;
      auto kids = co_await children(here.id, std::nullopt, KindFilter::kAny);
      if (!kids) co_return fail(kids.error().context(fmt::format("list {}", subject)));
      if (kids->size() > limit - entries)
        co_return fail("list {}: more than {} files and folders — Drive's listing does not end", subject, limit);
      entries += kids->size();
      std::vector<const FileMeta*> files, folders;
      for (const FileMeta& k : *kids) {
        if (!keyable(k.name)) continue;
        (k.is_folder() ? folders : files).push_back(&k);
      }
      std::sort(files.begin(), files.end(), before);
      std::sort(folders.begin(), folders.end(), before);
      for (const FileMeta* f : files)
        out.push_back(DriveItem{join(here.at, f->name), f->id, here.folder_ids, size_of(*f).value_or(0), drive_version(*f)});
      // The stack takes the last first: pushed in reverse, the first made is walked first.
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        Pending next{join(here.at, (*it)->name), (*it)->id, here.folder_ids};
        next.folder_ids.push_back((*it)->id);
        pending.push_back(std::move(next));
      }
    }
    co_return out;
  }

  // The folder and the file an upload to `path` goes to (the file only when one is there).
  struct Target {
    std::string folder;
    std::string name;
    std::optional<std::string> existing;
  };
  Task<Result<Target>> target(const Path& path, std::string_view step) {
    auto segs = key_segments(path, step);
    if (!segs) co_return fail(segs.error());
    Target t;
    t.name = segs->back();
    segs->pop_back();
    auto dir = co_await folder(std::move(*segs), true);
    if (!dir) co_return fail(dir.error());
    if (!*dir) co_return fail("{} {}: could not create the destination folder", step, path.str());
    t.folder = **dir;
    auto existing = co_await pick(t.folder, t.name, KindFilter::kNotFolder);
    if (!existing) co_return fail(existing.error());
    if (*existing) t.existing = (*existing)->id;
    co_return t;
  }

  // Sends `data` (the session's bytes from `offset`) to the session; `total` names the
  // object's length with its last chunk. The session is asked what it holds after a failure
  // and the chunk goes on from there. Returns the file once the session holds it all.
  Task<Result<std::optional<FileMeta>>> send_chunk(const std::string& session, std::uint64_t offset, std::string_view data,
                                                   std::optional<std::uint64_t> total, std::string_view what) {
    const auto& tm = s_.options->timings;
    const std::uint64_t end = offset + data.size();
    std::uint64_t at = offset;
    // Five requests in all, waiting 2, 4, 8 and 16 s before each status probe.
    detail::RetryBudget retry(s_, 5, tm.upload_retry_unit * 2);
    auto stall = std::max(std::chrono::duration_cast<std::chrono::seconds>(tm.stall_limit), std::chrono::seconds(1));
    // What an answer says: the file when complete, the bytes held when not.
    auto read = [&](const http::Response& r) -> Result<std::variant<FileMeta, std::uint64_t>> {
      if (r.status == 200 || r.status == 201) {
        auto m = drive_json_meta(what, r);
        if (!m) return fail(m.error());
        return std::variant<FileMeta, std::uint64_t>(std::move(*m));
      }
      auto held = parse_probe_range(detail::printable_header(r, "range"));
      if (!held) return fail("{}: {}", what, held.error().message);
      return std::variant<FileMeta, std::uint64_t>(*held);
    };
    for (int attempt = 0;; ++attempt) {
      http::Request put = detail::base_request(*s_.http, "PUT", session);
      if (at < end) {
        put.headers.emplace_back("Content-Range", objstore::resumable::chunk_range(at, end - at, total));
        put.body = std::string(data.substr(at - offset));
      } else {
        put.headers.emplace_back("Content-Range", objstore::resumable::status_range(total));
        put.headers.emplace_back("Content-Length", "0");
      }
      detail::set_limit(put, limit());
      put.stall_timeout = stall;
      Result<http::Response> answer = co_await s_.http->client.send(std::move(put));
      if (answer && (answer->status == 404 || answer->status == 410))
        co_return fail("{}: the upload session expired — retry the upload", what);
      if (answer && (answer->status == 200 || answer->status == 201 || answer->status == 308)) {
        auto got = read(*answer);
        if (!got) co_return fail(got.error());
        if (auto* m = std::get_if<FileMeta>(&*got)) co_return std::optional<FileMeta>(std::move(*m));
        std::uint64_t held = std::get<std::uint64_t>(*got);
        if (held >= end) co_return std::optional<FileMeta>();
        if (held < offset) co_return fail("{}: the upload session lost bytes it had taken", what);
        at = held;  // a short take goes on from where it ended
        continue;
      }
      bool again = answer ? http::retryable_status(answer->status) : http::retryable_error(answer.error());
      if (!again || !co_await retry.wait_before_next(attempt, &answer)) {
        if (!answer) co_return fail(answer.error().kind, "{}: {}", what, answer.error().message);
        co_return fail("{}: HTTP {} {}", what, answer->status, clip_body(body_text(*answer)));
      }
      // What the session holds decides where the next attempt starts.
      http::Request probe = detail::base_request(*s_.http, "PUT", session);
      probe.headers.emplace_back("Content-Range", objstore::resumable::status_range(total));
      probe.headers.emplace_back("Content-Length", "0");
      detail::set_limit(probe, tm.probe_limit);
      auto status = co_await s_.http->client.send(std::move(probe));
      if (!status) continue;
      if (status->status == 404 || status->status == 410) co_return fail("{}: the upload session expired — retry the upload", what);
      if (status->status == 200 || status->status == 201 || status->status == 308) {
        auto got = read(*status);
        if (!got) continue;
        if (auto* m = std::get_if<FileMeta>(&*got)) co_return std::optional<FileMeta>(std::move(*m));
        std::uint64_t held = std::get<std::uint64_t>(*got);
        if (held < offset) co_return fail("{}: the upload session lost bytes it had taken", what);
        at = std::min(held, end);
      }
    }
  }

  Task<Result<ObjectMeta>> finished(Path path, const FileMeta& m, std::uint64_t total, std::string_view what) {
    auto now = co_await file_meta(m.id);
    if (!now) co_return fail(now.error().context(what));
    if (size_of(*now).value_or(0) != total) co_return fail("{}: Drive holds {} bytes of {}", what, size_of(*now).value_or(0), total);
    co_return meta_of(std::move(path), *now);
  }

  Task<Result<ObjectMeta>> put(Path path, std::string body) override {
    std::string what = fmt::format("put {}", path.str());
    auto t = co_await target(path, "put");
    if (!t) co_return fail(t.error());
    if (body.empty()) {
      auto id = co_await drive_put_empty(s_, t->existing, t->folder, t->name);
      if (!id) co_return fail(id.error().context(what));
      FileMeta m;
      m.id = *id;
      co_return co_await finished(std::move(path), m, 0, what);
    }
    auto session = co_await detail::start_session(s_, t->existing, t->folder, t->name, body.size());
    if (!session) co_return fail(session.error().context(what));
    auto done = co_await send_chunk(*session, 0, body, body.size(), what);
    if (!done) co_return fail(done.error());
    if (!*done) co_return fail("{}: the upload session did not finish the file", what);
    co_return co_await finished(std::move(path), **done, body.size(), what);
  }

  Task<Result<std::unique_ptr<PartSink>>> start_parts(Path path) override;
  Task<Result<std::unique_ptr<PartSink>>> resume_parts(Path path, std::string token) override;

  Task<Result<ListPage>> list_page(Path prefix, bool delimited, std::optional<std::string>) override {
    auto level = co_await listing(std::move(prefix), delimited);
    if (!level) co_return fail(level.error());
    co_return std::move(level->page);
  }

  // The listing of list_page, with the id of each folder a delimited one gives.
  Task<Result<DriveLevel>> listing(Path prefix, bool delimited) {
    std::string subject = prefix.is_root() ? "/" : prefix.str();
    std::vector<std::string> segs;
    for (auto seg : prefix.segments()) segs.emplace_back(seg);
    if (std::any_of(segs.begin(), segs.end(), [](auto& s) { return s.empty(); })) co_return DriveLevel{};
    auto dir = co_await folder(segs, false);
    if (!dir) co_return fail(dir.error().context(fmt::format("list {}", subject)));
    DriveLevel level;
    ListPage& page = level.page;
    if (!*dir) co_return level;
    // Whole folders in one page: of several items of one name only the first made has a key,
    // which the whole folder tells.
    std::vector<std::pair<std::string, std::string>> pending = {{prefix.str(), **dir}};
    std::unordered_set<std::string> listed;
    std::size_t entries = 0;
    const std::size_t limit = s_.options->limits.list_entries;
    while (!pending.empty()) {
      auto [at, id] = std::move(pending.back());
      pending.pop_back();
      if (!listed.insert(id).second) continue;
      auto kids = co_await children(id, std::nullopt, KindFilter::kAny);
      if (!kids) co_return fail(kids.error().context(fmt::format("list {}", subject)));
      if (kids->size() > limit - entries)
        co_return fail("list {}: more than {} files and folders — Drive's listing does not end", subject, limit);
      entries += kids->size();
      std::map<std::string, const FileMeta*> files, folders;
      for (const FileMeta& k : *kids) {
        if (!keyable(k.name)) continue;
        auto& first = k.is_folder() ? folders[k.name] : files[k.name];
        if (!first || named_first(k, *first)) first = &k;
      }
      for (auto& [name, m] : files) page.objects.push_back(meta_of(Path::listed(join(at, name)), *m));
      for (auto& [name, m] : folders) {
        if (delimited) {
          page.prefixes.push_back(Path::listed(join(at, name)));
          level.folder_ids.push_back(m->id);
        } else {
          pending.emplace_back(join(at, name), m->id);
        }
      }
    }
    co_return level;
  }

  Task<Result<void>> remove(Path path) override {
    auto gone = co_await remove_file(std::move(path), std::nullopt);
    if (!gone) co_return fail(gone.error());
    co_return Result<void>{};
  }

  // The file at `path` deleted; false when there is none. With `listed`, only the file of
  // the id it names.
  Task<Result<bool>> remove_file(Path path, std::optional<std::string> listed) {
    std::string what = fmt::format("delete {}", path.str());
    auto found = co_await locate(path, KindFilter::kNotFolder, "delete");
    if (!found) co_return fail(found.error().context(what));
    if (!*found) co_return false;
    if (listed && (*found)->meta.id != drive_version_id(*listed)) co_return fail(changed_since_listed(path));
    std::string url = s_.options->endpoints.api_base + "/files/" + detail::path_segment((*found)->meta.id);
    BuildRequest build = [&] { return detail::base_request(*s_.http, "DELETE", url); };
    auto resp = co_await drive_authorized_request(s_, "files.delete", s_.options->timings.request_limit, build);
    if (!resp) co_return fail(resp.error().context(what));
    if (resp->status == 404 || is_2xx(resp->status)) co_return true;
    co_return fail("{}: {}", what, detail::http_error("files.delete", *resp));
  }

  Task<Result<void>> copy(Path from, Path to) override {
    std::string what = fmt::format("copy {} to {}", from.str(), to.str());
    auto src = co_await locate(from, KindFilter::kNotFolder, "copy");
    if (!src) co_return fail(src.error().context(what));
    if (!*src) co_return fail(ErrorKind::kNotFound, "{}: no such file in Drive", what);
    auto t = co_await target(to, "copy");
    if (!t) co_return fail(t.error().context(what));
    std::string url = s_.options->endpoints.api_base + "/files/" + detail::path_segment((*src)->meta.id) + "/copy?fields=id";
    std::string body = nlohmann::json{{"name", t->name}, {"parents", {t->folder}}}.dump();
    BuildRequest build = [&] {
      auto r = detail::base_request(*s_.http, "POST", url);
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = body;
      return r;
    };
    // A copy sent twice makes two files: it goes once.
    auto resp = co_await drive_authorized_request(s_, "files.copy", s_.options->timings.request_limit, build, Repeat::kNo);
    if (!resp) co_return fail(resp.error().context(what));
    if (!is_2xx(resp->status)) co_return fail("{}: {}", what, detail::http_error("files.copy", *resp));
    auto id = drive_json_id("files.copy", *resp);
    if (!id) co_return fail(id.error().context(what));
    // The file that held the name is older than the copy and would keep the name: it goes.
    if (t->existing && *t->existing != *id) {
      std::string del = s_.options->endpoints.api_base + "/files/" + detail::path_segment(*t->existing);
      BuildRequest gone = [&] { return detail::base_request(*s_.http, "DELETE", del); };
      auto d = co_await drive_authorized_request(s_, "files.delete", s_.options->timings.request_limit, gone);
      if (!d) co_return fail(d.error().context(what));
      if (d->status != 404 && !is_2xx(d->status)) co_return fail("{}: {}", what, detail::http_error("files.delete", *d));
    }
    co_return Result<void>{};
  }

  // One files.update on the item: Drive moves and renames by id, so a folder goes with all
  // it holds and a file keeps its id. A file that held the new name is older and would keep
  // the key: it goes, as a copy's target does.
  Task<Result<void>> rename(Path from, Path to) override { return rename_item(std::move(from), std::move(to), std::nullopt); }

  // With `listed`, only the file or folder of the id it names is renamed.
  Task<Result<void>> rename_item(Path from, Path to, std::optional<std::string> listed) {
    if (from == to) co_return Result<void>{};
    std::string what = fmt::format("rename {} to {}", from.str(), to.str());
    auto found = co_await locate(from, KindFilter::kNotFolder, "rename");
    // A file and a folder may share the name: the listed one is whichever has its id.
    bool other = found && *found && listed && (*found)->meta.id != drive_version_id(*listed);
    if (found && (!*found || other)) {
      auto dir = co_await locate(from, KindFilter::kFolder, "rename");
      if (!dir || *dir || !other) found = std::move(dir);
    }
    if (!found) co_return fail(found.error().context(what));
    if (!*found) co_return fail(ErrorKind::kNotFound, "no such file in Drive: {}", from.str());
    if (listed && (*found)->meta.id != drive_version_id(*listed)) co_return fail(changed_since_listed(from));
    const FileMeta& item = (*found)->meta;
    auto segs = key_segments(to, "rename");
    if (!segs) co_return fail(segs.error());
    std::string name = segs->back();
    segs->pop_back();
    std::vector<std::string> from_segs;
    for (auto seg : from.segments()) from_segs.emplace_back(seg);
    from_segs.pop_back();
    std::string url = s_.options->endpoints.api_base + "/files/" + detail::path_segment(item.id) + "?fields=id";
    std::string parent = (*found)->parent;
    if (*segs != from_segs) {
      auto dir = co_await folder(std::move(*segs), true);
      if (!dir) co_return fail(dir.error().context(what));
      if (!*dir) co_return fail("could not create the destination folder");
      if (**dir != parent) url += "&" + detail::form_encode({{"addParents", **dir}, {"removeParents", parent}});
      parent = **dir;
    }
    std::optional<std::string> displaced;
    if (!item.is_folder()) {
      auto there = co_await pick(parent, name, KindFilter::kNotFolder);
      if (!there) co_return fail(there.error().context(what));
      if (*there && (*there)->id != item.id) displaced = (*there)->id;
    }
    std::string body = nlohmann::json{{"name", name}}.dump();
    BuildRequest build = [&] {
      auto r = detail::base_request(*s_.http, "PATCH", url);
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = body;
      return r;
    };
    auto resp = co_await drive_authorized_request(s_, "files.update (rename)", s_.options->timings.request_limit, build);
    if (!resp) co_return fail(resp.error());
    if (!is_2xx(resp->status)) co_return fail("{}", detail::http_error("rename", *resp));
    if (displaced) {
      std::string del = s_.options->endpoints.api_base + "/files/" + detail::path_segment(*displaced);
      BuildRequest gone = [&] { return detail::base_request(*s_.http, "DELETE", del); };
      auto d = co_await drive_authorized_request(s_, "files.delete", s_.options->timings.request_limit, gone);
      if (!d) co_return fail(d.error().context(what));
      if (d->status != 404 && !is_2xx(d->status)) co_return fail("{}: {}", what, detail::http_error("files.delete", *d));
    }
    co_return Result<void>{};
  }

  // The folder at `prefix` deleted with all it holds in one call; the number of files it held,
  // none when there is no such folder.
  Task<Result<std::optional<std::size_t>>> remove_folder(Path prefix, std::optional<std::string> listed) {
    using Out = std::optional<std::size_t>;
    std::vector<std::string> segs;
    for (auto seg : prefix.segments())
      if (!seg.empty()) segs.emplace_back(seg);
    auto dir = co_await folder(segs, false);
    if (!dir) co_return fail(dir.error());
    if (!*dir) co_return Out();
    if (**dir == "root") co_return fail("refusing to delete the Drive root");
    if (listed && **dir != drive_version_id(*listed)) co_return fail(changed_since_listed(prefix));
    // Counted first: once the folder is gone its files cannot be.
    auto files = co_await walk(prefix);
    if (!files) co_return fail(files.error());
    std::string url = s_.options->endpoints.api_base + "/files/" + detail::path_segment(**dir);
    BuildRequest build = [&] { return detail::base_request(*s_.http, "DELETE", url); };
    auto resp = co_await drive_authorized_request(s_, "files.delete", s_.options->timings.request_limit, build);
    if (!resp) co_return fail(resp.error());
    if (!is_2xx(resp->status)) co_return fail("{}", detail::http_error("files.delete", *resp));
    co_return Out(files->size());
  }

  std::optional<FileMeta> pinned(const std::string& key, const std::string& version) {
    std::lock_guard lk(pins_m_);
    auto it = pins_.find(key);
    if (it == pins_.end() || drive_version(it->second) != version) return std::nullopt;
    return it->second;
  }
  void pin(const std::string& key, FileMeta m) {
    std::lock_guard lk(pins_m_);
    if (pins_.size() >= 1024) pins_.clear();
    pins_[key] = std::move(m);
  }

  DriveSession s_;
  DriveStoreConfig cfg_;
  std::mutex pins_m_;
  std::map<std::string, FileMeta> pins_;  // key -> the file a pinned read of it last found
  std::vector<std::string> root_;
};

// A resumable upload session: parts go in order, each a multiple of 256 KiB but the last,
// which waits for complete() since it must name the total.
class DriveParts final : public PartSink {
 public:
  DriveParts(std::shared_ptr<DriveStore> s, Path p, std::string session)
      : store_(std::move(s)), path_(std::move(p)), session_(std::move(session)) {}
  std::size_t max_parallel() const override { return 1; }
  std::string resume_token() const override { return session_; }

  Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t offset, std::string data, objstore::BodyProgress) override {
    std::string what = fmt::format("upload part {} of {}", index + 1, path_.str());
    if (data.size() % kChunkUnit != 0) {
      if (tail_) co_return fail("{}: a part after the last", what);
      tail_ = std::make_pair(offset, std::move(data));
      co_return std::to_string(index + 1);
    }
    auto r = co_await store_->send_chunk(session_, offset, data, std::nullopt, what);
    if (!r) co_return fail(r.error());
    if (*r) co_return fail("{}: the session finished the file before its last part", what);
    co_return std::to_string(index + 1);
  }

  Task<Result<ObjectMeta>> complete(std::vector<std::string>, std::uint64_t total) override {
    std::string what = fmt::format("complete upload of {}", path_.str());
    std::uint64_t offset = total;
    std::string body;
    if (tail_) {
      offset = tail_->first;
      body = std::move(tail_->second);
      tail_.reset();
    }
    auto r = co_await store_->send_chunk(session_, offset, body, total, what);
    if (!r) co_return fail(r.error());
    if (!*r) co_return fail("{}: the session holds fewer bytes than {}", what, total);
    auto meta = co_await store_->finished(path_, **r, total, what);
    if (meta) done_ = true;
    co_return meta;
  }

  Task<Result<void>> abort() override {
    // An unfinished session makes no file, and Drive ends it after a week; it is told anyway.
    if (done_) co_return Result<void>{};
    http::Request del = detail::base_request(*store_->s_.http, "DELETE", session_);
    detail::set_limit(del, store_->s_.options->timings.probe_limit);
    (void)co_await store_->s_.http->client.send(std::move(del));
    co_return Result<void>{};
  }

  Task<Result<std::vector<HeldPart>>> held_parts(std::uint64_t part_size) override {
    std::string what = fmt::format("upload status of {}", path_.str());
    http::Request probe = detail::base_request(*store_->s_.http, "PUT", session_);
    probe.headers.emplace_back("Content-Range", objstore::resumable::status_range(std::nullopt));
    probe.headers.emplace_back("Content-Length", "0");
    detail::set_limit(probe, store_->s_.options->timings.probe_limit);
    auto r = co_await store_->s_.http->client.send(std::move(probe));
    if (!r) co_return fail("{}: {}", what, r.error().message);
    if (r->status == 404 || r->status == 410) co_return fail("{}: the upload session expired — retry the upload", what);
    if (r->status != 308) co_return fail("{}: HTTP {} {}", what, r->status, clip_body(body_text(*r)));
    auto held = objstore::resumable::held_parts(detail::printable_header(*r, "range"), part_size);
    if (!held) co_return fail(held.error().context(what));
    co_return std::move(*held);
  }

 private:
  std::shared_ptr<DriveStore> store_;
  Path path_;
  std::string session_;
  std::optional<std::pair<std::uint64_t, std::string>> tail_;
  bool done_ = false;
};

Task<Result<std::unique_ptr<PartSink>>> DriveStore::start_parts(Path path) {
  std::string what = fmt::format("start upload of {}", path.str());
  auto t = co_await target(path, "put");
  if (!t) co_return fail(t.error());
  auto session = co_await detail::start_session(s_, t->existing, t->folder, t->name, std::nullopt);
  if (!session) co_return fail(session.error().context(what));
  auto self = std::static_pointer_cast<DriveStore>(shared_from_this());
  co_return std::unique_ptr<PartSink>(std::make_unique<DriveParts>(self, std::move(path), std::move(*session)));
}

Task<Result<std::unique_ptr<PartSink>>> DriveStore::resume_parts(Path path, std::string token) {
  // The file's bytes go only to a session on the upload host.
  if (!objstore::resumable::session_on_host(token, s_.options->endpoints.upload_base, false))
    co_return fail("resume upload of {}: not a session of this Drive", path.str());
  auto self = std::static_pointer_cast<DriveStore>(shared_from_this());
  co_return std::unique_ptr<PartSink>(std::make_unique<DriveParts>(self, std::move(path), std::move(token)));
}

// One range of the download road from the file `m`, of `version` when one is given.
Task<Result<std::uint64_t>> item_range(std::shared_ptr<DriveStore> drive, FileMeta m, GetRange r, std::string version,
                                       objstore::ByteCounter arrived, objstore::RangeWriter write) {
  if (r.length == 0) co_return 0;
  r.arrived = std::move(arrived);
  std::optional<std::string> pin;
  if (!version.empty()) pin = std::move(version);
  std::string what = fmt::format("get {} bytes {}-{}", m.name, r.offset, r.offset + r.length - 1);
  auto got = co_await drive->file_range(m, r, std::move(pin), m.name, std::move(what), nullptr);
  if (!got) co_return fail(got.error());
  if (!got->empty()) KAVRI_CO_TRY(write(0, *got));
  co_return static_cast<std::uint64_t>(got->size());
}

}  // namespace

objstore::StorePtr make_drive_store(DriveSession session, DriveStoreConfig cfg) {
  return std::make_shared<DriveStore>(std::move(session), std::move(cfg));
}

Task<Result<std::string>> drive_make_folder(objstore::StorePtr store, Path folder) {
  std::string subject = folder.is_root() ? "/" : folder.str();
  auto drive = std::dynamic_pointer_cast<DriveStore>(store);
  if (!drive) co_return fail("make folder {}: not a Google Drive store", subject);
  std::vector<std::string> segs;
  for (auto seg : folder.segments())
    if (!seg.empty()) segs.emplace_back(seg);
  auto made = co_await drive->folder(std::move(segs), true);
  if (!made) co_return fail(made.error());
  if (!*made) co_return fail("could not create the folder");
  co_return std::move(**made);
}

Task<Result<DriveLevel>> drive_list_level(objstore::StorePtr store, Path folder) {
  auto drive = std::dynamic_pointer_cast<DriveStore>(store);
  if (!drive) co_return fail("list {}: not a Google Drive store", folder.is_root() ? "/" : folder.str());
  co_return co_await drive->listing(std::move(folder), true);
}

Task<Result<std::optional<std::size_t>>> drive_remove_folder(objstore::StorePtr store, Path folder,
                                                             std::optional<std::string> listed) {
  auto drive = std::dynamic_pointer_cast<DriveStore>(store);
  if (!drive) co_return fail("delete {}: not a Google Drive store", folder.is_root() ? "/" : folder.str());
  co_return co_await drive->remove_folder(std::move(folder), std::move(listed));
}

Task<Result<bool>> drive_remove_file(objstore::StorePtr store, Path path, std::optional<std::string> listed) {
  auto drive = std::dynamic_pointer_cast<DriveStore>(store);
  if (!drive) co_return fail("delete {}: not a Google Drive store", path.str());
  co_return co_await drive->remove_file(std::move(path), std::move(listed));
}

Task<Result<void>> drive_rename_item(objstore::StorePtr store, Path from, Path to, std::optional<std::string> listed) {
  auto drive = std::dynamic_pointer_cast<DriveStore>(store);
  if (!drive) co_return fail("rename {}: not a Google Drive store", from.str());
  co_return co_await drive->rename_item(std::move(from), std::move(to), std::move(listed));
}

Task<Result<std::vector<DriveItem>>> drive_walk_items(objstore::StorePtr store, Path folder) {
  auto drive = std::dynamic_pointer_cast<DriveStore>(store);
  if (!drive) co_return fail("list {}: not a Google Drive store", folder.is_root() ? "/" : folder.str());
  co_return co_await drive->walk(std::move(folder));
}

Task<Result<objstore::RangeSource>> drive_item_source(objstore::StorePtr store, std::string id) {
  auto drive = std::dynamic_pointer_cast<DriveStore>(store);
  if (!drive) co_return fail("download {}: not a Google Drive store", id);
  auto meta = co_await drive->file_meta(id);
  if (!meta) co_return fail(meta.error().context(fmt::format("download {}", id)));
  if (!size_of(*meta)) co_return fail("download {}: {}", meta->name, native_text());
  objstore::RangeSource src;
  src.size = *size_of(*meta);
  src.version = drive_version(*meta);
  src.fetch = [drive, m = std::move(*meta)](std::size_t, GetRange r, std::string version, objstore::ByteCounter arrived,
                                            objstore::RangeWriter write) {
    return item_range(drive, m, r, std::move(version), std::move(arrived), std::move(write));
  };
  co_return src;
}

}  // namespace kavri::s3::gdrive
