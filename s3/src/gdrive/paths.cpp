// Drive paths: Drive has ids, not paths, so "a/b/c" is resolved one name at a time from the
// root through files.list queries, and every answer is remembered in the session's
// folder-id cache. Missing folders are made by Drive's store, under the session's creation
// lock, so concurrent uploads into a new folder create it once.
#include <unordered_set>

#include <fmt/format.h>

#include "internal.hpp"
#include "kavri/s3/gdrive_client.hpp"
#include "kavri/s3/gdrive_store.hpp"

namespace kavri::s3::gdrive {

namespace {

// Turns slash-separated paths into Drive ids, and lists, walks and deletes by them. A path is
// trimmed first, and the trimmed form is its key in the session's cache. drive_ensure_folder and
// drive_resolve_path accept a cached id and query Drive on a miss; resolve_fresh walks from the
// root and only compares the cached id, which is why deletion goes through it. In the lookups a
// failed Result means that a step went wrong, while an empty optional in a good one means that
// nothing was found. Sessions are taken by reference and must outlive the awaited task.
constexpr std::string_view kFindFields = "files(id,name,mimeType,size,modifiedTime)";
// Asks for nextPageToken as well, which drive_list_folder needs to go on to the next page; the
// single lookup above uses just the first match.
constexpr std::string_view kListFields = "nextPageToken,files(id,name,mimeType,size,modifiedTime)";

bool accepts(const FolderEntry& e, KindFilter f) {
  switch (f) {
    case KindFilter::kAny: return true;
    case KindFilter::kFolder: return e.is_folder;
    case KindFilter::kNotFolder: return !e.is_folder;
  }
  // Reached only by a value outside the three enumerators, which then matches nothing.
  return false;
}

// A size for display in a walk: missing, malformed or too large text counts as 0 and does not end
// the walk, so 0 does not prove an empty file.
std::uint64_t walk_size(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: with v = 1844674407370955161 a last digit of 5
    // still fits and gives UINT64_MAX, while 6 makes the right side one smaller and returns 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Empty names are dropped, so "a//b" gives "a" and "b". The loop ends because i moves past the
// slash found, or past the end of the text, on each pass.
std::vector<std::string> segments(const std::string& t) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= t.size()) {
    auto j = t.find('/', i);
    if (j == std::string::npos) j = t.size();
    if (j > i) out.push_back(t.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Only the outer slashes go: "//a/b/" becomes "a/b", and "/" becomes the empty string, which
// callers must treat as the root.
std::string trim_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// For text placed between single quotes in a files.list query: it's becomes it\'s, so the quote
// does not end the literal. One pass over the input keeps the added backslashes from being escaped
// again.
std::string escape_drive_query(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An entry of the wrong kind counts as a miss, not as proof of absence: Drive lets a file and a
// folder share a name, so the caller must still ask.
std::optional<std::string> cached_folder_id(const FolderIdCache& c, const std::string& path, KindFilter f) {
  auto e = c.get(path);
  if (!e || !accepts(*e, f)) return std::nullopt;
  return e->id;
}

void remember_folder_id(FolderIdCache& c, const std::string& path, std::string id, bool is_folder) {
  c.put(path, FolderEntry{std::move(id), is_folder});
}

void forget_folder_ids(FolderIdCache& c, const std::string& path) { c.erase_tree(path); }

Task<Result<std::optional<FileMeta>>> drive_find_child(const DriveSession& s, std::string parent_id, std::string name,
                                                       KindFilter f) {
  std::string q = fmt::format("name = '{}' and '{}' in parents and trashed = false", escape_drive_query(name),
                              escape_drive_query(parent_id));
  // The kind is filtered in the query, so a file with the same name cannot take the place of the
  // folder wanted, or the other way round.
  if (f == KindFilter::kFolder) q += fmt::format(" and mimeType = '{}'", kDriveFolderMime);
  if (f == KindFilter::kNotFolder) q += fmt::format(" and mimeType != '{}'", kDriveFolderMime);
  std::string url = s.options->endpoints.api_base + "/files?" +
                    detail::form_encode({{"q", q}, {"pageSize", "2"}, {"fields", std::string(kFindFields)}});
  BuildRequest build = [&] { return detail::base_request(*s.http, "GET", url); };
  auto resp = co_await drive_authorized_request(s, "files.list", s.options->timings.request_limit, build);
  if (!resp) co_return fail(resp.error());
  std::optional<std::string> next;
  auto files = detail::read_file_list("files.list", *resp, next);
  if (!files) co_return fail(files.error());
  if (files->empty()) co_return std::optional<FileMeta>();
  // Names need not be unique in a Drive folder; of several matches the first one Drive lists is
  // taken.
  co_return std::optional<FileMeta>(std::move(files->front()));
}

// With `create` false a missing folder gives an empty optional; with `create` true the result is
// an id or an error. The empty path gives "root", the alias Drive accepts for the top folder's id.
Task<Result<std::optional<std::string>>> drive_ensure_folder(const DriveSession& s, std::string path, bool create) {
  using Out = std::optional<std::string>;
  std::string t = trim_slashes(path);
  if (t.empty()) co_return Out("root");
  if (auto hit = cached_folder_id(*s.folder_ids, t, KindFilter::kFolder)) co_return Out(*hit);
  const std::vector<std::string> segs = segments(t);
  if (create) {
    // Folders are made in one place, Drive's store, under the session's creation lock.
    std::vector<std::string_view> pieces(segs.begin(), segs.end());
    // Named: g++ 12 destroys temporaries of a co_await's arguments twice.
    objstore::StorePtr store = make_drive_store(s);
    objstore::Path at = objstore::Path::from_pieces(pieces);
    auto made = co_await drive_make_folder(std::move(store), std::move(at));
    if (!made) co_return fail(made.error());
    remember_folder_id(*s.folder_ids, t, *made, true);
    co_return Out(std::move(*made));
  }
  std::string current = "root";
  std::string walked;
  // For "a/b/c" the keys tried are "a", "a/b" and "a/b/c". A cached prefix saves its request, and
  // folders found on the way stay remembered even when a later name is missing.
  for (const std::string& seg : segs) {
    walked = walked.empty() ? seg : walked + "/" + seg;
    if (auto hit = cached_folder_id(*s.folder_ids, walked, KindFilter::kFolder)) {
      current = *hit;
      continue;
    }
    auto found = co_await drive_find_child(s, current, seg, KindFilter::kFolder);
    if (!found) co_return fail(found.error());
    if (!*found) co_return Out();
    remember_folder_id(*s.folder_ids, walked, (*found)->id, true);
    current = (*found)->id;
  }
  co_return Out(current);
}

Task<Result<std::optional<std::string>>> drive_resolve_path(const DriveSession& s, std::string path, KindFilter f) {
  using Out = std::optional<std::string>;
  std::string t = trim_slashes(path);
  // The root has no name and no parent to look it up in, so here the empty path finds nothing,
  // unlike in drive_ensure_folder.
  if (t.empty()) co_return Out();
  if (auto hit = cached_folder_id(*s.folder_ids, t, f)) co_return Out(*hit);
  auto [folder, name] = detail::split_last(t);
  // For a single name `folder` is empty, which resolves to "root".
  auto folder_id = co_await drive_ensure_folder(s, folder, false);
  if (!folder_id) co_return fail(folder_id.error());
  if (!*folder_id) co_return Out();
  auto found = co_await drive_find_child(s, **folder_id, name, f);
  if (!found) co_return fail(found.error());
  if (!*found) co_return Out();
  // The kind comes from Drive's answer, not from `f`, since kAny does not tell which it was.
  remember_folder_id(*s.folder_ids, t, (*found)->id, (*found)->is_folder());
  co_return Out((*found)->id);
}

Task<Result<std::optional<detail::FreshItem>>> detail::resolve_fresh(const DriveSession& s, std::string path,
                                                                     KindFilter f) {
  using Out = std::optional<FreshItem>;
  std::string t = trim_slashes(path);
  if (t.empty()) co_return Out();
  auto cached = s.folder_ids->get(t);
  // A fresh walk from the root: cached ids of the path or its folders may name items that
  // another program has since moved or renamed.
  std::string current = "root";
  auto segs = segments(t);
  std::optional<FreshItem> item;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    bool last = i + 1 == segs.size();
    // Only the last name is held to the caller's filter; the ones before it must be folders to be
    // walked through.
    auto found = co_await drive_find_child(s, current, segs[i], last ? f : KindFilter::kFolder);
    if (!found) co_return fail(found.error());
    if (!*found) {
      forget_folder_ids(*s.folder_ids, t);
      co_return Out();
    }
    if (last) item = FreshItem{std::move(**found), current};
    // Once `item` is set, the metadata in `found` has been moved from, so the id must be read from
    // `item`.
    current = item ? item->meta.id : (*found)->id;
  }
  if (!item) co_return Out();
  // This check needs an earlier cached id; with none, whatever the walk found is accepted. The old
  // entry is dropped before failing, so it cannot answer later lookups.
  if (cached && cached->id != item->meta.id) {
    forget_folder_ids(*s.folder_ids, t);
    co_return fail("{} changed in Google Drive since it was listed — list the folder again", t);
  }
  remember_folder_id(*s.folder_ids, t, item->meta.id, item->meta.is_folder());
  co_return item;
}

Task<Result<std::optional<std::string>>> drive_resolve_for_change(const DriveSession& s, std::string path,
                                                                  KindFilter f) {
  auto item = co_await detail::resolve_fresh(s, std::move(path), f);
  if (!item) co_return fail(item.error());
  if (!*item) co_return std::optional<std::string>();
  co_return std::optional<std::string>((*item)->meta.id);
}

Task<Result<std::vector<FileMeta>>> drive_list_folder(const DriveSession& s, std::string folder_id) {
  const DriveLimits& limits = s.options->limits;
  std::string q = fmt::format("'{}' in parents and trashed = false", escape_drive_query(folder_id));
  std::vector<FileMeta> result;
  std::string token;
  // Every token this listing was given: one seen before (not only the last) would page in a
  // circle for ever.
  std::unordered_set<std::string> seen_tokens;
  for (std::size_t pages = 0;; ++pages) {
    // Checked before the request: with a limit of 3, three pages are fetched, and a token on the
    // third leads to this error.
    if (pages == limits.list_pages)
      co_return fail("files.list: more than {} pages in one folder — Drive's listing does not end", limits.list_pages);
    std::vector<std::pair<std::string, std::string>> query = {
        {"q", q}, {"pageSize", "1000"}, {"fields", std::string(kListFields)}};
    // The first request has no token; later ones repeat the same query, to which the token
    // belongs.
    if (!token.empty()) query.emplace_back("pageToken", token);
    std::string url = s.options->endpoints.api_base + "/files?" + detail::form_encode(query);
    BuildRequest build2 = [&] { return detail::base_request(*s.http, "GET", url); };
    auto resp = co_await drive_authorized_request(s, "files.list", s.options->timings.request_limit, build2);
    if (!resp) co_return fail(resp.error());
    std::optional<std::string> next;
    auto files = detail::read_file_list("files.list", *resp, next);
    if (!files) co_return fail(files.error());
    // `result` never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and
    // 8 held, a page of 2 is taken and one of 3 fails.
    if (files->size() > limits.list_entries - result.size())
      co_return fail("files.list: more than {} entries in one folder — Drive's listing does not end",
                     limits.list_entries);
    for (auto& f : *files) result.push_back(std::move(f));
    // Only a missing or empty token ends the listing; a page without files but with a token does
    // not.
    if (!next || next->empty()) co_return result;
    if (!seen_tokens.insert(*next).second)
      co_return fail("files.list: Drive gave a page token it had given before — its listing would never end");
    token = *next;
  }
}

// Returns the files below a folder with their full paths and sizes; folders themselves are not in
// the result. A missing folder gives an empty list, just as an empty one does. `pending` is a
// stack, so the folder added last is listed first, and siblings with equal names give the same
// path twice.
Task<Result<std::vector<std::pair<std::string, std::uint64_t>>>> drive_walk_folder(const DriveSession& s,
                                                                                   std::string path) {
  using Out = std::vector<std::pair<std::string, std::uint64_t>>;
  std::string t = trim_slashes(path);
  auto root = co_await drive_ensure_folder(s, t, false);
  if (!root) co_return fail(root.error());
  if (!*root) co_return Out();
  std::vector<std::pair<std::string, std::string>> pending = {{t, **root}};
  Out result;
  // Each folder is listed once, and the walk as a whole holds what one listing may: a server
  // that names a folder inside itself, or an endless tree, ends the walk with an error.
  std::unordered_set<std::string> listed;
  std::size_t entries = 0;
  const std::size_t limit = s.options->limits.list_entries;
  while (!pending.empty()) {
    // Moves the pair out into new storage, so `at` and `id` stay valid after pop_back.
    auto [at, id] = std::move(pending.back());
    pending.pop_back();
    // Keyed by id, not path: a folder reached by two paths is listed under the first one taken
    // from the stack.
    if (!listed.insert(id).second) continue;
    auto children = co_await drive_list_folder(s, id);
    if (!children) co_return fail(children.error());
    if (children->size() > limit - entries)
      co_return fail("files.list: more than {} files and folders below {} — Drive's listing does not end", limit,
                     t.empty() ? std::string("the Drive root") : t);
    // Counts the children before names are skipped below, so entries left out still use up the
    // limit.
    entries += children->size();
    for (const FileMeta& c : *children) {
      // A name holding "/" has no path of its own: as one it would stand for another item. It is
      // left out silently; nothing of the user's names is logged.
      if (c.name.find('/') != std::string::npos) continue;
      std::string child = at.empty() ? c.name : at + "/" + c.name;
      remember_folder_id(*s.folder_ids, child, c.id, c.is_folder());
      if (c.is_folder()) {
        pending.emplace_back(child, c.id);
      } else {
        result.emplace_back(child, walk_size(c.size));
      }
    }
  }
  co_return result;
}

Task<Result<void>> drive_delete_file(const DriveSession& s, std::string id) {
  std::string url = s.options->endpoints.api_base + "/files/" + detail::path_segment(id);
  BuildRequest build3 = [&] { return detail::base_request(*s.http, "DELETE", url); };
  auto resp = co_await drive_authorized_request(s, "files.delete", s.options->timings.request_limit, build3);
  if (!resp) co_return fail(resp.error());
  // An error status can arrive as a good Result holding a response, so success of the request
  // alone does not mean the file was deleted.
  if (resp->status < 200 || resp->status > 299) co_return fail("{}", detail::http_error("files.delete", *resp));
  co_return Result<void>{};
}

Task<Result<void>> drive_delete_path(const DriveSession& s, std::string path) {
  std::string t = trim_slashes(path);
  if (t.empty()) co_return fail("the Drive root cannot be deleted");
  // kAny lets this delete folders too, and Drive removes a folder together with what it holds. The
  // fresh walk matters here: a stale cached id could name an item that now lives elsewhere.
  auto id = co_await drive_resolve_for_change(s, t, KindFilter::kAny);
  if (!id) co_return fail(id.error());
  if (!*id) co_return fail("no such file in Drive: {}", t);
  auto done = co_await drive_delete_file(s, **id);
  if (!done) co_return fail(done.error());
  // The lookup above has just remembered this path, so it must be forgotten again, and only after
  // the delete succeeded: until then the item still exists.
  forget_folder_ids(*s.folder_ids, t);
  co_return Result<void>{};
}

}  // namespace kavri::s3::gdrive
