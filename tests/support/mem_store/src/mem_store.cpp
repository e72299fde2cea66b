/*
 * Keeps finished objects and open multipart uploads in two maps guarded by one mutex. A multipart
 * write gets a fresh upload id, gathers its parts through a MemSink, and becomes an object only on
 * completion, so readers never see a partial one. Aborting drops the parts instead. Parts and
 * objects draw their etags from one shared generation counter, so writing the same bytes again
 * still changes the etag.
 */
#include "kavri/test_mem/mem_store.hpp"

#include <fmt/format.h>

namespace kavri::test_mem {

using objstore::ListPage;
using objstore::ObjectMeta;
using objstore::Path;

namespace {
// The trailing slash keeps a listing of "a/b" from matching "a/bc". For the root the result is
// empty, which every key starts with.
std::string folder_of(const Path& prefix) { return prefix.is_root() ? std::string() : prefix.str() + "/"; }
std::string shown(const Path& p) { return p.is_root() ? "/" : p.str(); }
}  // namespace

// Holds only the upload's id and looks it up on each call, so a part sent after complete or abort
// gets NoSuchUpload. A sink dropped without either call leaves its upload counted in open_uploads.
class MemSink : public objstore::PartSink {
 public:
  MemSink(std::shared_ptr<MemStore> s, std::uint64_t id, std::string key) : s_(std::move(s)), id_(id), key_(std::move(key)) {}

  runtime::Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t, std::string data,
                                                 objstore::BodyProgress progress) override {
    // Reported before the lock is taken, so the callback never runs under the store's mutex. A
    // part refused below has therefore already reported its bytes.
    if (progress) progress(static_cast<std::int64_t>(data.size()));
    std::lock_guard lk(s_->m_);
    // Indexes start at 0 and part numbers at 1: with the default limit, index 9999 is part 10,000
    // and passes, while index 10,000 is refused.
    auto number = index + 1;
    if (number > s_->opt_.max_parts) {
      ++s_->stats_.refused_parts;
      co_return fail("upload part {}: InvalidArgument: Part number must be an integer between 1 and {}, inclusive (400 Bad Request)",
                     number, s_->opt_.max_parts);
    }
    auto it = s_->uploads_.find(id_);
    if (it == s_->uploads_.end()) co_return fail(ErrorKind::kNotFound, "upload part {}: NoSuchUpload: the upload is gone (404 Not Found)", number);
    MemStore::Object part;
    // The size must be read before `data` is moved from. With keep_bytes off it is all that
    // remains of the body.
    part.size = data.size();
    if (s_->opt_.keep_bytes) part.bytes = std::move(data);
    part.etag = fmt::format("part-{}-{}", number, ++s_->generation_);
    std::string etag = part.etag;
    // Sending a number again replaces the part and its etag, so a completion naming the older etag
    // fails. parts_received counts both sends.
    it->second.parts[static_cast<std::uint32_t>(number)] = std::move(part);
    ++s_->stats_.parts_received;
    s_->stats_.highest_part_number = std::max(s_->stats_.highest_part_number, static_cast<std::uint32_t>(number));
    co_return etag;
  }

  // Every check comes before the first change, so a refused completion leaves the upload open for
  // another try or an abort.
  runtime::Task<Result<ObjectMeta>> complete(std::vector<std::string> tokens, std::uint64_t total) override {
    std::lock_guard lk(s_->m_);
    auto it = s_->uploads_.find(id_);
    if (it == s_->uploads_.end()) co_return fail(ErrorKind::kNotFound, "complete {}: NoSuchUpload: the upload is gone (404 Not Found)", key_);
    auto& parts = it->second.parts;
    if (tokens.size() != parts.size()) co_return fail("complete {}: InvalidPart: {} parts named, {} held (400 Bad Request)", key_, tokens.size(), parts.size());
    std::string bytes;
    std::uint64_t size = 0;
    std::uint32_t n = 0;
    // The map runs in ascending order and `n` counts along, so numbers must be 1, 2, 3 without
    // gaps: held parts 1 and 3 fail at the second step, where 3 is not 2. The equal counts checked
    // above keep tokens[n - 1] in range.
    for (auto& [number, part] : parts) {
      if (number != ++n || tokens[n - 1] != part.etag) co_return fail("complete {}: InvalidPart: part {} (400 Bad Request)", key_, n);
      if (number != parts.size() && part.size < s_->opt_.min_part_size)
        co_return fail("complete {}: EntityTooSmall: part {} is {} bytes (400 Bad Request)", key_, number, part.size);
      size += part.size;
      if (s_->opt_.keep_bytes) bytes += part.bytes;
    }
    if (size != total) co_return fail("complete {}: the parts hold {} bytes, not {}", key_, size, total);
    // `parts` refers into the upload, so its size is read before the erase destroys it.
    s_->stats_.completed_parts = parts.size();
    s_->uploads_.erase(it);
    co_return s_->store_locked(key_, std::move(bytes), size);
  }

  runtime::Task<Result<void>> abort() override {
    std::lock_guard lk(s_->m_);
    // Erasing an unknown id does nothing, so aborting twice or after completion still succeeds.
    s_->uploads_.erase(id_);
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<MemStore> s_;
  std::uint64_t id_;
  std::string key_;
};

// The caller must already hold `m_`, which is not recursive. An object already under the key is
// replaced.
ObjectMeta MemStore::store_locked(const std::string& key, std::string bytes, std::uint64_t size) {
  Object o;
  o.bytes = std::move(bytes);
  o.size = size;
  o.etag = fmt::format("mem-{}", ++generation_);
  // Built before `o` is moved into the map, while its etag is still there.
  ObjectMeta m{Path::listed(key), size, o.etag, std::nullopt};
  objects_[key] = std::move(o);
  return m;
}

runtime::Task<Result<ObjectMeta>> MemStore::head(Path path) {
  std::lock_guard lk(m_);
  auto it = objects_.find(path.str());
  if (it == objects_.end()) co_return fail(ErrorKind::kNotFound, "head {}: NoSuchKey: no such object (404 Not Found)", shown(path));
  co_return ObjectMeta{path, it->second.size, it->second.etag, std::nullopt};
}

runtime::Task<Result<std::string>> MemStore::get_range(Path path, objstore::GetRange range, std::optional<std::string> if_match) {
  std::lock_guard lk(m_);
  auto it = objects_.find(path.str());
  if (it == objects_.end()) co_return fail(ErrorKind::kNotFound, "get {}: NoSuchKey: no such object (404 Not Found)", shown(path));
  auto& o = it->second;
  if (if_match && *if_match != o.etag)
    co_return fail("get {}: PreconditionFailed: the object changed (412 Precondition Failed)", shown(path));
  // On a 10-byte object, offset 10 with length 5 is refused, but with length 0 it gives an empty
  // string. An empty object can be read at offset 0 with any length.
  if (range.offset > o.size || (range.offset == o.size && range.length > 0 && o.size > 0))
    co_return fail("get {}: InvalidRange: bytes {} of {} (416 Range Not Satisfiable)", shown(path), range.offset, o.size);
  // The check above keeps the subtraction from wrapping. Offset 8 and length 5 on 10 bytes give 2
  // bytes.
  std::uint64_t n = std::min(range.length, o.size - range.offset);
  if (!opt_.keep_bytes) co_return std::string(n, '\0');
  co_return o.bytes.substr(range.offset, n);
}

runtime::Task<Result<ObjectMeta>> MemStore::put(Path path, std::string body) {
  std::lock_guard lk(m_);
  std::uint64_t size = body.size();
  if (!opt_.keep_bytes) body.clear();
  co_return store_locked(path.str(), std::move(body), size);
}

runtime::Task<Result<std::unique_ptr<objstore::PartSink>>> MemStore::start_parts(Path path) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(m_);
    id = next_upload_++;
    uploads_[id] = Upload{path.str(), {}};
  }
  // Works only when a shared_ptr owns the store. The sink then keeps the store alive.
  auto self = std::static_pointer_cast<MemStore>(shared_from_this());
  co_return std::unique_ptr<objstore::PartSink>(std::make_unique<MemSink>(std::move(self), id, path.str()));
}

runtime::Task<Result<ListPage>> MemStore::list_page(Path prefix, bool delimited, std::optional<std::string> token) {
  std::lock_guard lk(m_);
  std::string folder = folder_of(prefix);
  ListPage page;
  // The token is the first key of the next page, not the last of this one. If that key has been
  // removed meanwhile, lower_bound resumes at the one after it.
  auto it = token ? objects_.lower_bound(*token) : objects_.lower_bound(folder);
  std::size_t n = 0;
  for (; it != objects_.end() && it->first.starts_with(folder); ++it) {
    // Folded folders count as entries too. A page size of 0 is taken as 1, so each page makes
    // progress.
    if (n == std::max<std::uint32_t>(opt_.page_size, 1)) {
      page.next_token = it->first;
      break;
    }
    std::string_view rest = std::string_view(it->first).substr(folder.size());
    if (auto slash = rest.find('/'); delimited && slash != std::string_view::npos) {
      std::string sub = folder + std::string(rest.substr(0, slash));
      page.prefixes.push_back(Path::listed(sub));
      // Past every key of that folder: "/" sorts right before "0".
      it = objects_.lower_bound(sub + "0");
      // Undoes the loop's coming ++it. With "a/b/1", "a/b/2" and "a/c" under "a", the search lands
      // on "a/c", this steps back to "a/b/2", and the increment returns to "a/c". The key just
      // folded lies before the landing point, so stepping back is valid even from the end.
      --it;
    } else {
      page.objects.push_back(ObjectMeta{Path::listed(it->first), it->second.size, it->second.etag, std::nullopt});
    }
    ++n;
  }
  co_return page;
}

runtime::Task<Result<void>> MemStore::remove(Path path) {
  std::lock_guard lk(m_);
  // Removing a key that does not exist also succeeds.
  objects_.erase(path.str());
  co_return Result<void>{};
}

runtime::Task<Result<void>> MemStore::copy(Path from, Path to) {
  std::lock_guard lk(m_);
  auto it = objects_.find(from.str());
  if (it == objects_.end()) co_return fail(ErrorKind::kNotFound, "copy {}: NoSuchKey: no such object (404 Not Found)", shown(from));
  // A full copy, so the source keeps its bytes and copying a key onto itself works; the target
  // gets a new etag.
  Object o = it->second;
  store_locked(to.str(), std::move(o.bytes), o.size);
  co_return Result<void>{};
}

PartStats MemStore::part_stats() const {
  std::lock_guard lk(m_);
  return stats_;
}

std::size_t MemStore::open_uploads() const {
  std::lock_guard lk(m_);
  return uploads_.size();
}

std::shared_ptr<MemStore> make_mem_store(MemStoreOptions o) { return std::make_shared<MemStore>(o); }

}  // namespace kavri::test_mem
