// Downloads into a staging name and the placement onto the destination.
#include "kavri/cloud/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kavri/cloud/ops.hpp"
#include "kavri/cloud/request.hpp"
#include "kavri/runtime/local_names.hpp"
#include "text.hpp"

namespace kavri::cloud {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Looks at the name itself, so a link whose target is gone still counts as present.
bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A bare "a.txt" has an empty parent, which no system call could open; "." stands for it.
fs::path folder_of(const fs::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string name_of(const fs::path& p) { return last_component_name(p).value_or("download"); }

// Syncing a folder stores the names in it, which syncing the files' data does not do. O_NOFOLLOW
// makes the open fail on a link, so nothing outside the item is touched.
void fsync_path(const fs::path& p, bool dir) {
  int fd = ::open(p.c_str(), (dir ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

// The item and everything in it on stable storage before it takes the destination's name.
Result<void> flush_item(const fs::path& p, bool is_folder) {
  if (!is_folder) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("{}", errno_text(errno));
    int rc;
    // A signal may interrupt the sync before it is done, so that case is tried again.
    while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (rc != 0) return fail("{}", errno_text(e));
    return {};
  }
  std::error_code ec;
  // The error-code forms keep the walk from throwing. A failed step ends the loop with ec set,
  // which is tested after it; folders behind links are not entered.
  for (fs::recursive_directory_iterator it(p, fs::directory_options::none, ec), end; !ec && it != end; it.increment(ec)) {
    // The status of the entry itself: a link is neither a regular file nor a folder here, and is
    // passed over.
    auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st)) fsync_path(it->path(), false);
    if (fs::is_directory(st)) fsync_path(it->path(), true);
  }
  if (ec) return fail("{}", ec.message());
  // The iterator does not yield the starting folder, so its own entries are synced here, last.
  fsync_path(p, true);
  return {};
}

// Moves `from` onto `to` only while nothing is there. EEXIST when something is.
int move_no_replace(const fs::path& from, const fs::path& to, bool is_folder) {
  // The kernel tests and renames in one step; a separate look at `to` would leave a gap in which
  // another program could create it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  // Only the codes that can mean "flag not supported" lead to the fallback; EEXIST and the rest go
  // straight to the caller.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return e;
  // A file system without the flag: a hard link never replaces a name; a folder takes a name
  // it first made for itself.
  if (!is_folder) {
    // link fails with EEXIST when the name is taken. Until the unlink that follows, the same file
    // has both names, so it is never without one.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
  }
  // mkdir claims the name and fails when it exists. The rename may then replace the folder because
  // it is empty; if something was put in it meanwhile, the rename fails with ENOTEMPTY, which
  // place_download reads as a lost race.
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved before rmdir can change errno. rmdir removes only an empty folder, so whatever others
    // placed there stays.
    int e2 = errno;
    ::rmdir(to.c_str());
    return e2;
  }
  return 0;
}

// Reserves the first free staging name: an empty file or folder made exclusively.
Result<fs::path> reserve_staging(const DownloadJob& job, bool folder) {
  std::error_code ec;
  auto dir = folder_of(job.final_path);
  // Missing parent folders are made first, since the staging name lies beside the destination.
  fs::create_directories(dir, ec);
  if (ec) return fail("create {}: {}", dir.string(), ec.message());
  // Both ends are tried: 0 gives the plain name, 1 to 9999 the numbered ones and 10000 the "-new"
  // one, so no name is tried twice.
  for (unsigned k = 0; k <= 10'000; ++k) {
    auto p = staging_name(job.final_path, job.transfer_id, k, ".partial");
    if (folder) {
      // This folder is later renamed to the destination, so the mode the umask leaves here is the
      // one the user ends up with.
      if (::mkdir(p.c_str(), 0777) == 0) return p;
    } else {
      // O_EXCL makes the test and the creation one step, so two downloads cannot get the same
      // name. The descriptor is closed at once; the empty file alone holds the name.
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        return p;
      }
    }
    // A taken name moves on to the next number; any other error would repeat for each name, so it
    // ends the search.
    if (errno != EEXIST) return fail("create {}: {}", p.string(), errno_text(errno));
  }
  return fail("create {}: every staging name is taken", staging_name(job.final_path, job.transfer_id, 0, ".partial").string());
}

// An empty argument leaves its field alone, so recording the archive's temporary file later does
// not erase the staging path.
void set_staging(const DownloadJob& job, const fs::path& p, const fs::path& tmp = {}) {
  std::lock_guard lk(job.staging->m);
  if (!p.empty()) job.staging->path = p;
  if (!tmp.empty()) job.staging->archive_tmp = tmp;
}

// A given count selects the folder text, even when it is 0. The notes are added after the
// replacements, so braces inside file names in them stay as they are.
std::string success_text(const DownloadJob& job, std::optional<std::size_t> files, const std::string& notes) {
  std::string t = files ? replace_all(job.saved_folder_text, "{n}", std::to_string(*files)) : job.saved_text;
  t = replace_all(t, "{name}", job.display_name);
  return replace_all(t, "{dir}", folder_of(job.final_path).string()) + notes;
}

// The folder walk: every file below the folder, with its path below the staging folder, and
// the items that were given other local names or left out.
struct WalkFile {
  std::string remote;
  // One local name per level, so a remote name never decides where a file lands on disk.
  std::vector<std::string> local_parts;
  std::uint64_t size = 0;
  // When false, fetch_folder downloads the file without checking its length against `size`.
  bool size_listed = true;
};
struct FolderWalk {
  std::vector<WalkFile> files;
  std::vector<std::string> renamed;  // "“remote” → “local”", below the walked folder
  std::vector<std::string> skipped;  // "“remote” (why)"
};

// Each part goes through shown_name on its own, which keeps the "/" between parts a real
// separator.
std::string joined(const std::vector<std::string>& parts, bool shown) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += shown ? shown_name(p) : p;
  }
  return out;
}

std::string shown_folder(const std::string& remote) { return remote.empty() ? std::string("/") : shown_name(remote); }

// Why an entry of a listing cannot be fetched as an item of its own (its cloud path would name
// another item), or "" when it can.
std::string unusable_name(const DownloadJob& job, const std::string& n) {
  if (n.empty()) return job.skip_no_name;
  // Inside a path these would mean the folder itself or its parent.
  if (n == "." || n == "..") return job.skip_dot;
  // A separator in a name would make one entry look like several levels.
  if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos) return job.skip_slash;
  return {};
}

// Lists the tree below the job's folder, depth first (the folder found last listed first).
// Every entry takes a local name of its own within its local folder (the rule every page uses
// for names the disk cannot hold); a folder met a second time, a tree deeper than the limit,
// and more entries or listings than the limits allow end the walk with an error.
runtime::Task<CloudResult<FolderWalk>> walk_folder(const DownloadJob& job) {
  struct Pending {
    std::string remote;
    std::vector<std::string> rel;    // the remote names below the walked folder
    std::vector<std::string> local;  // their local names
    std::size_t depth = 0;
  };
  const WalkLimits& lim = job.walk_limits;
  std::vector<Pending> stack{{trim_slashes(job.remote_path), {}, {}, 0}};
  std::unordered_set<std::string> seen{stack.front().remote};
  FolderWalk out;
  std::size_t listings = 0, entries_seen = 0;
  while (!stack.empty()) {
    // Moved out before the pop: a reference into the stack would dangle here and again whenever a
    // later push makes it grow.
    Pending cur = std::move(stack.back());
    stack.pop_back();
    // Tested before the request, so exactly lim.listings requests are possible.
    if (listings >= lim.listings)
      co_return cloud_fail_other(fmt::format("list {}: more than {} folder listings — the service's folder tree does not end",
                                             shown_folder(cur.remote), lim.listings));
    ++listings;
    auto entries = co_await list_folder(job.client, cur.remote);
    if (!entries) co_return cloud_fail(std::move(entries.error()));
    // This check keeps entries_seen at or below the limit, so the subtraction cannot wrap. With a
    // limit of 1000 and 900 seen, a listing of 100 passes and one of 101 ends the walk.
    if (entries->size() > lim.entries - entries_seen)
      co_return cloud_fail_other(fmt::format("list {}: more than {} files and folders — the service's listing does not end",
                                             shown_folder(cur.remote), lim.entries));
    entries_seen += entries->size();
    // Which entries are items of their own, and their local names: first those whose names
    // the disk takes as they are, then the others, numbered where their names are taken.
    const std::size_t n = entries->size();
    // Both run parallel to the entries; an empty `why` marks an entry that is kept.
    std::vector<std::string> why(n), local_name(n);
    std::unordered_set<std::string> listed;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& name = (*entries)[i].name;
      why[i] = unusable_name(job, name);
      // Only usable names enter the set. The first entry of a name is kept and later ones are
      // skipped, as they would all lead to the same cloud path.
      if (why[i].empty() && !listed.insert(name).second) why[i] = job.skip_twice;
    }
    runtime::LocalNameTable names;
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = (*entries)[i];
        if (!why[i].empty()) continue;
        std::string base = runtime::local_file_name(e.name);
        // True for unchanged names in pass 0 and for changed ones in pass 1, so each usable entry
        // takes exactly one name. Were it one pass, a changed name listed early could claim the
        // name of a file that needs no change.
        if ((base == e.name) == (pass == 0)) local_name[i] = names.take(base, e.is_dir);
      }
    }
    // Back in listing order, whichever pass gave the name. A skipped folder is not pushed, so
    // nothing below it is listed or fetched.
    for (std::size_t i = 0; i < n; ++i) {
      const Entry& e = (*entries)[i];
      std::vector<std::string> rel = cur.rel;
      rel.push_back(e.name);
      if (!why[i].empty()) {
        out.skipped.push_back(fmt::format("\u201c{}\u201d ({})", joined(rel, true), why[i]));
        continue;
      }
      // Built from the remote name, since the service does not know the local one.
      std::string child = cur.remote + "/" + e.name;
      std::vector<std::string> local = cur.local;
      local.push_back(std::move(local_name[i]));
      // Compares this level only: files below a renamed folder are not reported again for their
      // parent's change.
      if (local.back() != e.name)
        out.renamed.push_back(fmt::format("\u201c{}\u201d \u2192 \u201c{}\u201d", joined(rel, true), joined(local, true)));
      if (!e.is_dir) {
        out.files.push_back(WalkFile{std::move(child), std::move(local), e.size, e.size_listed});
        continue;
      }
      // The walked folder has depth 0. With a limit of 3, folders at depth 3 are listed and their
      // files fetched, but a folder inside them ends the walk.
      if (cur.depth + 1 > lim.depth)
        co_return cloud_fail_other(fmt::format("list {}: folders deeper than {} levels — the service's folder tree does not end",
                                               shown_folder(cur.remote), lim.depth));
      // The set spans the whole walk, unlike `listed`, which starts anew with each folder.
      if (!seen.insert(child).second)
        co_return cloud_fail_other(fmt::format("list {}: the service names the folder {} a second time in one walk",
                                               shown_folder(cur.remote), shown_folder(child)));
      // Pushed, not listed at once: pending folders live on this heap-held stack, so a deep tree
      // does not nest coroutines.
      stack.push_back(Pending{std::move(child), std::move(rel), std::move(local), cur.depth + 1});
    }
  }
  co_return out;
}

// "a, b, c, and 2 more": the first few items of a list.
std::string few(const DownloadJob& job, const std::vector<std::string>& items) {
  constexpr std::size_t kShown = 5;
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  // Seven items show the first five, then the "more" text with 2.
  if (items.size() > kShown) out += ", " + replace_all(job.more_text, "{n}", std::to_string(items.size() - kShown));
  return out;
}

std::string walk_notes(const DownloadJob& job, const FolderWalk& walk) {
  std::string out;
  // An empty list adds nothing, so a download without surprises has no notes. {n} is filled before
  // {list}, so a file name that contains "{n}" is left as it is.
  auto add = [&](const std::string& text, const std::vector<std::string>& items) {
    if (items.empty()) return;
    std::string t = replace_all(text, "{n}", std::to_string(items.size()));
    out += " " + replace_all(std::move(t), "{list}", few(job, items));
  };
  add(job.renamed_text, walk.renamed);
  add(job.skipped_text, walk.skipped);
  return out;
}

// Returns "" on success, else the text of the error. `count` and `notes` are set only on success,
// and the caller has to keep them alive until this task ends.
runtime::Task<std::string> fetch_folder(const DownloadJob& job, const fs::path& staging, std::size_t& count,
                                        std::string& notes) {
  auto walked = co_await walk_folder(job);
  // The whole tree is listed before the first byte is fetched, so a refused listing or an exceeded
  // limit costs no transfer and the total is known from the start.
  if (!walked) co_return walked.error().text();
  const std::vector<WalkFile>& files = walked->files;
  std::uint64_t total = 0, done = 0;
  for (const auto& f : files) total += f.size;
  for (const auto& f : files) {
    fs::path local = staging;
    for (const auto& part : f.local_parts) local /= part;
    // Shifts each file's progress by the files before it: with sizes 10, 20 and 30, the third
    // reports from 30 of 60.
    ProgressFn p = job.progress ? progress_with_offset(job.progress, done, total) : nullptr;
    std::optional<std::uint64_t> expected;
    // Without a listed size there is nothing to compare, and the body's end is taken as it comes.
    if (f.size_listed) expected = f.size;
    auto r = co_await download_file(job.client, f.remote, local, p, expected);
    // One failed file fails the folder; what was fetched so far stays in staging for
    // cloud_download_task to remove.
    if (!r) co_return r.error().text();
    done += f.size;
  }
  // Brings the progress to its end even when there was no file to report any.
  report(job.progress, total, total);
  count = files.size();
  notes = walk_notes(job, *walked);
  co_return std::string();
}

// The archive's file writer: pieces gather into a buffer, and a full buffer is written on the
// blocking pool in the background while the next pieces arrive; one write at a time, in order.
// A failed write is reported by the next call.
class BackgroundWriter {
 public:
  static constexpr std::size_t kBuffer = 1u << 20;

  BackgroundWriter(runtime::Executor ex, std::shared_ptr<PositionalFile> file) : ex_(std::move(ex)), file_(std::move(file)) {}

  // Pieces are not split, so a buffer can exceed 1 MiB: 900 KiB waiting plus a piece of 200 KiB go
  // out as one write of 1100 KiB.
  runtime::Task<Result<void>> write(std::string_view data) {
    pending_.append(data);
    if (pending_.size() < kBuffer) co_return Result<void>{};
    co_return co_await start();
  }
  // Writes what is left, waits for the last write, and syncs the file to stable storage.
  runtime::Task<Result<void>> finish() {
    // start hands over the rest, wait sees it written, and only then does the sync run; a sync any
    // earlier would miss the last bytes.
    if (auto ok = co_await start(); !ok) co_return ok;
    if (auto ok = co_await wait(); !ok) co_return ok;
    auto sync_job = [file = file_] { return file->sync_all(); };
    co_return co_await runtime::spawn_blocking(std::move(sync_job));
  }
  // Waits for a write still running (so nothing writes the file after the caller removed it).
  runtime::Task<void> settle() { (void)co_await wait(); }

 private:
  runtime::Task<Result<void>> wait() {
    // No handle means that nothing was started or that its result was already taken; both count as
    // success.
    if (!running_.valid()) co_return Result<void>{};
    auto r = co_await running_.join();
    // Cleared so that the same write is not joined twice, which lets settle run after an error or
    // after finish.
    running_ = {};
    co_return r;
  }
  // Waits for the write before, then hands the buffer to a new one.
  runtime::Task<Result<void>> start() {
    // This keeps writes to one at a time and is where an earlier failure surfaces; after one, no
    // further buffer is written.
    if (auto ok = co_await wait(); !ok) co_return ok;
    if (pending_.empty()) co_return Result<void>{};
    // The job shares ownership of its data, so pending_ can fill again while the write runs. At
    // most two buffers exist: one being written and one filling.
    auto data = std::make_shared<const std::string>(std::move(pending_));
    pending_ = std::string();
    // The extra 256 KiB leave room for the piece that crosses the 1 MiB mark without another
    // allocation.
    pending_.reserve(kBuffer + (256u << 10));
    // The offset is copied into the job, because offset_ moves on before the write has run.
    auto job = [file = file_, data, at = offset_] {
      return file->write_at(at, std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
    };
    offset_ += data->size();
    // Started without being awaited, which lets the caller receive the next pieces meanwhile.
    running_ = runtime::spawn(ex_, runtime::spawn_blocking(std::move(job)));
    co_return Result<void>{};
  }

  runtime::Executor ex_;
  std::shared_ptr<PositionalFile> file_;
  std::string pending_;
  std::uint64_t offset_ = 0;
  runtime::JoinHandle<Result<void>> running_;
};

// Returns "" once the complete archive has taken the staging name, else the error text, with its
// temporary file removed if it had been made.
runtime::Task<std::string> fetch_archive(const DownloadJob& job, const fs::path& staging) {
  const std::string url = job.client.base_url + "/zip?path=" + cloud_path_encode(job.remote_path);
  BusyRetry opts;
  opts.window_secs = busy_retry_window();
  opts.subject = "the archive";
  opts.failure_step = "download zip";
  opts.clock = job.clock;
  // A builder, not a request, so that an attempt made again starts from a fresh one.
  std::function<http::Request()> build = [url] {
    http::Request r;
    r.url = url;
    // Lifts the cap on the body; the loop below holds it to the declared length instead.
    r.max_body = SIZE_MAX;
    return r;
  };
  auto reply = co_await open_busy_retried(job.client, std::move(build), opts);
  if (!reply) co_return reply.error().text();
  auto declared = zip_total_length(reply->headers);
  if (!declared) co_return declared.error().text();
  const std::uint64_t total = *declared;
  // The archive's own temporary file, made exclusively beside the staging name.
  auto blocking_job1 = [staging]() -> Result<std::pair<fs::path, int>> {
    fs::path base = partial_download_path(staging);
    for (unsigned k = 0; k < 100; ++k) {
      // The plain name first, then "-1" up to "-99".
      fs::path p = k == 0 ? base : fs::path(base.string() + "-" + std::to_string(k));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      // The open descriptor goes along with the path, so the bytes go into the very file made here
      // and the name is not opened a second time.
      if (fd >= 0) return std::pair{p, fd};
      if (errno != EEXIST) return fail("create {}: {}", p.string(), errno_text(errno));
    }
    return fail("create {}: every name is taken", base.string());
  };
  auto made = co_await runtime::spawn_blocking(std::move(blocking_job1));
  if (!made) co_return made.error().message;
  const fs::path tmp = made->first;
  // Recorded before the first byte arrives, so the cleanup can find the file however the download
  // ends.
  set_staging(job, {}, tmp);
  auto file = std::make_shared<PositionalFile>(made->second);
  auto ex = co_await boost::asio::this_coro::executor;
  BackgroundWriter writer(ex, file);
  // Waits for a running write before removing the file. It captures locals by reference, so it
  // must be awaited before this function returns.
  auto discard = [&]() -> runtime::Task<void> {
    co_await writer.settle();
    auto blocking_job2 = [tmp] { ::unlink(tmp.c_str()); };
    co_await runtime::spawn_blocking(std::move(blocking_job2));
  };
  std::uint64_t got = 0;
  std::string failure;
  while (failure.empty()) {
    auto piece = co_await reply->body.next();
    if (!piece) {
      failure = fmt::format("download zip: {} (after {} of {} bytes)", piece.error().message, got, total);
      break;
    }
    // An empty piece marks a clean end of the body; whether it came too early is decided after the
    // loop.
    if (!*piece) break;
    const std::string& data = **piece;
    // `got` never exceeds `total`, so the subtraction cannot wrap, and nothing beyond the declared
    // length is written.
    if (data.size() > total - got) {
      failure = fmt::format("download zip: archive longer than the declared {} bytes", total);
      break;
    }
    auto wrote = co_await writer.write(data);
    // The error may belong to an earlier buffer, as writes finish in the background.
    if (!wrote) {
      failure = fmt::format("write archive: {}", wrote.error().message);
      break;
    }
    got += data.size();
    report(job.progress, got, total);
  }
  // A clean end is not enough: 60 bytes of a declared 100 must not be placed as a finished
  // archive.
  if (failure.empty() && got != total) failure = fmt::format("download zip: the archive ended after {} of {} bytes", got, total);
  if (failure.empty()) {
    // Runs only for a complete body, and has to succeed before the rename gives the data the
    // staging name.
    auto synced = co_await writer.finish();
    if (!synced) failure = fmt::format("write archive: {}", synced.error().message);
  }
  file.reset();
  if (!failure.empty()) {
    co_await discard();
    co_return failure;
  }
  auto blocking_job5 = [tmp, staging]() -> Result<void> {
    // Over the staging name this job reserved for itself.
    if (::rename(tmp.c_str(), staging.c_str()) != 0) return fail("{}", errno_text(errno));
    return {};
  };
  auto moved = co_await runtime::spawn_blocking(std::move(blocking_job5));
  if (!moved) {
    co_await discard();
    co_return fmt::format("rename {} \u2192 {}: {}", tmp.string(), staging.string(), moved.error().message);
  }
  report(job.progress, total, total);
  co_return std::string();
}

}  // namespace

// For "a.txt" and id 7: ".a.txt.kavri-7.partial", with k = 2 ".a.txt.kavri-7-2.partial", and above
// 9999 ".a.txt.kavri-7-new.partial". The name lies in the destination's own folder, so the final
// move is a rename and not a copy.
fs::path staging_name(const fs::path& final_path, std::uint64_t id, unsigned k, std::string_view suffix) {
  std::string n = name_of(final_path);
  std::string file = k == 0        ? fmt::format(".{}.kavri-{}{}", n, id, suffix)
                     : k <= 9999 ? fmt::format(".{}.kavri-{}-{}{}", n, id, k, suffix)
                                 : fmt::format(".{}.kavri-{}-new{}", n, id, suffix);
  return folder_of(final_path) / file;
}

// Finds a free name without reserving it; the no-replace move that follows still refuses if it was
// taken meanwhile.
fs::path choose_backup_path(const fs::path& final_path, std::uint64_t id) {
  for (unsigned k = 0; k < 10'000; ++k) {
    auto p = staging_name(final_path, id, k, ".backup");
    if (!exists_no_follow(p)) return p;
  }
  return staging_name(final_path, id, 10'000, ".backup");
}

std::string place_download(const fs::path& staging, const fs::path& final_path, bool replace, std::uint64_t id,
                           bool is_folder, const std::string& race_text) {
  const std::string fin = final_path.string();
  // Data is synced before any rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (auto ok = flush_item(staging, is_folder); !ok) return fmt::format("save {}: {}", fin, ok.error().message);
  const fs::path dir = folder_of(final_path);
  // With nothing to replace, `replace` makes no difference: an item that appears after this look
  // is kept, and the race text is returned.
  if (!replace || !exists_no_follow(final_path)) {
    int e = move_no_replace(staging, final_path, is_folder);
    if (e == EEXIST || e == ENOTEMPTY) return replace_all(race_text, "{path}", fin);
    if (e != 0) return fmt::format("save {}: {}", fin, errno_text(e));
    // The rename changed the folder, so the folder is synced for the new name to last through a
    // crash.
    fsync_path(dir, true);
    return {};
  }
  const fs::path backup = choose_backup_path(final_path, id);
  if (int e = move_no_replace(final_path, backup, is_folder && fs::is_directory(fs::symlink_status(final_path)));
      e != 0)
    return fmt::format("prepare replacement for {}: {}", fin, errno_text(e));
  if (int e = move_no_replace(staging, final_path, is_folder); e != 0) {
    // Puts the original back by its own type, which may differ from that of the download. If that
    // fails too, the message names the backup, where the original still is.
    if (int e2 = move_no_replace(backup, final_path, fs::is_directory(fs::symlink_status(backup))); e2 != 0)
      return fmt::format("replace {}: {}; could not restore original from {}: {}", fin, errno_text(e), backup.string(),
                         errno_text(e2));
    return fmt::format("replace {}: {}; original restored", fin, errno_text(e));
  }
  fsync_path(dir, true);
  std::error_code ec;
  // The original goes only once the new item is in place and synced. An error here is dropped, as
  // the download itself has succeeded.
  fs::remove_all(backup, ec);  // never follows links
  return {};
}

runtime::Task<void> remove_local_path(fs::path path) {
  auto blocking_job6 = [path] {
    struct stat st {};
    // A path already gone is no error, so cleanup may name files that were moved or removed
    // before.
    if (::lstat(path.c_str(), &st) != 0) return;
    std::error_code ec;
    // lstat judges the name itself: a link to a folder is removed as a link and its target is left
    // alone.
    if (S_ISDIR(st.st_mode)) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
  };
  co_await runtime::spawn_blocking(std::move(blocking_job6));
}

runtime::Task<DownloadOutcome> cloud_download_to_disk(DownloadJob job) {
  // file_by_file wins when as_archive is set as well.
  const bool folder = job.file_by_file;
  const bool archive = !folder && job.as_archive;
  // Borrowing `job` works because this coroutine holds it and waits for the result.
  auto blocking_job7 = [&job, folder] { return reserve_staging(job, folder); };
  auto reserved = co_await runtime::spawn_blocking(std::move(blocking_job7));
  if (!reserved) co_return DownloadOutcome{true, reserved.error().message, {}};
  const fs::path staging = *reserved;
  // Recorded before the transfer starts, so a failure at any later point can be cleaned up.
  set_staging(job, staging);
  DownloadOutcome out{false, {}, staging};
  std::size_t count = 0;
  std::string notes;
  if (folder) {
    out.text = co_await fetch_folder(job, staging, count, notes);
  } else if (archive) {
    out.text = co_await fetch_archive(job, staging);
  } else {
    auto r = co_await download_file(job.client, job.remote_path, staging, job.progress, job.expected_size);
    if (!r) out.text = r.error().text();
  }
  // The three ways share one convention: empty text is success. On failure the partial item stays,
  // and cloud_download_task removes it.
  if (!out.text.empty()) {
    out.failed = true;
    co_return out;
  }
  // One blocking job: an abort of this task cannot stop it between its renames.
  auto blocking_job8 = [staging, fin = job.final_path, replace = job.replace,
                                                  id = job.transfer_id, folder, race = job.race_text] {
    // Uses copies only, because this job may still be running when an abort has ended the
    // coroutine that started it.
    return place_download(staging, fin, replace, id, folder, race);
  };
  auto placed = co_await runtime::spawn_blocking(std::move(blocking_job8));
  if (!placed.empty()) co_return DownloadOutcome{true, placed, staging};
  // The staging path is left empty, as that name was moved to the destination.
  co_return DownloadOutcome{false, success_text(job, folder ? std::optional<std::size_t>(count) : std::nullopt, notes), {}};
}

runtime::Task<DownloadOutcome> cloud_download_task(DownloadJob job) {
  // Taken before `job` is moved away; the shared cell is how the paths get back here.
  auto cell = job.staging;
  auto out = co_await cloud_download_to_disk(std::move(job));
  if (out.failed) {
    // Copied out under the lock and used after it is released: a mutex must not stay held across a
    // co_await, which may resume on another thread.
    fs::path staging, tmp;
    {
      std::lock_guard lk(cell->m);
      staging = cell->path;
      tmp = cell->archive_tmp;
    }
    if (!staging.empty()) co_await remove_local_path(staging);
    if (!tmp.empty()) co_await remove_local_path(tmp);
  }
  co_return out;
}

}  // namespace kavri::cloud
