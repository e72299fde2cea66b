// Uploads and downloads against the cloud service double: streamed bodies both ways, the
// single PUT, the multipart upload with its resume record, the dispatch, and download jobs
// with their staging names and placement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <map>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <kavri/cloud/download.hpp>
#include <kavri/cloud/resume.hpp>
#include <kavri/cloud/transfer.hpp>
#include <kavri/cloud/upload.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>
#include <kavri/test/step_clock.hpp>
#include <kavri/test/temp_dir.hpp>

namespace kavri::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CloudReply;
using test::CloudRule;
using test::CloudService;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// Multipart tests build their sizes from this unit: with parts of 1 MiB a file of 16 MiB + 5 bytes
// makes 17 parts, numbered 0 to 16, and the last holds 5 bytes.
constexpr std::uint64_t kMiB = 1048576;

// The bytes depend on nothing but the length and the seed, so a test can call this again instead
// of keeping the data. A shorter result is a prefix of a longer one with the same seed; different
// seeds give files of equal size and different content.
std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  // Unsigned 32-bit arithmetic wraps around, which the generator relies on; with a signed type the
  // overflow would be undefined.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after few steps: the
    // lowest one just alternates between 0 and 1.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A progress callback that keeps every call.
struct Recorder {
  // Guards calls, which runtime threads append to while the test thread may be reading, as in the
  // test that looks at the progress before its upload has ended.
  std::mutex m;
  Calls calls;
  // The callback holds a plain pointer to this Recorder, so the Recorder has to outlive the
  // transfer that reports to it.
  ProgressFn fn() {
    return make_progress([this](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lk(m);
      calls.emplace_back(d, t);
    });
  }
  // Hands out a copy taken under the lock, so the caller can loop over it while further calls
  // arrive.
  Calls get() {
    std::lock_guard lk(m);
    return calls;
  }
};

// A lane that sends nothing. With refusal unset it reports itself unavailable, which lets the
// upload go on over HTTPS; with refusal set it returns that error, which is then the result of the
// whole upload. The counter tells whether the dispatch tried the lane at all.
struct CountingQuic final : QuicLane {
  // Mutable because upload() is const, atomic because it runs on a runtime thread while the test
  // thread reads it.
  mutable std::atomic<int> calls{0};
  // Not guarded by a lock: a test sets it between two uploads, while no task is running.
  std::optional<CloudError> refusal;
  runtime::Task<CloudResult<QuicOutcome>> upload(const CloudClient&, UploadSource, std::string, std::uint64_t,
                                                 ProgressFn) const override {
    calls.fetch_add(1);
    if (refusal) co_return cloud_fail(*refusal);
    co_return QuicOutcome::kUnavailable;
  }
};

// Starts one service double per test and points the resume store into the test's own temporary
// folder. The parameter is the HTTP mode that client() builds with, so each test body runs once
// per mode.
class CloudTransferTest : public ::testing::TestWithParam<HttpMode> {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running. TearDown still runs, with service_ empty,
    // and so must not use it.
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    // The resume store's folder is set for the whole process, hence the reset in TearDown: without
    // it a later test would look for its entries in a folder that is already deleted.
    set_resume_store_folder_for_tests(dir_.path / "state");
    fs::create_directories(dir_.path / "state");
  }
  void TearDown() override { set_resume_store_folder_for_tests(std::nullopt); }

  // Builds a new HTTP client on each call. The token source keeps a pointer to the fixture and
  // asks the service for its token whenever it is called, so a client must not be used after the
  // fixture is gone.
  CloudClient client() {
    CloudClient c;
    c.base_url = service_->base_url();
    c.http_mode = GetParam();
    c.http = build_cloud_http_client(GetParam(), service_->root_pem());
    c.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
    return c;
  }
  // Blocks the test thread until the task ends. Two results are nested: the outer one, checked
  // here, says that the task ran to its end; the T handed back often carries a success or error of
  // its own, which the caller has to check.
  template <class T>
  T run(runtime::Task<T> t) {
    auto r = rt_.spawn(std::move(t)).wait();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // The name may contain folders, such as photos/2024/b.jpg; the missing parents are made first.
  fs::path local(const std::string& name, const std::string& bytes) {
    auto p = dir_.path / name;
    fs::create_directories(p.parent_path());
    test::put(p, bytes);
    return p;
  }
  // Selects by the path without its query, in the order the service reports the requests. It is a
  // prefix match: /storage/upload takes in init, part, status, complete and abort together, while
  // /storage/upload/part takes in the parts alone.
  std::vector<test::CloudRecord> seen(std::string_view path_prefix) {
    std::vector<test::CloudRecord> out;
    for (auto& r : service_->requests())
      if (r.path.starts_with(path_prefix)) out.push_back(std::move(r));
    return out;
  }
  // Reads the file anew on each call, so it shows what the uploader wrote to disk. Parsing throws
  // when the file is missing or damaged, which ends the test as failed.
  nlohmann::json store_json() { return nlohmann::json::parse(test::slurp(dir_.path / "state" / "cloud_uploads.json")); }

  // Members are destroyed in reverse order: the service first, then the runtime, and this folder
  // last, so the files outlive whatever may still use them.
  test::TempDir dir_{"cloud-transfer"};
  runtime::Runtime rt_{2, 2};
  std::unique_ptr<CloudService> service_;
};

// The last argument names the instances, so a single run can be picked as
// Lanes/CloudTransferTest.SinglePutStreamsTheFile/Http1. kAuto appears under the name Http2.
INSTANTIATE_TEST_SUITE_P(Lanes, CloudTransferTest, ::testing::Values(HttpMode::kHttp1, HttpMode::kAuto),
                         [](const auto& info) { return info.param == HttpMode::kHttp1 ? "Http1" : "Http2"; });

TEST_P(CloudTransferTest, DownloadStreamsIntoTheFile) {
  auto c = client();
  // The 3 extra bytes make the size, 9437187, odd, so the last piece cannot fill a buffer of even
  // size and a lost remainder would show.
  const std::string big = pattern(9 * kMiB + 3);
  service_->put_file("a b/big.bin", big);
  Recorder rec;
  // Neither deep nor er exists yet: the download has to make the parent folders itself.
  auto target = dir_.path / "deep" / "er" / "big.bin";
  auto got = run(download_file(c, "a b/big.bin", target, rec.fn()));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(test::slurp(target), big);
  auto calls = rec.get();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{big.size(), big.size()}));
  // Strictly greater, so a repeated or backward report fails as well; uploads differ here, since
  // their last value comes twice.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].first, calls[i - 1].first);
  // The space in the name is percent-encoded, while the slash stays as it is because it separates
  // folders.
  EXPECT_EQ(seen("/storage/file")[0].target, "/storage/file?path=a%20b/big.bin");

  // A longer file there is cut to the download; an empty one makes no progress call.
  test::put(target, std::string(10 * kMiB, 'x'));
  // Three bytes go over a file of 10 MiB. Without cutting the old file, the tail of x characters
  // would remain behind them. The null callback shows that progress is optional.
  service_->put_file("small", "abc");
  ASSERT_TRUE(run(download_file(c, "small", target, nullptr)));
  EXPECT_EQ(test::slurp(target), "abc");
  service_->put_file("empty", "");
  Recorder none;
  ASSERT_TRUE(run(download_file(c, "empty", dir_.path / "empty", none.fn())));
  EXPECT_EQ(fs::file_size(dir_.path / "empty"), 0u);
  EXPECT_TRUE(none.get().empty());
}

TEST_P(CloudTransferTest, DownloadChunkedCutAndRefused) {
  auto c = client();
  Recorder rec;
  // Chunked transfer declares no length in advance, so the total passed to the progress callback
  // is 0, which stands for unknown; the count of bytes done still grows.
  CloudReply chunked{.status = 200, .body = "0123456789", .chunked = true};
  service_->script(CloudRule{.path = "/file", .reply = chunked});
  ASSERT_TRUE(run(download_file(c, "x", dir_.path / "chunked", rec.fn())));
  EXPECT_EQ(test::slurp(dir_.path / "chunked"), "0123456789");
  ASSERT_FALSE(rec.get().empty());
  for (auto [d, t] : rec.get()) EXPECT_EQ(t, 0u) << d;  // no declared length

  Recorder cut_rec;
  // The reply declares 4000 bytes and the connection ends after 1500 of them, so the download must
  // end as an error and not pass for a short file.
  service_->script(CloudRule{.path = "/file", .reply = CloudReply{.status = 200, .body = pattern(4000), .cut_after = 1500}});
  auto cut = run(download_file(c, "x", dir_.path / "cut", cut_rec.fn()));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().text().starts_with("download: ")) << cut.error().text();
  // How much reached the disk before the cut is not certain, so the expected text is cut to the
  // size found there: whatever was written must be the true beginning of the body.
  EXPECT_EQ(test::slurp(dir_.path / "cut"), pattern(4000).substr(0, fs::file_size(dir_.path / "cut")));
  // The connection may break before any of the body is handed on, in which case there is no call
  // to compare. If there was one, it must agree with the bytes on disk.
  if (!cut_rec.get().empty()) {
    EXPECT_EQ(cut_rec.get().back().first, fs::file_size(dir_.path / "cut"));
  }

  // The reply is looked at before anything is made on disk: a 404 must not leave the new folder
  // sub behind.
  auto missing = run(download_file(c, "nothing", dir_.path / "sub" / "nothing", nullptr));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CloudError::other("404: not found"));
  EXPECT_FALSE(fs::exists(dir_.path / "sub"));

  // A link planted at the name is not written through.
  test::put(dir_.path / "victim", "keep");
  fs::create_symlink(dir_.path / "victim", dir_.path / "link");
  service_->put_file("small", "abc");
  auto linked = run(download_file(c, "small", dir_.path / "link", nullptr));
  ASSERT_FALSE(linked);
  // The error comes from the step that creates the file. A regular file at the target is
  // overwritten, as the test above shows; a symbolic link there is refused.
  EXPECT_TRUE(linked.error().text().starts_with("create ")) << linked.error().text();
  EXPECT_EQ(test::slurp(dir_.path / "victim"), "keep");
}

TEST_P(CloudTransferTest, SinglePutStreamsTheFile) {
  auto c = client();
  const std::string bytes = pattern(614'400);
  Recorder rec;
  ASSERT_TRUE(run(cloud_upload_file(c, local("f.bin", bytes), "docs/f.bin", rec.fn())));
  // The file is read in pieces of 262144 bytes: 262144, then 524288, then the remaining 90112 make
  // 614400. The fourth call repeats the full size once the service has accepted the file.
  EXPECT_EQ(rec.get(), (Calls{{262144, 614400}, {524288, 614400}, {614400, 614400}, {614400, 614400}}));
  auto node = service_->stat("docs/f.bin");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->bytes, bytes);
  auto put = seen("/storage/file");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].method, "PUT");
  EXPECT_EQ(put[0].header("x-kavri-size"), "614400");
  // The body is streamed without a Content-Length, so the size travels in x-kavri-size, from which
  // the service can tell a short body.
  EXPECT_FALSE(put[0].header("content-length"));
  // Checked for HTTP/1.1 alone: HTTP/2 has its own framing and does not allow the
  // Transfer-Encoding header.
  if (GetParam() == HttpMode::kHttp1) {
    EXPECT_EQ(put[0].header("transfer-encoding"), "chunked");
  }

  Recorder empty;
  ASSERT_TRUE(run(cloud_upload_file(c, local("e.bin", ""), "e.bin", empty.fn())));
  // No piece is read from an empty file, so just the closing call remains, with 0 of 0.
  EXPECT_EQ(empty.get(), (Calls{{0, 0}}));
  EXPECT_EQ(seen("/storage/file").back().header("x-kavri-size"), "0");
  EXPECT_EQ(service_->stat("e.bin")->bytes, "");
}

TEST_P(CloudTransferTest, SinglePutOfAFileThatShrankFails) {
  auto c = client();
  auto path = local("s.bin", pattern(600'000));
  // Opened before the truncation on purpose: the upload then goes by 600000 bytes while 300000 can
  // be read. Opening afterwards would simply upload the shorter file.
  auto opened = run(open_for_upload(path));
  ASSERT_TRUE(opened);
  ASSERT_EQ(::truncate(path.c_str(), 300'000), 0);
  auto r = run(cloud_put_file(c, *opened, "s.bin", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().substr(0, 8), "upload: ");
  EXPECT_NE(r.error().text().find("short read"), std::string::npos) << r.error().text();
  // The service must not keep the half it received as if it were the file.
  EXPECT_FALSE(service_->stat("s.bin"));
  // A file that cannot be opened is reported with its local path.
  auto missing = run(cloud_upload_file(c, dir_.path / "nope", "x", nullptr));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open " + (dir_.path / "nope").string() + ": ")) << missing.error().text();
}

TEST_P(CloudTransferTest, MultipartUploadAndResume) {
  auto c = client();
  // With one part at a time the order of requests and the progress values are the same in each
  // run, which the exact comparisons below need.
  c.fanout = 1;  // parts one after another
  service_->set_part_size(kMiB);
  const std::string bytes = pattern(16 * kMiB + 5, 3);
  auto path = local("big.bin", bytes);
  // Part 2 is refused once: the others still go, the upload fails, the entry stays.
  service_->script(CloudRule{.method = "PUT", .path = "/upload/part", .query = "n=2", .reply = CloudReply::json(500, {{"error", "disk"}})});
  auto first = run(cloud_upload_file(c, path, "docs/big.bin", nullptr));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), CloudError::other("500: disk"));
  auto store = store_json();
  ASSERT_TRUE(store["uploads"].contains("docs/big.bin"));
  // The entry is filed under the remote path and records what a resume has to match: the local
  // file with its size, and the plan of 17 parts.
  auto entry = store["uploads"]["docs/big.bin"];
  EXPECT_EQ(entry["size"], bytes.size());
  EXPECT_EQ(entry["part_size"], kMiB);
  EXPECT_EQ(entry["part_count"], 17);
  EXPECT_EQ(entry["local_path"], path.string());
  auto ups = service_->uploads();
  ASSERT_EQ(ups.size(), 1u);
  // The service holds 16 of the 17 parts: a 500 for one part does not stop the others, unlike the
  // 507 for a full store tested further down.
  EXPECT_EQ(ups[0]["have"].size(), 16u);

  service_->clear_requests();
  Recorder rec;
  ASSERT_TRUE(run(cloud_upload_file(c, path, "docs/big.bin", rec.fn())));
  EXPECT_EQ(service_->stat("docs/big.bin")->bytes, bytes);
  std::vector<std::string> steps;
  for (const auto& r : service_->requests()) steps.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  const std::string id = entry["upload_id"];
  // The resume asks for the status first, sends the one part that is missing, and then completes.
  // A second init here would mean the stored plan was dropped and all parts sent again.
  EXPECT_EQ(steps, (std::vector<std::string>{"GET /storage/upload/status?id=" + id,
                                             "PUT /storage/upload/part?id=" + id + "&n=2",
                                             "POST /storage/upload/complete"}));
  auto calls = rec.get();
  ASSERT_EQ(calls.size(), 3u);
  // Progress starts from what the service already holds: 16777221 - 1048576 = 15728645 bytes. Then
  // come one call for the part sent and one after the completion, three in all.
  EXPECT_EQ(calls[0], (std::pair<std::uint64_t, std::uint64_t>{bytes.size() - kMiB, bytes.size()}));
  EXPECT_EQ(calls[2], (std::pair<std::uint64_t, std::uint64_t>{bytes.size(), bytes.size()}));
  // A finished upload removes its entry; otherwise a later upload to that path would try to resume
  // a plan that has been used up.
  EXPECT_TRUE(store_json()["uploads"].empty());
  // The label is the init's; parts and completion record none.
  EXPECT_TRUE(transport_label(c));
}

// A multipart upload whose parts are all in while the service takes long to put them together:
// the completion call has no stall limit (the parts' limit is 1 s here) and is awaited on the
// test's clock, 90 s of it, then answered; every byte went once.
TEST_P(CloudTransferTest, CompletionAwaitedPastTheStallLimit) {
  auto c = client();
  // The limit is set on a copy that then takes the place of the client's own HTTP object, so it
  // must be done before the upload starts.
  auto http = std::make_shared<CloudHttp>(*c.http);
  http->stall_timeout = 1s;
  c.http = http;
  // This is the clock from the test library, whose time moves when the test sets it. The StepClock
  // class further down in this namespace is another one, which moves by itself.
  auto clock = std::make_shared<test::StepClock>();
  c.clock = clock;
  service_->set_part_size(kMiB);
  // The limit concerns the bytes kept from each request body; body_size still gives the full
  // length, which the sum over the parts below depends on.
  service_->set_record_limit(4096);  // the requests are read while the parts go
  const std::string bytes = pattern(16 * kMiB + 5, 6);
  auto path = local("slow.bin", bytes);
  // With own set, the service does its real work and gives its own answer, here held back until
  // release("complete"). That is why slow.bin exists on the service at the end.
  CloudReply own;
  own.own = true;
  own.hold = "complete";
  service_->script(CloudRule{.method = "POST", .path = "/upload/complete", .reply = own});
  Recorder rec;
  // Spawned and not run to its end, because the test has to move the clock and release the reply
  // while the upload is waiting.
  auto up = rt_.spawn(cloud_upload_file(c, path, "slow.bin", rec.fn()));
  // Waits until the upload sleeps on the clock and yields the time it sleeps until. An empty
  // result means no such sleep came, so the upload's own result is fetched to explain the failure.
  auto until = clock->await_sleep(1);
  if (!until) {
    auto r = up.wait();
    FAIL() << "the completion call is not awaited on the client's clock: "
           << (r.has_value() && !*r ? r->error().text() : std::string("no failure"));
  }
  // The clock has not moved yet, so the deadline is exactly the start plus the completion wait,
  // with nothing added for the time the parts took.
  EXPECT_EQ(*until, clock->start + kCompletionWait);
  // Every byte is handed over: the row shows the upload finishing.
  EXPECT_EQ(rec.get().back(), (std::pair<std::uint64_t, std::uint64_t>{bytes.size(), bytes.size()}));
  // The sleep may begin before the service has recorded the request, so the test polls for it, up
  // to 30000 times with 1 ms between.
  for (int i = 0; i < 30000 && seen("/storage/upload/complete").empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(seen("/storage/upload/complete").size(), 1u);
  // Longer than the 1 s stall limit of the parts would allow a silent exchange: were that limit
  // applied to the completion call, it would have ended it by now. The verdict of a client that
  // awaits the reply does not depend on this wait.
  std::this_thread::sleep_for(2500ms);
  // 90 s is well within the completion wait of 600 s, so the deadline does not fire and the
  // released reply decides the result.
  clock->set(clock->start + 90s);
  service_->release("complete");
  auto r = up.wait();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(*r) << r->error().text();
  EXPECT_EQ(service_->stat("slow.bin")->bytes, bytes);
  std::uint64_t part_bytes = 0;
  for (const auto& p : seen("/storage/upload/part")) part_bytes += p.body_size;
  EXPECT_EQ(part_bytes, bytes.size());
  // The slow call was awaited and not repeated: one request to complete, and the parts add up to
  // the file size once.
  EXPECT_EQ(seen("/storage/upload/complete").size(), 1u);
  EXPECT_TRUE(store_json()["uploads"].empty());
}

// A completion that never comes ends at the completion wait with the resume entry kept; the
// next upload of the file asks the service what it holds and only completes: no part again.
TEST_P(CloudTransferTest, CompletionWaitEndsThenTheUploadResumes) {
  auto c = client();
  auto clock = std::make_shared<test::StepClock>();
  c.clock = clock;
  service_->set_part_size(kMiB);
  const std::string bytes = pattern(16 * kMiB + 7, 8);
  auto path = local("never.bin", bytes);
  // Unlike the reply in the test above, this one does not set own: the service holds back a canned
  // answer and does not assemble the file, so the upload is still open when the client gives up.
  CloudReply silent = CloudReply::json(200, nlohmann::json::object());
  silent.hold = "never";
  service_->script(CloudRule{.method = "POST", .path = "/upload/complete", .reply = silent});
  auto up = rt_.spawn(cloud_upload_file(c, path, "never.bin", nullptr));
  // The sleep has to be in place before the clock moves. Were the clock set first, the deadline
  // would be counted from the later time and not be reached.
  ASSERT_TRUE(clock->await_sleep(1));
  clock->set(clock->start + kCompletionWait);
  auto first = up.wait();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error(), CloudError::other("upload complete: no answer within 600 s"));
  ASSERT_TRUE(store_json()["uploads"].contains("never.bin"));
  // Read before the second upload, whose success removes the entry.
  const std::string id = store_json()["uploads"]["never.bin"]["upload_id"];

  // Without the script the service answers the completion itself; the stored upload id and its
  // parts are untouched by this.
  service_->clear_scripts();
  service_->clear_requests();
  ASSERT_TRUE(run(cloud_upload_file(c, path, "never.bin", nullptr)));
  EXPECT_EQ(service_->stat("never.bin")->bytes, bytes);
  std::vector<std::string> steps;
  for (const auto& r : service_->requests()) steps.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  // All 17 parts are already there, so the status is followed directly by the completion, under
  // the same id as before.
  EXPECT_EQ(steps, (std::vector<std::string>{"GET /storage/upload/status?id=" + id, "POST /storage/upload/complete"}));
}

TEST_P(CloudTransferTest, ResumeOnlyForTheSameFile) {
  auto c = client();
  c.fanout = 1;
  service_->set_part_size(kMiB);
  const std::string bytes = pattern(16 * kMiB, 4);
  auto path = local("same.bin", bytes);
  // Part 15 is the last of the 16, so the failed upload leaves an entry with nearly everything
  // done, which makes a wrong resume tempting.
  service_->script(CloudRule{.method = "PUT", .path = "/upload/part", .query = "n=15", .reply = CloudReply::json(500, {{"error", "x"}})});
  ASSERT_FALSE(run(cloud_upload_file(c, path, "same.bin", nullptr)));
  // Rewritten in place with the same size within the same second: a different file.
  struct stat before {};
  // The times are noted before the rewrite so that they can be put back almost unchanged
  // afterwards.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string changed = pattern(16 * kMiB, 5);
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writing over the open file keeps its inode and size, so neither of these can reveal the
    // change.
    ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    // The modification time moves by one nanosecond and its seconds stay the same. The modulo
    // keeps the value valid: 999999999 becomes 0, which still differs. A comparison by size and
    // whole seconds would take this for the old file and mix parts of both versions.
    timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec, (before.st_mtim.tv_nsec + 1) % 1'000'000'000}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  service_->clear_requests();
  ASSERT_TRUE(run(cloud_upload_file(c, path, "same.bin", nullptr)));
  EXPECT_EQ(service_->stat("same.bin")->bytes, changed);
  // The changed file is recognised locally: the service is not asked about the old plan, a new one
  // is made, and all 16 parts go.
  EXPECT_TRUE(seen("/storage/upload/status").empty());
  EXPECT_EQ(seen("/storage/upload/init").size(), 1u);
  EXPECT_EQ(seen("/storage/upload/part").size(), 16u);
}

TEST_P(CloudTransferTest, StoredPlanRefusedOrGone) {
  auto c = client();
  c.fanout = 1;
  service_->set_part_size(kMiB);
  auto path = local("p.bin", pattern(17 * kMiB, 6));
  // Leaves a stored entry behind: part 16, the last of 17, is refused once and the upload fails.
  // Both cases below start from that state.
  auto fail_last = [&] {
    service_->script(CloudRule{.method = "PUT", .path = "/upload/part", .query = "n=16", .reply = CloudReply::json(500, {{"error", "x"}})});
    ASSERT_FALSE(run(cloud_upload_file(c, path, "p.bin", nullptr)));
  };
  // A status answered 404: the entry goes, a new plan follows, no abort.
  fail_last();
  service_->script(CloudRule{.path = "/upload/status", .reply = CloudReply::json(404, {{"error", "gone"}})});
  service_->clear_requests();
  ASSERT_TRUE(run(cloud_upload_file(c, path, "p.bin", nullptr)));
  // There is nothing to abort when the service itself says that the upload is gone.
  EXPECT_TRUE(seen("/storage/upload/abort").empty());
  EXPECT_EQ(seen("/storage/upload/init").size(), 1u);
  EXPECT_TRUE(store_json()["uploads"].empty());
  // A status plan that cannot be read: the stored id is aborted, then a new plan.
  fail_last();
  // Kept now because the next upload ends by clearing the entry, and the abort has to name this
  // id.
  const std::string stored = store_json()["uploads"]["p.bin"]["upload_id"];
  // The reply is a 200 but carries the id alone, without the sizes and parts a resume needs. The
  // service still holds that upload, which is why it is aborted before a new one starts.
  service_->script(CloudRule{.path = "/upload/status", .reply = CloudReply::json(200, {{"uploadId", stored}})});
  service_->clear_requests();
  ASSERT_TRUE(run(cloud_upload_file(c, path, "p.bin", nullptr)));
  auto aborts = seen("/storage/upload/abort");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_EQ(aborts[0].body, "{\"uploadId\":\"" + stored + "\"}");
  EXPECT_EQ(seen("/storage/upload/init").size(), 1u);
  EXPECT_TRUE(store_json()["uploads"].empty());
}

TEST_P(CloudTransferTest, MultipartRefusalsAndBusyParts) {
  auto c = client();
  c.fanout = 1;
  service_->set_part_size(kMiB);
  auto path = local("q.bin", pattern(20 * kMiB, 7));
  // A full store refuses a part: the parts still queued are not sent.
  service_->script(CloudRule{.method = "PUT", .path = "/upload/part", .times = 0,
                             .reply = CloudReply::json(507, {{"used", 10}, {"limit", 10}})});
  auto r = run(cloud_upload_file(c, path, "q.bin", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CloudError::storage_quota(10, 10));
  // One of 20 parts was sent. With a fan-out of 1 the first refusal is known before the second
  // part would start, so the count is exact.
  EXPECT_EQ(seen("/storage/upload/part").size(), 1u);
  service_->clear_scripts();
  service_->clear_requests();
  // A busy part is sent again; the upload resumes the stored plan and completes.
  CloudReply busy = CloudReply::json(503, {{"retryAfterMs", 1}});
  busy.headers.emplace_back("x-kavri-busy", "1");
  service_->script(CloudRule{.method = "PUT", .path = "/upload/part", .query = "n=0", .times = 2, .reply = busy});
  ASSERT_TRUE(run(cloud_upload_file(c, path, "q.bin", nullptr)));
  EXPECT_EQ(service_->stat("q.bin")->bytes, pattern(20 * kMiB, 7));
  // The service held no part of the stored plan, so all 20 go, and part 0 goes twice more for its
  // two busy answers: 22 requests.
  EXPECT_EQ(seen("/storage/upload/part").size(), 20u + 2u);
}

TEST_P(CloudTransferTest, InitBodyAndDispatch) {
  auto c = client();
  // This budget shows in the init body: the part size asked for is 2097152 bytes, a quarter of the
  // 8 MiB, and 16777216 / 2097152 gives the 8 parts counted below.
  c.inflight_budget = 8 * kMiB;
  auto path = local("d.bin", pattern(16 * kMiB, 8));
  auto quic = std::make_shared<CountingQuic>();
  c.quic_lane = quic;
  c.quic_enabled = true;
  c.quic_forced = true;
  ASSERT_TRUE(run(cloud_upload_file(c, path, "d.bin", nullptr)));
  EXPECT_EQ(quic->calls.load(), 1);  // unavailable: then over HTTPS from the start
  auto init = seen("/storage/upload/init");
  ASSERT_EQ(init.size(), 1u);
  // Compared as text, which works because the JSON library writes object keys in alphabetical
  // order and without spaces.
  EXPECT_EQ(init[0].body, R"({"maxPartSize":2097152,"path":"d.bin","size":16777216})");
  EXPECT_EQ(seen("/storage/upload/part").size(), 8u);
  EXPECT_EQ(service_->stat("d.bin")->bytes, pattern(16 * kMiB, 8));

  // The lane's refusal is the result: nothing goes over HTTPS.
  service_->clear_requests();
  quic->refusal = CloudError::storage_quota(1, 1);
  auto refused = run(cloud_upload_file(c, path, "d.bin", nullptr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CloudError::storage_quota(1, 1));
  // Not one request of any kind may reach the service: a refusal by the lane differs from the lane
  // being unavailable, which does fall back.
  EXPECT_TRUE(service_->requests().empty());

  // No multipart on the service (404 to the init): one PUT instead; a file below 16 MiB never
  // tries the lane.
  c.quic_enabled = false;
  service_->script(CloudRule{.path = "/upload/init", .reply = CloudReply::json(404, {{"error", "no multipart"}})});
  ASSERT_TRUE(run(cloud_upload_file(c, path, "d2.bin", nullptr)));
  // The requests were cleared before the refused upload, so this one PUT belongs to d2.bin.
  EXPECT_EQ(seen("/storage/file").size(), 1u);
  EXPECT_EQ(service_->stat("d2.bin")->bytes, pattern(16 * kMiB, 8));
  c.quic_enabled = true;
  // One byte under the 16 MiB limit. The lane is switched on again, so the size alone keeps the
  // file from it.
  ASSERT_TRUE(run(cloud_upload_file(c, local("small.bin", pattern(16 * kMiB - 1)), "small.bin", nullptr)));
  // The two calls are the unavailable one and the refused one; the upload of d2.bin ran with the
  // lane switched off.
  EXPECT_EQ(quic->calls.load(), 2);  // the small file never tried it
  // The speed test's single-stream client sends large files in one request.
  c.quic_enabled = false;
  c.measuring = true;
  c.fanout = 1;
  service_->clear_requests();
  ASSERT_TRUE(run(cloud_upload_file(c, path, "d3.bin", nullptr)));
  // The prefix covers the init as well as the parts, so this proves that no multipart upload was
  // even started, although the file has the size for one.
  EXPECT_TRUE(seen("/storage/upload").empty());
  EXPECT_EQ(seen("/storage/file").size(), 1u);
}

TEST_P(CloudTransferTest, FolderUploadTask) {
  auto c = client();
  local("photos/a.jpg", "aaaa");
  local("photos/2024/b.jpg", "bb");
  fs::create_directories(dir_.path / "photos" / "empty");
  local("outside.bin", pattern(100));
  // The link points to a real file outside the folder. Following it would upload something the
  // user did not pick, so it must be neither sent nor counted.
  fs::create_symlink(dir_.path / "outside.bin", dir_.path / "photos" / "link.bin");
  Recorder rec;
  // For a folder remote stays empty: the names on the service are made from current_folder,
  // display_name and the path inside the folder, as in docs/ + photos + /2024/b.jpg.
  UploadJob job{.client = c, .local = dir_.path / "photos", .current_folder = "docs/", .display_name = "photos",
                .remote = "", .progress = rec.fn(), .is_folder = true};
  auto out = run(run_cloud_upload(job));
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(out.text, "Uploaded 2 file(s) from photos/");
  EXPECT_EQ(service_->stat("docs/photos/a.jpg")->bytes, "aaaa");
  EXPECT_EQ(service_->stat("docs/photos/2024/b.jpg")->bytes, "bb");
  EXPECT_FALSE(service_->stat("docs/photos/link.bin"));
  EXPECT_FALSE(service_->stat("docs/photos/empty"));
  // Progress covers the folder as a whole: 4 bytes of a.jpg and 2 of b.jpg end as 6 of 6.
  EXPECT_EQ(rec.get().back(), (std::pair<std::uint64_t, std::uint64_t>{6, 6}));
  job.current_folder = "";
  job.progress = nullptr;
  EXPECT_FALSE(run(run_cloud_upload(job)).failed);
  EXPECT_TRUE(service_->stat("photos/a.jpg"));
  // The first failing file ends the task with its error.
  service_->script(CloudRule{.method = "PUT", .path = "/file", .reply = CloudReply::json(507, {{"used", 1}, {"limit", 1}})});
  auto failed = run(run_cloud_upload(job));
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.text, "storage quota exceeded (1 B of 1 B used)");
  // A single file goes to the path given in remote, and the summary uses display_name.
  UploadJob single{.client = c, .local = dir_.path / "outside.bin", .current_folder = "", .display_name = "outside.bin",
                   .remote = "outside.bin", .progress = nullptr, .is_folder = false};
  auto one = run(run_cloud_upload(single));
  EXPECT_EQ(one.text, "Uploaded outside.bin");
}

// A clock whose sleeps end at once.
class StepClock final : public runtime::TaskClock {
 public:
  TimePoint now() const override {
    std::lock_guard lk(m_);
    return t_;
  }
  runtime::Task<void> sleep_until(TimePoint t) override {
    {
      std::lock_guard lk(m_);
      // Measured before the clock moves; taken after the next line, each wait would come out as 0.
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t_));
      // A deadline that has already passed leaves the clock where it is, so time does not run
      // backwards.
      if (t > t_) t_ = t;
    }
    co_return;
  }
  // Appended under the lock but public and read without it, so a test should look at it once the
  // job has ended.
  std::vector<std::chrono::milliseconds> waits;

 private:
  mutable std::mutex m_;
  TimePoint t_ = TimePoint{} + 1h;
};

// Names beside the destination that a job leaves behind (staging, archive, backup).
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

// Reuses the service, client and helpers of the upload fixture. The upload tests are registered
// under the base class's name and do not run again here.
class CloudDownloadJobTest : public CloudTransferTest {
 protected:
  // The defaults describe a single file that must not replace anything; a test sets replace,
  // file_by_file or as_archive for the other kinds. The transfer id is set to 7 so that staging
  // names can be worked out in advance.
  DownloadJob job(std::string remote, fs::path fin, std::string name) {
    DownloadJob j;
    j.client = client();
    j.remote_path = std::move(remote);
    j.final_path = std::move(fin);
    j.display_name = std::move(name);
    j.transfer_id = 7;
    return j;
  }
  fs::path downloads() {
    auto d = dir_.path / "Downloads";
    fs::create_directories(d);
    return d;
  }
};

// Parameter sets belong to a suite name and are not inherited, so this fixture needs its own.
INSTANTIATE_TEST_SUITE_P(Lanes, CloudDownloadJobTest, ::testing::Values(HttpMode::kHttp1, HttpMode::kAuto),
                         [](const auto& info) { return info.param == HttpMode::kHttp1 ? "Http1" : "Http2"; });

TEST_P(CloudDownloadJobTest, FileToAFreeOrTakenDestination) {
  service_->put_file("docs/report.pdf", "new");
  auto d = downloads();
  auto out = run(cloud_download_task(job("docs/report.pdf", d / "report.pdf", "report.pdf")));
  EXPECT_FALSE(out.failed) << out.text;
  // The message names the folder the file was saved in, not the full path of the file.
  EXPECT_EQ(out.text, "Saved report.pdf \u2192 " + d.string());
  EXPECT_EQ(test::slurp(d / "report.pdf"), "new");
  EXPECT_TRUE(leftovers(d).empty());

  // The destination is there by now and replacing was not chosen: nothing is touched.
  test::put(d / "report.pdf", "mine");
  out = run(cloud_download_task(job("docs/report.pdf", d / "report.pdf", "report.pdf")));
  EXPECT_TRUE(out.failed);
  // The final move refuses an existing name, so the user's file survives even if it appears during
  // the download; the staging file goes in that case as well.
  EXPECT_EQ(out.text, "The destination " + (d / "report.pdf").string() + " appeared while downloading. Nothing was replaced.");
  EXPECT_EQ(test::slurp(d / "report.pdf"), "mine");
  EXPECT_TRUE(leftovers(d).empty());

  // Replacing goes through a backup that is gone afterwards.
  auto j = job("docs/report.pdf", d / "report.pdf", "report.pdf");
  j.replace = true;
  out = run(cloud_download_task(j));
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(test::slurp(d / "report.pdf"), "new");
  EXPECT_TRUE(leftovers(d).empty());
}

TEST_P(CloudDownloadJobTest, PlantedLinkAtTheStagingNameIsNotWrittenThrough) {
  service_->put_file("f.txt", "data");
  auto d = downloads();
  test::put(dir_.path / "victim", "keep");
  // Uses the id that job() sets, so the link sits exactly where the job would put its partial
  // file.
  fs::create_symlink(dir_.path / "victim", staging_name(d / "f.txt", 7, 0, ".partial"));
  auto out = run(cloud_download_task(job("f.txt", d / "f.txt", "f.txt")));
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(test::slurp(d / "f.txt"), "data");
  EXPECT_EQ(test::slurp(dir_.path / "victim"), "keep");
  // An empty staging path reports that nothing is left for the caller to remove.
  EXPECT_EQ(out.staging_path, fs::path());
}

TEST_P(CloudDownloadJobTest, ReplacementRestoresTheOriginalWhenTheNewItemCannotMoveIn) {
  auto d = downloads();
  struct stat a {}, b {};
  // The move has to fail for this test, and a rename between two file systems does so with EXDEV.
  // If both folders were on one device, the replacement would just succeed.
  if (::stat("/dev/shm", &b) != 0 || ::stat(d.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system than the test folder";
  test::TempDir other("cloud-other");  // under TMPDIR; the staging item sits on /dev/shm instead
  // The process id keeps two test runs on one machine from using the same name in the shared
  // folder.
  auto staging = fs::path("/dev/shm") / fmt::format("kavri-staging-{}", ::getpid());
  test::put(staging, "new");
  test::put(d / "report.pdf", "original");
  std::string text = place_download(staging, d / "report.pdf", true, 7, false, "race");
  EXPECT_TRUE(text.starts_with("replace " + (d / "report.pdf").string() + ": ")) << text;
  // By the time the new file fails to move in, the original has already been moved to its backup
  // name. The suffix tells the user that it was moved back.
  EXPECT_TRUE(text.ends_with("; original restored")) << text;
  EXPECT_EQ(test::slurp(d / "report.pdf"), "original");
  EXPECT_TRUE(leftovers(d).empty());
  // place_download leaves the staging item in place on failure, and /dev/shm lies outside the
  // temporary folder, so the test removes it.
  fs::remove(staging);
}

TEST_P(CloudDownloadJobTest, FolderFileByFile) {
  service_->put_file("docs/a.txt", std::string(10, 'a'));
  service_->put_file("docs/sub/b.txt", std::string(20, 'b'));
  service_->put_file("docs/sub/c.txt", std::string(30, 'c'));
  auto d = downloads();
  Recorder rec;
  // The slashes around the remote path must not matter: the files still land directly under docs.
  auto j = job("/docs/", d / "docs", "docs");
  j.file_by_file = true;
  j.progress = rec.fn();
  auto out = run(cloud_download_task(j));
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(out.text, "Saved 3 object(s) from docs/ \u2192 " + d.string());
  EXPECT_EQ(test::slurp(d / "docs" / "a.txt"), std::string(10, 'a'));
  EXPECT_EQ(test::slurp(d / "docs" / "sub" / "c.txt"), std::string(30, 'c'));
  auto calls = rec.get();
  // The total is 60 from the first call on, since the sizes 10, 20 and 30 are added up from the
  // listings before the first file is fetched.
  for (auto [done, total] : calls) EXPECT_EQ(total, 60u);
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{60, 60}));
  // Replacing a folder: the old tree goes as a whole.
  service_->put_file("docs/a.txt", "A");
  j.replace = true;
  j.progress = nullptr;
  out = run(cloud_download_task(j));
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(test::slurp(d / "docs" / "a.txt"), "A");
  EXPECT_TRUE(leftovers(d).empty());
}

TEST_P(CloudDownloadJobTest, FolderWalkSkipsNamesThatLeaveTheFolder) {
  service_->put_file("w/ok.txt", "ok");
  // Each of these names would, if joined to the folder's path, point to the folder itself, above
  // it or into another one. Just ok.txt is an ordinary name.
  nlohmann::json entries = nlohmann::json::array(
      {{{"name", ".."}, {"isDir", true}}, {{"name", "."}, {"isDir", true}}, {{"name", "a/b"}, {"isDir", false}, {"size", 1}},
       {{"name", "a\\b"}, {"isDir", false}, {"size", 1}}, {{"name", ""}, {"isDir", false}}, {{"name", "ok.txt"}, {"isDir", false}, {"size", 2}}});
  service_->script(CloudRule{.path = "/list", .reply = CloudReply::json(200, {{"entries", entries}})});
  auto d = downloads();
  auto j = job("w", d / "w", "w");
  j.file_by_file = true;
  auto out = run(cloud_download_task(j));
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(test::slurp(d / "w" / "ok.txt"), "ok");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d / "w")) names.push_back(e.path().filename().string());
  // The exact list shows that the skipped entries left no trace on disk, not even an empty folder.
  EXPECT_EQ(names, std::vector<std::string>{"ok.txt"});
  // One listing proves that the walk did not go into the folders named . and .., and one file
  // request that the other entries were not fetched.
  EXPECT_EQ(seen("/storage/list").size(), 1u);
  EXPECT_EQ(seen("/storage/file").size(), 1u);
}

// A service whose listings never end: a folder listed inside itself (ever deeper), a tree
// that fans out, one listing with more entries than a walk holds. Each walk ends with its own
// error after a bounded number of listings, and nothing is left beside the destination.
TEST_P(CloudDownloadJobTest, FolderWalkOfAnEndlessTreeEndsAtItsBounds) {
  // The same reply serves each folder asked for, so one entry marked as a folder is enough to make
  // the tree endless.
  auto listing = [](int folders, int files) {
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < folders; ++i) entries.push_back({{"name", "d" + std::to_string(i)}, {"isDir", true}});
    for (int i = 0; i < files; ++i) entries.push_back({{"name", "f" + std::to_string(i)}, {"isDir", false}, {"size", 1}});
    return CloudReply::json(200, {{"entries", entries}});
  };
  // The expected listings follow from the limits. At most 64 levels: the top folder and 64 below
  // it are listed, 65 in all, and the next level is refused. At most 40 listings: the 41st is not
  // sent. At most 10 entries: the first listing already has 11.
  const struct {
    std::string what;
    CloudReply reply;
    WalkLimits limits;
    std::string want;
    std::size_t listings;
  } cases[] = {
      {"itself, ever deeper", listing(1, 0), WalkLimits{}, "folders deeper than 64 levels", 65},
      {"fanning out", listing(3, 1), WalkLimits{.depth = 64, .entries = 200'000, .listings = 40}, "more than 40 folder listings", 40},
      {"too many entries", listing(0, 11), WalkLimits{.depth = 64, .entries = 10, .listings = 40}, "more than 10 files and folders", 1},
  };
  auto d = downloads();
  for (const auto& c : cases) {
    service_->clear_scripts();
    service_->clear_requests();
    service_->script(CloudRule{.path = "/list", .times = 0, .reply = c.reply});
    auto j = job("loop", d / "loop", "loop");
    j.file_by_file = true;
    j.walk_limits = c.limits;
    auto out = run(cloud_download_task(j));
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_NE(out.text.find(c.want), std::string::npos) << c.what << ": " << out.text;
    EXPECT_EQ(seen("/storage/list").size(), c.listings) << c.what;
    // The walk is finished before any file is fetched, so a tree that breaks a limit costs no
    // download.
    EXPECT_TRUE(seen("/storage/file").empty()) << c.what;
    EXPECT_FALSE(fs::exists(d / "loop")) << c.what;
    EXPECT_TRUE(leftovers(d).empty()) << c.what;
  }
  service_->clear_scripts();
}

// A listing that names one folder and one file twice: each is fetched once, the summary counts
// the files written (2, not 4) and names what was left out and why.
TEST_P(CloudDownloadJobTest, FolderSummaryCountsTheFilesWrittenAndNamesTheSkipped) {
  service_->put_file("w/a.txt", "a");
  service_->put_file("w/sub/b.txt", "b");
  nlohmann::json twice = nlohmann::json::array({{{"name", "sub"}, {"isDir", true}}, {{"name", "a.txt"}, {"isDir", false}, {"size", 1}},
                                                {{"name", "sub"}, {"isDir", true}}, {{"name", "a.txt"}, {"isDir", false}, {"size", 1}},
                                                {{"name", ".."}, {"isDir", true}}});
  // Answers one listing, the top folder's; the one for sub comes from the service's real content,
  // where b.txt is found.
  service_->script(CloudRule{.path = "/list", .query = "path=w", .reply = CloudReply::json(200, {{"entries", twice}})});
  auto d = downloads();
  auto j = job("w", d / "w", "w");
  j.file_by_file = true;
  auto out = run(cloud_download_task(j));
  ASSERT_FALSE(out.failed) << out.text;
  // Three entries are left out: the second sub, the second a.txt and the parent folder. Each is
  // named with its reason, in the order of the listing.
  EXPECT_EQ(out.text, "Saved 2 object(s) from w/ \u2192 " + d.string() +
                          " 3 item(s) skipped: \u201csub\u201d (listed twice), \u201ca.txt\u201d (listed twice), "
                          "\u201c..\u201d (\u201c.\u201d and \u201c..\u201d name a folder, not an item of its own).");
  EXPECT_EQ(test::slurp(d / "w" / "a.txt"), "a");
  EXPECT_EQ(test::slurp(d / "w" / "sub" / "b.txt"), "b");
  EXPECT_EQ(seen("/storage/file").size(), 2u);
}

// Names the disk cannot hold (a NUL byte, more bytes than a file name takes) and names that
// become one another's: every file lands under a name of its own, a name that needs no change
// keeps it, and the summary says which were renamed.
TEST_P(CloudDownloadJobTest, FolderNamesTheDiskCannotHoldGetNamesOfTheirOwn) {
  using namespace std::string_literals;
  // 300 characters are more than the 255 bytes a file name may have on common Linux file systems.
  const std::string longer(300, 'L');
  // The s suffix keeps the NUL byte inside the name; a plain literal would end there. The first
  // two names both turn into a_x, which the third already is, and the two long ones are alike up
  // to where they are cut.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a\0x"s, "one"}, {"a:x", "two"}, {"a_x", "three"}, {longer + "1.txt", "four"}, {longer + "2.txt", "five"}};
  for (const auto& [name, body] : files) service_->put_file("n/" + name, body);
  auto d = downloads();
  auto j = job("n", d / "n", "n");
  j.file_by_file = true;
  auto out = run(cloud_download_task(j));
  ASSERT_FALSE(out.failed) << out.text;
  std::map<std::string, std::string> on_disk;
  for (const auto& e : fs::directory_iterator(d / "n")) on_disk[e.path().filename().string()] = test::slurp(e.path());
  // Long names are cut to 200 bytes with the extension kept: 196 + 4. The numbered one gives up 4
  // more letters for the number: 192 + 4 + 4.
  const std::string cut = std::string(196, 'L') + ".txt";
  const std::string cut1 = std::string(192, 'L') + " (1).txt";
  // a_x keeps its name although it comes after the other two, so names that need no change are
  // settled first and the changed ones take numbers around them.
  EXPECT_EQ(on_disk, (std::map<std::string, std::string>{
                         {"a_x", "three"}, {"a_x (1)", "one"}, {"a_x (2)", "two"}, {cut, "four"}, {cut1, "five"}}));
  EXPECT_TRUE(out.text.starts_with("Saved 5 object(s) from n/ \u2192 " + d.string() + " 4 item(s) renamed to names of their own on this disk: "
                                   "\u201ca\\0x\u201d \u2192 \u201ca_x (1)\u201d, \u201ca:x\u201d \u2192 \u201ca_x (2)\u201d, "))
      << out.text;
}

// A body without a declared length that ends before the listed size (or runs past it) is an
// error, not a complete file: for a single file and for a file of a folder, over chunks and
// over a connection that simply closes; the staging names go.
TEST_P(CloudDownloadJobTest, BodyOfAnotherLengthThanListedFails) {
  service_->put_file("w/a.txt", "0123456789");
  service_->put_file("w/ok.txt", "ok");
  auto d = downloads();
  // The listed size is 10 bytes in each case. The last case declares its length correctly, 4
  // bytes, so at the HTTP level nothing is wrong and just the comparison with the listing can find
  // it.
  const struct {
    std::string what;
    CloudReply reply;
    std::string want;
  } cases[] = {
      {"chunks, short", CloudReply{.status = 200, .body = "0123", .chunked = true}, "ended after 4 of 10 bytes"},
      {"close, short", CloudReply{.status = 200, .body = "0123", .close_delimited = true}, "ended after 4 of 10 bytes"},
      {"chunks, long", CloudReply{.status = 200, .body = "0123456789ab", .chunked = true}, "is longer than the 10 bytes listed"},
      {"declared, short", CloudReply{.status = 200, .body = "0123"}, "ended after 4 of 10 bytes"},
  };
  for (const auto& c : cases) {
    service_->clear_scripts();
    // The query narrows the rule to a.txt, so in the folder case ok.txt is still served in full.
    service_->script(CloudRule{.path = "/file", .query = "a.txt", .reply = c.reply});
    auto one = job("w/a.txt", d / "a.txt", "a.txt");
    // A single file has no listing of its own to go by, so the job carries the size to expect.
    one.expected_size = 10;
    auto out = run(cloud_download_task(one));
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.text, "download: w/a.txt " + c.want) << c.what;
    EXPECT_FALSE(fs::exists(d / "a.txt")) << c.what;
    EXPECT_TRUE(leftovers(d).empty()) << c.what;

    // The rule was used up by the single file and has to be set again for the folder.
    service_->script(CloudRule{.path = "/file", .query = "a.txt", .reply = c.reply});
    auto folder = job("w", d / "w", "w");
    folder.file_by_file = true;
    out = run(cloud_download_task(folder));
    EXPECT_TRUE(out.failed) << c.what;
    EXPECT_EQ(out.text, "download: w/a.txt " + c.want) << c.what;
    // One bad file fails the folder as a whole: ok.txt must not appear at the destination as if
    // the folder were complete.
    EXPECT_FALSE(fs::exists(d / "w")) << c.what;
    EXPECT_TRUE(leftovers(d).empty()) << c.what;
  }
  service_->clear_scripts();
  auto whole = job("w/a.txt", d / "a.txt", "a.txt");
  // The counter-check: with the same expected size the unchanged body of 10 bytes is accepted.
  whole.expected_size = 10;
  auto out = run(cloud_download_task(whole));
  EXPECT_FALSE(out.failed) << out.text;
  EXPECT_EQ(test::slurp(d / "a.txt"), "0123456789");
}

// A downloaded file takes the mode the user's umask leaves of 0666 (a folder of 0777), in every
// mode of the job, and not a private one of the staging name.
TEST_P(CloudDownloadJobTest, DownloadsTakeTheModeTheUmaskGives) {
  service_->put_file("m/a.txt", "a");
  service_->put_file("m/sub/b.txt", "b");
  auto d = downloads();
  // The umask belongs to the whole process, so the runtime's threads create their files under it
  // too. It is put back before the ASSERT lines, which could leave the test early with the changed
  // value still set.
  const mode_t old = ::umask(002);
  auto single = job("m/a.txt", d / "a.txt", "a.txt");
  auto one = run(cloud_download_task(single));
  auto folder = job("m", d / "m", "m");
  folder.file_by_file = true;
  auto tree = run(cloud_download_task(folder));
  auto zip = job("m", d / "m.zip", "m.zip");
  zip.as_archive = true;
  auto archive = run(cloud_download_task(zip));
  ::umask(old);
  ASSERT_FALSE(one.failed) << one.text;
  ASSERT_FALSE(tree.failed) << tree.text;
  ASSERT_FALSE(archive.failed) << archive.text;
  // Uses lstat so that a link would not pass for its target, and drops the file type but keeps the
  // special bits, so an unexpected setgid bit would show.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // 0666 without 002 is 0664 for files, and 0777 without 002 is 0775 for folders.
  EXPECT_EQ(mode(d / "a.txt"), 0664u);
  EXPECT_EQ(mode(d / "m.zip"), 0664u);
  EXPECT_EQ(mode(d / "m"), 0775u);
  EXPECT_EQ(mode(d / "m" / "a.txt"), 0664u);
  EXPECT_EQ(mode(d / "m" / "sub"), 0775u);
  EXPECT_EQ(mode(d / "m" / "sub" / "b.txt"), 0664u);
}

TEST_P(CloudDownloadJobTest, ArchiveLengthsAndBusyReplies) {
  service_->put_file("pics/x.jpg", "xxxx");
  auto d = downloads();
  Recorder rec;
  auto j = job("pics", d / "pics.zip", "pics.zip");
  j.as_archive = true;
  j.progress = rec.fn();
  auto out = run(cloud_download_task(j));
  EXPECT_FALSE(out.failed) << out.text;
  auto zip = test::slurp(d / "pics.zip");
  EXPECT_TRUE(zip.starts_with("PK"));
  // An archive is made on the fly, and the total reported here must be its real length, not the 4
  // bytes of the picture inside.
  EXPECT_EQ(rec.get().back(), (std::pair<std::uint64_t, std::uint64_t>{zip.size(), zip.size()}));
  EXPECT_TRUE(leftovers(d).empty());

  // total is the value of the X-Kavri-Total header, or nothing to leave it out; the body is 10
  // bytes long in each case. A value of -1 is no valid length and counts as missing.
  const struct {
    std::optional<std::string> total;
    std::string want;
  } cases[] = {
      {"11", "download zip: the archive ended after 10 of 11 bytes"},
      {"9", "download zip: archive longer than the declared 9 bytes"},
      {std::nullopt, "download zip: the server sent no X-Kavri-Total"},
      {"-1", "download zip: the server sent no X-Kavri-Total"},
  };
  for (const auto& c : cases) {
    CloudReply r{.status = 200, .body = "0123456789"};
    if (c.total) r.headers.emplace_back("x-kavri-total", *c.total);
    service_->script(CloudRule{.path = "/zip", .reply = r});
    auto bad = job("pics", d / "bad.zip", "bad.zip");
    bad.as_archive = true;
    out = run(cloud_download_task(bad));
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(out.text, c.want);
    EXPECT_FALSE(fs::exists(d / "bad.zip"));
    EXPECT_TRUE(leftovers(d).empty()) << c.want;
  }

  // An archive of several writer buffers arrives whole and in order.
  {
    // 3158073 bytes, not a multiple of 1 MiB, so the last buffer is written partly filled; the
    // generated content would show buffers that were swapped.
    std::string body = pattern(3 * kMiB + 12345, 5);
    CloudReply r{.status = 200, .body = body};
    r.headers.emplace_back("x-kavri-total", std::to_string(body.size()));
    service_->script(CloudRule{.path = "/zip", .reply = r});
    auto big = job("pics", d / "big.zip", "big.zip");
    big.as_archive = true;
    out = run(cloud_download_task(big));
    EXPECT_FALSE(out.failed) << out.text;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both bodies of 3 MiB on failure.
    EXPECT_TRUE(test::slurp(d / "big.zip") == body);
    EXPECT_TRUE(leftovers(d).empty());
  }

  // Busy twice, then the archive; one token for every attempt, waits on the job's clock.
  CloudReply busy = CloudReply::json(503, nlohmann::json::object());
  busy.headers.emplace_back("x-kavri-busy", "1");
  service_->script(CloudRule{.path = "/zip", .times = 2, .reply = busy});
  auto clock = std::make_shared<StepClock>();
  auto again = job("pics", d / "again.zip", "again.zip");
  again.as_archive = true;
  again.clock = clock;
  out = run(cloud_download_task(again));
  EXPECT_FALSE(out.failed) << out.text;
  // Equal to the archive saved at the start, so nothing of the two busy replies got into the file.
  EXPECT_EQ(test::slurp(d / "again.zip"), zip);
  // The reply names no wait of its own, so the job uses its own steps: 250 ms, then double that.
  EXPECT_EQ(clock->waits, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
}

#if defined(__x86_64__)
// Runs `place` in a child process whose renameat2 refuses RENAME_NOREPLACE (EINVAL, as a file
// system without the flag answers) and, when `no_links`, whose link and linkat fail with EPERM
// (as on vfat). The child's answer, or nullopt when the filter cannot be installed here.
std::optional<std::string> in_child_without_noreplace(bool no_links, const std::function<std::string()>& place) {
  // The pipe carries the child's answer back, since memory changed after a fork is not seen by the
  // parent. Changes to files are seen, which is what the caller checks.
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // A separate process is needed because an installed seccomp filter cannot be removed again; in
  // the test process it would affect all later tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The flags are the fifth argument of renameat2, so index 4 of the 8-byte slots. On this
    // little-endian platform the low 32 bits, which hold the flag, come first in the slot.
    constexpr std::uint32_t kArgFlags = offsetof(seccomp_data, args) + 4 * sizeof(std::uint64_t);
    // The two numbers of a jump say how many instructions to skip when the test is true and when
    // it is false, so adding a line means counting again. A renameat2 without the flag goes on to
    // the link checks, and the call number is loaded again there because the flags have replaced
    // it. Plain rename stays allowed, so a replacement can still move files.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgFlags),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_link, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, no_links ? (SECCOMP_RET_ERRNO | EPERM) : SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // The first call lets a process without privileges install a filter, so it has to come first.
    // Status 77 tells the parent that the filter is not in force and the result means nothing.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(77);
    // The child ends with _exit, so no destructor runs in it: the copy of the temporary folder
    // object must not delete the files the parent is about to check.
    std::string text = place();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read up to the end before waiting for the child: with the order reversed, a long answer could
  // fill the pipe and both sides would wait for each other. The end is seen because the parent has
  // closed its own writing end.
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that ends by a signal or with another status than 0 gives no answer at all, so a
  // partial text is not taken for a result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// Placement where the file system refuses the no-replace flag: a file moves in by a hard link
// (which never replaces a name) or fails when links are refused too, leaving the staging file
// for the task to remove; a folder takes a name it made for itself. No existing name is ever
// replaced.
TEST(CloudPlacement, WithoutTheNoReplaceFlag) {
  // A plain TEST without the service fixture: placement works on local files alone.
  test::TempDir dir("cloud-place");
  const fs::path d = dir.path;
  // The same form of name as the job's staging files, with the transfer id 7 that is passed to
  // place_download below.
  auto staged = [&](const std::string& name, const std::string& body) {
    auto p = d / ("." + name + ".kavri-7.partial");
    test::put(p, body);
    return p;
  };
  // With links, a taken name is noticed because the hard link fails, and replacing works through
  // the backup. Without links, a file has no way in that cannot overwrite: a new one fails at
  // saving, and a replacement already fails while the old file is being put aside, so the old
  // content stays. A folder does not depend on links.
  const struct {
    const char* what;
    bool no_links;
    bool folder;
    bool taken;    // the destination exists before
    bool replace;
    std::string want_prefix;  // "" for success
    std::string want_content; // at the destination afterwards
    bool staging_left;
  } cases[] = {
      {"file, links", false, false, false, false, "", "new", false},
      {"file, links, taken", false, false, true, false, "race ", "old", true},
      {"file, links, replace", false, false, true, true, "", "new", false},
      {"file, no links", true, false, false, false, "save ", "", true},
      {"file, no links, replace", true, false, true, true, "prepare replacement for ", "old", true},
      {"folder, no links", true, true, false, false, "", "new", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A number per case gives each its own destination, so what one case leaves behind does not
    // count as taken in the next.
    const std::string name = fmt::format("item{}", n++);
    const fs::path fin = d / name;
    fs::path staging;
    if (c.folder) {
      staging = d / ("." + name + ".kavri-7.partial");
      fs::create_directories(staging);
      test::put(staging / "inner.txt", "new");
    } else {
      staging = staged(name, "new");
    }
    if (c.taken) test::put(fin, "old");
    auto text = in_child_without_noreplace(c.no_links, [&] {
      return place_download(staging, fin, c.replace, 7, c.folder, "race {path}");
    });
    if (!text) GTEST_SKIP() << "no seccomp filter here";
    if (c.want_prefix.empty()) {
      EXPECT_EQ(*text, "") << *text;
    } else {
      EXPECT_TRUE(text->starts_with(c.want_prefix)) << *text;
    }
    const fs::path content = c.folder ? fin / "inner.txt" : fin;
    // symlink_status does not follow links, so even a dangling link left at the destination would
    // count as something there.
    if (c.want_content.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(fin)));
    } else {
      EXPECT_EQ(test::slurp(content), c.want_content);
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(staging)), c.staging_left);
    // No backup is left behind whatever happened.
    for (const auto& e : fs::directory_iterator(d))
      EXPECT_FALSE(e.path().filename().string().ends_with(".backup")) << e.path();
    std::error_code ec;
    fs::remove_all(staging, ec);
  }
}
#endif

}  // namespace
}  // namespace kavri::cloud
