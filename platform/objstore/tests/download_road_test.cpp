// The one download road against real stores (s3rver, moto, azurite, a local folder): a version
// pinned across ranges, two downloads to one file, a cancelled download, a file that cannot
// be made, a broken or cancelled download taken up again from the ranges it kept. Each case
// drives the road through a source whose ranges wait on steps the test takes, never on time.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <future>
#include <map>

#include "kavri/http/http.hpp"
#include "kavri/objstore/azure.hpp"
#include "kavri/objstore/download.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/test/temp_dir.hpp"
#include "kavri/test_objstore/servers.hpp"
#include "kavri/test_proxy/fault_proxy.hpp"

namespace kavri::objstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kRange = 4096;

std::string pattern(std::size_t n, char salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(salt + i * 7 + i / 100);
  return s;
}

// The real stores of this program, each started once.
struct Stores {
  test::TempDir dir{"download-road"};
  runtime::Runtime rt{4, 4};
  std::optional<test_objstore::S3rver> s3rver;
  std::optional<test_objstore::Moto> moto;
  std::optional<test_objstore::Azurite> azurite;
  std::vector<std::pair<std::string, StorePtr>> all;

  Stores() {
    fs::create_directories(dir.path / "local");
    all.emplace_back("local", *make_local({(dir.path / "local").string()}));
    if (!test_objstore::S3rver::missing()) {
      s3rver.emplace(std::vector<std::string>{"kavri-road"});
      if (s3rver->ok()) {
        S3Config c;
        c.bucket = "kavri-road";
        c.endpoint = s3rver->endpoint();
        c.virtual_hosted = false;
        c.allow_http = true;
        c.credentials = S3Credentials{test_objstore::S3rver::kKey, test_objstore::S3rver::kSecret};
        c.retry.base_delay = 1ms;
        all.emplace_back("s3rver", *make_s3(std::move(c)));
      }
    }
    if (!test_objstore::Moto::missing()) {
      moto.emplace();
      if (moto->ok()) {
        http::Request req;
        req.method = "PUT";
        req.url = moto->endpoint() + "/kavri-road";
        auto made = rt.spawn(http::Client().send(req)).wait();
        if (made && made->status == 200) {
          S3Config c;
          c.bucket = "kavri-road";
          c.endpoint = moto->endpoint();
          c.virtual_hosted = false;
          c.allow_http = true;
          c.credentials = S3Credentials{"testing", "testing"};
          c.retry.base_delay = 1ms;
          all.emplace_back("moto", *make_s3(std::move(c)));
        }
      }
    }
    if (!test_objstore::Azurite::missing()) {
      azurite.emplace();
      if (azurite->ok()) {
        AzureConfig c;
        c.container = "kavri-road";
        c.emulator = true;
        c.endpoint = azurite->endpoint();
        c.retry.base_delay = 1ms;
        auto s = *make_azure_store(std::move(c));
        if (rt.spawn(s->create_container()).wait()) all.emplace_back("azurite", s);
      }
    }
  }
};

Stores& stores() {
  static Stores s;
  return s;
}

// A source whose range `hold_at` first waits for the test's step (and says it got there).
struct Held {
  std::shared_ptr<std::promise<void>> reached = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::promise<void>> go = std::make_shared<std::promise<void>>();
  std::shared_future<void> go_future = go->get_future().share();
};

Task<Result<std::uint64_t>> held_range(RangeSource inner, std::size_t index, GetRange r, std::string version, ByteCounter arrived,
                                       RangeWriter write, std::size_t hold_at, std::shared_ptr<Held> held) {
  if (index == hold_at) {
    held->reached->set_value();
    auto f = held->go_future;
    auto wait = [f] { f.wait(); };
    co_await runtime::spawn_blocking(std::move(wait));
  }
  co_return co_await inner.fetch(index, r, std::move(version), std::move(arrived), std::move(write));
}

RangeSource hold_before(RangeSource src, std::size_t hold_at, std::shared_ptr<Held> held) {
  RangeSource out = src;
  out.fetch = [src, hold_at, held](std::size_t i, GetRange r, std::string v, ByteCounter a, RangeWriter w) {
    return held_range(src, i, r, std::move(v), std::move(a), std::move(w), hold_at, held);
  };
  return out;
}

DownloadOptions one_at_a_time() {
  DownloadOptions o;
  o.parallelism = 1;
  o.range_size = kRange;
  return o;
}

Path key(const std::string& store, const std::string& name) { return *Path::parse("road/" + store + "/" + name); }

TEST(DownloadRoad, AnObjectReplacedBetweenRangesFailsAndTheTargetStaysAsItWas) {
  auto& s = stores();
  // Every server installed here takes part.
  std::size_t installed = 1 + !test_objstore::S3rver::missing() + !test_objstore::Moto::missing() + !test_objstore::Azurite::missing();
  EXPECT_EQ(s.all.size(), installed);
  for (auto& [name, store] : s.all) {
    SCOPED_TRACE(name);
    Path p = key(name, "replaced.bin");
    ASSERT_TRUE(s.rt.spawn(store->put(p, pattern(3 * kRange, 'a'))).wait());
    auto src = s.rt.spawn(store_source({store}, p)).wait();
    ASSERT_TRUE(src) << src.error().message;
    auto target = s.dir.path / name / "replaced.bin";
    fs::create_directories(target.parent_path());
    test::put(target, "the file before");
    auto held = std::make_shared<Held>();
    auto run = s.rt.spawn(download_to_file(hold_before(*src, 1, held), target, one_at_a_time()));
    held->reached->get_future().wait();
    // Range 0 is on disk; the object is replaced before range 1 is asked for.
    ASSERT_TRUE(s.rt.spawn(store->put(p, pattern(3 * kRange, 'b'))).wait());
    held->go->set_value();
    auto r = run.wait();
    ASSERT_FALSE(r) << "a file of two versions was saved";
    // Refused by the store (412), or caught by the version the reply names.
    const auto& why = r.error().message;
    EXPECT_TRUE(why.find("412") != std::string::npos || why.find("changed while it was read") != std::string::npos) << why;
    EXPECT_EQ(test::slurp(target), "the file before");
    EXPECT_TRUE(part_files_of(target).empty());
    // Unchanged, the same object comes down whole.
    auto again = s.rt.spawn(store_source({store}, p)).wait();
    ASSERT_TRUE(again);
    ASSERT_TRUE(s.rt.spawn(download_to_file(*again, target, one_at_a_time())).wait());
    EXPECT_TRUE(test::slurp(target) == pattern(3 * kRange, 'b'));
  }
}

TEST(DownloadRoad, TwoDownloadsToOneFileEachKeepTheirOwnTemporaryFile) {
  auto& s = stores();
  for (auto& [name, store] : s.all) {
    SCOPED_TRACE(name);
    Path first = key(name, "first.bin"), second = key(name, "second.bin");
    ASSERT_TRUE(s.rt.spawn(store->put(first, pattern(3 * kRange + 1, 'f'))).wait());
    ASSERT_TRUE(s.rt.spawn(store->put(second, pattern(2 * kRange + 7, 's'))).wait());
    auto target = s.dir.path / name / "shared.bin";
    fs::create_directories(target.parent_path());
    auto a = s.rt.spawn(store_source({store}, first)).wait();
    auto b = s.rt.spawn(store_source({store}, second)).wait();
    ASSERT_TRUE(a && b);
    // The first has written range 0 and waits; the second runs from start to end meanwhile.
    auto held = std::make_shared<Held>();
    auto run_a = s.rt.spawn(download_to_file(hold_before(*a, 1, held), target, one_at_a_time()));
    held->reached->get_future().wait();
    EXPECT_EQ(part_files_of(target).size(), 1u);
    auto rb = s.rt.spawn(download_to_file(*b, target, one_at_a_time())).wait();
    ASSERT_TRUE(rb) << rb.error().message;
    EXPECT_TRUE(test::slurp(target) == pattern(2 * kRange + 7, 's'));
    EXPECT_EQ(part_files_of(target).size(), 1u) << "the first download's file is still its own";
    held->go->set_value();
    auto ra = run_a.wait();
    ASSERT_TRUE(ra) << ra.error().message;
    // The last rename wins, and each file is whole.
    EXPECT_TRUE(test::slurp(target) == pattern(3 * kRange + 1, 'f'));
    EXPECT_TRUE(part_files_of(target).empty());
  }
}

TEST(DownloadRoad, ACancelledDownloadRemovesItsFileAndLeavesTheTarget) {
  auto& s = stores();
  for (auto& [name, store] : s.all) {
    SCOPED_TRACE(name);
    Path p = key(name, "cancelled.bin");
    ASSERT_TRUE(s.rt.spawn(store->put(p, pattern(3 * kRange, 'c'))).wait());
    auto src = s.rt.spawn(store_source({store}, p)).wait();
    ASSERT_TRUE(src);
    auto target = s.dir.path / name / "cancelled.bin";
    fs::create_directories(target.parent_path());
    test::put(target, "kept");
    auto held = std::make_shared<Held>();
    auto run = s.rt.spawn(download_to_file(hold_before(*src, 1, held), target, one_at_a_time()));
    held->reached->get_future().wait();
    EXPECT_EQ(part_files_of(target).size(), 1u);
    run.abort();
    EXPECT_FALSE(run.wait());
    held->go->set_value();
    // The held range lets go of the file once its step is taken.
    for (int i = 0; i < 500 && !part_files_of(target).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(part_files_of(target).empty());
    EXPECT_EQ(test::slurp(target), "kept");
  }
}

TEST(DownloadRoad, AFileThatCannotBeMadeOrSizedFailsTheDownload) {
  struct {
    test::TempDir dir{"download-local"};
    runtime::Runtime rt{2, 2};
  } s;
  fs::create_directories(s.dir.path / "store");
  auto store = *make_local({(s.dir.path / "store").string()});
  Path p = key("local", "big.bin");
  ASSERT_TRUE(s.rt.spawn(store->put(p, pattern(3 * kRange, 'z'))).wait());
  auto src = s.rt.spawn(store_source({store}, p)).wait();
  ASSERT_TRUE(src);
  // A parent that is a file: nothing can be created under it.
  test::put(s.dir.path / "plain", "x");
  auto r = s.rt.spawn(download_to_file(*src, s.dir.path / "plain" / "big.bin", one_at_a_time())).wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("create ")) << r.error().message;
  // A file size limit below the object: the file cannot take its size.
  auto target = s.dir.path / "limited" / "big.bin";
  fs::create_directories(target.parent_path());
  test::put(target, "old");
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = kRange;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto limited = s.rt.spawn(download_to_file(*src, target, one_at_a_time())).wait();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().message.starts_with("allocate ")) << limited.error().message;
  EXPECT_EQ(test::slurp(target), "old");
  EXPECT_TRUE(part_files_of(target).empty());
}

TEST(DownloadRoad, PartFilesAreExclusiveAndNamedBesideTheTarget) {
  test::TempDir dir("part-files");
  auto target = dir.path / std::string(250, 'n');
  auto a = PartFile::create(target);
  auto b = PartFile::create(target);
  ASSERT_TRUE(a && b) << (a ? b.error().message : a.error().message);
  EXPECT_NE(a->path(), b->path());
  EXPECT_LE(a->path().filename().string().size(), 255u);
  EXPECT_EQ(part_files_of(target).size(), 2u);
  ASSERT_TRUE(a->append("one"));
  ASSERT_TRUE(a->commit());
  EXPECT_EQ(test::slurp(target), "one");
  { auto gone = std::move(*b); }
  EXPECT_TRUE(part_files_of(target).empty());
}

}  // namespace
}  // namespace kavri::objstore

namespace kavri::objstore {
namespace {

// The ranges a source was asked for, by index, in order.
struct Asked {
  std::mutex m;
  std::vector<std::size_t> ranges;
  std::vector<std::size_t> take() {
    std::lock_guard lk(m);
    return std::exchange(ranges, {});
  }
};

RangeSource counted(RangeSource src, std::shared_ptr<Asked> asked) {
  RangeSource out = src;
  out.fetch = [src, asked](std::size_t i, GetRange r, std::string v, ByteCounter a, RangeWriter w) {
    {
      std::lock_guard lk(asked->m);
      asked->ranges.push_back(i);
    }
    return src.fetch(i, r, std::move(v), std::move(a), std::move(w));
  };
  return out;
}

std::vector<std::size_t> from_to(std::size_t first, std::size_t end) {
  std::vector<std::size_t> v;
  for (std::size_t i = first; i < end; ++i) v.push_back(i);
  return v;
}

// s3rver behind the fault proxy, which resets every read of the object after the first two
// ranges: the download fails with those two on disk, nothing at the target; once the proxy
// lets reads through, the retry asks the store for the four other ranges only, its progress
// starting at the bytes kept, and the file is the object byte for byte.
TEST(DownloadRoad, ABrokenDownloadKeepsItsRangesAndItsRetryFetchesOnlyTheOthers) {
  auto& s = stores();
  if (!s.s3rver || !s.s3rver->ok()) GTEST_SKIP() << "s3rver is not installed";
  test_proxy::FaultProxy px(s.rt, s.s3rver->port);
  S3Config c;
  c.bucket = "kavri-road";
  c.endpoint = px.url();
  c.virtual_hosted = false;
  c.allow_http = true;
  c.credentials = S3Credentials{test_objstore::S3rver::kKey, test_objstore::S3rver::kSecret};
  c.retry.base_delay = 1ms;
  c.retry.max_retries = 1;
  auto store = *make_s3(std::move(c));
  Path p = key("proxied", "broken.bin");
  const std::string body = pattern(5 * kRange + 123, 'r');
  ASSERT_TRUE(s.rt.spawn(store->put(p, body)).wait());
  auto target = s.dir.path / "proxied" / "broken.bin";
  fs::create_directories(target.parent_path());
  px.add(test_proxy::Fault{.match = {.method = "GET", .path = "broken.bin", .skip = 2, .times = -1},
                           .action = test_proxy::Action::kReset,
                           .reset_after = 100});
  auto keep = std::make_shared<KeptDownload>();
  auto opt = one_at_a_time();
  opt.keep = keep;
  auto src = s.rt.spawn(store_source({store}, p)).wait();
  ASSERT_TRUE(src) << src.error().message;
  ASSERT_FALSE(s.rt.spawn(download_to_file(*src, target, opt)).wait());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(keep->bytes(), 2 * kRange);
  ASSERT_EQ(part_files_of(target), std::vector<fs::path>{keep->path()});

  px.clear();
  const std::size_t before = px.count("GET", "broken.bin");
  auto again = s.rt.spawn(store_source({store}, p)).wait();
  ASSERT_TRUE(again);
  std::vector<std::uint64_t> seen;
  opt.progress = [&seen](std::uint64_t done, std::uint64_t) { seen.push_back(done); };
  auto r = s.rt.spawn(download_to_file(*again, target, opt)).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(px.count("GET", "broken.bin") - before, 4u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 2 * kRange);
  EXPECT_TRUE(test::slurp(target) == body);
  EXPECT_TRUE(part_files_of(target).empty());
  EXPECT_EQ(keep->bytes(), 0u);
  EXPECT_TRUE(keep->path().empty());
}

// A download cancelled with range 0 on disk, then taken up again after what the case does to
// the object or to the kept file: the same object goes on from range 1; another version, another
// size, a kept file gone or put in place of by a folder start from range 0 and give the object
// as it is now. Whatever the case, the retry says nothing wrong and leaves no file of its own.
TEST(DownloadRoad, ARetryGoesOnOnlyFromTheSameObjectInItsOwnFile) {
  auto& s = stores();
  enum class Change { kNone, kSameSize, kOtherSize, kFileGone, kFolderInstead };
  const std::vector<std::pair<const char*, Change>> cases = {{"unchanged", Change::kNone},
                                                             {"same-size", Change::kSameSize},
                                                             {"other-size", Change::kOtherSize},
                                                             {"file-gone", Change::kFileGone},
                                                             {"folder-instead", Change::kFolderInstead}};
  for (auto& [name, store] : s.all) {
    for (auto& [label, change] : cases) {
      SCOPED_TRACE(name + std::string(" ") + label);
      Path p = key(name, std::string("again-") + label + ".bin");
      const std::string first = pattern(3 * kRange + 5, 'a');
      ASSERT_TRUE(s.rt.spawn(store->put(p, first)).wait());
      auto target = s.dir.path / name / (std::string("again-") + label + ".bin");
      fs::create_directories(target.parent_path());
      auto keep = std::make_shared<KeptDownload>();
      auto opt = one_at_a_time();
      opt.keep = keep;
      auto src = s.rt.spawn(store_source({store}, p)).wait();
      ASSERT_TRUE(src) << src.error().message;
      auto held = std::make_shared<Held>();
      auto run = s.rt.spawn(download_to_file(hold_before(*src, 1, held), target, opt));
      held->reached->get_future().wait();
      run.abort();
      EXPECT_FALSE(run.wait());
      held->go->set_value();
      EXPECT_EQ(keep->bytes(), kRange);
      const fs::path kept = keep->path();
      ASSERT_TRUE(fs::is_regular_file(kept));

      std::string now = first;
      std::vector<std::size_t> expected = from_to(1, 4);
      switch (change) {
        case Change::kNone:
          break;
        case Change::kSameSize:
          now = pattern(first.size(), 'b');
          expected = from_to(0, 4);
          break;
        case Change::kOtherSize:
          now = pattern(2 * kRange + 1, 'c');
          expected = from_to(0, 3);
          break;
        case Change::kFileGone:
          fs::remove(kept);
          expected = from_to(0, 4);
          break;
        case Change::kFolderInstead:
          fs::remove(kept);
          fs::create_directory(kept);
          expected = from_to(0, 4);
          break;
      }
      if (now != first) {
        ASSERT_TRUE(s.rt.spawn(store->put(p, now)).wait());
      }
      auto again = s.rt.spawn(store_source({store}, p)).wait();
      ASSERT_TRUE(again);
      auto asked = std::make_shared<Asked>();
      auto r = s.rt.spawn(download_to_file(counted(*again, asked), target, opt)).wait();
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(asked->take(), expected);
      EXPECT_TRUE(test::slurp(target) == now);
      if (change == Change::kFolderInstead) {
        // Not ours: left where it is.
        EXPECT_TRUE(fs::is_directory(kept));
        fs::remove(kept);
      }
      EXPECT_TRUE(part_files_of(target).empty());
    }
  }
}

// What a failed download keeps is removed when it is let go of (the row dismissed) or
// discarded, and never renamed over the target.
TEST(DownloadRoad, AKeptDownloadLetGoOfRemovesItsFile) {
  auto& s = stores();
  for (auto& [name, store] : s.all) {
    SCOPED_TRACE(name);
    Path p = key(name, "dismissed.bin");
    ASSERT_TRUE(s.rt.spawn(store->put(p, pattern(3 * kRange, 'd'))).wait());
    auto target = s.dir.path / name / "dismissed.bin";
    fs::create_directories(target.parent_path());
    test::put(target, "before");
    for (bool by_discard : {false, true}) {
      auto keep = std::make_shared<KeptDownload>();
      auto src = s.rt.spawn(store_source({store}, p)).wait();
      ASSERT_TRUE(src);
      // Range 1 fails as a store's refusal would.
      auto failing = *src;
      failing.fetch = [inner = *src](std::size_t i, GetRange r, std::string v, ByteCounter a,
                                     RangeWriter w) -> Task<Result<std::uint64_t>> {
        if (i == 1) return []() -> Task<Result<std::uint64_t>> { co_return fail("get range: HTTP 500"); }();
        return inner.fetch(i, r, std::move(v), std::move(a), std::move(w));
      };
      auto opt = one_at_a_time();
      opt.keep = keep;
      auto r = s.rt.spawn(download_to_file(failing, target, std::move(opt))).wait();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "get range: HTTP 500");
      EXPECT_EQ(keep->bytes(), kRange);
      EXPECT_EQ(part_files_of(target).size(), 1u);
      EXPECT_EQ(test::slurp(target), "before");
      if (by_discard) {
        keep->discard();
        EXPECT_EQ(keep->bytes(), 0u);
      } else {
        keep.reset();
      }
      EXPECT_TRUE(part_files_of(target).empty());
      EXPECT_EQ(test::slurp(target), "before");
    }
  }
}

}  // namespace
}  // namespace kavri::objstore

namespace kavri::objstore {
namespace {

// What the road handed to the file, by range: the pieces and their largest.
struct Written {
  std::mutex m;
  std::map<std::size_t, std::uint64_t> bytes;
  std::uint64_t largest = 0;
};

RangeSource watched(RangeSource src, std::shared_ptr<Written> seen) {
  RangeSource out = src;
  out.fetch = [src, seen](std::size_t i, GetRange r, std::string v, ByteCounter a, RangeWriter w) {
    RangeWriter counted = [seen, i, w](std::uint64_t at, std::string_view bytes) {
      {
        std::lock_guard lk(seen->m);
        seen->bytes[i] += bytes.size();
        seen->largest = std::max<std::uint64_t>(seen->largest, bytes.size());
      }
      return w(at, bytes);
    };
    return src.fetch(i, r, std::move(v), std::move(a), std::move(counted));
  };
  return out;
}

// Ranges of 4 MiB through the fault proxy in front of s3rver and azurite, one at a time. Each
// range reaches its file in pieces far smaller than itself (it is never held whole), and a
// range the store's answer spoils is never counted as on disk: a connection cut mid-range is
// sent again by the store's retry and written again from its start; cut with no retry left,
// the download fails with the ranges before it kept and the cut one not; a reply naming
// other bytes in its Content-Range, or another version in its ETag, fails before a byte of it
// is written. Once the proxy lets
// reads through, the kept download goes on from the first range not on disk and the file is
// the object byte for byte.
TEST(DownloadRoad, RangesStreamToTheirOffsetsAndOnlyAWholeRightRangeCountsAsOnDisk) {
  auto& s = stores();
  constexpr std::uint64_t kBig = 4 * 1024 * 1024;
  const std::string body = pattern(3 * kBig + 5, 'w');
  struct Server {
    const char* name;
    std::uint16_t port;
    std::function<StorePtr(std::string url, int retries)> make;
  };
  std::vector<Server> servers;
  if (s.s3rver && s.s3rver->ok())
    servers.push_back({"s3rver", s.s3rver->port, [](std::string url, int retries) -> StorePtr {
                         S3Config c;
                         c.bucket = "kavri-road";
                         c.endpoint = std::move(url);
                         c.virtual_hosted = false;
                         c.allow_http = true;
                         c.credentials = S3Credentials{test_objstore::S3rver::kKey, test_objstore::S3rver::kSecret};
                         c.retry.base_delay = 1ms;
                         c.retry.max_retries = retries;
                         return *make_s3(std::move(c));
                       }});
  if (s.azurite && s.azurite->ok())
    servers.push_back({"azurite", s.azurite->port, [](std::string url, int retries) -> StorePtr {
                         AzureConfig c;
                         c.container = "kavri-road";
                         c.emulator = true;
                         c.endpoint = url + "/devstoreaccount1";
                         c.retry.base_delay = 1ms;
                         c.retry.max_retries = retries;
                         return *make_azure(std::move(c));
                       }});
  if (servers.empty()) GTEST_SKIP() << "neither s3rver nor azurite is installed";

  enum class Outcome { kSaved, kFailsKeepingRangeZero };
  struct Case {
    const char* label;
    test_proxy::Action action;
    int retries;
    Outcome outcome;
    const char* error;  // a piece of the failure's text
  };
  const std::vector<Case> cases = {
      {"cut-then-retried", test_proxy::Action::kReset, 1, Outcome::kSaved, ""},
      {"cut-no-retry", test_proxy::Action::kReset, 0, Outcome::kFailsKeepingRangeZero, "get "},
      {"lying-range", test_proxy::Action::kLieRange, 1, Outcome::kFailsKeepingRangeZero, "the store sent another range"},
      {"lying-version", test_proxy::Action::kLieVersion, 1, Outcome::kFailsKeepingRangeZero, "the object changed while it was read"},
  };
  for (auto& server : servers) {
    test_proxy::FaultProxy px(s.rt, server.port);
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(server.name) + " " + c.label);
      auto store = server.make(px.url(), c.retries);
      Path p = key(std::string("streamed-") + server.name, std::string(c.label) + ".bin");
      ASSERT_TRUE(s.rt.spawn(store->put(p, body)).wait());
      auto target = s.dir.path / "streamed" / server.name / (std::string(c.label) + ".bin");
      fs::create_directories(target.parent_path());
      px.clear();
      // Range 0 passes; range 1's first answer is spoiled.
      px.add(test_proxy::Fault{.match = {.method = "GET", .path = c.label, .skip = 1, .times = 1},
                               .action = c.action,
                               .reset_after = kBig / 4 + 123});
      auto keep = std::make_shared<KeptDownload>();
      DownloadOptions opt;
      opt.parallelism = 1;
      opt.range_size = kBig;
      opt.keep = keep;
      std::vector<std::uint64_t> progress;
      opt.progress = [&progress](std::uint64_t done, std::uint64_t) { progress.push_back(done); };
      auto src = s.rt.spawn(store_source({store}, p)).wait();
      ASSERT_TRUE(src) << src.error().message;
      auto seen = std::make_shared<Written>();
      auto r = s.rt.spawn(download_to_file(watched(*src, seen), target, opt)).wait();
      EXPECT_GT(seen->largest, 0u);
      EXPECT_LT(seen->largest, kBig) << "a range was handed over whole";
      for (auto done : progress) EXPECT_LE(done, body.size()) << "bytes of a failed attempt still counted";
      if (c.outcome == Outcome::kSaved) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(test::slurp(target) == body);
        // The cut attempt's bytes were written, then written again by the retry.
        EXPECT_GE(seen->bytes[1], kBig);
        EXPECT_TRUE(part_files_of(target).empty());
        continue;
      }
      ASSERT_FALSE(r) << "a spoiled range was saved";
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(keep->bytes(), kBig) << "only range 0 is on disk";
      EXPECT_LT(seen->bytes[1], kBig);
      if (c.action == test_proxy::Action::kLieRange || c.action == test_proxy::Action::kLieVersion) {
        EXPECT_EQ(seen->bytes[1], 0u) << "bytes of another range or version were written";
      }
      // Taken up again with the proxy out of the way: from range 1 on.
      px.clear();
      auto again = s.rt.spawn(store_source({store}, p)).wait();
      ASSERT_TRUE(again);
      auto asked = std::make_shared<Asked>();
      auto done = s.rt.spawn(download_to_file(counted(*again, asked), target, opt)).wait();
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(asked->take(), from_to(1, 4));
      EXPECT_TRUE(test::slurp(target) == body);
      EXPECT_TRUE(part_files_of(target).empty());
    }
  }
}

}  // namespace
}  // namespace kavri::objstore

namespace kavri::objstore {
namespace {

// Range 1 moves its first half, waits for the test's step, then moves the rest; range 2 moves
// half and fails.
Task<Result<std::uint64_t>> halves(std::string body, std::shared_ptr<Held> held, std::size_t index, GetRange r, ByteCounter arrived,
                                   RangeWriter write) {
  const std::uint64_t half = r.length / 2;
  auto move = [&](std::uint64_t from, std::uint64_t n) -> Result<void> {
    KAVRI_TRY(write(from, std::string_view(body).substr(r.offset + from, n)));
    arrived->fetch_add(n);
    return {};
  };
  if (index == 0) {
    KAVRI_CO_TRY(move(0, r.length));
    co_return r.length;
  }
  KAVRI_CO_TRY(move(0, half));
  if (index == 2) {
    arrived->fetch_sub(half);
    co_return fail("get range: the connection was reset");
  }
  held->reached->set_value();
  auto f = held->go_future;
  auto wait = [f] { f.wait(); };
  co_await runtime::spawn_blocking(std::move(wait));
  KAVRI_CO_TRY(move(half, r.length - half));
  co_return r.length;
}

// The lanes' byte counters (on_bytes) move with the bytes while a range arrives, not once it is
// whole; a range that fails gives back what it counted.
TEST(DownloadRoad, ByteCountersMoveWhileARangeArrivesAndAFailedRangeGivesThemBack) {
  runtime::Runtime rt{2, 2};
  test::TempDir dir{"download-counted"};
  const std::string body = pattern(3 * kRange, 'n');
  for (bool third_fails : {false, true}) {
    SCOPED_TRACE(third_fails ? "range 2 fails" : "every range comes");
    auto held = std::make_shared<Held>();
    RangeSource src;
    src.size = third_fails ? 3 * kRange : 2 * kRange;
    src.version = "v1";
    src.fetch = [body, held](std::size_t i, GetRange r, std::string, ByteCounter a, RangeWriter w) {
      return halves(body, held, i, r, std::move(a), std::move(w));
    };
    struct Counts {
      std::mutex m;
      std::map<std::size_t, std::int64_t> by_range;
      std::int64_t at(std::size_t i) {
        std::lock_guard lk(m);
        return by_range[i];
      }
    };
    auto counts = std::make_shared<Counts>();
    DownloadOptions opt;
    opt.parallelism = 1;
    opt.range_size = kRange;
    opt.tick = 1ms;
    opt.on_bytes = [counts](std::size_t i, std::int64_t n) {
      std::lock_guard lk(counts->m);
      counts->by_range[i] += n;
      EXPECT_GE(counts->by_range[i], 0);
    };
    auto target = dir.path / (third_fails ? "failed.bin" : "whole.bin");
    if (!third_fails) {
      auto run = rt.spawn(download_to_file(src, target, opt));
      held->reached->get_future().wait();
      // Range 1 is half there and waits: its counter shows that half, on the next ticks.
      while (counts->at(1) < static_cast<std::int64_t>(kRange / 2)) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(counts->at(1), static_cast<std::int64_t>(kRange / 2));
      held->go->set_value();
      auto r = run.wait();
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(counts->at(0), static_cast<std::int64_t>(kRange));
      EXPECT_EQ(counts->at(1), static_cast<std::int64_t>(kRange));
      EXPECT_TRUE(test::slurp(target) == body.substr(0, 2 * kRange));
    } else {
      held->go->set_value();
      auto r = rt.spawn(download_to_file(src, target, opt)).wait();
      ASSERT_FALSE(r);
      EXPECT_EQ(counts->at(2), 0) << "a failed range keeps no bytes counted";
      EXPECT_EQ(counts->at(0) + counts->at(1), static_cast<std::int64_t>(2 * kRange));
    }
  }
}

}  // namespace
}  // namespace kavri::objstore
