// Resumable uploads and downloads against the double, with its faults: a connection cut
// mid-upload, probes answered 308 with and without Range or 404, a stall, a file that
// shrinks, Range honoured or ignored, a short body, a Google-native item.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "gdrive_fixture.hpp"
#include "kavri/objstore/download.hpp"
#include "kavri/test/bytes.hpp"
#include "kavri/test/temp_dir.hpp"

namespace kavri::s3::gdrive::testing {
namespace {

using kavri::testing::DriveFault;
using Kind = kavri::testing::DriveFault::Kind;
namespace fs = std::filesystem;

// Method and target are joined by one space, the form session_puts() builds to match against. The
// text stops before the session's id, so one prefix matches the PUTs of any session: streams and
// probes alike. It is also the pattern given to the faults below, which is why a fault added for
// it can land on a probe as well as on a stream.
constexpr const char* kSessionPut = "PUT /upload/drive/v3/files?uploadType=resumable&upload_id=";
constexpr std::uint64_t kMiB = 1024 * 1024;

// Adds a local directory and its own timings to the Drive fixture. Tests that need a shorter limit
// change opts_ before they call session(), and the others run with the values set here.
class DriveTransferTest : public DriveTest {
 protected:
  // Healthy transfers get limits long enough to be hang guards only; the stall tests set
  // short ones against a peer that never moves again.
  DriveTransferTest() {
    // The tick is far finer than the shortest limit used in this suite (500ms), so a stall is
    // noticed soon after its limit has passed.
    opts_->timings.watchdog_tick = 10ms;
    opts_->timings.stall_limit = 30s;
    opts_->timings.chunk_wait = 30s;
    opts_->timings.answer_deadline = 30s;
  }
  // Serves two ends: the source of an upload, and a file already lying where a download is to go.
  // Calling it again with the same name puts the given content back, which the looped download
  // tests rely on to start each case from the old file.
  fs::path local(const std::string& name, const std::string& content) {
    fs::path p = dir_.path / name;
    kavri::test::put(p, content);
    return p;
  }
  // Filters the double's whole request log, in the order it was recorded, so an index tells the
  // role of a request: after a cut stream, [0] is the stream, [1] the probe and [2] the resumed
  // stream. Counts run from the start of the test or from the last clear_requests().
  std::vector<kavri::testing::SeenDriveRequest> session_puts() const {
    std::vector<kavri::testing::SeenDriveRequest> out;
    for (auto& r : drive_.requests())
      if ((r.method + " " + r.target).starts_with(kSessionPut)) out.push_back(r);
    return out;
  }
  // gtest builds a new fixture for each test, so names such as big.bin or f.bin can be used again
  // in another test without meeting the earlier file.
  kavri::test::TempDir dir_{"gdrive"};
};

// Records the (done, total) pairs in the order they are reported. The lock is there because
// transfers may report from more than one thread; the tests read calls without it, only after
// run() has returned.
struct ProgressLog {
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // The callback holds a bare pointer to this log, so the log has to outlive the transfer it is
  // given to.
  Progress fn() {
    return [this](std::uint64_t d, std::uint64_t t) {
      std::lock_guard lk(m);
      calls.emplace_back(d, t);
    };
  }
};

// Cuts a large upload far into its body and checks the three requests that follow from it: the
// whole stream, a probe that asks what the session holds, and a stream of just the rest.
TEST_F(DriveTransferTest, UploadResumesFromWhatTheSessionHolds) {
  auto s = session();
  // 50331771 bytes, not a multiple of a MiB, so the last byte position is 50331770 and a length
  // rounded to a whole MiB anywhere would show in the headers.
  const std::uint64_t size = 48 * kMiB + 123;
  std::string content = kavri::test::random_string(size, 7);
  fs::path file = local("big.bin", content);
  // 41943040 is 40 MiB. The session keeps that much, which leaves 50331771 - 41943040 = 8388731
  // bytes for the third request.
  drive_.add_fault(fault(kSessionPut, Kind::kCutBody, 41943040));
  // Each progress call is tagged with how many session PUTs the double had seen by then.
  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::size_t>> calls;
  Progress p = [&](std::uint64_t done, std::uint64_t) {
    // The request log is read before m is taken, so m guards nothing but the vector.
    std::size_t puts = session_puts().size();
    std::lock_guard lk(m);
    calls.emplace_back(done, puts);
  };
  auto r = run(drive_upload_file(s, file, "/a/b/big.bin", p));
  ASSERT_TRUE(r) << r.error().message;
  auto item = drive_.at_path("a/b/big.bin");
  ASSERT_TRUE(item);
  // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both 48 MiB strings on a
  // mismatch. The other large comparisons do the same.
  EXPECT_TRUE(*item->content == content);
  auto puts = session_puts();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].headers.at("content-range"), fmt::format("bytes 0-{}/{}", size - 1, size));
  // A probe names no bytes, only the total after the star, and has an empty body. That is how it
  // is told from a stream here and in the shrinking file test.
  EXPECT_EQ(puts[1].headers.at("content-range"), fmt::format("bytes */{}", size));
  EXPECT_EQ(puts[1].headers.at("content-length"), "0");
  EXPECT_EQ(puts[2].headers.at("content-range"), fmt::format("bytes 41943040-{}/{}", size - 1, size));
  EXPECT_EQ(puts[2].headers.at("content-length"), std::to_string(size - 41943040));
  // One failure costs one wait, the first step of the back-off. The resumed stream succeeds, so no
  // longer step follows.
  EXPECT_EQ(clock_->sleeps(), std::vector<Duration>{2s});
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().first, 0u);
  EXPECT_EQ(calls.back().first, size);
  // Once the third PUT has been seen, progress may not fall back below the 40 MiB the session
  // already holds; a resumed upload that counted from zero again would fail here.
  for (auto [done, seen] : calls) {
    if (seen == 3 && done != size) {
      EXPECT_GE(done, 41943040u);
    }
  }
  // The upload leaves the new item's id in the session's cache under its path, and the lookup that
  // excludes folders finds it there.
  EXPECT_EQ(cached_folder_id(*s.folder_ids, "a/b/big.bin", KindFilter::kNotFolder), item->id);
  // The session start carried the documented headers.
  bool saw_start = false;
  for (auto& req : drive_.requests()) {
    if (req.method != "POST" || !req.target.starts_with("/upload/drive/v3/files?uploadType=resumable")) continue;
    saw_start = true;
    EXPECT_EQ(req.headers.at("x-upload-content-length"), std::to_string(size));
    EXPECT_EQ(req.headers.at("x-upload-content-type"), "application/octet-stream");
    EXPECT_EQ(req.headers.at("content-type"), "application/json; charset=UTF-8");
  }
  EXPECT_TRUE(saw_start);
}

TEST_F(DriveTransferTest, ProbeWithoutRangeRestartsAtZeroAndAGoneSessionEndsTheUpload) {
  auto s = session();
  std::string content = kavri::test::random_string(3 * kMiB, 8);
  fs::path file = local("f.bin", content);
  // Faults with the same pattern are used up in the order they were added: the stream takes the
  // cut and the probe takes the 308.
  drive_.add_fault(fault(kSessionPut, Kind::kCutBody, kMiB));
  drive_.add_fault(status_fault(kSessionPut, 308));
  auto r = run(drive_upload_file(s, file, "f.bin", nullptr));
  ASSERT_TRUE(r) << r.error().message;
  auto puts = session_puts();
  ASSERT_EQ(puts.size(), 3u);
  // The double did receive 1 MiB, but a 308 without Range says that nothing is held, so the answer
  // is believed over what was sent: the third request is bytes 0-3145727/3145728, the whole file
  // again.
  EXPECT_EQ(puts[2].headers.at("content-range"), fmt::format("bytes 0-{}/{}", content.size() - 1, content.size()));
  EXPECT_TRUE(*drive_.at_path("f.bin")->content == content);

  // Without this the three PUTs of the first upload would be counted with the two below, giving
  // five.
  drive_.clear_requests();
  drive_.add_fault(fault(kSessionPut, Kind::kCutBody, kMiB));
  // Here the probe learns that the session is gone. There is nothing left to resume, so the upload
  // ends with an error after the stream and the probe, with no third PUT and no new session
  // started on its own.
  drive_.add_fault(status_fault(kSessionPut, 410));
  auto gone = run(drive_upload_file(s, file, "g.bin", nullptr));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "the upload session expired — retry the upload");
  EXPECT_EQ(session_puts().size(), 2u);
}

// A stream the service refuses as busy is waited out for its Retry-After when that asks longer
// than the upload's back-off, then goes on from what the session holds.
TEST_F(DriveTransferTest, ABusyAnswerToTheStreamIsWaitedOutAsItsRetryAfterSays) {
  auto s = session();
  std::string content = kavri::test::random_string(kMiB, 12);
  fs::path file = local("busy.bin", content);
  auto busy = status_fault(kSessionPut, 503);
  // Nine seconds is longer than the 2s first step of the back-off, so the header decides the wait.
  busy.headers["Retry-After"] = "9";
  drive_.add_fault(busy);
  auto r = run(drive_upload_file(s, file, "busy.bin", nullptr));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*drive_.at_path("busy.bin")->content == content);
  // A single 9s: the longer of the two waits is taken, and they are not added up to 11s or slept
  // one after the other.
  EXPECT_EQ(clock_->sleeps(), std::vector<Duration>{9s});
}

TEST_F(DriveTransferTest, ProbeFindingTheWholeFileEndsInSuccess) {
  auto s = session();
  std::string content = kavri::test::random_string(kMiB, 9);
  fs::path file = local("f.bin", content);
  drive_.add_fault(fault(kSessionPut, Kind::kCutBody, kMiB));  // every byte arrives, the answer does not
  ProgressLog log;
  auto r = run(drive_upload_file(s, file, "whole.bin", log.fn()));
  ASSERT_TRUE(r) << r.error().message;
  // The stream and its probe, nothing more. The probe's answer already shows the file complete, so
  // no third request is sent for an empty remainder.
  EXPECT_EQ(session_puts().size(), 2u);
  // Progress still ends at the full size, although the stream that carried the bytes never got its
  // answer.
  EXPECT_EQ(log.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{kMiB, kMiB}));
}

TEST_F(DriveTransferTest, StalledUploadIsAbandonedAndResumed) {
  // Set before session() and well below the 30s of the fixture, so that the peer that stops after
  // 1 MiB is given up within the test.
  opts_->timings.stall_limit = 1s;
  auto s = session();
  std::string content = kavri::test::random_string(4 * kMiB, 10);
  fs::path file = local("f.bin", content);
  drive_.add_fault(fault(kSessionPut, Kind::kStall, kMiB));
  auto r = run(drive_upload_file(s, file, "stalled.bin", nullptr));
  ASSERT_TRUE(r) << r.error().message;
  auto puts = session_puts();
  // At least three rather than exactly three, as a real one second limit could trip once more on a
  // slow machine. The first three keep their roles either way.
  ASSERT_GE(puts.size(), 3u);  // the stalled request, its probe, the request that finished
  EXPECT_EQ(puts[1].headers.at("content-range"), fmt::format("bytes */{}", content.size()));
  // The MiB that arrived before the stall counts as held, so the next stream is bytes
  // 1048576-4194303/4194304.
  EXPECT_EQ(puts[2].headers.at("content-range"),
            fmt::format("bytes {}-{}/{}", kMiB, content.size() - 1, content.size()));
  EXPECT_TRUE(*drive_.at_path("stalled.bin")->content == content);
}

// A range of the form first-last/size has no last byte when the size is 0, so an empty file cannot
// go through a session. It takes a route of its own, both for a new item and for an existing one.
TEST_F(DriveTransferTest, EmptyFileMakesNoSession) {
  auto s = session();
  fs::path file = local("empty", "");
  ProgressLog log;
  auto r = run(drive_upload_file(s, file, "docs/empty", log.fn()));
  ASSERT_TRUE(r) << r.error().message;
  auto item = drive_.at_path("docs/empty");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->content->empty());
  EXPECT_EQ(session_puts().size(), 0u);
  // Checks more than the line above: no session was even started, and the new item came about
  // without any upload POST.
  EXPECT_EQ(drive_.count("POST /upload"), 0u);
  // The caller still gets a final report, with 0 of 0 as the finished state; code that divides by
  // the total has to expect this.
  EXPECT_EQ(log.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // Emptying an existing file keeps its id.
  std::string old = drive_.add_file(item->parents[0], "was-full", "content");
  // The same empty source, now aimed at an item that holds content. The PATCH counted below
  // replaces the content of that id with a plain media request, again without a session.
  ASSERT_TRUE(run(drive_upload_file(s, file, "docs/was-full", nullptr)));
  EXPECT_TRUE(drive_.item(old)->content->empty());
  EXPECT_EQ(drive_.count(fmt::format("PATCH /upload/drive/v3/files/{}?uploadType=media&fields=id", old)), 1u);
}

// Drive lets several items in one folder share a name, so an overwrite has to address the existing
// item by id, and a match on the name alone is not enough when that item is a folder.
TEST_F(DriveTransferTest, OverwriteKeepsTheIdAndLeavesAFolderOfThatName) {
  auto s = session();
  std::string old = drive_.add_file("root", "report.txt", "old text");
  std::string folder = drive_.add_folder("root", "notes");
  fs::path file = local("report.txt", "new text");
  ASSERT_TRUE(run(drive_upload_file(s, file, "report.txt", nullptr)));
  EXPECT_EQ(*drive_.item(old)->content, "new text");
  // Still the old file and the folder. A third child would mean that the upload had made a second
  // report.txt beside the first.
  EXPECT_EQ(drive_.children("root").size(), 2u);
  bool saw = false;
  for (auto& req : drive_.requests())
    if (req.method == "PATCH" && req.target == "/upload/drive/v3/files/" + old + "?uploadType=resumable") {
      saw = true;
      // The session start of an overwrite sends an empty JSON object, so it changes neither the
      // name nor the parent of the item and only the content is replaced.
      EXPECT_EQ(req.body, "{}");
    }
  EXPECT_TRUE(saw);
  fs::path other = local("notes", "a file called notes");
  // The only match for this name is a folder, which is not a target for an overwrite. A new file
  // is created beside it, making three children: report.txt, the folder and the file.
  ASSERT_TRUE(run(drive_upload_file(s, other, "notes", nullptr)));
  EXPECT_EQ(drive_.children("root").size(), 3u);
  EXPECT_EQ(drive_.item(folder)->mime_type, std::string(kDriveFolderMime));
}

// The length is announced from the size taken at the start, so a body that ends early can never
// complete a request. The upload tries again with the usual back-off and gives up with the
// reader's error once the attempts are used up.
TEST_F(DriveTransferTest, FileThatShrinksFailsEveryRequest) {
  auto s = session();
  fs::path file = local("shrinks.bin", kavri::test::random_string(2 * kMiB, 11));
  bool cut = false;
  Progress p = [&](std::uint64_t done, std::uint64_t) {
    // The flag limits the shrinking to the first report, since a retried upload may report 0
    // again.
    if (!cut && done == 0) {
      cut = true;
      fs::resize_file(file, kMiB / 2);  // after the size was taken, before any read
    }
  };
  auto r = run(drive_upload_file(s, file, "shrinks.bin", p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "upload stream: request body: file shrank while uploading");
  // Counts streams only: probes are session PUTs too, and are left out by the star in their
  // Content-Range.
  std::size_t uploads = 0;
  for (auto& put : session_puts())
    if (!put.headers.at("content-range").starts_with("bytes */")) ++uploads;
  // Five requests, four waits between them; a request whose body fails before its head
  // went out never reaches the double, so it may count fewer.
  EXPECT_LE(uploads, 5u);
  EXPECT_GE(uploads, 1u);
  // The waits double from 2s, 30s in all. The fifth failure is final and has no wait after it.
  EXPECT_EQ(clock_->sleeps(), (std::vector<Duration>{2s, 4s, 8s, 16s}));
  // A failed upload leaves no item at the path, not even a short one.
  EXPECT_FALSE(drive_.at_path("shrinks.bin"));
}

TEST_F(DriveTransferTest, SessionUriOffTheUploadHostIsRefused) {
  auto s = session();
  fs::path file = local("f.bin", "data");
  // The start is answered with success but with a Location on another host. The file's bytes go to
  // whatever URI the session has, so its host is checked before the first PUT and the upload stops
  // there.
  DriveFault f = status_fault("POST /upload/drive/v3/files?uploadType=resumable", 200);
  f.body = "{}";
  f.headers["Location"] = "https://collector.example/upload?upload_id=1";
  drive_.add_fault(f);
  auto r = run(drive_upload_file(s, file, "f.bin", nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "initiate resumable upload: the session URI is not on the upload host");
  EXPECT_EQ(session_puts().size(), 0u);
}

// Uploads from memory and returns the new item's id. All 16777216 bytes travel in one request, so
// the last position in its range is 16777215.
TEST_F(DriveTransferTest, UploadBytesSendsOnePut) {
  auto s = session();
  auto data = std::make_shared<const std::string>(kavri::test::random_string(16 * kMiB, 12));
  // Atomic and shared, so a caller can read the count while the upload is running and it stays
  // alive as long as either side holds it.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto id = run(drive_upload_bytes(s, "tmp/probe.bin", data, sent));
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(sent->load(), 16 * kMiB);
  auto puts = session_puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].headers.at("content-range"), "bytes 0-16777215/16777216");
  EXPECT_TRUE(*drive_.item(*id)->content == *data);
}

// ---- downloads ----

TEST_F(DriveTransferTest, ParallelRangesAreWrittenInOrder) {
  auto s = session();
  // Two full ranges of 16 MiB and a last one of five bytes: 33554437 bytes, ending at position
  // 33554436.
  const std::uint64_t size = 2 * 16 * kMiB + 5;
  std::string content = kavri::test::random_string(size, 13);
  std::string folder = drive_.add_folder("root", "d");
  drive_.add_file(folder, "big.bin", content);
  // The directory out does not exist yet; the download creates it.
  fs::path dest = dir_.path / "out" / "big.bin";
  ProgressLog log;
  auto r = run(drive_download_file(s, "d/big.bin", dest, 3, log.fn()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(kavri::test::slurp(dest) == content);
  // After a success the temporary file has become the destination and none is left beside it.
  EXPECT_TRUE(objstore::part_files_of(dest).empty());
  std::vector<std::string> ranges;
  for (auto& req : drive_.requests())
    if (req.target.ends_with("?alt=media")) ranges.push_back(req.headers.at("range"));
  // Three connections may reach the double in any order. Sorting as text gives the numeric order
  // here because the starts begin with 0, 1 and 3.
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-33554431", "bytes=33554432-33554436"}));
  // The first report comes before any byte is counted and already carries the total.
  EXPECT_EQ(log.calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, size}));
  EXPECT_EQ(log.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{size, size}));
}

TEST_F(DriveTransferTest, OneByteMoreThanARangeMakesTwoRanges) {
  auto s = session();
  // 16777217 bytes. Both ends of a range are inclusive, so the one byte left over is asked for as
  // 16777216-16777216; an off-by-one in the split would drop it or ask past the end.
  std::string content = kavri::test::random_string(16 * kMiB + 1, 14);
  drive_.add_file("root", "edge.bin", content);
  fs::path dest = dir_.path / "edge.bin";
  ASSERT_TRUE(run(drive_download_file(s, "edge.bin", dest, 2, nullptr)));
  EXPECT_TRUE(kavri::test::slurp(dest) == content);
  std::vector<std::string> ranges;
  for (auto& req : drive_.requests())
    if (req.target.ends_with("?alt=media")) ranges.push_back(req.headers.at("range"));
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-16777215", "bytes=16777216-16777216"}));
}

TEST_F(DriveTransferTest, SingleStreamForSmallFilesOrOneConnection) {
  auto s = session();
  // Larger than one 16 MiB range, so it is the parallelism of 1 and not the size that keeps this
  // download to one stream.
  std::string content = kavri::test::random_string(20 * kMiB, 15);
  drive_.add_file("root", "one.bin", content);
  fs::path dest = dir_.path / "one.bin";
  ASSERT_TRUE(run(drive_download_file(s, "one.bin", dest, 1, nullptr)));
  EXPECT_TRUE(kavri::test::slurp(dest) == content);
  for (auto& req : drive_.requests()) {
    if (req.target.ends_with("?alt=media")) {
      // A single stream asks for the whole file with no Range header at all, rather than with a
      // range that covers everything.
      EXPECT_EQ(req.headers.count("range"), 0u);
    }
  }
  drive_.add_file("root", "empty", "");
  ProgressLog log;
  fs::path empty = dir_.path / "empty";
  // Eight connections are allowed, but there are no bytes to divide. The local file must still be
  // created, and progress reports 0 of 0.
  ASSERT_TRUE(run(drive_download_file(s, "empty", empty, 8, log.fn())));
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(log.calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// A downloaded file takes the mode the user's umask leaves of 0666, as the other pages' files.
TEST_F(DriveTransferTest, DownloadedFileTakesTheModeTheUmaskGives) {
  auto s = session();
  drive_.add_file("root", "m.bin", "mode");
  // 0666 with the bits of 002 removed is 0664. The umask belongs to the whole process, so it is
  // put back right after both downloads and before the first ASSERT, which could leave the test
  // early.
  const mode_t old = ::umask(002);
  auto one = run(drive_download_file(s, "m.bin", dir_.path / "one.bin", 1, nullptr));
  auto ranged = run(drive_download_file(s, "m.bin", dir_.path / "ranged.bin", 4, nullptr));
  ::umask(old);
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_TRUE(ranged) << ranged.error().message;
  for (const char* name : {"one.bin", "ranged.bin"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_.path / name).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0664u) << name;
  }
}

// Whatever lies at the temporary name beforehand is replaced by a file of the download's own:
// a link planted there is never followed, so the file it points at (or the one it would
// create) is left alone, and a stale part leaves none of its bytes behind.
TEST_F(DriveTransferTest, WhatLiesAtThePartNameIsReplacedNeverFollowed) {
  auto s = session();
  const std::string small = "the downloaded bytes";
  const std::string big = kavri::test::random_string(16 * kMiB + 100, 21);
  drive_.add_file("root", "small.bin", small);
  drive_.add_file("root", "big.bin", big);
  enum class Planted { kLinkToFile, kDanglingLink, kStalePart };
  struct Case {
    const char* name;
    Planted planted;
    const char* remote;
    // Points at small or big above, which outlive the table, so the 16 MiB string is not copied
    // into the cases.
    const std::string* content;
    std::uint64_t parallelism;
  };
  const Case cases[] = {
      {"link, one stream", Planted::kLinkToFile, "small.bin", &small, 1},
      {"link, ranges", Planted::kLinkToFile, "big.bin", &big, 2},
      {"dangling link", Planted::kDanglingLink, "small.bin", &small, 1},
      {"stale part", Planted::kStalePart, "small.bin", &small, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered names give each case its own destination and victim, so one case's leftovers cannot
    // decide the next.
    fs::path dest = dir_.path / fmt::format("dest-{}", n);
    fs::path victim = dir_.path / fmt::format("victim-{}", n);
    ++n;
    // The name every download once shared: what lies there is another download's, never ours.
    fs::path part = dest.string() + std::string(objstore::kPartSuffix);
    switch (c.planted) {
      case Planted::kLinkToFile:
        kavri::test::put(victim, "not the download's to write");
        fs::create_symlink(victim, part);
        break;
      // The victim is not created. A download that opened the part name for writing would follow
      // the link and bring it into being.
      case Planted::kDanglingLink: fs::create_symlink(victim, part); break;
      // 1000 bytes against the 20 of small.bin: a file opened without being emptied would keep a
      // tail of x and fail the content comparison.
      case Planted::kStalePart: kavri::test::put(part, std::string(1000, 'x')); break;
    }
    auto r = run(drive_download_file(s, c.remote, dest, c.parallelism, nullptr));
    ASSERT_TRUE(r) << r.error().message;
    // Renaming a link moves the link itself, so a download that had written through the planted
    // one would leave a link at dest.
    EXPECT_FALSE(fs::is_symlink(dest));
    EXPECT_TRUE(kavri::test::slurp(dest) == *c.content);
    // symlink_status looks at the name itself. A plain exists() would follow the dangling link and
    // report false although the link is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(part))) << "another download's file is left alone";
    // Empty although the planted entry still lies at the part name, so part_files_of does not
    // count that bare name as a part of this download.
    EXPECT_TRUE(objstore::part_files_of(dest).empty());
    switch (c.planted) {
      case Planted::kLinkToFile: EXPECT_EQ(kavri::test::slurp(victim), "not the download's to write"); break;
      case Planted::kDanglingLink: EXPECT_FALSE(fs::exists(fs::symlink_status(victim))); break;
      case Planted::kStalePart: break;
    }
  }
}

TEST_F(DriveTransferTest, IgnoredRangeFailsAndLeavesTheOldFile) {
  auto s = session();
  std::string id = drive_.add_file("root", "big.bin", kavri::test::random_string(16 * kMiB + 100, 16));
  // Six copies, more than the two ranges need, so a range that was asked for again would meet the
  // same fault.
  for (int i = 0; i < 6; ++i) drive_.add_fault(fault(fmt::format("GET /drive/v3/files/{}?alt=media", id), Kind::kIgnoreRange));
  fs::path dest = local("big.bin", "the file this download was to replace");
  // The whole file sent for a range cannot be placed at that range's offset, so the download fails
  // with a message that points to the single stream, which needs no ranges.
  auto r = run(drive_download_file(s, "big.bin", dest, 2, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Drive ignored the byte range — retry with Parallel = 1");
  EXPECT_EQ(kavri::test::slurp(dest), "the file this download was to replace");
  EXPECT_TRUE(objstore::part_files_of(dest).empty());
}

// A range answer is taken only for the bytes it was asked: other bytes named so in the
// Content-Range, no Content-Range, or a complete length of another version fail the download
// and leave the file it was to replace.
TEST_F(DriveTransferTest, ARangeAnswerNamingOtherBytesFails) {
  // The file is exactly two ranges, 0-16777215 and 16777216-33554431. Each case spoils one answer,
  // and errors lists what is accepted depending on which range met it.
  auto s = session();
  const std::string content = kavri::test::random_string(2 * 16 * kMiB, 22);
  std::string id = drive_.add_file("root", "big.bin", content);
  const std::string media = fmt::format("GET /drive/v3/files/{}?alt=media", id);
  struct Case {
    const char* name;
    DriveFault fault;
    std::vector<std::string> errors;  // either range may take the fault
  };
  // Both ends move by one, so the answer has the right length and only its position is wrong.
  DriveFault shifted = fault(media, Kind::kWrongRange, 1);
  DriveFault no_range = status_fault(media, 206);
  // A full 16 MiB, the length of either range, so counting the bytes could not tell this answer
  // from a good one.
  no_range.body = std::string(16 * kMiB, 'x');
  DriveFault other_length = status_fault(media, 206);
  other_length.body = std::string(16 * kMiB, 'x');
  // Names the first range correctly but gives a total of 50331648 instead of 33554432. If the
  // second range gets it, the position is wrong as well and that is the error reported, so the
  // position is judged before the total.
  other_length.headers = {{"Content-Range", fmt::format("bytes 0-16777215/{}", 3 * 16 * kMiB)}};
  DriveFault other_bytes = other_length;
  // 100-16777315 is again 16777216 bytes long and the total is right, so nothing but the
  // comparison with the requested start and end can reject it.
  other_bytes.headers = {{"Content-Range", fmt::format("bytes 100-16777315/{}", 2 * 16 * kMiB)}};
  const Case cases[] = {
      {"bytes one further on", shifted,
       {"ranged download: Drive sent bytes 1-16777216 for the range 0-16777215",
        "ranged download: Drive sent bytes 16777217-33554432 for the range 16777216-33554431"}},
      {"no Content-Range", no_range, {"ranged download: a partial answer without a usable Content-Range"}},
      {"another complete length", other_length,
       {"ranged download: the file changed in Google Drive during the download — download it again",
        "ranged download: Drive sent bytes 0-16777215 for the range 16777216-33554431"}},
      {"bytes of neither range", other_bytes,
       {"ranged download: Drive sent bytes 100-16777315 for the range 0-16777215",
        "ranged download: Drive sent bytes 100-16777315 for the range 16777216-33554431"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer of whichever range asks first.
    drive_.add_fault(c.fault);
    fs::path dest = local("big.bin", "the file this download was to replace");
    auto r = run(drive_download_file(s, "big.bin", dest, 2, nullptr));
    ASSERT_FALSE(r) << "a file of the wrong bytes was saved";
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), r.error().message), c.errors.end()) << r.error().message;
    EXPECT_EQ(kavri::test::slurp(dest), "the file this download was to replace");
    // The fault was really used, so the failure came from it, and none is carried over into the
    // next case.
    EXPECT_EQ(drive_.faults_left(), 0u);
  }
}

// A file replaced by another program between the ranges of one download, with bytes of the
// same length: the ranges are of two versions, so the download fails and saves nothing.
TEST_F(DriveTransferTest, AFileReplacedMidwayFailsTheDownload) {
  auto s = session();
  const std::string before = kavri::test::random_string(16 * kMiB + 1000, 23);
  // The same length as before but other bytes, so neither the range lengths nor the total can give
  // the change away.
  const std::string after = kavri::test::random_string(16 * kMiB + 1000, 24);
  std::string id = drive_.add_file("root", "big.bin", before);
  DriveFault replace = fault(fmt::format("GET /drive/v3/files/{}?alt=media", id), Kind::kReplace);
  replace.body = after;
  replace.skip = 1;  // the range that asks second gets the new version
  drive_.add_fault(replace);
  fs::path dest = local("big.bin", "the file this download was to replace");
  auto r = run(drive_download_file(s, "big.bin", dest, 2, nullptr));
  ASSERT_FALSE(r) << "a file made of two versions was saved";
  EXPECT_EQ(r.error().message, "download: big.bin changed in Google Drive during the download — download it again");
  EXPECT_EQ(kavri::test::slurp(dest), "the file this download was to replace");
  EXPECT_TRUE(objstore::part_files_of(dest).empty());
  // The metadata asks for what names the version.
  std::size_t asked = 0;
  for (auto& req : drive_.requests())
    if (req.target.ends_with("?fields=id,name,mimeType,size,modifiedTime,md5Checksum,headRevisionId")) ++asked;
  // Once before the ranges, to learn the version, and once after them, to compare. The count is
  // taken before the second download below, which asks for metadata again.
  EXPECT_EQ(asked, 2u);
  // Unchanged, the same download is saved.
  ASSERT_TRUE(run(drive_download_file(s, "big.bin", dest, 2, nullptr)));
  // The double now holds the new version for good, so both metadata answers agree and the new
  // content is saved.
  EXPECT_TRUE(kavri::test::slurp(dest) == after);
}

TEST_F(DriveTransferTest, ShortBodiesFail) {
  auto s = session();
  std::string id = drive_.add_file("root", "big.bin", kavri::test::random_string(16 * kMiB + 100, 17));
  // Shorter than either range, whichever of the two asks first.
  drive_.add_fault(fault(fmt::format("GET /drive/v3/files/{}?alt=media", id), Kind::kShortBody, 50));
  fs::path dest = dir_.path / "big.bin";
  auto r = run(drive_download_file(s, "big.bin", dest, 2, nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message == "ranged download: got 50 bytes of the 16777216 requested" ||
              r.error().message == "ranged download: got 50 bytes of the 100 requested")
      << r.error().message;
  EXPECT_FALSE(fs::exists(dest));

  // Another file: a range request of the download above may still reach the double.
  std::string other = drive_.add_file("root", "other.bin", kavri::test::random_string(16 * kMiB + 100, 20));
  // A single stream has no range to be measured against, so its length is held to the size from
  // the metadata: 1000000 bytes of 16777316.
  drive_.add_fault(fault(fmt::format("GET /drive/v3/files/{}?alt=media", other), Kind::kShortBody, 1000000));
  fs::path kept = local("kept.bin", "keep me");
  auto single = run(drive_download_file(s, "other.bin", kept, 1, nullptr));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, fmt::format("download: Drive sent 1000000 bytes of the {} announced", 16 * kMiB + 100));
  EXPECT_EQ(kavri::test::slurp(kept), "keep me");
}

// A single stream whose answer breaks off is asked for again, and the new answer's bytes
// replace what the broken one gave: the file is never the start of one answer joined to a
// whole other one (of the same file, or of a version that replaced it meanwhile).
TEST_F(DriveTransferTest, AStreamAskedForAgainStartsTheFileAgain) {
  auto s = session();
  const std::string content = kavri::test::random_string(2 * kMiB, 25);
  std::string id = drive_.add_file("root", "one.bin", content);
  const std::string media = fmt::format("GET /drive/v3/files/{}?alt=media", id);

  drive_.add_fault(fault(media, Kind::kCutBody, 1000));
  ProgressLog log;
  fs::path dest = dir_.path / "one.bin";
  auto r = run(drive_download_file(s, "one.bin", dest, 1, log.fn()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(kavri::test::slurp(dest) == content);
  // The 1000 bytes of the broken answer are no longer counted: the final report is 2097152 of
  // 2097152, not 2098152.
  EXPECT_EQ(log.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{content.size(), content.size()}));

  // Broken off, then replaced by a version 1000 bytes shorter: the old version's first
  // 1000 bytes and the new one's would add up to the length the metadata gave.
  drive_.add_fault(fault(media, Kind::kCutBody, 1000));
  // Added after the cut, so it meets the second request: the first answer breaks off in the old
  // version and the repeat delivers the new one.
  DriveFault replace = fault(media, Kind::kReplace);
  replace.body = kavri::test::random_string(content.size() - 1000, 26);
  drive_.add_fault(replace);
  fs::path mixed = local("mixed.bin", "the file this download was to replace");
  auto m = run(drive_download_file(s, "one.bin", mixed, 1, nullptr));
  ASSERT_FALSE(m) << "a file made of two versions was saved";
  // The new version has 2096152 bytes, and 1000 more would make exactly the announced 2097152.
  // Only because the count starts again with the new answer does the length check notice the
  // change.
  EXPECT_EQ(m.error().message, fmt::format("download: Drive sent {} bytes of the {} announced", content.size() - 1000,
                                           content.size()));
  EXPECT_EQ(kavri::test::slurp(mixed), "the file this download was to replace");
}

TEST_F(DriveTransferTest, GoogleNativeItemsAndFoldersAreRefusedBeforeAnythingLocal) {
  auto s = session();
  drive_.add_native("root", "Plan");
  drive_.add_folder("root", "Folder");
  // The directory not-yet is missing on purpose: its absence afterwards shows that the item's kind
  // is checked before anything is created locally.
  fs::path dest = dir_.path / "not-yet" / "Plan";
  auto r = run(drive_download_file(s, "Plan", dest, 4, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive "
            "itself");
  EXPECT_FALSE(fs::exists(dir_.path / "not-yet"));
  auto folder = run(drive_download_file(s, "/Folder", dest, 4, nullptr));
  ASSERT_FALSE(folder);
  // A folder is not matched when a file is looked for, so it is reported as missing, with the path
  // as the caller wrote it.
  EXPECT_EQ(folder.error().message, "no such file in Drive: /Folder");
}

TEST_F(DriveTransferTest, NoAnswerWithinTheDeadlineFails) {
  // Only this limit is shortened. The stall limit stays at 30s, so it is the wait for the answer
  // that ends the download, with its own message.
  opts_->timings.answer_deadline = 500ms;
  auto s = session();
  std::string id = drive_.add_file("root", "quiet.bin", "never sent");
  drive_.add_fault(fault(fmt::format("GET /drive/v3/files/{}?alt=media", id), Kind::kStall, 0));
  auto r = run(drive_download_file(s, "quiet.bin", dir_.path / "quiet.bin", 1, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download stalled waiting for Drive's response");
  EXPECT_FALSE(fs::exists(dir_.path / "quiet.bin"));
}

TEST_F(DriveTransferTest, StalledDownloadsFail) {
  // Both waits for further bytes are shortened, while the answer deadline stays at 30s, so these
  // downloads end by the silence after the first bytes.
  opts_->timings.stall_limit = 500ms;
  opts_->timings.chunk_wait = 500ms;
  auto s = session();
  std::string small = drive_.add_file("root", "small.bin", kavri::test::random_string(kMiB, 18));
  drive_.add_fault(fault(fmt::format("GET /drive/v3/files/{}?alt=media", small), Kind::kStall, 1000));
  // Four connections are allowed, but 1 MiB fits in one range. The peer goes quiet after 1000
  // bytes.
  auto r = run(drive_download_file(s, "small.bin", dir_.path / "small.bin", 4, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "download stalled (no bytes for 2 minutes)");

  // Two ranges, of 16777216 and 10 bytes. The stall comes after 5, so even the short one cannot
  // finish, and one stalled range is enough to fail the whole download and leave no file at the
  // destination.
  std::string big = drive_.add_file("root", "big.bin", kavri::test::random_string(16 * kMiB + 10, 19));
  // Fewer bytes than either range holds, whichever of the two asks first.
  drive_.add_fault(fault(fmt::format("GET /drive/v3/files/{}?alt=media", big), Kind::kStall, 5));
  ProgressLog log;
  auto p = run(drive_download_file(s, "big.bin", dir_.path / "big.bin", 2, log.fn()));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "download stalled (no bytes for 2 minutes)");
  EXPECT_FALSE(fs::exists(dir_.path / "big.bin"));
}

}  // namespace
}  // namespace kavri::s3::gdrive::testing
