// The check and the download against a loopback https server with a test root, the private
// staging folder, and the start of the staged installer.
#include "update/update_tasks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "kavri/support/signal_server.hpp"
#include "kavri/test/fake_http.hpp"
#include "kavri/test/scoped_env.hpp"
#include "kavri/test/temp_dir.hpp"
#include "update/staging.hpp"

namespace kavri::gui::update {
namespace {

namespace fs = std::filesystem;
using testing::reply;

using test::put;
using test::slurp;

// Runs the update tasks end to end against a local https server: fetching and judging the
// manifest, downloading into the staging folder, and starting the staged file. UpdateSiteTest owns
// the server, a table of raw replies and an UpdateSite that points at them, and its helpers run
// one task to its end and read the outcome from the shared state. InstallTest builds on it by
// downloading a shell script whose marker file shows which bytes really ran. The record of the
// staged installer is shared by the whole process, so each test starts by clearing it. The last
// tests cover the built-in addresses and the cache folder with no server.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // lstat describes a link itself and does not follow it, so a link standing in for a file or
  // folder cannot borrow the mode of its target.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so a result
  // can be compared with a plain 0700.
  return st.st_mode & 07777;
}

// The site: a loopback https server; each test sets the bodies it serves (nullopt: the
// server holds the request without answering).
class UpdateSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh certificate for each test. The server gets the leaf and its key, and the client gets
    // the root through roots_pem, without which the TLS connection would not be accepted.
    auto cert = support::make_test_certificate();
    ASSERT_TRUE(cert) << cert.error().message;
    server_ = std::make_unique<testing::TestServer>(
        rt_,
        [this](const testing::SeenRequest& r) -> std::optional<std::string> {
          // The handler runs on the server's side while the test thread may change the routes, so
          // both take this lock.
          std::lock_guard lk(m_);
          auto it = routes_.find(r.target);
          if (it == routes_.end()) return reply(404, "no such page");
          // An entry without a value is passed on as it is and makes the server hold the request,
          // unlike a target with no entry, which gets a 404.
          return it->second;
        },
        testing::TlsIdentity{cert->cert_pem, cert->key_pem});
    site_.endpoint = server_->url("/api/latest");
    // The prefix ends in a slash and includes the port, so addresses on this server count as
    // official and other hosts do not.
    site_.official_prefix = server_->url("/");
    site_.download_page = server_->url("/download");
    site_.roots_pem = cert->root_pem;
    site_.staging_base = (root_ / "cache").string();
    fs::create_directories(site_.staging_base);
    // Staging checks the mode of its base folder, so it is fixed here and does not depend on the
    // umask of the test run.
    fs::permissions(site_.staging_base, fs::perms::owner_all);
    // Written without going through store: no task has been spawned yet, so nobody else holds the
    // state.
    state_->value = Checking{};
    set_staged_installer(std::nullopt);
  }
  void TearDown() override {
    // Must come before the members go. They are destroyed in reverse order, which takes routes_
    // and m_ before server_, and a late request would then reach a handler whose lock and table no
    // longer exist.
    server_.reset();
  }

  // Takes a complete raw reply, status line and headers included, and replaces an earlier one for
  // the same target, so a test can change the site between two checks.
  void route(const std::string& target, std::optional<std::string> raw) {
    std::lock_guard lk(m_);
    routes_[target] = std::move(raw);
  }
  void serve_manifest(std::string_view body) { route("/api/latest", reply(200, body)); }

  UpdateState check() {
    (void)rt_.spawn(update_check_task(state_, site_)).wait();
    // The task's own return value is dropped; what it stored in the shared state is the result,
    // just as the window sees it.
    return load(*state_);
  }
  UpdateState download(const Asset& a, const std::string& version) {
    // Puts the state where a click on the download button would have put it, so a Ready or Failed
    // read afterwards was stored by this task and not by the one before.
    state_->value = Downloading{};
    (void)rt_.spawn(update_download_task(a, version, state_, site_)).wait();
    return load(*state_);
  }

  // The checksum is computed from the body given here, so it matches only if the route serves the
  // same bytes. The version is left empty, and the manifest's version then applies.
  Asset installer_asset(std::string_view body, std::string_view path = "/files/k.bin") {
    return Asset{"linux-amd64", "installer", "kavri-setup.bin", server_->url(path), sha256_hex(body), ""};
  }
  // For version 0.29.0 this gives kavri/updates/0.29.0/kavri-0.29.0-setup.bin under the staging
  // base.
  fs::path staged_path(std::string_view version) const {
    return fs::path(site_.staging_base) / "kavri" / "updates" / std::string(version) / installer_file_name(version);
  }

  // Declared first so that it is destroyed last, after the server that runs on it.
  runtime::Runtime rt_{2, 2};
  std::unique_ptr<testing::TestServer> server_;
  std::mutex m_;
  std::map<std::string, std::optional<std::string>> routes_;
  UpdateSite site_;
  test::TempDir tmp_{"update-test"};
  // Initialised from tmp_, so it has to stay declared below it.
  fs::path root_ = tmp_.path;
  UpdateHandle state_ = std::make_shared<SharedUpdate>();
};

// Doubled braces come out as single ones. Values are inserted without JSON escaping, so they must
// not contain quotes or backslashes.
std::string asset_json(const Asset& a) {
  return fmt::format(R"({{"platform":"{}","kind":"{}","file":"{}","url":"{}","sha256":"{}","version":"{}"}})", a.platform,
                     a.kind, a.file, a.url, a.sha256, a.version);
}

TEST_F(UpdateSiteTest, ChoiceOfInstallerAndOutcome) {
  const std::string good_sum = sha256_hex("x");
  auto asset = [&](std::string platform, std::string kind, std::string sum, std::string url, std::string version = "") {
    return Asset{platform, kind, "f", url, sum, version};
  };
  const std::string on = site_.official_prefix + "k.bin";
  struct Case {
    const char* name;
    Manifest m;
    // Index into the manifest's assets, or nullopt if none can be used. It is separate from the
    // outcome: an asset can be chosen and the release still not be newer.
    std::optional<std::size_t> chosen;
    std::string outcome;  // "up", "refused" or the Available version
  };
  std::string upper = good_sum;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The running version is 0.28.1, so 0.29.0 is newer, while 0.28.1 and 0.28.1-beta are not. In
  // "first usable wins" entry 0 has no checksum and entry 1 matches once trimmed and lowered, so
  // index 1 gives 0.29.2, and the higher 0.30.0 in entry 2 is not looked at.
  const Case cases[] = {
      {"other platforms only", {"0.29.0", "", {asset("linux-arm64", "installer", good_sum, on)}}, std::nullopt, "up"},
      {"not an installer", {"0.29.0", "", {asset("linux-amd64", "archive", good_sum, on)}}, std::nullopt, "up"},
      {"empty checksum", {"0.29.0", "", {asset("linux-amd64", "installer", "", on)}}, std::nullopt, "up"},
      {"63 digits", {"0.29.0", "", {asset("linux-amd64", "installer", good_sum.substr(1), on)}}, std::nullopt, "up"},
      // A newer release whose installer address is refused says so.
      {"other host", {"0.29.0", "", {asset("linux-amd64", "installer", good_sum, "https://elsewhere.example/k")}}, std::nullopt, "refused"},
      {"plain http", {"0.29.0", "", {asset("linux-amd64", "installer", good_sum, "http" + on.substr(5))}}, std::nullopt, "refused"},
      {"refused but not newer", {"0.28.1", "", {asset("linux-amd64", "installer", good_sum, "https://elsewhere.example/k")}}, std::nullopt, "up"},
      {"refused other platform", {"0.29.0", "", {asset("linux-arm64", "installer", good_sum, "https://elsewhere.example/k")}}, std::nullopt, "up"},
      {"refused after a usable one",
       {"0.29.0", "", {asset("linux-amd64", "installer", good_sum, "https://elsewhere.example/k"), asset("linux-amd64", "installer", good_sum, on)}},
       1, "0.29.0"},
      {"first usable wins",
       {"0.29.0", "", {asset("linux-amd64", "installer", "", on), asset("linux-amd64", "installer", " " + upper + " ", on, "0.29.2"),
                       asset("linux-amd64", "installer", good_sum, on, "0.30.0")}},
       1, "0.29.2"},
      {"asset version wins", {"0.28.0", "", {asset("linux-amd64", "installer", good_sum, on, "0.29.0")}}, 0, "0.29.0"},
      {"same asset without version", {"0.28.0", "", {asset("linux-amd64", "installer", good_sum, on)}}, 0, "up"},
      {"equal version", {"0.28.1", "", {asset("linux-amd64", "installer", good_sum, on)}}, 0, "up"},
      {"beta of this version", {"0.28.1-beta", "", {asset("linux-amd64", "installer", good_sum, on)}}, 0, "up"},
      {"unusable version", {"0.29.0/..", "", {asset("linux-amd64", "installer", good_sum, on)}}, 0, "up"},
      {"empty version", {"", "", {asset("linux-amd64", "installer", good_sum, on)}}, 0, "up"},
  };
  for (const auto& c : cases) {
    // The choice is checked apart from the outcome, because "up" can mean either that no asset
    // fits or that the one that fits is not newer.
    EXPECT_EQ(choose_installer(c.m, site_), c.chosen) << c.name;
    auto got = check_outcome(c.m, site_);
    if (c.outcome == "up") {
      EXPECT_TRUE(std::holds_alternative<UpToDate>(got)) << c.name;
    } else if (c.outcome == "refused") {
      ASSERT_TRUE(std::holds_alternative<Failed>(got)) << c.name;
      const Failed& f = std::get<Failed>(got);
      // Naming assets[0] is enough, since each row with a refused outcome has a single asset. The
      // message gives both the address and the accepted prefix.
      EXPECT_EQ(f.message, fmt::format("Kavri 0.29.0 is announced, but its installer address was refused: {} (only "
                                       "addresses beginning with {} are accepted)",
                                       c.m.assets[0].url, site_.official_prefix))
          << c.name;
      EXPECT_EQ(f.key, "update.installer_refused") << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<Available>(got)) << c.name;
      EXPECT_EQ(std::get<Available>(got).version, c.outcome) << c.name;
      // Reading the index without a test is fine here: each row that expects a version also names
      // a chosen asset.
      EXPECT_EQ(std::get<Available>(got).asset, c.m.assets[*c.chosen]) << c.name;
    }
  }
  // Release notes only from the official site.
  Manifest m{"0.29.0", "https://elsewhere.example/notes", {asset("linux-amd64", "installer", good_sum, on)}};
  // A notes address on another host is dropped, but the update itself is still offered.
  EXPECT_EQ(std::get<Available>(check_outcome(m, site_)).notes_url, "");
  m.notes_url = site_.official_prefix + "notes";
  EXPECT_EQ(std::get<Available>(check_outcome(m, site_)).notes_url, m.notes_url);
}

TEST_F(UpdateSiteTest, CheckAgainstTheSite) {
  // The running version with an empty asset list counts as up to date, not as an error.
  serve_manifest(R"({"version":"0.28.1","assets":[]})");
  EXPECT_TRUE(std::holds_alternative<UpToDate>(check()));

  // No route serves this file, which is enough because a check reads only the manifest.
  Asset a = installer_asset("installer bytes");
  serve_manifest(fmt::format(R"({{"version":"0.29.0","notes_url":"{}","assets":[{}]}})", server_->url("/notes"), asset_json(a)));
  auto got = check();
  ASSERT_TRUE(std::holds_alternative<Available>(got));
  EXPECT_EQ(std::get<Available>(got).version, "0.29.0");
  EXPECT_EQ(std::get<Available>(got).notes_url, server_->url("/notes"));
  // The whole asset must survive the trip through JSON, including the empty version that marks it
  // as following the manifest.
  EXPECT_EQ(std::get<Available>(got).asset, a);

  // Valid JSON of the wrong shape: it has to end in Failed and not be taken for a manifest with no
  // update.
  serve_manifest("[]");
  got = check();
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(std::get<Failed>(got).message,
            "bad manifest: invalid length 0, expected struct Manifest with 3 elements at line 1 column 2");

  serve_manifest(R"({"version":"0.29.0","version":"0.30.0"})");
  // A repeated field is refused instead of letting the last one win. Column 29 is the closing
  // quote of the second "version": the first pair fills columns 2 to 19, the comma is 20 and the
  // second key runs from 21 to 29.
  EXPECT_EQ(std::get<Failed>(check()).message, "bad manifest: duplicate field `version` at line 1 column 29");

  route("/api/latest", reply(503, "busy"));
  // The status decides before the body is parsed, so "busy" is not reported as a bad manifest.
  EXPECT_EQ(std::get<Failed>(check()).message, "HTTP status 503");
}

TEST_F(UpdateSiteTest, RedirectsAreNamedNotFollowed) {
  // The client follows no redirect: the manifest's and the installer's say so instead of
  // reading an empty body as a broken manifest or the hash of nothing.
  const std::string elsewhere = "https://mirror.example/latest";
  // The third argument is a raw header line and needs its own line ending.
  route("/api/latest", reply(302, "", "Location: " + elsewhere + "\r\n"));
  auto got = check();
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(std::get<Failed>(got).message,
            "the server answered with a redirect (HTTP 302) to " + elsewhere + "; redirects are not followed");
  EXPECT_EQ(std::get<Failed>(got).key, "update.redirect");

  // The address contains a control byte. The expected message shows U+FFFD in its place, so what a
  // server sends cannot put control characters into the window's text.
  route("/files/k.bin", reply(301, "", "Location: https://mirror.example/k\x01.bin\r\n"));
  got = download(installer_asset("the real installer"), "0.29.0");
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(std::get<Failed>(got).message,
            "the server answered with a redirect (HTTP 301) to https://mirror.example/k\uFFFD.bin; redirects are not "
            "followed");
  EXPECT_FALSE(fs::exists(staged_path("0.29.0")));

  // A redirect with no Location header still counts as one, and a dash stands in for the target.
  route("/api/latest", reply(307, ""));
  EXPECT_EQ(std::get<Failed>(check()).message,
            "the server answered with a redirect (HTTP 307) to —; redirects are not followed");
  // Other statuses outside 2xx carry no manifest either.
  route("/api/latest", reply(304, ""));
  EXPECT_EQ(std::get<Failed>(check()).message, "HTTP status 304");
  // 204 is within 2xx, so its empty body does reach the parser and fails there as an unexpected
  // end. Only the start of the message is compared, leaving the position open.
  route("/api/latest", reply(204, ""));
  EXPECT_TRUE(std::get<Failed>(check()).message.starts_with("bad manifest: EOF")) << std::get<Failed>(check()).message;
}

TEST_F(UpdateSiteTest, ManifestBodyIsCapped) {
  // Lowered so that a small reply is enough: 4096 characters of padding already exceed the 1024
  // bytes named in the message.
  site_.manifest_cap = 1024;
  serve_manifest(fmt::format(R"({{"version":"0.29.0","pad":"{}"}})", std::string(4096, 'x')));
  EXPECT_EQ(std::get<Failed>(check()).message, "reply body larger than 1024 bytes");
}

TEST_F(UpdateSiteTest, StalledCheckEndsInTheStallLimit) {
  // The server takes the request and never answers: the check ends in its stall limit
  // instead of staying in Checking.
  site_.check_stall = std::chrono::seconds(1);
  // No value means that the server holds the request, so the stall limit is the only thing that
  // can end this check.
  route("/api/latest", std::nullopt);
  auto got = check();
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(std::get<Failed>(got).message, "stalled: no data for 1 s");
}

TEST_F(UpdateSiteTest, StalledDownloadEndsInTheStallLimit) {
  // The download has a limit of its own, apart from the one for the check; one second keeps the
  // test short.
  site_.download_stall = std::chrono::seconds(1);
  route("/files/k.bin", std::nullopt);
  auto got = download(installer_asset("x"), "0.29.0");
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(std::get<Failed>(got).message, "stalled: no data for 1 s");
  EXPECT_FALSE(fs::exists(staged_path("0.29.0")));  // the partial file is removed
}

TEST_F(UpdateSiteTest, DownloadStagesAPrivateExecutableFile) {
  // 3 MiB and 17 bytes, 3145745 in all: large enough to need many reads, and not a multiple of a
  // usual buffer size, so a lost last piece would show.
  const std::string body(3 * 1024 * 1024 + 17, 'k');
  route("/files/k.bin", reply(200, body));
  Asset a = installer_asset(body);
  std::string upper = a.sha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a.sha256 = "  " + upper + "\n";  // published in upper case with white space: still matches
  auto got = download(a, "0.29.0");
  ASSERT_TRUE(std::holds_alternative<Ready>(got)) << std::get<Failed>(got).message;
  const fs::path p = staged_path("0.29.0");
  // The path in the state, the file on disk and the staged record must all name the same place,
  // because the start compares the path with the record.
  EXPECT_EQ(std::get<Ready>(got).path, p.string());
  EXPECT_EQ(std::get<Ready>(got).version, "0.29.0");
  EXPECT_EQ(slurp(p), body);
  EXPECT_EQ(mode_of(p), 0700u);
  // Climbs from the version folder through updates and kavri and stops before the base, which
  // belongs to the user and is not forced to 0700.
  for (fs::path d = p.parent_path(); d != fs::path(site_.staging_base); d = d.parent_path()) EXPECT_EQ(mode_of(d), 0700u) << d;
  auto staged = staged_installer();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->path, p.string());
  // The record holds the digest in plain lower case, not the padded upper-case text from the
  // asset.
  EXPECT_EQ(staged->sha256, sha256_hex(body));

  // A second download of the same version replaces the installer staged before.
  got = download(a, "0.29.0");
  // The file from the first download sits at the same path. Having been staged by the program it
  // is replaced, unlike the planted file in a later test.
  ASSERT_TRUE(std::holds_alternative<Ready>(got)) << std::get<Failed>(got).message;
}

TEST_F(UpdateSiteTest, DownloadRefusals) {
  route("/files/k.bin", reply(200, "the real installer"));
  Asset a = installer_asset("the real installer");
  struct Case {
    const char* name;
    Asset asset;
    std::string version;
    std::string text;
  };
  Asset no_sum = a;
  // Cuts the checksum to 62 digits, which is treated like having none at all.
  no_sum.sha256 = a.sha256.substr(2);
  Asset off_site = a;
  off_site.url = "https://elsewhere.example/k.bin";
  Asset wrong = a;
  // Well formed but of other bytes, so this case passes the early checks and fails only once the
  // body has been hashed.
  wrong.sha256 = sha256_hex("something else");
  Asset missing = a;
  missing.url = server_->url("/files/none.bin");
  // The version becomes a folder name, so "../0.29" would lead out of the updates folder and is
  // refused. The mismatch case names both digests, the expected one first.
  const Case cases[] = {
      {"no checksum", no_sum, "0.29.0", "no checksum published for this release"},
      {"off site", off_site, "0.29.0", "release asset is not hosted on the official site"},
      {"bad version", a, "../0.29", "release manifest has an unusable version"},
      {"mismatch", wrong, "0.29.0",
       fmt::format("checksum mismatch: expected {}, got {}", wrong.sha256, sha256_hex("the real installer"))},
      {"not found", missing, "0.29.0", "HTTP status 404"},
  };
  for (const auto& c : cases) {
    auto got = download(c.asset, c.version);
    ASSERT_TRUE(std::holds_alternative<Failed>(got)) << c.name;
    EXPECT_EQ(std::get<Failed>(got).message, c.text) << c.name;
    // After each refusal nothing may be left at the final path, whether the download was turned
    // down beforehand or its bytes proved wrong.
    EXPECT_FALSE(fs::exists(staged_path("0.29.0"))) << c.name;
  }
  // No failed download may leave a record, or a later start would take it for a staged installer.
  EXPECT_FALSE(staged_installer());
}

TEST_F(UpdateSiteTest, PlantedFileOrLinkAtTheStagingNameIsRefused) {
  route("/files/k.bin", reply(200, "the real installer"));
  Asset a = installer_asset("the real installer");
  const fs::path p = staged_path("0.29.0");
  fs::create_directories(p.parent_path());
  // Made private by hand, so that the refusal below concerns the planted file.
  fs::permissions(fs::path(site_.staging_base) / "kavri", fs::perms::owner_all);
  put(p, "planted");
  ::chmod(p.c_str(), 0644);
  auto got = download(a, "0.29.0");
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(std::get<Failed>(got).message, p.string() + " is in the way and was not staged by kavri");
  // The file in the way keeps its contents; it is neither overwritten nor removed.
  EXPECT_EQ(slurp(p), "planted");

  fs::remove(p);
  const fs::path victim = root_ / "victim";
  put(victim, "keep me");
  // Writing through this link would overwrite a file outside the staging folder. The checks below
  // look at both ends: the victim's contents and the link itself.
  fs::create_symlink(victim, p);
  got = download(a, "0.29.0");
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(p));

  // A link in place of a staging folder is refused as well.
  fs::remove(p);
  // remove deletes a folder only when it is empty, so the link inside had to go first. The
  // folder's name is then free for a link.
  fs::remove(p.parent_path());
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", p.parent_path());
  got = download(a, "0.29.0");
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(std::get<Failed>(got).message, p.parent_path().string() + " is not a private folder of this user");
  // Nothing was created through the linked folder, so the refusal came before any file was opened
  // in it.
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
  EXPECT_FALSE(staged_installer());
}

TEST_F(UpdateSiteTest, BaseFolderIsTheUsersOwnAndNotWritableByEveryone) {
  route("/files/k.bin", reply(200, "bytes"));
  const Asset a = installer_asset("bytes");
  ::chmod(site_.staging_base.c_str(), 0777);
  // With mode 0777 any user could swap files below the base, so the download stops there, and the
  // check after it shows that not even the first folder was made.
  auto got = download(a, "0.29.0");
  ASSERT_TRUE(std::holds_alternative<Failed>(got));
  EXPECT_EQ(std::get<Failed>(got).message, site_.staging_base + " is not a private folder of this user");
  EXPECT_FALSE(fs::exists(fs::path(site_.staging_base) / "kavri"));
  ::chmod(site_.staging_base.c_str(), 0770);
  got = download(a, "0.29.0");
  // 0770 is accepted: write access for the group does not disqualify the base, write access for
  // everyone does.
  ASSERT_TRUE(std::holds_alternative<Ready>(got)) << std::get<Failed>(got).message;
  // A level below made looser by someone is made private again.
  ::chmod((fs::path(site_.staging_base) / "kavri").c_str(), 0755);
  got = download(a, "0.29.0");
  ASSERT_TRUE(std::holds_alternative<Ready>(got));
  // The two levels are treated differently. A loose base is refused and left as it is, while a
  // folder of the program's own goes from 0755 back to 0700.
  EXPECT_EQ(mode_of(fs::path(site_.staging_base) / "kavri"), 0700u);
}

class InstallTest : public UpdateSiteTest {
 protected:
  // Stages a shell script that writes `word` into the marker file.
  std::string stage(std::string_view word) {
    // The script goes through a real download, so the file, its mode and the staged record are
    // those an install would meet.
    const std::string body = script(word);
    route("/files/k.bin", reply(200, body));
    auto got = download(installer_asset(body), "0.29.0");
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and this function
    // returns a string. After a failure here the path may lead to no file.
    EXPECT_TRUE(std::holds_alternative<Ready>(got));
    return staged_path("0.29.0").string();
  }
  std::string script(std::string_view word) const {
    // The marker path is in single quotes, so the shell takes spaces in it literally.
    return fmt::format("#!/bin/sh\necho {} > '{}'\n", word, (root_ / "marker").string());
  }
  // Waits for the started process, which must be a child of this one, and reads the marker only
  // after it has ended. The text includes the newline added by echo.
  std::string run(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return slurp(root_ / "marker");
  }
};

TEST_F(InstallTest, StartsTheVerifiedInstaller) {
  const std::string p = stage("verified");
  auto pid = start_staged_installer(p);
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_EQ(run(*pid), "verified\n");
}

TEST_F(InstallTest, AFileSwappedAfterHashingIsNotTheOneStarted) {
  const std::string p = stage("verified");
  // The callback runs after the file was hashed and before it is started, the moment at which a
  // swap would matter.
  auto pid = start_staged_installer(p, [&] {
    const fs::path other = root_ / "swapped.sh";
    put(other, script("swapped"));
    ::chmod(other.c_str(), 0700);
    // Renaming puts the other script at the staged path in one step. The marker must still say
    // "verified", so the bytes that run are the hashed ones and not whatever the name leads to by
    // then.
    fs::rename(other, p);
  });
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_EQ(run(*pid), "verified\n");
}

TEST_F(InstallTest, Refusals) {
  // Nothing has been staged yet, so even the correct path for the version is refused.
  EXPECT_EQ(start_staged_installer(staged_path("0.29.0").string()).error().message,
            "installer was not staged by this session");
  const std::string p = stage("verified");
  // One installer is staged now, but the path must be exactly the recorded one; another version's
  // path gets the same refusal.
  EXPECT_EQ(start_staged_installer(staged_path("0.29.1").string()).error().message,
            "installer was not staged by this session");

  // Same path, other bytes: the record still fits by name, so it is the second hash that catches
  // the change.
  put(p, script("changed"));
  EXPECT_EQ(start_staged_installer(p).error().message, "staged installer changed after it was verified");

  // A staged digest in upper case still matches.
  fs::remove(p);
  const std::string q = stage("verified");
  auto staged = *staged_installer();
  // Works on a copy of the record, which takes effect only when it is set again below.
  for (auto& c : staged.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set_staged_installer(staged);
  auto pid = start_staged_installer(q);
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_EQ(run(*pid), "verified\n");

  fs::remove(q);
  // The record is still in place and names this path, so the failure comes from opening the file,
  // and the message carries the system's reason.
  EXPECT_EQ(start_staged_installer(q).error().message, "cannot read " + q + ": No such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "changed"));
}

TEST(UpdateSite, BuiltInSiteAndLinks) {
  const UpdateSite& s = official_site();
  EXPECT_EQ(s.endpoint, "https://kavri.app/api/latest");
  EXPECT_EQ(s.official_prefix, "https://kavri.app/");
  // An empty address gives the download page, so a caller always has a link to open.
  EXPECT_EQ(update_link_target(""), "https://kavri.app/download");
  // An accepted address is returned whole, query included.
  EXPECT_EQ(update_link_target("https://kavri.app/get?v=0.29"), "https://kavri.app/get?v=0.29");
  EXPECT_EQ(update_link_target("https://kavri.app.evil.example/x"), "https://kavri.app/download");
  EXPECT_EQ(update_link_target("http://kavri.app/x"), "https://kavri.app/download");
  // The prefix is compared letter by letter, so an address in capitals falls back to the download
  // page although a browser would treat its scheme and host as the same.
  EXPECT_EQ(update_link_target("HTTPS://KAVRI.APP/x"), "https://kavri.app/download");
}

TEST(UpdateSite, CacheFolder) {
  {
    // The blocks end the life of each override, so the second value is not set on top of the
    // first.
    test::ScopedEnv cache("XDG_CACHE_HOME", "/somewhere/cache");
    EXPECT_EQ(*user_cache_folder(), "/somewhere/cache");
  }
  {
    test::ScopedEnv cache("XDG_CACHE_HOME", "relative");  // not absolute: ignored
    // The expected value is built from HOME, so the test needs that variable to be set.
    EXPECT_EQ(*user_cache_folder(), std::string(std::getenv("HOME")) + "/.cache");
  }
  // The version goes into the name unchanged, which is one more reason why a version unfit for a
  // path has to be refused earlier.
  EXPECT_EQ(installer_file_name("1.2.3"), "kavri-1.2.3-setup.bin");
}

}  // namespace
}  // namespace kavri::gui::update
