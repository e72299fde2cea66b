// The whole road through the Drive client against the double: sign in with the test playing
// the browser, open a session from the refresh token it gave, upload a 100 MiB file and a
// folder (the connection cut once in the middle of the big upload), download both back and
// compare every byte. Google's own timings and the machine's clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kavri/runtime/runtime.hpp"
#include "kavri/s3/gdrive_client.hpp"
#include "kavri/test/bytes.hpp"
#include "kavri/test/gdrive_double.hpp"
#include "kavri/test/scoped_env.hpp"
#include "kavri/test/temp_dir.hpp"

namespace kavri::s3::gdrive {
namespace {

namespace fs = std::filesystem;
using kavri::testing::DriveFault;

// Sends one GET to the loopback address and reads until the server closes the connection, which is
// what ends the loop. A refused connection gives an empty string.
std::string get_once(std::uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Finds a parameter by its whole name, first after `?` and then after `&`, so that `id` does not
// match inside `client_id=`. The value ends at the next `&` and is then decoded: key `b` in
// `?a=1&b=x%2Fy` gives `x/y`. The key has to be in the URL.
std::string query_value(std::string_view url, std::string_view key) {
  std::string k = std::string(key) + "=";
  auto at = url.find("?" + k);
  if (at == std::string_view::npos) at = url.find("&" + k);
  // The extra one steps over the `?` or `&` that was matched in front of the key.
  std::string_view v = url.substr(at + k.size() + 1);
  v = v.substr(0, v.find('&'));
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%') {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i] == '+' ? ' ' : v[i];
    }
  }
  return out;
}

TEST(DriveWholeRun, ConnectUploadCutDownloadMatch) {
  kavri::test::ScopedEnv id("KAVRI_GDRIVE_CLIENT_ID", "test-client.apps");
  kavri::test::ScopedEnv secret("KAVRI_GDRIVE_CLIENT_SECRET", "test-secret");
  runtime::Runtime rt(4, 4);
  kavri::testing::DriveDouble drive;
  kavri::test::TempDir dir("gdrive-run");

  auto opts = std::make_shared<DriveOptions>();
  // All four endpoints point at the double, so sign-in, listing and uploads stay on this machine.
  opts->endpoints = {drive.api_base(), drive.upload_base(), drive.token_url(), drive.auth_url()};
  std::thread browser;
  // The URL is copied because the view need not outlive the call. The browser's part runs on a
  // thread of its own, so the hook returns at once and sign-in can go on to serve the redirect.
  opts->open_browser = [&](std::string_view url) -> Result<void> {
    std::string consent(url);
    // Asks for `/favicon.ico` before the callback, as browsers do, so sign-in has to keep waiting
    // after a request that brings no code. The state goes back as it came in the consent URL.
    browser = std::thread([&drive, consent] {
      std::string redirect = query_value(consent, "redirect_uri");
      // The port is whatever follows the fixed host part; stoi stops at the first character that
      // is no digit, so a path after it does no harm.
      auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(std::string("http://127.0.0.1:").size())));
      std::string code = drive.approve(query_value(consent, "client_id"), redirect, query_value(consent, "code_challenge"));
      std::string enc;
      // Everything but letters and digits is percent-encoded, so a `/` in the code arrives as
      // `%2F`. The unsigned char keeps isalnum defined and the hex at two digits for bytes above
      // 127.
      for (unsigned char c : code) enc += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
      (void)get_once(port, "/favicon.ico");
      (void)get_once(port, "/callback?code=" + enc + "&state=" + query_value(consent, "state"));
    });
    return {};
  };
  opts->show_url = [](std::string_view) {};

  auto signed_in = rt.spawn(drive_connect(opts)).wait();
  // Joined before the ASSERT, which may return: destroying a thread that is still joinable ends
  // the whole program.
  browser.join();
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->email, drive.email);

  auto session = open_drive_session(signed_in->refresh_token, opts);
  ASSERT_TRUE(session) << session.error().message;
  auto email = rt.spawn(drive_about(*session)).wait();
  ASSERT_TRUE(email) << email.error().message;

  // A 100 MiB file and a folder with a nested folder, an empty file and an odd name.
  const std::uint64_t big_size = 100ull * 1024 * 1024;
  fs::path big = dir.path / "big.bin";
  kavri::test::put(big, kavri::test::random_string(big_size, 42));
  fs::path folder = dir.path / "album";
  fs::create_directories(folder / "2024" / "summer");
  kavri::test::put(folder / "cover.jpg", kavri::test::random_string(300000, 1));
  kavri::test::put(folder / "2024" / "it's \\ odd.txt", "quotes and backslashes");
  kavri::test::put(folder / "2024" / "summer" / "beach.raw", kavri::test::random_string(17 * 1024 * 1024, 2));
  kavri::test::put(folder / "2024" / "empty", "");

  DriveFault cut;
  // Matches the start of the request up to the upload id, which is not known until the upload has
  // been opened.
  cut.match = "PUT /upload/drive/v3/files?uploadType=resumable&upload_id=";
  cut.kind = DriveFault::Kind::kCutBody;
  cut.bytes = 60ull * 1024 * 1024;
  drive.add_fault(cut);

  // Atomic, as the runtime's threads may report progress while the test's own thread reads the
  // value. After the cut the last report still has to be the full size.
  std::atomic<std::uint64_t> last_done{0};
  Progress progress = [&](std::uint64_t done, std::uint64_t) { last_done = done; };
  auto up = rt.spawn(drive_upload_file(*session, big, "backup/big.bin", progress)).wait();
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(last_done.load(), big_size);
  EXPECT_EQ(drive.faults_left(), 0u);  // the cut happened

  std::vector<std::string> keys;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    // Directories are not sent by themselves; they come into being from the keys of the files
    // inside them.
    if (!e.is_regular_file()) continue;
    std::string key = "backup/album/" + fs::relative(e.path(), folder).string();
    keys.push_back(key);
    auto r = rt.spawn(drive_upload_file(*session, e.path(), key, nullptr)).wait();
    ASSERT_TRUE(r) << key << ": " << r.error().message;
  }

  // Back down, through a fresh session (an empty folder cache), as after a restart.
  auto fresh = open_drive_session(signed_in->refresh_token, opts);
  ASSERT_TRUE(fresh);
  fs::path back = dir.path / "back";
  auto got = rt.spawn(drive_download_file(*fresh, "backup/big.bin", back / "big.bin", 8, nullptr)).wait();
  ASSERT_TRUE(got) << got.error().message;
  // Compared with == inside EXPECT_TRUE, so that a mismatch does not print 100 MiB.
  EXPECT_TRUE(kavri::test::slurp(back / "big.bin") == kavri::test::slurp(big));

  auto listed = rt.spawn(drive_walk_folder(*fresh, "backup/album")).wait();
  ASSERT_TRUE(listed) << listed.error().message;
  // The same number of files, together with the comparison of each against its source below, shows
  // that none is missing and none was added.
  ASSERT_EQ(listed->size(), keys.size());
  for (auto& [path, size] : *listed) {
    // `backup/album/2024/empty` becomes `2024/empty`, which names both the place to download to
    // and the source file to compare with.
    fs::path rel = fs::path(path).lexically_relative("backup/album");
    fs::path dest = back / "album" / rel;
    auto r = rt.spawn(drive_download_file(*fresh, path, dest, 8, nullptr)).wait();
    ASSERT_TRUE(r) << path << ": " << r.error().message;
    EXPECT_EQ(fs::file_size(dest), size);
    EXPECT_TRUE(kavri::test::slurp(dest) == kavri::test::slurp(folder / rel)) << path;
  }
}

}  // namespace
}  // namespace kavri::s3::gdrive
