// The page's tasks against a local-folder store: listing one level, making a folder, checking
// an upload's destination; browsing, a new folder, and a row's delete and rename on the Drive
// double; the Google sign-in without a browser against the Drive double; and the date-time
// reader of Drive listings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <kavri/test/gdrive_double.hpp>
#include <kavri/test/scoped_env.hpp>
#include <kavri/test/temp_dir.hpp>

#include <kavri/runtime/task_clock.hpp>

#include "s3_tab/s3_spawn.hpp"
#include "s3_tab/s3_tasks.hpp"

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;

struct LocalStore {
  test::TempDir dir{"s3tasks"};
  runtime::Runtime rt{2, 2};
  s3::StorageBackend backend;
  std::pair<S3EventSender, S3EventReceiver> ch = runtime::unbounded_channel<S3Event>();

  LocalStore() {
    Profile p = new_profile("Local", "local-mount");
    p.bucket = dir.path.string();
    p.prefix = "pre";
    fs::create_directories(dir.path / "pre");
    auto b = rt.spawn(s3::open_backend(p, "")).wait();
    if (!b) throw std::runtime_error(b.error().message);
    backend = std::move(*b);
  }
  void file(const fs::path& rel, std::string_view body = "x") {
    fs::create_directories((dir.path / "pre" / rel).parent_path());
    std::ofstream(dir.path / "pre" / rel) << body;
  }
  S3Event run(runtime::Task<void> task) {
    (void)rt.spawn(std::move(task)).wait();
    auto ev = ch.second.try_recv();
    if (!ev) throw std::runtime_error("the task posted nothing");
    EXPECT_FALSE(ch.second.try_recv()) << "one event per task";
    return std::move(*ev);
  }
};

TEST(S3Tasks, BrowseListsOneLevelInOrderWithoutFolderMarkers) {
  LocalStore s;
  s.file("b");
  s.file("A", "hello");
  s.file("z/inner");
  s.file("C/deeper/x");
  s.file(".keep", "");
  s.file("empty/.keep", "");
  S3Event ev = s.run(browse_task(s.ch.first, s.backend, "", "id-1", 7));
  auto* listed = std::get_if<s3ev::Listed>(&ev);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->id, "id-1");
  EXPECT_EQ(listed->epoch, 7u);
  EXPECT_EQ(listed->folder, "");
  ASSERT_TRUE(listed->entries) << listed->entries.error().message;
  std::vector<std::string> names, keys;
  for (const ObjectEntry& e : *listed->entries) {
    names.push_back(e.name);
    keys.push_back(e.key);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"C", "empty", "z", "A", "b"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"pre/C", "pre/empty", "pre/z", "pre/A", "pre/b"}));
  const ObjectEntry& a = (*listed->entries)[3];
  EXPECT_EQ(a.size, 5u);
  EXPECT_FALSE(a.is_dir);
  EXPECT_TRUE(a.modified);
  EXPECT_TRUE((*listed->entries)[0].is_dir);

  ev = s.run(browse_task(s.ch.first, s.backend, "empty", "id-1", 7));
  listed = std::get_if<s3ev::Listed>(&ev);
  ASSERT_TRUE(listed && listed->entries);
  EXPECT_TRUE(listed->entries->empty());
  EXPECT_EQ(listed->folder, "empty");
}

TEST(S3Tasks, MkdirWritesExactlyOneEmptyMarker) {
  LocalStore s;
  S3Event ev = s.run(mkdir_task(s.ch.first, s.backend, "a/new", "new", "id-2", 3));
  auto* done = std::get_if<s3ev::OperationDone>(&ev);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->failed) << done->text;
  EXPECT_EQ(done->text, "Created folder new");
  EXPECT_EQ(done->id, "id-2");
  EXPECT_EQ(done->epoch, 3u);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(s.dir.path)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), s.dir.path));
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], fs::path("pre/a/new/.keep"));
  EXPECT_EQ(fs::file_size(s.dir.path / files[0]), 0u);

  // The new folder lists as a folder, its marker never as an entry.
  ev = s.run(browse_task(s.ch.first, s.backend, "a", "id-2", 3));
  auto* listed = std::get_if<s3ev::Listed>(&ev);
  ASSERT_TRUE(listed && listed->entries);
  ASSERT_EQ(listed->entries->size(), 1u);
  EXPECT_EQ((*listed->entries)[0].name, "new");
  EXPECT_TRUE((*listed->entries)[0].is_dir);
}

// A Drive integration on the Drive double, browsed and changed through the page's tasks.
struct DriveStore {
  kavri::testing::DriveDouble drive;
  test::ScopedEnv id{"KAVRI_GDRIVE_CLIENT_ID", drive.client_id.c_str()};
  test::ScopedEnv secret{"KAVRI_GDRIVE_CLIENT_SECRET", drive.client_secret.c_str()};
  runtime::Runtime rt{2, 2};
  s3::StorageBackend backend;
  std::pair<S3EventSender, S3EventReceiver> ch = runtime::unbounded_channel<S3Event>();

  DriveStore() {
    auto opts = std::make_shared<s3::gdrive::DriveOptions>();
    opts->endpoints.api_base = drive.api_base();
    opts->endpoints.upload_base = drive.upload_base();
    opts->endpoints.token_url = drive.token_url();
    opts->endpoints.auth_url = drive.auth_url();
    auto session = s3::gdrive::open_drive_session(drive.issue_refresh_token(), opts);
    if (!session) throw std::runtime_error(session.error().message);
    backend.kind = s3::BackendKind::GoogleDrive;
    backend.client = std::move(*session);
    backend.lane_stats = std::make_shared<s3::LaneStats>();
  }
  S3Event run(runtime::Task<void> task) {
    (void)rt.spawn(std::move(task)).wait();
    auto ev = ch.second.try_recv();
    if (!ev) throw std::runtime_error("the task posted nothing");
    return std::move(*ev);
  }
  std::vector<ObjectEntry> entries(const std::string& folder) {
    S3Event ev = run(browse_task(ch.first, backend, folder, "id", 1));
    auto* listed = std::get_if<s3ev::Listed>(&ev);
    EXPECT_TRUE(listed && listed->entries) << (listed && !listed->entries ? listed->entries.error().message : "");
    if (listed && listed->entries) return *listed->entries;
    return {};
  }
  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    for (const ObjectEntry& e : entries(folder)) out.push_back(e.name);
    return out;
  }
};

// The page itself on the Drive integration, open at `folder` with the rows it lists there,
// so that delete and rename go from a row as the window sends them.
struct DrivePage {
  DriveStore& s;
  test::TempDir dir{"s3tasks-page"};
  S3TabState st = new_s3_tab(dir.path);

  DrivePage(DriveStore& store, const std::string& folder) : s(store) {
    st.backend = s.backend;
    st.connected_id = st.selected_id = "drive";
    st.prefix = folder;
    st.listing = s.entries(folder);
  }
  std::size_t row(const std::string& name) const {
    for (std::size_t i = 0; i < st.listing.size(); ++i)
      if (st.listing[i].name == name) return i;
    throw std::runtime_error("no row " + name);
  }
  // What the operation the page started answered.
  s3ev::OperationDone done() {
    for (int i = 0; i < 30000; ++i) {
      if (auto ev = st.rx.try_recv()) {
        st.op_busy = false;
        if (auto* d = std::get_if<s3ev::OperationDone>(&*ev)) return std::move(*d);
        throw std::runtime_error("not an operation's answer");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("no answer within 30 s");
  }
  s3ev::OperationDone remove(const std::string& name) {
    spawn_delete(st, s.rt.executor(), row(name));
    return done();
  }
  s3ev::OperationDone rename(const std::string& name, const std::string& to) {
    spawn_rename(st, s.rt.executor(), row(name), to);
    return done();
  }
};

// After the page listed a folder another program moves the listed file and folder away and
// puts others of their names in their places: a delete or rename of those rows is refused
// and changes nothing, since the items at the paths now are not the ones shown. A file edited
// since the listing is the listed file still, and is renamed and deleted.
TEST(S3Tasks, DriveRowsChangeOnlyTheItemsTheyListed) {
  DriveStore s;
  std::string a = s.drive.add_folder("root", "a");
  std::string report = s.drive.add_file(a, "report.pdf", "listed");
  std::string docs = s.drive.add_folder(a, "docs");
  s.drive.add_file(docs, "inside.txt", "x");
  DrivePage page(s, "a");
  ASSERT_EQ(page.st.listing.size(), 2u);

  std::string elsewhere = s.drive.add_folder("root", "elsewhere");
  s.drive.move_item(report, elsewhere, "report.pdf");
  s.drive.move_item(docs, elsewhere, "docs");
  std::string new_report = s.drive.add_file(a, "report.pdf", "another program's");
  std::string new_docs = s.drive.add_folder(a, "docs");
  s.drive.add_file(new_docs, "theirs.txt", "y");

  const std::string changed = " changed in Google Drive since it was listed — list the folder again";
  auto d = page.remove("report.pdf");
  EXPECT_TRUE(d.failed);
  EXPECT_EQ(d.text, "a/report.pdf" + changed);
  auto r = page.rename("report.pdf", "final.pdf");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.text, "a/report.pdf" + changed);
  auto f = page.remove("docs");
  EXPECT_TRUE(f.failed);
  EXPECT_EQ(f.text, "a/docs" + changed);
  EXPECT_EQ(s.drive.count("DELETE"), 0u);
  EXPECT_EQ(s.drive.count("PATCH"), 0u);
  EXPECT_EQ(s.drive.at_path("a/report.pdf")->id, new_report);
  EXPECT_EQ(s.drive.at_path("a/docs/theirs.txt")->parents, std::vector<std::string>{new_docs});
  EXPECT_EQ(s.drive.at_path("elsewhere/report.pdf")->id, report);
  EXPECT_TRUE(s.drive.at_path("elsewhere/docs/inside.txt"));

  // Listed again, the rows are the items there now; an edit after the listing is no change
  // of item.
  DrivePage again(s, "a");
  s.drive.replace_content(new_report, "edited");
  auto renamed = again.rename("report.pdf", "final.pdf");
  EXPECT_FALSE(renamed.failed) << renamed.text;
  EXPECT_EQ(renamed.text, "Renamed to final.pdf");
  EXPECT_EQ(s.drive.at_path("a/final.pdf")->id, new_report);
  EXPECT_FALSE(s.drive.at_path("a/report.pdf"));
  auto gone = again.remove("docs");
  EXPECT_FALSE(gone.failed) << gone.text;
  EXPECT_FALSE(s.drive.item(new_docs));
  EXPECT_TRUE(s.drive.item(docs));
  again.st.listing = s.entries("a");
  auto deleted = again.remove("final.pdf");
  EXPECT_FALSE(deleted.failed) << deleted.text;
  EXPECT_EQ(deleted.text, "Deleted final.pdf");
  EXPECT_FALSE(s.drive.item(new_report));
  EXPECT_TRUE(s.drive.item(report));
}

// Another program moves a folder away after the page listed it: listing its old place shows
// what is there now, and making a folder there makes one, not the moved one again.
TEST(S3Tasks, DriveBrowseAndNewFolderFollowDriveAsItIsNow) {
  DriveStore s;
  std::string a = s.drive.add_folder("root", "a");
  std::string b = s.drive.add_folder(a, "b");
  s.drive.add_file(b, "inside.txt", "x");
  EXPECT_EQ(s.names("a"), std::vector<std::string>{"b"});
  EXPECT_EQ(s.names("a/b"), std::vector<std::string>{"inside.txt"});

  s.drive.move_item(b, "root", "b");
  EXPECT_EQ(s.names("a/b"), std::vector<std::string>{});

  S3Event ev = s.run(mkdir_task(s.ch.first, s.backend, "a/b", "b", "id-3", 2));
  auto* done = std::get_if<s3ev::OperationDone>(&ev);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->failed) << done->text;
  EXPECT_EQ(done->text, "Created folder b");
  auto made = s.drive.at_path("a/b");
  ASSERT_TRUE(made);
  EXPECT_NE(made->id, b);
  EXPECT_TRUE(s.drive.children(made->id).empty());
  EXPECT_EQ(s.names("a"), std::vector<std::string>{"b"});
}

TEST(S3Tasks, CheckDestination) {
  LocalStore s;
  s.file("docs/x/inside");
  s.file("docs/report.pdf");
  struct Case {
    const char* name;
    bool folder;
    bool taken;
  };
  const Case cases[] = {
      {"x", false, false},  // only objects below x: a file named x is free
      {"x", true, true},    // a folder x would merge into them
      {"report.pdf", false, true},
      {"report.pdf", true, true},
      {"new.txt", false, false},
      {"newdir", true, false},
  };
  for (const Case& c : cases) {
    UploadRequest req{"/local/" + std::string(c.name), c.name, c.folder};
    S3Event ev = s.run(check_destination_task(s.ch.first, s.backend, "docs", req, "id-3", 9));
    auto* checked = std::get_if<s3ev::DestinationChecked>(&ev);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->request, req);
    EXPECT_EQ(checked->epoch, 9u);
    ASSERT_TRUE(checked->taken) << checked->taken.error().message;
    EXPECT_EQ(*checked->taken, c.taken) << c.name << (c.folder ? " (folder)" : " (file)");
  }
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string query_value(std::string_view url, std::string_view key) {
  std::string_view rest = url.substr(url.find('?') + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == key) return form_decode(pair.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return {};
}

// One GET to the sign-in's loopback listener, as a browser sends it; the whole answer.
std::string browser_get(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// When no browser can be opened, the sign-in hands the consent page's address to the editor
// before anything else, and the user who opens it by hand (here the double approves it and
// the test comes back to the listener as the browser would) finishes the sign-in.
// "Test connection" on a local folder says whether the folder can be used and makes nothing:
// the folder is created only when the integration is used.
TEST(S3Tasks, TestingALocalFolderLooksAndCreatesNothing) {
  LocalStore s;
  fs::create_directories(s.dir.path / "locked");
  fs::permissions(s.dir.path / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  std::ofstream(s.dir.path / "plain") << "x";
  struct Case {
    fs::path folder;
    bool usable;
  };
  const bool root = ::geteuid() == 0;  // root writes anywhere
  for (const Case& c : {Case{s.dir.path, true}, Case{s.dir.path / "new" / "deeper", true},
                        Case{s.dir.path / "plain", false}, Case{s.dir.path / "plain" / "under", false},
                        Case{s.dir.path / "locked" / "new", root}}) {
    Profile p = new_profile("Local", "local-mount");
    p.bucket = c.folder.string();
    S3Event ev = s.run(probe_task(s.ch.first, p, std::string(), 3));
    auto* probed = std::get_if<s3ev::Probed>(&ev);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->result.has_value(), c.usable) << c.folder << ": " << (probed->result ? "" : probed->result.error().message);
  }
  EXPECT_FALSE(fs::exists(s.dir.path / "new"));
  EXPECT_FALSE(fs::exists(s.dir.path / "locked" / "new"));
  fs::permissions(s.dir.path / "locked", fs::perms::owner_all);
}

// Time moves only when the test moves it; a sleep ends once the time it waits for is reached
// (or it is cancelled).
class SteppedClock final : public runtime::TaskClock {
 public:
  TimePoint now() const override { return TimePoint{} + std::chrono::milliseconds(ms_.load()); }
  runtime::Task<void> sleep_until(TimePoint t) override {
    ++sleepers_;
    runtime::asio::steady_timer tick(co_await runtime::asio::this_coro::executor);
    while (now() < t) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(runtime::asio::use_awaitable);
    }
  }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); }
  int sleepers() const { return sleepers_.load(); }

 private:
  std::atomic<std::int64_t> ms_{0};
  std::atomic<int> sleepers_{0};
};

// A loopback server that takes every connection and never sends a byte.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::vector<int> taken;
  std::thread accepting;
  SilentServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    accepting = std::thread([this] {
      while (!stop) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        taken.push_back(c);
      }
    });
  }
  ~SilentServer() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    accepting.join();
    for (int c : taken) ::close(c);
  }
};

// "Test connection" against a server that takes the connection and never answers ends once
// the test's deadline has passed on the page's clock, said as no answer, well before the
// store's own limits (minutes) would end it.
TEST(S3Tasks, TestingAServerThatNeverAnswersEndsAtTheDeadline) {
  SilentServer server;
  runtime::Runtime rt{2, 2};
  auto [tx, rx] = runtime::unbounded_channel<S3Event>();
  auto clock = std::make_shared<SteppedClock>();
  Profile p = new_profile("Silent", "minio");
  p.endpoint = fmt::format("http://127.0.0.1:{}", server.port);
  p.bucket = "bucket";
  p.access_key = "key";
  p.path_style = p.allow_http = true;
  auto task = rt.spawn(probe_task(tx, p, std::string("secret"), 7, clock));
  // The deadline is waited for on the page's clock; short of it, no answer is given.
  for (int i = 0; i < 30000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(clock->sleepers(), 0);
  clock->advance(kProbeDeadline - std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(rx.try_recv()) << "answered before the deadline";
  clock->advance(std::chrono::seconds(1));
  (void)task.wait();
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  auto* probed = std::get_if<s3ev::Probed>(&*ev);
  ASSERT_TRUE(probed);
  EXPECT_EQ(probed->editor_epoch, 7u);
  ASSERT_FALSE(probed->result);
  EXPECT_EQ(probed->result.error().kind, ErrorKind::kNoAnswer) << probed->result.error().message;
  EXPECT_EQ(kProbeDeadline, std::chrono::seconds(15));
}

TEST(S3Tasks, DriveSignInWithoutABrowserPostsTheConsentAddressFirst) {
  using namespace std::chrono_literals;
  test::ScopedEnv id{"KAVRI_GDRIVE_CLIENT_ID", "test-client.apps"};
  test::ScopedEnv secret{"KAVRI_GDRIVE_CLIENT_SECRET", "test-secret"};
  kavri::testing::DriveDouble drive;
  auto opts = std::make_shared<s3::gdrive::DriveOptions>();
  opts->endpoints.api_base = drive.api_base();
  opts->endpoints.upload_base = drive.upload_base();
  opts->endpoints.token_url = drive.token_url();
  opts->endpoints.auth_url = drive.auth_url();
  opts->open_browser = [](std::string_view) -> Result<void> { return fail("open link: no portal"); };
  std::atomic<int> printed{0};
  opts->show_url = [&printed](std::string_view) { ++printed; };
  runtime::Runtime rt{2, 2};
  auto [tx, rx] = runtime::unbounded_channel<S3Event>();
  auto signin = rt.spawn(drive_signin_task(std::move(tx), 6, opts));

  // The deadline only guards against a hang.
  auto first = rt.spawn(runtime::with_deadline(30s, rx.recv())).wait();
  if (!first) signin.abort();
  ASSERT_TRUE(first) << first.error().message;
  auto* shown = std::get_if<s3ev::DriveConsentAddress>(&*first);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->editor_epoch, 6u);
  EXPECT_TRUE(shown->url.starts_with(drive.auth_url() + "?response_type=code&")) << shown->url;
  EXPECT_EQ(printed.load(), 0);  // to the editor instead of the hook's own output

  const std::string redirect = query_value(shown->url, "redirect_uri");
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect.substr(std::string("http://127.0.0.1:").size())));
  const std::string code =
      drive.approve(query_value(shown->url, "client_id"), redirect, query_value(shown->url, "code_challenge"));
  const std::string target =
      "/callback?code=" + http::url_encode(code) + "&state=" + http::url_encode(query_value(shown->url, "state"));
  const std::string page = browser_get(port, target);
  EXPECT_NE(page.find("Google Drive is connected"), std::string::npos) << page;

  (void)signin.wait();
  auto last = rx.try_recv();
  ASSERT_TRUE(last);
  auto* signed_in = std::get_if<s3ev::DriveSignedIn>(&*last);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->editor_epoch, 6u);
  ASSERT_TRUE(signed_in->result) << signed_in->result.error().message;
  EXPECT_FALSE(signed_in->result->refresh_token.empty());
  EXPECT_EQ(signed_in->result->email, drive.email);
  EXPECT_FALSE(rx.try_recv());
}

TEST(S3Tasks, ParseRfc3339) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339("2024-02-29T12:34:56.789Z"), 1709210096);
  EXPECT_EQ(parse_rfc3339("2024-02-29T14:34:56+02:00"), 1709210096);
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59Z"), -1);
  for (const char* bad : {"", "yesterday", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T00:00:00",
                          "2024-01-01T00:00:00Zjunk", "2024-01-01T25:00:00Z", "2024-01-01T00:00:00.Z"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kavri::gui
