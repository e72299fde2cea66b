// Object and folder saves through the object-store client against the S3 double and s3rver,
// and over the lanes against s3rver and small loopback servers that lie, fail once, hold a
// reply half-way or trickle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kavri/http/http.hpp"
#include "kavri/objstore/download.hpp"
#include "kavri/test/fake_http.hpp"
#include "kavri/s3/download.hpp"
#include "kavri/test/scoped_env.hpp"
#include "kavri/test/temp_dir.hpp"
#include "kavri/test_objstore/servers.hpp"
#include "kavri/test_s3/s3_double.hpp"

namespace kavri::s3 {
namespace {

namespace fs = std::filesystem;

// The i / 4096 term shifts the pattern by one at each 4096-byte block, so neighbouring blocks
// differ: byte 0 is 0, while byte 4096 is (28672 + 1) & 0xff = 1. Without it, blocks written in
// the wrong order would compare equal.
std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

// The double is built on the runtime, so the runtime must stay declared before it: members are
// built in order and destroyed in reverse.
class Save : public ::testing::Test {
 protected:
  test::TempDir dir{"s3-save"};
  runtime::Runtime rt{4, 4};
  test_s3::S3Double dbl{rt, "kavri-save"};
  // Opens a new backend on each call, so a test can vary prefix and parallelism over the same
  // bucket. EXPECT is used because ASSERT needs a function that returns void.
  StorageBackend backend(std::string prefix, std::uint32_t parallelism) {
    Profile p{.id = "p", .provider_id = "minio", .endpoint = dbl.endpoint(), .bucket = "kavri-save", .access_key = "k",
              .prefix = prefix, .path_style = true, .allow_http = true};
    auto b = rt.spawn(open_backend(p, "s")).wait();
    EXPECT_TRUE(b) << b.error().message;
    b->parallelism = parallelism;
    return *b;
  }
  // Writes with an empty prefix, so tests give full keys here and read them back through a
  // prefixed backend. A failed ASSERT ends this helper, not the calling test.
  void put(const std::string& key, const std::string& data) {
    auto b = backend("", 1);
    ASSERT_TRUE(rt.spawn((*b.store())->put(objstore::Path::listed(key), data)).wait());
  }
};

TEST_F(Save, RangedAndStreamedRoadsWriteTheSameBytes) {
  // One byte more than a lane part holds, so a size rounded down to whole parts would lose the
  // last byte.
  std::string data = bytes_of(kLanePartSize + 1);
  put("big.bin", data);
  for (std::uint32_t par : {1u, 2u, 5u}) {
    // The "out" folder does not exist yet, so the download must create the target's parent itself.
    auto target = dir.path / ("out" + std::to_string(par)) / "big.bin";
    std::vector<std::uint64_t> seen;
    auto r = rt.spawn(download_object(backend("", par), "big.bin", target, [&](std::uint64_t d, std::uint64_t) { seen.push_back(d); })).wait();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(test::slurp(target) == data) << par;
    ASSERT_FALSE(seen.empty());
    // The last report must be the full size, whichever road the parallelism chose.
    EXPECT_EQ(seen.back(), data.size());
  }
  // An empty object has no byte range to ask for, yet it must still leave an empty file. The empty
  // callback also shows that progress is optional.
  put("empty", "");
  auto e = rt.spawn(download_object(backend("", 2), "empty", dir.path / "empty", {})).wait();
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(fs::exists(dir.path / "empty"));
  EXPECT_EQ(fs::file_size(dir.path / "empty"), 0u);
}

TEST_F(Save, FailedDownloadLeavesTheOldFile) {
  put("x", bytes_of(100));
  auto target = dir.path / "x";
  test::put(target, "mine");
  // The double now answers a range request with the whole object.
  dbl.set_faults({.ignore_range = true});
  auto r = rt.spawn(download_object(backend("", 2), "x", target, {})).wait();
  // 100 bytes come in one read of the whole object, which may come back whole.
  ASSERT_TRUE(r) << r.error().message;
  // Larger than one part, so the object is read in ranges, and a whole object in place of a range
  // has to be an error.
  put("y", bytes_of(kLanePartSize + 5));
  auto other = dir.path / "y";
  test::put(other, "mine");
  dbl.set_faults({.ignore_range = true});
  auto bad = rt.spawn(download_object(backend("", 2), "y", other, {})).wait();
  ASSERT_FALSE(bad);
  // The old content survives because the bytes go to a file beside the target, which takes its
  // name only at the end; that file must be gone too.
  EXPECT_EQ(test::slurp(other), "mine");
  EXPECT_TRUE(objstore::part_files_of(other).empty());
}

// A link planted at a temporary-looking name beside the target (to a file, or dangling) is
// never written through: every download creates a file of its own.
void expect_part_name_replaced(runtime::Runtime& rt, const StorageBackend& b, const fs::path& dir,
                               const std::string& key, const std::string& data) {
  // The two cases use separate folders, "f" and "d", so the link, victim and target of one never
  // touch the other's.
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
    const auto target = dir / (dangling ? "d" : "f") / "obj.bin";
    fs::create_directories(target.parent_path());
    const auto victim = dir / (dangling ? "d" : "f") / "victim";
    if (!dangling) test::put(victim, "untouched");
    // The link sits at the target's name plus the part suffix; a download that simply opened that
    // name for writing would end up in the victim.
    fs::create_symlink(victim, target.string() + std::string(objstore::kPartSuffix));
    auto r = rt.spawn(download_object(b, key, target, {})).wait();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(test::slurp(target) == data);
    // Writing through a dangling link would create the file it names, so the victim must still be
    // absent.
    if (dangling) EXPECT_FALSE(fs::exists(victim));
    else EXPECT_TRUE(test::slurp(victim) == "untouched") << "the link's target was written through";
    // The target must be a real file: renaming the planted link into place would pass the content
    // check yet leave a link.
    EXPECT_FALSE(fs::is_symlink(target));
  }
}

TEST_F(Save, ALinkAtThePartNameIsReplacedNeverFollowed) {
  std::string data = bytes_of(kLanePartSize + 9);
  put("big.bin", data);
  expect_part_name_replaced(rt, backend("", 2), dir.path, "big.bin", data);
}

// Objects are stored under "team/photos/" and saved with prefix "team" and folder "photos", so
// local paths start below both. Seven objects go in and five files come out: the .keep marker is
// skipped and photos-old is another folder.
TEST_F(Save, FolderUnderThePrefixWithMarkersOddSegmentsAndCollisions) {
  put("team/photos/2024/a.jpg", "a");
  put("team/photos/2024/.keep", "");
  // The empty segment between the two slashes is dropped, giving x/y.txt.
  put("team/photos/x//y.txt", "xy");
  // Trailing dots are trimmed from each segment, so this lands at up/evil.
  put("team/photos/up../evil..", "e");
  put("team/photos/c:d", "1");
  put("team/photos/c_d", "2");
  // Shares the text "team/photos" but not the folder; matching without the closing slash would
  // wrongly bring in z.
  put("team/photos-old/z", "z");
  auto dest = dir.path / "save";
  std::uint64_t last = 0, total = 0;
  auto r = rt.spawn(save_folder(backend("team", 3), "photos", dest, [&](std::uint64_t d, std::uint64_t t) {
                 last = d;
                 total = t;
               }))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(test::slurp(dest / "2024/a.jpg"), "a");
  EXPECT_FALSE(fs::exists(dest / "2024/.keep"));
  EXPECT_EQ(test::slurp(dest / "x/y.txt"), "xy");
  EXPECT_EQ(test::slurp(dest / "up/evil"), "e");
  // "c:d" and "c_d" both come to c_d: the later is numbered instead of overwriting it.
  EXPECT_TRUE(fs::exists(dest / "c_d"));
  EXPECT_TRUE(fs::exists(dest / "c_d (1)"));
  EXPECT_FALSE(fs::exists(dest / "z"));
  EXPECT_EQ(last, total);
  // The terms follow the puts above, the marker counting 0 bytes: 1 + 0 + 2 + 1 + 1 + 1 = 6.
  EXPECT_EQ(total, 1u + 0 + 2 + 1 + 1 + 1);
  // A folder with no objects is an error, not a save of zero files.
  auto none = rt.spawn(save_folder(backend("team", 3), "nothing", dest, {})).wait();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no objects under 'nothing'");
}

// A folder download broken at its third file (a folder where it must go) keeps the two saved;
// its retry with what it kept reads neither of them again unless the object changed since,
// and saves the rest.
TEST_F(Save, AFolderRetryFetchesNoFileItSavedAsTheSameVersion) {
  put("team/set/a.txt", "aaa");
  put("team/set/b.txt", "bbbb");
  put("team/set/c.txt", "ccccc");
  auto dest = dir.path / "set";
  // The folder at c.txt is not empty, so the final rename onto it fails after the object's bytes
  // have been fetched.
  fs::create_directories(dest / "c.txt" / "in the way");
  auto keep = std::make_shared<KeptFolder>();
  // With a parallelism of 1 the files go in listing order, so a.txt and b.txt are complete before
  // c.txt fails.
  auto r = rt.spawn(save_folder(backend("team", 1), "set", dest, {}, keep)).wait();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("rename ")) << r.error().message;
  // Only the finished files count: 3 bytes of a.txt and 4 of b.txt.
  EXPECT_EQ(keep->bytes(), 7u);
  fs::remove_all(dest / "c.txt");
  // New content makes b.txt another version, so the kept copy no longer counts for it.
  put("team/set/b.txt", "BBBBBB");
  // Counts the object reads the double has seen for one file name; other methods, such as the HEAD
  // or PUT of the same key, are left out.
  auto reads = [&](const std::string& name) {
    std::size_t n = 0;
    for (const auto& line : dbl.seen())
      if (line.starts_with("GET ") && line.ends_with("/" + name)) ++n;
    return n;
  };
  // Taken before the retry, because the double's log still holds the first run's reads.
  const std::size_t a = reads("a.txt"), b = reads("b.txt"), c = reads("c.txt");
  std::uint64_t last = 0, total = 0;
  auto again = rt.spawn(save_folder(backend("team", 1), "set", dest, [&](std::uint64_t d, std::uint64_t t) {
                     last = d;
                     total = t;
                   }, keep))
                   .wait();
  ASSERT_TRUE(again) << again.error().message;
  // The count covers the whole folder, including a.txt, which was kept and not read again.
  EXPECT_EQ(*again, 3u);
  EXPECT_EQ(reads("a.txt"), a);
  EXPECT_EQ(reads("b.txt"), b + 1);
  EXPECT_EQ(reads("c.txt"), c + 1);
  EXPECT_EQ(test::slurp(dest / "a.txt"), "aaa");
  EXPECT_EQ(test::slurp(dest / "b.txt"), "BBBBBB");
  EXPECT_EQ(test::slurp(dest / "c.txt"), "ccccc");
  EXPECT_EQ(last, total);
  // The total uses the new size of b.txt, 6 instead of 4, and still includes the kept 3 bytes of
  // a.txt.
  EXPECT_EQ(total, 3u + 6 + 5);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(objstore::part_files_of(dest / name).empty()) << name;
}

TEST(MapFolderEntries, Table) {
  // Three of the six are dropped: "p/" is the folder itself, "q/x" lies outside it and .keep is a
  // marker. "p/A" differs from "p/a" by case and keeps its name; the second "p/a" is numbered.
  std::vector<ListedEntry> e = {{"p/a", 1}, {"p/", 0}, {"q/x", 1}, {"p/d/.keep", 0}, {"p/A", 1}, {"p/a", 1}};
  auto items = map_folder_entries(e, "p/", "/dest");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].local, "/dest/a");
  EXPECT_EQ(items[1].local, "/dest/A");
  EXPECT_EQ(items[2].local, "/dest/a (1)");
  // A ".." segment never leaves the destination.
  auto dots = map_folder_entries({{"p/../x", 1}, {"p/a//b", 1}}, "p/", "/dest");
  ASSERT_EQ(dots.size(), 2u);
  EXPECT_EQ(dots[0].local, "/dest/download.bin/x");
  EXPECT_EQ(dots[1].local, "/dest/a/b");
  // With an empty prefix the whole bucket is the folder, and the entry with an empty key is the
  // root itself, so it yields no file.
  auto root = map_folder_entries({{"", 0}, {"r.txt", 1}}, "", "/d");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].local, "/d/r.txt");
}

TEST(SaveOverLanes, DownloadObjectTakesTheLanesForS3) {
  // The server is an outside program, so the test is skipped with a reason where it is not
  // installed.
  if (auto why = test_objstore::S3rver::missing()) GTEST_SKIP() << *why;
  test_objstore::S3rver srv({"kavri-lanes-save"});
  ASSERT_TRUE(srv.ok()) << srv.error;
  test::TempDir dir("s3-save-lanes");
  runtime::Runtime rt(4, 4);
  Profile p{.id = "p", .provider_id = "minio", .endpoint = srv.endpoint(), .bucket = "kavri-lanes-save",
            .access_key = test_objstore::S3rver::kKey, .path_style = true, .allow_http = true};
  auto b = rt.spawn(open_backend(p, test_objstore::S3rver::kSecret)).wait();
  ASSERT_TRUE(b);
  // Splits into three ranges: two full parts and one of 3 bytes.
  std::string data = bytes_of(2 * kLanePartSize + 3);
  ASSERT_TRUE(rt.spawn((*b->store())->put(objstore::Path::listed("lane/obj"), data)).wait());
  b->lane_addrs = {"127.0.0.1", "127.0.0.2"};
  auto target = dir.path / "obj";
  auto r = rt.spawn(download_object(*b, "lane/obj", target, {})).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(test::slurp(target) == data);
  {
    std::lock_guard lk(b->lane_stats->m);
    ASSERT_TRUE(b->lane_stats->record);
    // Ranges go to the lanes in turn: lane 0 takes the first and third, a part plus 3 bytes, and
    // lane 1 the second.
    EXPECT_EQ(b->lane_stats->record->counters[0]->load(), kLanePartSize + 3);
    EXPECT_EQ(b->lane_stats->record->counters[1]->load(), kLanePartSize);
  }
  // The same link check again, this time over the lanes, in a folder of its own.
  expect_part_name_replaced(rt, *b, dir.path / "linked", "lane/obj", data);
}

}  // namespace
}  // namespace kavri::s3

namespace kavri::s3 {
namespace {

using namespace std::chrono_literals;

// ---- loopback servers that serve one object of `size` bytes as an S3 store would ----

std::string object_bytes(std::size_t n) {
  // The pattern repeats every 23 bytes, and 23 divides no power of two, so a range written a whole
  // number of KiB or MiB away from its place shows up unless the shift is also a multiple of 23.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The range a request asks for, inclusive.
std::pair<std::uint64_t, std::uint64_t> asked_range(const std::string& range, std::uint64_t size) {
  // The defaults stand for the whole object and remain when the header is empty; "bytes=5-" would
  // replace the start alone. The size must not be 0, or size - 1 wraps round.
  unsigned long long a = 0, b = size - 1;
  std::sscanf(range.c_str(), "bytes=%llu-%llu", &a, &b);
  return {a, b};
}

// The ETag matches the one in range_head, so the size reply and the ranges belong to one version
// of the object.
std::string head_reply(std::uint64_t size) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n", size);
}

// The start shown in Content-Range is separate from the real one, so a server can lie about the
// place while the length stays right: a=0, b=9 and shown_a=1 give a length of 10 and "bytes 1-10".
std::string range_head(std::uint64_t a, std::uint64_t b, std::uint64_t size, std::uint64_t shown_a) {
  return fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\nETag: \"v1\"\r\n"
                     "Connection: close\r\n\r\n",
                     b - a + 1, shown_a, shown_a + (b - a), size);
}

// Path style keeps the bucket out of the host name, so requests reach the loopback address without
// any name lookup.
Profile profile_at(const std::string& endpoint) {
  return Profile{.id = "p", .provider_id = "minio", .endpoint = endpoint, .bucket = "kavri-b", .access_key = "k", .path_style = true,
                 .allow_http = true};
}

// A server whose replies the test writes itself, piece by piece: one thread per connection,
// each given the request head (names in lower case) and the socket.
class RawServer {
 public:
  using Serve = std::function<void(int fd, const std::string& head, const std::atomic<bool>& stop)>;
  // The port is left at 0, so the system picks a free one and getsockname reads it back for
  // endpoint(). The accept thread starts last, once the socket and port are set.
  explicit RawServer(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    accept_ = std::thread([this] { loop(); });
  }
  // The accept thread is joined first because it is the one that adds to conns_; after that the
  // list is fixed and can be walked. The socket closes last, when nothing polls it. A handler that
  // never returns would hang this.
  ~RawServer() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // send may take part of the data, so the rest is sent in a loop. MSG_NOSIGNAL turns a peer that
  // has hung up into a false result; a plain send would raise SIGPIPE and end the test program.
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms at a time, so stop_ is noticed soon even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        std::string head;
        char buf[4096];
        // The head may come in several pieces, so reading goes on to the blank line. If the peer
        // closes early, the handler still runs with what has arrived.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        // The request line is lowered as well as the header names, which is why the handlers look
        // for "head " in lower case.
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        serve_(c, head, stop_);
        ::close(c);
      });
    }
  }
  Serve serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// The name must be given in lower case, as the head is. The leading line break stops a match
// inside another header's name or value. The 3 skips "\r\n" and the colon: for "range" the value
// is looked for from at + 8.
std::string header_of(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  auto start = head.find_first_not_of(' ', at + name.size() + 3);
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST(SaveOverLanes, AReplyNamingOtherBytesIsRefusedAndTheTargetStays) {
  runtime::Runtime rt(2, 2);
  test::TempDir dir("lanes-lying-range");
  const std::uint64_t size = kLanePartSize + 100;
  testing::TestServer server(rt, [&](const testing::SeenRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return head_reply(size);
    auto [a, b] = asked_range(r.headers.count("range") ? r.headers.at("range") : "", size);
    // Bytes of the right length, said to be from another place of the object.
    return range_head(a, b, size, a + 1) + std::string(b - a + 1, 'x');
  });
  auto target = dir.path / "obj";
  test::put(target, "mine");
  auto r = rt.spawn(ranged_download(profile_at(server.url("")), "s", {}, {}, "obj", target, {}, 2)).wait();
  ASSERT_FALSE(r) << "bytes of another range were saved";
  EXPECT_NE(r.error().message.find("another range"), std::string::npos) << r.error().message;
  // The refusal must come before the target is replaced, and the part file must go with it.
  EXPECT_EQ(test::slurp(target), "mine");
  EXPECT_TRUE(objstore::part_files_of(target).empty());
}

TEST(SaveOverLanes, ABusyAnswerIsRetriedAsEveryStoreReadIs) {
  runtime::Runtime rt(2, 2);
  test::TempDir dir("lanes-retry");
  // Cut into three ranges, the last of 10 bytes.
  const std::uint64_t size = 2 * kLanePartSize + 10;
  const std::string data = object_bytes(size);
  std::atomic<int> gets{0};
  testing::TestServer server(rt, [&](const testing::SeenRequest& r) -> std::optional<std::string> {
    if (r.method == "HEAD") return head_reply(size);
    // The first read gets a busy reply and the later ones real data. The counter is atomic because
    // the server may answer from another thread than the test's.
    if (gets.fetch_add(1) == 0) return testing::reply(503, "<Error><Code>SlowDown</Code></Error>");
    auto [a, b] = asked_range(r.headers.at("range"), size);
    return range_head(a, b, size, a) + data.substr(a, b - a + 1);
  });
  auto target = dir.path / "obj";
  // One counter and no lane address: the default route counts as a single lane and still reports
  // its bytes.
  std::vector<Counter> counters = {std::make_shared<std::atomic<std::uint64_t>>(0)};
  auto r = rt.spawn(ranged_download(profile_at(server.url("")), "s", {}, counters, "obj", target, {}, 1))
               .wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(test::slurp(target) == data);
  // The busy reply to the first range costs one extra read: 3 + 1 = 4.
  EXPECT_EQ(gets.load(), 4) << "three ranges and one retry";
  // The retried range is counted once, so the lane's bytes equal the object's size.
  EXPECT_EQ(counters[0]->load(), size);
}

// Progress follows the bytes as they come: with a reply held half-way, the bytes already
// received show before the range ends.
TEST(SaveProgress, CountsBytesWhileARangeArrives) {
  runtime::Runtime rt(2, 2);
  test::TempDir dir("progress-arrival");
  const std::uint64_t size = 256 * 1024;
  const std::string data = object_bytes(size);
  // Holds the server's second half back until the test has looked at the progress. The future is
  // shared because several connections may wait on it.
  auto go = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = go->get_future().share();
  RawServer server([&, released](int fd, const std::string& head, const std::atomic<bool>&) {
    if (head.starts_with("head ")) {
      RawServer::send_all(fd, head_reply(size));
      return;
    }
    auto [a, b] = asked_range(header_of(head, "range"), size);
    std::string body = data.substr(a, b - a + 1);
    RawServer::send_all(fd, range_head(a, b, size, a));
    // Half of the 256 KiB is sent when one range covers the object, leaving 128 KiB to show as
    // partial progress.
    RawServer::send_all(fd, std::string_view(body).substr(0, body.size() / 2));
    released.wait();
    RawServer::send_all(fd, std::string_view(body).substr(body.size() / 2));
  });
  Profile p = profile_at(server.endpoint());
  auto b = rt.spawn(open_backend(p, "s")).wait();
  ASSERT_TRUE(b) << b.error().message;
  b->parallelism = 1;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint64_t> seen;
  // The callback runs on the download's side and uses the lock, the condition and the list by
  // reference, so the task has to be waited for before they go out of scope.
  auto run = rt.spawn(download_object(*b, "obj", dir.path / "obj", [&](std::uint64_t d, std::uint64_t) {
    std::lock_guard lk(m);
    seen.push_back(d);
    cv.notify_all();
  }));
  bool partial = false;
  {
    std::unique_lock lk(m);
    // Waits for a report strictly between 0 and the size; the 30 s limit turns missing progress
    // into a failed check instead of a hang.
    partial = cv.wait_for(lk, 30s, [&] { return !seen.empty() && seen.back() > 0 && seen.back() < size; });
  }
  // Released before anything is asserted: a test that returned early here would leave the handler
  // waiting and the server's destructor stuck joining it.
  go->set_value();
  auto r = run.wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(partial) << "no progress until the range had ended";
  std::lock_guard lk(m);
  EXPECT_EQ(seen.back(), size);
  // Progress may repeat a value but must not go backwards.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// A store that sends about 2.5 bytes a second keeps no download going: it fails as stalled.
// The download's clock is the test's: each reading is 50 ms later than the one before.
TEST(SaveOverLanes, ATrickleFailsAsStalled) {
  runtime::Runtime rt(2, 2);
  test::TempDir dir("lanes-trickle");
  // At one byte every 400 ms the whole object would take 40,000 s, so the test ends in reasonable
  // time only if the stall is noticed.
  const std::uint64_t size = 100'000;
  RawServer server([&](int fd, const std::string& head, const std::atomic<bool>& stop) {
    if (head.starts_with("head ")) {
      RawServer::send_all(fd, head_reply(size));
      return;
    }
    auto [a, b] = asked_range(header_of(head, "range"), size);
    if (!RawServer::send_all(fd, range_head(a, b, size, a))) return;
    // The stop flag is looked at between bytes, so the server's destructor waits for little more
    // than one 400 ms pause.
    for (std::uint64_t i = a; i <= b && !stop; ++i) {
      if (!RawServer::send_all(fd, "x")) return;
      std::this_thread::sleep_for(400ms);
    }
  });
  Profile p = profile_at(server.endpoint());
  auto lane = objstore::make_s3(s3_config(p, "s", std::nullopt));
  ASSERT_TRUE(lane);
  objstore::DownloadOptions tuning;
  // The limit is 1024 bytes in 2 s; this server manages about 5 in that time.
  tuning.window = 2s;
  tuning.min_bytes = 1024;
  tuning.tick = 10ms;
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  // Forty readings make up the 2 s window however fast the machine is, since 40 × 50 ms = 2 s. The
  // count is atomic because readings may come from different threads.
  tuning.now = [clock] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock->fetch_add(50))); };
  auto target = dir.path / "obj";
  test::put(target, "mine");
  // Called with the store itself as the one lane, so the tuning above can be passed in.
  auto r = rt.spawn(lanes_download({*lane}, {}, objstore::Path::listed("obj"), target, {}, 1, tuning)).wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download stalled: less than 1024 bytes in 2 s");
  EXPECT_EQ(test::slurp(target), "mine");
  EXPECT_TRUE(objstore::part_files_of(target).empty());
}

// ---- folder saves: every item a name of its own ----

TEST(MapFolderEntries, FilesAndFoldersOfOneNameEachGetTheirOwn) {
  // Each case lists entries in the order the store gives them, and that order decides who keeps
  // the plain name: the first comer does, and the later file or folder is numbered. A folder's
  // number then holds for everything under it, as with "docs (1)/a" and "docs (1)/b/c".
  struct Case {
    std::string name;
    std::vector<ListedEntry> entries;
    std::vector<std::string> want;  // below /d, in entry order
  } cases[] = {
      {"an object beside a folder of its name, the object first",
       {{"p/docs", 1}, {"p/docs/a", 1}, {"p/docs/b/c", 1}},
       {"docs", "docs (1)/a", "docs (1)/b/c"}},
      {"the folder first", {{"p/docs/a", 1}, {"p/docs", 1}, {"p/docs/b", 1}}, {"docs/a", "docs (1)", "docs/b"}},
      {"a file with an extension beside a folder of its name",
       {{"p/x.txt/in", 1}, {"p/x.txt", 1}},
       {"x.txt/in", "x (1).txt"}},
      {"two folders that come to one local name", {{"p/c:d/1", 1}, {"p/c_d/2", 1}, {"p/c:d/3", 1}}, {"c_d/1", "c_d (1)/2", "c_d/3"}},
      {"a numbered name an item already has", {{"p/a", 1}, {"p/a (1)", 1}, {"p/a", 1}}, {"a", "a (1)", "a (2)"}},
      // Drive: two folders of one name, told apart by their ids; two files of one name.
      {"two folders of one name",
       {{.key = "p/A/f.txt", .size = 1, .id = "f1", .folder_ids = {"A1"}},
        {.key = "p/A/f.txt", .size = 1, .id = "f2", .folder_ids = {"A2"}},
        {.key = "p/A/g", .size = 1, .id = "g1", .folder_ids = {"A1"}},
        {.key = "p/A/B/h", .size = 1, .id = "h2", .folder_ids = {"A2", "B2"}}},
       {"A/f.txt", "A (1)/f.txt", "A/g", "A (1)/B/h"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto items = map_folder_entries(c.entries, "p/", "/d");
    ASSERT_EQ(items.size(), c.want.size());
    // Results come in entry order with nothing dropped in these cases, so item i can be held
    // against entry i; key and id must pass through unchanged even where the local name is
    // numbered.
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].local, fs::path("/d") / c.want[i]) << i;
      EXPECT_EQ(items[i].key, c.entries[i].key);
      EXPECT_EQ(items[i].id, c.entries[i].id);
    }
  }
}

// More than 9999 items of one local name: every one still gets a name of its own.
TEST(MapFolderEntries, TenThousandAndTwoItemsOfOneNameAllGetNamesOfTheirOwn) {
  std::vector<ListedEntry> entries(10'002, ListedEntry{"p/x.txt", 1});
  auto items = map_folder_entries(entries, "p/", "/d");
  ASSERT_EQ(items.size(), entries.size());
  // A set drops equal paths, so its size matches the number of items only if no two share a name.
  std::set<fs::path> names;
  for (auto& i : items) names.insert(i.local);
  EXPECT_EQ(names.size(), entries.size());
  EXPECT_EQ(items[0].local, "/d/x.txt");
  // The first item keeps the plain name, so the item at index i gets the number i, placed before
  // the extension.
  EXPECT_EQ(items[9999].local, "/d/x (9999).txt");
  EXPECT_EQ(items[10'001].local, "/d/x (10001).txt");
}

// A bucket holding an object "docs" and objects under "docs/": every object is saved, each
// under a name of its own. s3rver lists the folder's objects first, moto the object first.
void expect_clash_saved(runtime::Runtime& rt, const Profile& p, const std::string& secret, const fs::path& dest) {
  // Takes any S3 server's profile, so the same clash can be run against servers that list in
  // different orders.
  auto b = rt.spawn(open_backend(p, secret)).wait();
  ASSERT_TRUE(b);
  std::map<std::string, std::string> objects = {{"top/docs", "the file"}, {"top/docs/a.txt", "a"}, {"top/docs/sub/b", "b"}};
  for (auto& [k, v] : objects) ASSERT_TRUE(rt.spawn((*b->store())->put(objstore::Path::listed(k), v)).wait());
  auto r = rt.spawn(save_folder(*b, "top", dest, {})).wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 3u);
  // Whichever the store lists first keeps the name; the other is numbered.
  bool file_first = fs::is_regular_file(dest / "docs");
  // The number goes to one side alone, and the folder's files stay together under whichever name
  // it got.
  fs::path file = dest / (file_first ? "docs" : "docs (1)"), folder = dest / (file_first ? "docs (1)" : "docs");
  EXPECT_EQ(test::slurp(file), "the file");
  EXPECT_EQ(test::slurp(folder / "a.txt"), "a");
  EXPECT_EQ(test::slurp(folder / "sub" / "b"), "b");
  std::size_t files = 0;
  // Counting the files on disk also catches a leftover part file or an object saved twice, which
  // the three reads above would miss.
  for (auto& e : fs::recursive_directory_iterator(dest)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST(SaveFolder, AnObjectBesideAFolderOfItsNameIsSavedWhole) {
  test::TempDir dir("save-clash");
  runtime::Runtime rt(4, 4);
  // A missing server skips its own block and not the whole test, so the other one is still tried.
  if (!test_objstore::S3rver::missing()) {
    SCOPED_TRACE("s3rver");
    test_objstore::S3rver srv({"kavri-clash"});
    ASSERT_TRUE(srv.ok()) << srv.error;
    Profile p{.id = "p", .provider_id = "minio", .endpoint = srv.endpoint(), .bucket = "kavri-clash",
              .access_key = test_objstore::S3rver::kKey, .path_style = true, .allow_http = true};
    expect_clash_saved(rt, p, test_objstore::S3rver::kSecret, dir.path / "s3rver");
  }
  if (!test_objstore::Moto::missing()) {
    SCOPED_TRACE("moto");
    test_objstore::Moto srv;
    ASSERT_TRUE(srv.ok()) << srv.error;
    http::Request req;
    req.method = "PUT";
    // This server starts without the bucket, so a plain PUT of its path creates it first.
    req.url = srv.endpoint() + "/kavri-clash";
    auto made = rt.spawn(http::Client().send(req)).wait();
    ASSERT_TRUE(made && made->status == 200);
    Profile p{.id = "p", .provider_id = "minio", .endpoint = srv.endpoint(), .bucket = "kavri-clash", .access_key = "testing",
              .path_style = true, .allow_http = true};
    // Saved to a folder apart from the first server's, so the count of three files holds for each.
    expect_clash_saved(rt, p, "testing", dir.path / "moto");
  }
}

}  // namespace
}  // namespace kavri::s3
