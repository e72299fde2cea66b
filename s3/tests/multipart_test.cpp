// Multipart uploads and ranged downloads over the signed lanes: against s3rver (which checks
// every signature) and the S3 double for failures, resumes and replies no real server gives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>
#include <utime.h>

#include "kavri/http/http.hpp"
#include "kavri/objstore/download.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/s3/multipart.hpp"
#include "kavri/test/scoped_env.hpp"
#include "kavri/test/temp_dir.hpp"
#include "kavri/test_objstore/servers.hpp"
#include "kavri/test_s3/s3_double.hpp"

namespace kavri::s3 {
namespace {

namespace fs = std::filesystem;
using test_objstore::S3rver;

// Repeatable bytes for a given length and seed, so a part put in the wrong place shows up in the
// comparison. The top byte is taken because the low bits of such a generator repeat after very few
// steps.
std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The test servers speak plain HTTP at a local address, hence allow_http and path_style. The id
// `p1` is the one the journal paths are looked up under further down.
Profile profile_for(const std::string& endpoint, std::string bucket, std::string key_id = S3rver::kKey) {
  return Profile{.id = "p1", .provider_id = "minio", .endpoint = endpoint, .region = "", .bucket = std::move(bucket),
                 .access_key = std::move(key_id), .prefix = "", .path_style = true, .allow_http = true};
}

// Keeps every progress report in the order it arrived. The lock is there because reports may come
// from the runtime's threads. The callback from fn() holds a pointer to this object, which
// therefore has to outlive the transfer; the tests read `seen` after waiting for it.
struct Progress {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  TransferProgress fn() {
    return [this](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lk(m);
      seen.emplace_back(d, t);
    };
  }
};

class SignedLanes : public ::testing::Test {
 protected:
  // The order of these members matters: root reads dir.path when it is built, and destruction runs
  // backwards, so the runtime stops while the directory and the environment setting are still
  // there.
  test::TempDir dir{"s3-lanes"};
  test::ScopedEnv root{"KAVRI_CONFIG_ROOT", dir.path.c_str()};
  runtime::Runtime rt{4, 4};
  fs::path write(std::string name, const std::string& bytes) {
    auto p = dir.path / name;
    test::put(p, bytes);
    return p;
  }
};

TEST_F(SignedLanes, UploadsAndDownloadsOverTwoAddressesOnS3rver) {
  if (auto why = S3rver::missing()) GTEST_SKIP() << *why;
  S3rver srv({"kavri-lanes"});
  ASSERT_TRUE(srv.ok()) << srv.error;
  auto p = profile_for(srv.endpoint(), "kavri-lanes");
  // Both are loopback addresses on Linux, so two lanes reach the same server by different
  // addresses.
  std::vector<std::string> addrs = {"127.0.0.1", "127.0.0.2"};
  LaneStats stats;
  // An empty file, one below a single part, one of exactly one part, and one that needs three
  // parts with five bytes in the last.
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{kLanePartSize}, std::size_t{2 * kLanePartSize + 5}}) {
    std::string data = pattern(size, static_cast<unsigned>(size));
    auto file = write("up.bin", data);
    // New counts for each transfer, so that the sums below belong to this size and direction
    // alone.
    auto up_counters = reset_lane_counters(stats, addrs);
    Progress up;
    auto r = rt.spawn(multipart_upload(p, S3rver::kSecret, addrs, up_counters, file, "dir/obj " + std::to_string(size), up.fn(), 4)).wait();
    ASSERT_TRUE(r) << size << ": " << r.error().message;
    ASSERT_FALSE(up.seen.empty());
    EXPECT_EQ(up.seen.back().first, size);
    EXPECT_EQ(up.seen.back().second, size);
    if (size > kLanePartSize) {
      // Parts 1 and 3 went through lane 0, part 2 through lane 1.
      EXPECT_EQ(up_counters[0]->load(), kLanePartSize + 5);
      EXPECT_EQ(up_counters[1]->load(), kLanePartSize);
    }
    auto down_counters = reset_lane_counters(stats, addrs);
    Progress down;
    auto target = dir.path / "out" / "down.bin";
    auto d = rt.spawn(ranged_download(p, S3rver::kSecret, addrs, down_counters, "dir/obj " + std::to_string(size), target, down.fn(), 3)).wait();
    ASSERT_TRUE(d) << size << ": " << d.error().message;
    EXPECT_TRUE(test::slurp(target) == data) << size;
    // Which lane fetches which range is left open for downloads; the bytes of both have to add up
    // to the object, and with several ranges the second lane must have done some of the work.
    EXPECT_EQ(down_counters[0]->load() + down_counters[1]->load(), size);
    if (size > kLanePartSize) {
      EXPECT_GT(down_counters[1]->load(), 0u);
    }
    // The pieces a download writes beside its target have to be gone once it has finished.
    EXPECT_TRUE(objstore::part_files_of(target).empty());
  }
  // The journal is gone once an upload completes.
  EXPECT_TRUE(!fs::exists(dir.path / "s3_multipart") || fs::is_empty(dir.path / "s3_multipart"));
}

// Builds on the base fixture's runtime: the double runs on it, and the profile takes its endpoint
// from the double, so the two members have to stay in this order.
class SignedDouble : public SignedLanes {
 protected:
  test_s3::S3Double dbl{rt, "kavri-faults"};
  Profile p = profile_for(dbl.endpoint(), "kavri-faults", "k");
  // Runs a whole upload and waits for it. The key is always `big.bin`, the same one leave_upload
  // uses, so both share one journal and one upload on the store.
  Result<void> upload(const fs::path& file, Progress* pr = nullptr, std::uint32_t parallelism = 2) {
    return rt.spawn(multipart_upload(p, "s", {}, {}, file, "big.bin", pr ? pr->fn() : TransferProgress{}, parallelism)).wait();
  }
  // Counts the recorded requests that begin with the given method and target. A prefix that ends
  // in `partNumber=2&` is closed by the `&`, so it would not count part 20 as well.
  int count(std::string_view prefix) {
    int n = 0;
    for (auto& l : dbl.seen()) n += l.starts_with(prefix);
    return n;
  }
};

// A part refused once (500) is sent again, as the store sends every request again, and the
// upload completes.
TEST_F(SignedDouble, APartRefusedOnceIsSentAgain) {
  // Three full parts and ten bytes make four parts, of which the fault hits the second.
  std::string data = pattern(3 * kLanePartSize + 10);
  auto file = write("big.bin", data);
  dbl.set_faults({.fail_part = 2});
  auto r = upload(file, nullptr, 1);
  ASSERT_TRUE(r) << r.error().message;
  // Once refused and once accepted; the bytes and the empty list of open uploads below show that
  // the second try completed the object.
  EXPECT_EQ(count("PUT /kavri-faults/big.bin?partNumber=2&"), 2);
  EXPECT_TRUE(dbl.objects().at("big.bin") == data);
  EXPECT_EQ(dbl.open_uploads(), 0u);
}

// What a run that ended midway leaves: the upload on the store with its first parts, and the
// journal naming it.
void leave_upload(runtime::Runtime& rt, const Profile& p, const fs::path& file, const std::string& data, std::size_t parts) {
  auto store = *objstore::make_s3(s3_config(p, "s", std::nullopt));
  // The coroutine takes its data as parameters and captures nothing: parameters are copied into
  // its frame, while captures would live in the temporary lambda, which is gone before the task
  // has run.
  auto id = rt.spawn([](objstore::StorePtr s, std::string data, std::size_t parts) -> runtime::Task<Result<std::string>> {
                auto sink = co_await s->start_parts(store_path("big.bin"));
                if (!sink) co_return fail(sink.error());
                for (std::size_t i = 0; i < parts; ++i)
                  KAVRI_CO_TRY(co_await (*sink)->upload_part(i, i * kLanePartSize, data.substr(i * kLanePartSize, kLanePartSize)));
                // The upload is neither completed nor aborted here, so it stays open on the store,
                // and its token becomes the upload id in the journal.
                co_return (*sink)->resume_token();
              }(store, data, parts))
                .wait();
  // A failed ASSERT returns from this helper and not from the test that called it.
  ASSERT_TRUE(id) << id.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Nanoseconds since the epoch, widened to 128 bits before the multiplication. It has to equal
  // what the upload reads from the file, or the journal would count as one for a changed file.
  unsigned __int128 mtime = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<unsigned>(st.st_mtim.tv_nsec);
  auto j = file_journal(p, "big.bin", data.size(), mtime);
  ASSERT_TRUE(j);
  j->save({*id, data.size(), kLanePartSize, true});
}

TEST_F(SignedDouble, AnUploadLeftMidwayResumesSendingOnlyWhatIsMissing) {
  std::string data = pattern(3 * kLanePartSize + 10);
  auto file = write("big.bin", data);
  leave_upload(rt, p, file, data, 1);
  // leave_upload has already sent one part, so the count before the resumed run is taken off again
  // below.
  int puts_before = count("PUT /kavri-faults/big.bin?partNumber=");
  Progress pr;
  auto second = upload(file, &pr);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(dbl.objects().at("big.bin") == data);
  EXPECT_EQ(count("GET /kavri-faults/big.bin?uploadId="), 1);  // the part list
  int resent = count("PUT /kavri-faults/big.bin?partNumber=") - puts_before;
  // Four parts in all, one of them already on the store.
  EXPECT_EQ(resent, 3);
  ASSERT_FALSE(pr.seen.empty());
  EXPECT_EQ(pr.seen.front().first, kLanePartSize) << "the part the store held counts as done at once";
  // The one upload opened is that of leave_upload; the resumed run goes on with it and opens none
  // of its own.
  EXPECT_EQ(count("POST /kavri-faults/big.bin?uploads="), 1);
}

TEST_F(SignedDouble, ListedPartOfAnotherLengthIsSentAgain) {
  std::string data = pattern(2 * kLanePartSize + 10);
  auto file = write("big.bin", data);
  leave_upload(rt, p, file, data, 1);
  // Set after leave_upload, so that part 1 is stored whole and just its listed length is wrong. A
  // part counts as held when the length the store gives is the one expected.
  dbl.set_faults({.listed_parts_short = true});
  auto again = upload(file);
  ASSERT_TRUE(again) << again.error().message;
  // One of the two is leave_upload's own request, the other the resumed run's.
  EXPECT_EQ(count("PUT /kavri-faults/big.bin?partNumber=1&"), 2) << "part 1, listed short, is sent again";
  EXPECT_TRUE(dbl.objects().at("big.bin") == data);
}

TEST_F(SignedDouble, ChangedFileAbortsTheOldUploadAndStartsOver) {
  std::string data = pattern(kLanePartSize + 10);
  auto file = write("big.bin", data);
  leave_upload(rt, p, file, data, 1);
  // Touch: the same bytes with another modification time.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1000000, 0}};
  // The access time is left as it is; the modification time becomes 1,000,000 seconds after the
  // epoch, which no longer matches the journal.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  auto again = upload(file);
  ASSERT_TRUE(again) << again.error().message;
  // The old upload is aborted rather than left behind, since its parts may come from other
  // contents. Of the two uploads opened, the first is leave_upload's.
  EXPECT_EQ(count("DELETE /kavri-faults/big.bin?uploadId="), 1);
  EXPECT_EQ(count("POST /kavri-faults/big.bin?uploads="), 2);
  EXPECT_EQ(dbl.open_uploads(), 0u);
}

TEST_F(SignedDouble, ErrorInsideA200CompletionAbortsAndForgets) {
  auto file = write("big.bin", pattern(kLanePartSize + 1));
  // S3 can answer a completion with status 200 and still put an error in the body, so the status
  // alone does not prove success.
  dbl.set_faults({.error_in_completion = true});
  auto r = upload(file);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("InternalError"), std::string::npos) << r.error().message;
  // After such a failure the upload is aborted and its journal removed, so the next run starts
  // afresh instead of resuming an upload that no longer exists.
  EXPECT_EQ(count("DELETE /kavri-faults/big.bin?uploadId="), 1);
  auto j = journal_path("p1", "big.bin");
  ASSERT_TRUE(j);
  EXPECT_FALSE(fs::exists(*j));
}

// A store's limit of 10,000 parts keeps the lanes' 16 MiB parts for files up to 156.25 GiB
// and grows them beyond.
TEST(LaneParts, PartSizeGrowsPastTheLimit) {
  constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
  EXPECT_EQ(objstore::choose_part_size(156 * GiB, kLanePartSize, objstore::kS3MaxParts), kLanePartSize);
  // 157 GiB are 160,768 MiB, which over 10,000 parts is a little more than 16 MiB each; the size
  // goes up to the next whole MiB, 17.
  EXPECT_EQ(objstore::choose_part_size(157 * GiB, kLanePartSize, objstore::kS3MaxParts), 17 * 1024 * 1024u);
}

TEST_F(SignedDouble, DownloadFaultsFailAndLeaveTheTargetAlone) {
  // One full range and a second of 100 bytes, so that every fault below meets a download in two
  // pieces.
  ASSERT_TRUE(rt.spawn(multipart_upload(p, "s", {}, {}, write("src.bin", pattern(kLanePartSize + 100)), "obj", {}, 2)).wait());
  // A file already stands at the target. A failed download must leave it as it was, so the target
  // may be replaced only once all the bytes are in.
  auto target = write("existing.bin", "precious");
  struct Case {
    test_s3::Faults f;
    std::vector<std::string> texts;  // any one of them
  } cases[] = {
      // Either range may be the first to fail; the short last range meets the whole object
      // over its reply bound.
      {{.ignore_range = true}, {"the store ignored the byte range", "reply body larger than"}},
      {{.head_without_length = true}, {"head obj: the store sent no valid Content-Length"}},
      {{.short_range = true}, {" bytes of "}},
      // Only the first range has a byte beyond it; the second may fail first on nothing.
      {{.long_range = true}, {"0-16777215: the store sent more than the range"}},
  };
  for (auto& c : cases) {
    dbl.set_faults(c.f);
    auto r = rt.spawn(ranged_download(p, "s", {}, {}, "obj", target, {}, 2)).wait();
    ASSERT_FALSE(r) << c.texts.front();
    bool said = false;
    // With two ranges running at once, either may report first, so any of the listed texts will
    // do.
    for (auto& t : c.texts) said = said || r.error().message.find(t) != std::string::npos;
    EXPECT_TRUE(said) << r.error().message;
    EXPECT_EQ(test::slurp(target), "precious");
    EXPECT_TRUE(objstore::part_files_of(target).empty());
  }
  // Clears the faults: the 404 for a missing key and the good download after it come from the
  // double's normal replies.
  dbl.set_faults({});
  auto missing = rt.spawn(ranged_download(p, "s", {}, {}, "none", target, {}, 2)).wait();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "head none: 404 Not Found");
  auto ok = rt.spawn(ranged_download(p, "s", {}, {}, "obj", target, {}, 2)).wait();
  ASSERT_TRUE(ok) << ok.error().message;
  // The same target that outlasted every failure is now replaced by the object.
  EXPECT_EQ(test::slurp(target).size(), kLanePartSize + 100);
}

}  // namespace
}  // namespace kavri::s3

namespace kavri::s3 {
namespace {

// Cancelled half-way (its task aborted, as the window's Cancel does): the upload is removed
// from moto and its journal forgotten, so nothing stays on the store unseen.
TEST_F(SignedLanes, CancelledUploadLeavesNothingOnMoto) {
  if (auto why = test_objstore::Moto::missing()) GTEST_SKIP() << *why;
  test_objstore::Moto srv;
  ASSERT_TRUE(srv.ok()) << srv.error;
  http::Request make;
  make.method = "PUT";
  make.url = srv.endpoint() + "/kavri-resume";
  ASSERT_TRUE(rt.spawn(http::Client().send(make)).wait());
  auto p = profile_for(srv.endpoint(), "kavri-resume", "testing");
  // Five parts sent one at a time, so when the first is in there is still plenty left to cancel.
  std::string data = pattern(4 * kLanePartSize + 77, 3);
  auto file = write("big.bin", data);
  // The run is stopped once its first part is on the store.
  auto first_part = std::make_shared<std::promise<void>>();
  // A promise may be set once, but progress goes on being reported after the first part; the
  // exchange lets just the first such report through. Both objects are shared, so the callback
  // keeps them alive for as long as the upload holds it.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  TransferProgress stop_after_first = [first_part, fired](std::uint64_t d, std::uint64_t) {
    if (d >= kLanePartSize && !fired->exchange(true)) first_part->set_value();
  };
  auto h = rt.spawn(multipart_upload(p, "testing", {}, {}, file, "big.bin", stop_after_first, 1));
  // Bounded, so that an upload which never gets its first part through fails the test instead of
  // hanging it.
  ASSERT_EQ(first_part->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  h.abort();
  (void)h.wait();
  auto j = journal_path("p1", "big.bin");
  ASSERT_TRUE(j);
  EXPECT_FALSE(fs::exists(*j)) << "a cancelled upload forgets its journal";
  objstore::S3Config c;
  c.bucket = "kavri-resume";
  c.endpoint = srv.endpoint();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = objstore::S3Credentials{"testing", "testing"};
  auto store = *objstore::make_s3_store(c);
  // The abort runs on its own once the upload's task is gone: wait for the listing to empty.
  std::size_t listed = 1;
  // Up to 500 looks with 20 ms between them, about ten seconds plus the requests. `listed` starts
  // at 1 so that the store is asked at least once.
  for (int i = 0; i < 500 && listed != 0; ++i) {
    auto ups = rt.spawn(store->list_uploads(objstore::Path())).wait();
    ASSERT_TRUE(ups) << ups.error().message;
    listed = ups->size();
    if (listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(listed, 0u) << "moto still lists the cancelled upload";
}

}  // namespace
}  // namespace kavri::s3
