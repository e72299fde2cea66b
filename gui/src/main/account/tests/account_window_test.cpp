// Whole run in the real window under Xvfb: kavri signs in from its settings page against
// oidc-provider on loopback (a stand-in xdg-open hands the sign-in address to the test, which
// plays the browser and posts the login form), with gnome-keyring on a private bus as the
// keychain; after a restart it is still signed in from the keychain; the sidebar's account menu
// signs out, and after another restart nobody is signed in (the keychain entry is gone).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/http/http.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test_gui/real_window.hpp>

extern char** environ;

namespace kavri {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_gui::KavriOptions;
using test_gui::KavriWindow;
using test_gui::WindowItems;

// The provider as a child process; its standard input is held open until the end.
class Provider {
 public:
  static std::optional<std::string> missing() {
    if (!fs::exists(fs::path(KAVRI_NPM_DIR) / "node_modules" / "oidc-provider" / "package.json"))
      return "oidc-provider is not installed in tests/support/npm (scripts/install-deps.sh installs it from npm)";
    if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
    return std::nullopt;
  }

  explicit Provider(std::map<std::string, std::string> env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, KAVRI_NPM_DIR);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string node = "node", script = "oidc_server.mjs";
    char* argv[] = {node.data(), script.data(), nullptr};
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The first line names the issuer; the provider may take a few seconds to start.
    std::string line;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    auto j = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (j.is_object() && j.contains("issuer")) {
      issuer = j["issuer"].get<std::string>();
      port = j["port"].get<int>();
    }
  }
  ~Provider() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(50ms);
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string issuer;
  int port = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

struct EnvGuard {
  explicit EnvGuard(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {
    for (auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }
  std::map<std::string, std::string> vars_;
};

std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  auto path = url.find('/', scheme_end + 3);
  return url.substr(0, path);
}

std::string html_unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&amp;", "&"}, std::pair{"&quot;", "\""}, std::pair{"&#x2F;", "/"}}) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p)) s.replace(p, std::strlen(from), to);
  }
  return s;
}

// A browser reduced to what sign-in needs: a cookie jar, redirects followed one by one, and
// the login form filled in and posted. Ends at the first request to the loopback callback.
runtime::Task<Result<std::string>> play_browser(std::string url, std::string user, std::string password) {
  http::Client client;
  std::map<std::string, std::string> jar;
  std::string method = "GET", body;
  for (int step = 0; step < 20; ++step) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.timeout = 10s;
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::string cookies;
    for (auto& [k, v] : jar) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    if (!cookies.empty() && url.find("/callback") == std::string::npos) req.headers.emplace_back("Cookie", cookies);
    auto r = co_await client.send(std::move(req));
    if (!r) co_return fail("browser: {} {}: {}", method, url, r.error().message);
    for (auto& [name, value] : r->headers) {
      if (name != "set-cookie") continue;
      auto eq = value.find('=');
      auto semi = value.find(';');
      jar[value.substr(0, eq)] = value.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    }
    if (url.find("/callback") != std::string::npos) co_return r->body;
    method = "GET";
    body.clear();
    if (r->status >= 300 && r->status < 400) {
      auto loc = std::string(r->header("location").value_or(""));
      url = loc.starts_with("/") ? origin_of(url) + loc : loc;
      continue;
    }
    auto action = r->body.find("action=\"");
    if (r->status != 200 || action == std::string::npos)
      co_return fail("browser: unexpected page {} from {}: {}", r->status, url, r->body.substr(0, 300));
    auto start = action + 8;
    std::string target = html_unescape(r->body.substr(start, r->body.find('"', start) - start));
    url = target.starts_with("/") ? origin_of(url) + target : target;
    method = "POST";
    body = http::form_encode({{"login", user}, {"password", password}});
  }
  co_return fail("browser: too many steps");
}


std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AccountWindow, SignInRestartSignOutFromTheMenu) {
  if (!fs::exists(fs::path(KAVRI_NPM_DIR) / "node_modules" / "oidc-provider" / "package.json") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "skipped: oidc-provider (npm) or node is not installed";
  test::run_in_child([] {
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    Provider idp(std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}});
    ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
    const fs::path root = session.dir() / "run";
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    const fs::path opened = root / "opened-url";
    {
      std::ofstream s(bin / "xdg-open");
      s << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".tmp' && mv '" << opened.string() << ".tmp' '"
        << opened.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    KavriOptions o;
    o.exe = KAVRI_EXE;
    o.name = "account";
    o.root = root / "kavri";
    o.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
             {"KAVRI_OIDC_ISSUER", idp.issuer},
             {"KAVRI_OIDC_CLIENT_ID", "kavri-test"},
             {"KAVRI_GUI_PAGE", "settings"}};
    const std::string signed_in = "Signed in: alice <alice@example.test>";
    const fs::path shots = fs::path(KAVRI_ARTEFACTS) / "account";
    fs::create_directories(shots);
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      ASSERT_TRUE((*w)->click("Profile")) << (*w)->log();
      ASSERT_TRUE((*w)->click("Sign in", "##central")) << (*w)->log();
      std::string url;
      for (int i = 0; i < 600 && url.empty(); ++i) {
        if (fs::exists(opened)) url = read_all(opened);
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_FALSE(url.empty()) << "the browser was never asked to open the sign-in page\n" << (*w)->log();
      runtime::Runtime rt(2, 2);
      auto page = rt.spawn(play_browser(url, "alice", "wonderland")).wait();
      ASSERT_TRUE(page) << page.error().message;
      auto seen = (*w)->wait_until([&](const WindowItems& i) { return i.has(signed_in); }, "the signed-in account");
      ASSERT_TRUE(seen) << seen.error().message;
      EXPECT_TRUE(seen->find_containing("alice <")) << "the sidebar's account block";
      EXPECT_TRUE((*w)->screenshot(shots / "window_signed_in.png"));
      (*w)->stop();
    }
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      ASSERT_TRUE((*w)->click("Profile"));
      auto seen = (*w)->wait_until([&](const WindowItems& i) { return i.has(signed_in); }, "signed in after a restart");
      ASSERT_TRUE(seen) << seen.error().message;
      EXPECT_TRUE(seen->find_containing("alice <")) << "the sidebar's account block after the restart";
      EXPECT_TRUE((*w)->screenshot(shots / "window_restored.png"));
      (*w)->stop();
    }
    // A third start on the General section: sign out from the account menu of the sidebar.
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      auto row = (*w)->wait_until([&](const WindowItems& i) { return i.find_containing("alice <") != nullptr; },
                                  "the account row");
      ASSERT_TRUE(row) << row.error().message;
      const auto* r = row->find_containing("alice <");
      ASSERT_TRUE((*w)->click_at(r->cx(), r->cy()));
      ASSERT_TRUE((*w)->click("Sign out"));
      auto out = (*w)->wait_until([&](const WindowItems& i) { return i.has("Not signed in"); }, "signed out",
                                  std::chrono::seconds(60));
      ASSERT_TRUE(out) << out.error().message;
      (*w)->stop();
    }
    {
      auto w = KavriWindow::start(o);
      ASSERT_TRUE(w) << w.error().message;
      auto out = (*w)->wait_until([&](const WindowItems& i) { return i.has("Not signed in"); },
                                  "still signed out after a restart");
      ASSERT_TRUE(out) << out.error().message;
      (*w)->stop();
    }
  });
}

}  // namespace
}  // namespace kavri
