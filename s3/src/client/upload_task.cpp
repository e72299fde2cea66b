// The storage page's uploads: object keys from local paths, a depth-first walk of a folder
// that never follows links, and the files handed to upload_file a few at a time.
#include "kavri/s3/upload.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/text.hpp"
#include "kavri/s3/storage_ops.hpp"

namespace kavri::s3 {

namespace fs = std::filesystem;

namespace {

// Copies valid sequences unchanged and puts U+FFFD in place of each invalid one. Skipping at least
// one byte guarantees progress even when the decoder reports a prefix of 0.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t prefix = 0;
    std::size_t n = runtime::decode_utf8(s, i, cp, prefix);
    if (n == 0) {
      runtime::append_utf8(out, 0xFFFD);
      i += std::max<std::size_t>(prefix, 1);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

// Lists regular files with their path relative to `folder`. Subfolders wait on a stack, so a
// folder's own files come before those below it, and the subfolder found last is entered first.
// Empty folders leave no entry, and the first folder that can't be read fails the whole walk.
Result<std::vector<UploadEntry>> collect_upload_files(const fs::path& folder) {
  std::vector<UploadEntry> out;
  std::vector<std::pair<fs::path, std::string>> stack = {{folder, ""}};
  while (!stack.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the stack.
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail("read {}: {}", dir.string(), std::strerror(errno));
    while (true) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        // Saved first, since closedir may overwrite errno.
        int err = errno;
        ::closedir(d);
        if (err) return fail("read entry: {}", std::strerror(err));
        break;
      }
      std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      fs::path p = dir / std::string(raw);
      unsigned char type = e->d_type;
      // Some file systems don't fill in the type. lstat then supplies it without following a link,
      // and whatever is neither folder nor regular file is marked as a link, which both branches
      // below pass over.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
          int err = errno;
          ::closedir(d);
          return fail("file type: {}", std::strerror(err));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      // Only the remote name is made valid UTF-8; the local path keeps the raw bytes, so the file
      // can still be opened.
      std::string name = lossy_utf8(raw);
      std::string r = rel.empty() ? name : fmt::format("{}/{}", rel, name);
      if (type == DT_DIR) {
        stack.emplace_back(p, r);
      } else if (type == DT_REG) {
        struct stat st {};
        // A file whose size can't be read is still listed, with size 0, and adds nothing to the
        // progress total.
        std::uint64_t size = ::lstat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        out.push_back({p, r, size});
      }
    }
  }
  return out;
}

runtime::Task<Result<void>> upload_one(StorageBackend backend, fs::path local, std::string remote_folder, std::string name,
                                       TransferProgress progress, std::function<void()> on_finishing) {
  std::string key = join_key3(backend.prefix, remote_folder, name);
  // An empty callback is replaced by one that does nothing, so upload_file is handed something
  // callable.
  gdrive::Progress p = progress ? gdrive::Progress(progress) : gdrive::Progress([](std::uint64_t, std::uint64_t) {});
  co_return co_await upload_file(backend, std::move(local), std::move(key), std::move(p), std::move(on_finishing));
}

runtime::Task<Result<std::size_t>> upload_folder(StorageBackend backend, fs::path local, std::string remote_folder, std::string name,
                                                 TransferProgress progress) {
  // The walk makes blocking system calls, so it runs on a blocking thread instead of holding up
  // the executor.
  auto job = [local]() { return collect_upload_files(local); };
  auto files = co_await runtime::spawn_blocking(std::move(job));
  if (!files) co_return fail(files.error());
  if (files->empty()) co_return fail("{} has no files to upload", local.string());
  std::uint64_t total = 0;
  for (auto& f : *files) total += f.size;
  bool lanes = !backend.lane_addrs.empty() && backend.kind == BackendKind::S3;
  // One file at a time with lanes or a parallelism of 0, otherwise at most 8: a setting of 32
  // still gives 8.
  std::size_t k = lanes || backend.parallelism == 0 ? 1 : std::min<std::uint32_t>(backend.parallelism, 8);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  struct Done {
    Result<void> r;
  };
  auto [tx, rx] = runtime::unbounded_channel<Done>();
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<runtime::JoinHandle<void>> running;
  // On an early return this aborts the uploads still running; files already finished stay in the
  // store.
  struct Abort {
    std::vector<runtime::JoinHandle<void>>* v;
    ~Abort() {
      for (auto& h : *v) h.abort();
    }
  } abort_rest{&running};
  auto one = [](StorageBackend b, fs::path file, std::string key, Counter counter, runtime::Sender<Done> tx) -> runtime::Task<void> {
    auto st = std::make_shared<ProgressState>(ProgressState{counter});
    gdrive::Progress p = [st](std::uint64_t d, std::uint64_t) { add_progress_bytes(*st, d); };
    auto r = co_await upload_file(b, std::move(file), std::move(key), std::move(p));
    (void)tx.try_send(Done{std::move(r)});
  };
  std::size_t next = 0, in_flight = 0, done = 0;
  while (next < files->size() || in_flight > 0) {
    // Keeps up to k uploads open: with 20 files and k of 8, eight start at once and then one more
    // for each that finishes.
    while (next < files->size() && in_flight < k) {
      auto& f = (*files)[next++];
      std::string key = join_path_parts({backend.prefix, remote_folder, name, f.relative});
      running.push_back(runtime::spawn(ex, one(backend, f.local, std::move(key), counter, tx)));
      ++in_flight;
    }
    // Results come in order of completion, not of start. The first failure ends the folder.
    auto got = co_await rx.recv();
    if (!got) co_return fail(got.error());
    --in_flight;
    if (!got->r) co_return fail(got->r.error());
    ++done;
    // Called once per finished file, but the counter also holds bytes reported by uploads still
    // under way.
    if (progress) progress(counter->load(), total);
  }
  co_return done;
}

}  // namespace kavri::s3
