// The upload dispatch, the single PUT, the resumable multipart upload and the upload task.
#include "kavri/cloud/upload.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "kavri/cloud/request.hpp"
#include "text.hpp"

namespace kavri::cloud {

namespace fs = std::filesystem;

namespace {

// Curl's send buffer for a part or a streamed body: fewer, larger writes into TLS.
constexpr std::size_t kPartSendBuffer = 512u << 10;

// The flag is looked up on each call; callers format the line whether or not it is printed.
void debug_line(const std::string& line) {
  if (env_flag("KAVRI_CLOUD_QUIC_DEBUG")) std::fprintf(stderr, "%s\n", line.c_str());
}

http::Request json_post(const CloudClient& client, const std::string& url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  client.http->prepare(r);
  return r;
}

// The length of part `n`: the last may be shorter, and one starting at or past the end has 0
// bytes. With size 25 and part_size 10, parts 0 to 3 have 10, 10, 5 and 0.
std::uint64_t part_length(const UploadPlan& plan, std::uint64_t size, std::uint32_t n) {
  std::uint64_t offset = static_cast<std::uint64_t>(n) * plan.part_size;
  return offset >= size ? 0 : std::min(size - offset, plan.part_size);
}

// A stored upload may go on only if size, both times, path and inode all match; otherwise parts
// from two states of a file could be joined into one.
bool trusted(const ResumeEntry& e, const OpenedUpload& f) {
  return e.size == f.size && e.mtime == static_cast<std::int64_t>(f.mtime) && e.local_path == f.identity.path &&
         e.inode == f.identity.inode && e.mtime_ns == f.identity.mtime_ns;
}

// The part buffers of one upload: a worker takes one for each part and gives it back when
// the part's request is over, so an upload never holds more than one buffer per way (and
// the pages of a buffer are touched once, not once per part). They are unmapped with the
// upload.
struct PartBuffers {
  std::mutex m;
  std::vector<std::shared_ptr<PageBuffer>> free;
  std::size_t made = 0;

  // A free buffer is returned whatever its size, so every call on one pool must ask for the same
  // capacity. upload_part asks for the plan's full part size, even for a shorter last part.
  std::shared_ptr<PageBuffer> take(std::size_t capacity) {
    {
      std::lock_guard lk(m);
      if (!free.empty()) {
        auto b = std::move(free.back());
        free.pop_back();
        return b;
      }
      ++made;
    }
    // Mapped outside the lock, so other workers can take and give buffers meanwhile.
    return std::make_shared<PageBuffer>(capacity);
  }
  void give(std::shared_ptr<PageBuffer> b) {
    std::lock_guard lk(m);
    free.push_back(std::move(b));
  }
};

// What the part workers of one upload share.
struct Parts {
  // Copies, not references, so the workers do not depend on the caller's objects.
  CloudClient client;
  UploadSource source;
  UploadPlan plan;
  std::uint64_t size = 0;
  ProgressFn progress;
  std::uint64_t window = 120;
  std::vector<std::uint32_t> missing;
  std::atomic<std::uint64_t> sent{0};
  // Guards next, stop and first_error. `missing` needs no lock, as it is filled before the workers
  // start and only read afterwards.
  std::mutex m;
  std::size_t next = 0;
  bool stop = false;
  std::optional<CloudError> first_error;
  std::mutex progress_m;  // one progress call at a time
  std::shared_ptr<PartBuffers> buffers = std::make_shared<PartBuffers>();

  // `sent` is read while the lock is held and only ever grows, so the reported count never goes
  // backwards when two parts finish together.
  void progress_now() {
    std::lock_guard lk(progress_m);
    report(progress, sent.load(), size);
  }
};

// Reads one part into a pooled buffer, then sends it with retries. The bytes stay in memory for
// all attempts, so a retry does not read the file again. `st` must outlive the call; part_worker's
// shared pointer sees to that.
runtime::Task<CloudResult<void>> upload_part(Parts& st, std::uint32_t n) {
  std::uint64_t offset = static_cast<std::uint64_t>(n) * st.plan.part_size;
  std::uint64_t len = part_length(st.plan, st.size, n);
  // The part read into a buffer of the upload's own; the buffer goes back when the last holder
  // of the body (an attempt's request, the builder of attempts) lets go of it.
  auto buffer = st.buffers->take(static_cast<std::size_t>(st.plan.part_size));
  // A buffer whose mapping failed is dropped, not given back, so no later part is handed it.
  if (!buffer->ok()) co_return cloud_fail_other(fmt::format("read {}: out of memory", *st.source.path));
  auto read_job = [source = st.source, buffer, offset, len]() {
    return read_exact(source, offset, std::span(buffer->data(), static_cast<std::size_t>(len)));
  };
  auto read = co_await runtime::spawn_blocking(std::move(read_job));
  if (!read) {
    // No body exists yet to return the buffer by its deleter, so it is given back by hand.
    st.buffers->give(std::move(buffer));
    co_return cloud_fail_other(fmt::format("read {}: {}", *st.source.path, read.error().message));
  }
  // The view does not own the bytes, so its deleter holds the buffer and the pool. When the last
  // request or builder lets go, the buffer returns to the pool; sooner, another part could
  // overwrite bytes still being sent.
  std::shared_ptr<const std::string_view> body(
      new std::string_view(reinterpret_cast<const char*>(buffer->data()), static_cast<std::size_t>(len)),
      [pool = st.buffers, buffer](const std::string_view* v) {
        delete v;
        pool->give(buffer);
      });
  buffer.reset();
  std::string url =
      fmt::format("{}/upload/part?id={}&n={}", st.client.base_url, cloud_segment_encode(st.plan.upload_id), n);
  // Called for each attempt, it makes a new request around the same shared bytes.
  std::function<http::Request()> build = [url, body, len] {
    http::Request r;
    r.method = "PUT";
    r.url = url;
    r.shared_bytes = body;
    r.buffer_size = kPartSendBuffer;
    set_size_header(r, len);
    return r;
  };
  BusyRetry opts;
  opts.window_secs = st.window;
  opts.jitter = true;
  opts.record_transport = false;
  opts.fresh_token_each_attempt = true;
  opts.subject = fmt::format("part {}", n);
  opts.failure_step = fmt::format("upload part {}", n);
  // Lets go of this frame's share; otherwise the buffer would stay taken until the coroutine ends,
  // even with all requests gone.
  body.reset();
  auto r = co_await send_busy_retried(st.client, std::move(build), std::move(opts));
  if (!r) co_return cloud_fail(std::move(r.error()));
  // Counted only once the part has succeeded, so failed attempts add nothing to the progress.
  st.sent.fetch_add(len);
  st.progress_now();
  co_return CloudResult<void>{};
}

// A refusal after which no further part can succeed: the rest are not sent.
bool fatal(const CloudError& e) { return e.is<NotSignedIn>() || e.is<StorageQuota>(); }

// Takes part numbers from the shared list until it is used up or `stop` is set. A part's failure
// does not end the worker unless it is fatal: the other parts are still sent, and a later resume
// has fewer left to send.
runtime::Task<void> part_worker(std::shared_ptr<Parts> st) {
  while (true) {
    std::uint32_t n = 0;
    {
      // The lock covers only the choice of a part and is released before the co_await below, so it
      // is never held while the coroutine is suspended.
      std::lock_guard lk(st->m);
      if (st->stop || st->next >= st->missing.size()) co_return;
      n = st->missing[st->next++];
    }
    auto r = co_await upload_part(*st, n);
    if (!r) {
      std::lock_guard lk(st->m);
      // The first failure recorded is the one the upload reports; later ones are dropped.
      if (!st->first_error) st->first_error = r.error();
      if (fatal(r.error())) st->stop = true;
    }
  }
}

// Aborts the workers when the upload's own task is aborted.
struct WorkerGuard {
  std::vector<runtime::JoinHandle<void>> handles;
  ~WorkerGuard() {
    for (auto& h : handles) h.abort();
  }
};

}  // namespace

// The largest part size to ask the service for, so that `fanout` parts fit in the budget: 64 MiB
// over 4 ways gives 16 MiB each. No value means no limit is asked for, either because the budget
// is 0 or because the share reaches kLargeFile.
std::optional<std::uint64_t> max_part_size(std::uint64_t inflight_budget, unsigned fanout) {
  if (inflight_budget == 0) return std::nullopt;
  std::uint64_t per = inflight_budget / std::max(fanout, 1u);
  if (per >= kLargeFile) return std::nullopt;
  // Raising the share to the minimum can put all ways together over the budget; multipart_ways
  // then lowers their number.
  return std::max<std::uint64_t>(per, kMinPartSize);
}

// How many parts are sent at once. While measuring, the client's own fanout is used as it is, so
// an earlier speed test does not influence the choice.
unsigned multipart_ways(const CloudClient& client, std::uint64_t part_size, const std::optional<SpeedtestRecord>& r) {
  unsigned ways = client.measuring ? client.fanout : upload_fanout(client.fanout, r);
  ways = std::max(ways, 1u);
  if (client.inflight_budget != 0 && part_size != 0) {
    // With a budget of 40 MiB and parts of 16 MiB, two ways fit. A part larger than the whole
    // budget still gets one way, so the upload can proceed.
    std::uint64_t fit = std::max<std::uint64_t>(client.inflight_budget / part_size, 1);
    ways = static_cast<unsigned>(std::min<std::uint64_t>(ways, fit));
  }
  return ways;
}

// Goes on with a stored upload if the file is unchanged and the service still knows it, otherwise
// begins a new one; then sends the missing parts and asks for completion. The stored entry is
// removed only after completion succeeds, so a failure in the parts or the completion leaves it
// for the next call.
runtime::Task<CloudResult<void>> cloud_multipart_upload(const CloudClient& client, std::string remote,
                                                        const OpenedUpload& file, ProgressFn progress) {
  const std::uint64_t size = file.size;
  if (auto ok = check_token_transport(client.base_url); !ok) co_return cloud_fail_other(ok.error().message);
  if (!client.token_source) co_return cloud_fail(CloudError::not_signed_in("no sign-in session"));
  // Asked for up front so that a missing session ends the upload before the resume store is
  // touched.
  if (auto token = co_await client.token_source(); !token)
    co_return cloud_fail(token_error(token.error()));

  std::optional<UploadPlan> plan;
  bool abandon = false;
  {
    auto store = load_resume_store();
    auto it = store.uploads.find(remote);
    if (it != store.uploads.end() && trusted(it->second, file)) {
      http::Request req;
      req.url = fmt::format("{}/upload/status?id={}", client.base_url, cloud_segment_encode(it->second.upload_id));
      client.http->prepare(req);
      auto reply = co_await send_authorized_raw(client, std::move(req), "upload status", false);
      // The service answered but refused the stored id, so the entry is dropped. If no reply came
      // at all, the entry is left alone and a new upload is begun below.
      if (reply && (reply->status < 200 || reply->status > 299)) {
        forget_resume_entry(remote);
      } else if (reply) {
        auto v = parse_reply_json(reply->body);
        if (v) {
          auto p = decode_upload_plan(*v);
          if (!p) {
            debug_line(fmt::format("resume: unreadable status plan ({}); starting over", p.error().message));
            // An unusable plan may still belong to an upload open on the service, so it is aborted
            // below, not just forgotten.
            abandon = true;
          } else if (auto ok = check_upload_plan(*p, size); !ok) {
            debug_line(fmt::format("resume: refused stored plan ({}); starting over", ok.error().message));
            abandon = true;
          } else {
            plan = std::move(*p);
          }
        }
      }
    }
  }
  if (abandon) {
    auto store = load_resume_store();
    if (auto it = store.uploads.find(remote); it != store.uploads.end()) {
      nlohmann::json body = {{"uploadId", it->second.upload_id}};
      auto reply = co_await send_authorized_raw(client, json_post(client, client.base_url + "/upload/abort", body.dump()),
                                                "upload abort", false);
      // Whatever the abort got, the entry goes unless no token could be had for it.
      if (reply || !reply.error().is<NotSignedIn>()) forget_resume_entry(remote);
    }
  }
  if (!plan) {
    nlohmann::json body = nlohmann::json::object();
    // The limit is sent as a wish; the plan in the reply sets the part size used from here on.
    if (auto m = max_part_size(client.inflight_budget, client.fanout)) body["maxPartSize"] = *m;
    body["path"] = remote;
    body["size"] = size;
    auto reply =
        co_await send_authorized_raw(client, json_post(client, client.base_url + "/upload/init", body.dump()), "upload init");
    if (!reply) co_return cloud_fail(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299) co_return cloud_fail(error_from_response(*reply));
    auto v = parse_reply_json(reply->body);
    Result<UploadPlan> p = v ? decode_upload_plan(*v) : Result<UploadPlan>(std::unexpected(v.error()));
    if (!p) co_return cloud_fail_other(fmt::format("bad init response: {}", p.error().message));
    if (auto ok = check_upload_plan(*p, size); !ok) co_return cloud_fail_other(ok.error().message);
    plan = std::move(*p);
    // Stored before the first part is sent, so an upload interrupted at any later point can be
    // found again by its remote path.
    remember_resume_entry(remote, ResumeEntry{.upload_id = plan->upload_id,
                                              .size = size,
                                              .mtime = static_cast<std::int64_t>(file.mtime),
                                              .part_size = plan->part_size,
                                              .part_count = plan->part_count,
                                              .local_path = file.identity.path,
                                              .inode = file.identity.inode,
                                              .mtime_ns = file.identity.mtime_ns});
  }

  auto st = std::make_shared<Parts>();
  st->client = client;
  st->source = file.source;
  st->plan = *plan;
  st->size = size;
  st->progress = progress;
  std::vector<bool> present(plan->part_count, false);
  std::uint64_t done = 0;
  for (auto n : plan->have) {
    // The list comes from the service: numbers out of range would index past `present`, and a
    // repeated one would count its bytes twice. With 3 parts, a list of 0, 0, 7 marks only part 0.
    if (n >= plan->part_count || present[n]) continue;
    present[n] = true;
    done += part_length(*plan, size, n);
  }
  for (std::uint32_t n = 0; n < plan->part_count; ++n)
    if (!present[n]) st->missing.push_back(n);
  // Resumed uploads start at the bytes already there, so the first report shows them as done.
  st->sent.store(done);
  st->progress_now();
  auto record = client.measuring ? std::nullopt : tuning_speedtest(client.base_url);
  unsigned ways = multipart_ways(client, plan->part_size, record);
  debug_line(fmt::format("multipart: {} parts \u00d7 {} B, {}-way (budget {} B)", plan->part_count, plan->part_size, ways,
                         client.inflight_budget));
  if (!st->missing.empty()) {
    st->window = busy_retry_window();
    WorkerGuard guard;
    auto ex = co_await boost::asio::this_coro::executor;
    // No more workers than missing parts: 8 ways with 3 parts left start 3.
    for (unsigned i = 0; i < ways && i < st->missing.size(); ++i) guard.handles.push_back(runtime::spawn(ex, part_worker(st)));
    for (auto& h : guard.handles) (void)co_await h.join();
    // All workers have been joined, so first_error is read without the lock. Completion is not
    // asked for while a part has failed.
    if (st->first_error) co_return cloud_fail(*st->first_error);
  }

  nlohmann::json body = {{"uploadId", plan->upload_id}};
  // Every part is with the service now; the row says it is finishing while the service puts
  // them together, which may take it minutes.
  auto reply = co_await send_completion(client, json_post(client, client.base_url + "/upload/complete", body.dump()),
                                        "upload complete");
  if (!reply) co_return cloud_fail(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) co_return cloud_fail(error_from_response(*reply));
  forget_resume_entry(remote);
  report(progress, size, size);
  co_return CloudResult<void>{};
}

// Sends the whole file as one request body, read piece by piece by file_body_stream, so the file
// is never held in memory as a whole.
runtime::Task<CloudResult<void>> cloud_put_file(const CloudClient& client, const OpenedUpload& file,
                                                const std::string& remote, ProgressFn progress) {
  http::Request req;
  req.method = "PUT";
  req.url = client.base_url + "/file?path=" + cloud_path_encode(remote);
  set_size_header(req, file.size);
  client.http->prepare(req);
  PieceSource body = file_body_stream(file.source, file.size, progress);
  auto reply = co_await send_authorized_raw(client, std::move(req), "upload", true, std::move(body));
  if (!reply) co_return cloud_fail(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) co_return cloud_fail(error_from_response(*reply));
  // An empty file yields no pieces and so no earlier report; this is its only one.
  report(progress, file.size, file.size);
  co_return CloudResult<void>{};
}

// Tries the QUIC lane if it is chosen, then multipart for large files, then the single PUT. The
// result names the lane that carried the file.
runtime::Task<CloudResult<UploadLane>> cloud_upload_file(const CloudClient& client, fs::path local, std::string remote,
                                                   ProgressFn progress) {
  auto file = co_await open_for_upload(local);
  if (!file) co_return cloud_fail(std::move(file.error()));
  auto record = tuning_speedtest(client.base_url);
  // The lane carries the token too: only over an https service.
  bool https = client.base_url.size() > 8 && equals_ignoring_case_prefix(client.base_url, "https://");
  bool quic = https && quic_lane_chosen(file->size, client.quic_enabled, client.quic_forced, record);
  if (!quic) {
    debug_line(fmt::format("dispatch: QUIC not tried (enabled={}, forced={}, measured={}, total={})",
                           client.quic_enabled, client.quic_forced, record.has_value(), file->size));
  } else {
    debug_line("dispatch: trying QUIC (enabled; measurement/toggle favours it)");
    // Stays at this value when the client has no QUIC lane, which leads to HTTPS just like a lane
    // that reports itself unavailable.
    CloudResult<QuicOutcome> outcome = QuicOutcome::kUnavailable;
    if (client.quic_lane) outcome = co_await client.quic_lane->upload(client, file->source, remote, file->size, progress);
    // An error from the lane ends the upload; only "unavailable" falls through to HTTPS.
    if (!outcome) co_return cloud_fail(std::move(outcome.error()));
    if (*outcome == QuicOutcome::kDone) {
      debug_line("dispatch: QUIC done");
      co_return UploadLane::kQuic;
    }
    debug_line("dispatch: QUIC unavailable \u2192 HTTPS");
  }
  // A measurement with a fanout below 2 uses the single PUT even for a large file.
  bool single = file->size < kLargeFile || (client.measuring && client.fanout < 2);
  if (!single) {
    auto r = co_await cloud_multipart_upload(client, remote, *file, progress);
    if (r) co_return UploadLane::kHttps;
    const auto* other = r.error().get<Other>();
    // Only an error whose text starts with 404 falls back to the single PUT, as from a service
    // without the multipart routes. Any other failure is returned, and the file is not sent a
    // second time.
    if (!other || !other->text.starts_with("404")) co_return cloud_fail(std::move(r.error()));
  }
  auto put = co_await cloud_put_file(client, *file, remote, progress);
  if (!put) co_return cloud_fail(std::move(put.error()));
  co_return UploadLane::kHttps;
}

// Appends the regular files below `folder` to `list`, depth first, with paths relative to the
// starting folder. Empty folders leave no entry. After a failure `list` may hold the entries found
// so far.
Result<void> collect_upload_files(const fs::path& folder, const std::string& prefix, std::vector<UploadListEntry>& list) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("{}", ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("{}", ec.message());
    const auto& entry = *it;
    std::string name = lossy_utf8(entry.path().filename().string());
    std::string rel = prefix.empty() ? name : fmt::format("{}/{}", prefix, name);
    // Does not follow links, so symbolic links are neither uploaded nor entered, and a link to a
    // parent folder cannot make the recursion endless.
    auto st = entry.symlink_status(ec);
    if (ec) return fail("{}", ec.message());
    if (fs::is_regular_file(st)) {
      auto size = fs::file_size(entry.path(), ec);
      if (ec) return fail("{}", ec.message());
      // The exact path is kept for opening the file; `rel` has invalid UTF-8 replaced and serves
      // as the remote name.
      list.push_back(UploadListEntry{entry.path(), rel, size});
    } else if (fs::is_directory(st)) {
      KAVRI_TRY(collect_upload_files(entry.path(), rel, list));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends without reaching
  // its own check; the error is seen here.
  if (ec) return fail("{}", ec.message());
  return {};
}

// Runs one upload job to its final message; the outcome's first field is true for a failure. A
// folder's files go up one after another, and the first failure ends the job with the earlier
// files already uploaded.
runtime::Task<UploadOutcome> run_cloud_upload(UploadJob job) {
  if (!job.is_folder) {
    auto r = co_await cloud_upload_file(job.client, job.local, job.remote, job.progress);
    if (!r) co_return UploadOutcome{true, r.error().text()};
    co_return UploadOutcome{false, replace_all(job.uploaded_text, "{name}", job.display_name)};
  }
  // A path such as "/" or ".." has no usable last component, so its files go under "folder".
  std::string folder_name = last_component_name(job.local).value_or("folder");
  std::vector<UploadListEntry> list;
  if (auto ok = collect_upload_files(job.local, "", list); !ok)
    co_return UploadOutcome{true, fmt::format("read {}: {}", job.local.string(), ok.error().message)};
  std::uint64_t total = 0;
  for (const auto& e : list) total += e.size;
  std::string current = trim_slashes(job.current_folder);
  std::uint64_t done = 0;
  for (const auto& e : list) {
    std::string remote = current.empty() ? fmt::format("{}/{}", folder_name, e.relative)
                                         : fmt::format("{}/{}/{}", current, folder_name, e.relative);
    // Each file's progress is shifted by the sizes before it: with files of 100 and 50 bytes, 30
    // bytes of the second are reported as 130 of 150. A null callback stays null, since a wrapper
    // around it would not be.
    ProgressFn p = job.progress ? progress_with_offset(job.progress, done, total) : nullptr;
    auto r = co_await cloud_upload_file(job.client, e.local, remote, p);
    if (!r) co_return UploadOutcome{true, r.error().text()};
    done += e.size;
  }
  report(job.progress, total, total);
  // The count goes in before the name, so a display name that itself contains "{n}" is shown
  // unchanged.
  std::string text = replace_all(job.uploaded_folder_text, "{n}", std::to_string(list.size()));
  co_return UploadOutcome{false, replace_all(text, "{name}", job.display_name)};
}

}  // namespace kavri::cloud
