// Signing in from the window against a real OpenID Connect provider (oidc-provider from npm
// on loopback) with the real keychain (gnome-keyring on a private bus): the test plays the
// browser through the loopback redirect and posts the provider's login form; the account
// block shows the name; a second App (a restart) is still signed in from the keychain; the
// sign-out removes the keychain entry.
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
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/auth/session.hpp>
#include <kavri/auth/signin.hpp>
#include <kavri/core/keychain.hpp>
#include <kavri/http/http.hpp>
#include <kavri/test/private_session.hpp>
#include <kavri/test_gui/headless.hpp>

#include "i18n/i18n.hpp"
#include "main/account/account_tasks.hpp"
#include "main/settings/settings_rules.hpp"
#include "main/shell/app.hpp"

extern char** environ;

namespace kavri::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using window::ItemKind;

// The provider as a child process; its standard input is held open until the end.
class Provider {
 public:
  // Returns the reason why the provider cannot run, or nothing when both parts are present. The
  // package is looked for first because that check starts no process.
  static std::optional<std::string> missing() {
    if (!fs::exists(fs::path(KAVRI_NPM_DIR) / "node_modules" / "oidc-provider" / "package.json"))
      return "oidc-provider is not installed in tests/support/npm (scripts/install-deps.sh installs it from npm)";
    if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
    return std::nullopt;
  }

  // Starts the provider with the extra variables and waits for its first line of output. A failure
  // shows only as an empty issuer, which the caller has to test.
  explicit Provider(std::map<std::string, std::string> env) {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 copies at 0 and 1
    // survive the exec. If the child inherited the writing end of its own standard input, closing
    // it here would never give it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The script is named by a relative path, so the child has to start in the directory that
    // holds it.
    posix_spawn_file_actions_addchdir_np(&fa, KAVRI_NPM_DIR);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These pointers lead into the strings of envs, which must not grow or change from here until
    // the spawn.
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string node = "node", script = "oidc_server.mjs";
    char* argv[] = {node.data(), script.data(), nullptr};
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Closing this end later is how the destructor tells the provider that the test is over.
    stdin_ = in[1];
    // The first line names the issuer; the provider may take a few seconds to start.
    std::string line;
    auto until = std::chrono::steady_clock::now() + 30s;
    // Polls in slices of 200 ms, so the deadline is noticed even when the provider prints nothing.
    // A read of 0 bytes means its output was closed before a full line came.
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Parses with exceptions turned off: an empty or broken line gives a value that is not an
    // object, and issuer and port keep their defaults.
    auto j = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (j.is_object() && j.contains("issuer")) {
      issuer = j["issuer"].get<std::string>();
      port = j["port"].get<int>();
    }
  }
  // Closes standard input first and gives the provider 50 rounds of 50 ms, 2.5 seconds, to leave
  // by itself before it is killed. Both ways end in waitpid, so no zombie stays behind.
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
  // Stays -1 when no child was started, which the read loop and the destructor test before they
  // use it.
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Sets the variables for as long as it lives, replacing present values. At the end they are unset,
// not put back, so it suits names that were not set before.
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

// The form's action is HTML text but is used as a URL, so its escapes have to be undone:
// "a&#x2F;b" becomes "a/b".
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
  // Cookies are kept by name alone and their attributes are dropped; a later cookie of the same
  // name replaces the earlier one.
  std::map<std::string, std::string> jar;
  std::string method = "GET", body;
  // The bound turns an endless chain of redirects into a failure instead of a hang.
  for (int step = 0; step < 20; ++step) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.timeout = 10s;
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::string cookies;
    for (auto& [k, v] : jar) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    // The callback is served by the application, not by the provider, so the provider's cookies
    // are not sent there.
    if (!cookies.empty() && url.find("/callback") == std::string::npos) req.headers.emplace_back("Cookie", cookies);
    auto r = co_await client.send(std::move(req));
    if (!r) co_return fail("browser: {} {}: {}", method, url, r.error().message);
    for (auto& [name, value] : r->headers) {
      if (name != "set-cookie") continue;
      auto eq = value.find('=');
      auto semi = value.find(';');
      // Stores what lies between the equals sign and the first semicolon: "sid=ab; path=/" puts
      // "ab" under "sid".
      jar[value.substr(0, eq)] = value.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    }
    // Tested only after the reply, so the callback has been delivered by then and the body is the
    // page the user would see.
    if (url.find("/callback") != std::string::npos) co_return r->body;
    // A redirect that answers the posted form is followed with GET and no body, as browsers do.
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
    // 8 is the length of the searched text, action=" with its opening quote.
    auto start = action + 8;
    std::string target = html_unescape(r->body.substr(start, r->body.find('"', start) - start));
    url = target.starts_with("/") ? origin_of(url) + target : target;
    // Only prepares the next round: the form is posted at the top of the loop.
    method = "POST";
    body = http::form_encode({{"login", user}, {"password", password}});
  }
  co_return fail("browser: too many steps");
}


// Polls every 5 ms for up to 60 seconds. The condition is tried before the clock, so one that
// already holds returns at once.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives nothing in three cases alike: the entry cannot be opened, the read fails, or the read
// succeeds but finds no value.
std::optional<std::string> keychain_session() {
  auto e = core::KeychainEntry::open("kavri.auth", auth::kSessionAccount);
  if (!e) return std::nullopt;
  auto r = e->read();
  if (!r || !*r) return std::nullopt;
  return **r;
}

// The body runs in a child process, so the environment variables and the browser opener it sets do
// not reach other tests.
TEST(AccountSignIn, FromTheWindowRestoredAfterARestartAndGoneAfterSignOut) {
  if (!fs::exists(fs::path(KAVRI_NPM_DIR) / "node_modules" / "oidc-provider" / "package.json") ||
      std::system("node --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "skipped: oidc-provider (npm) or node is not installed";
  test::run_in_child([] {
    test::PrivateSession session(true);
    ASSERT_TRUE(session.ready());
    ::setenv("KAVRI_CONFIG_ROOT", (session.dir() / "config").c_str(), 1);
    Provider idp(std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}});
    ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
    // The issuer is known only after the provider has printed it, and the variables have to be in
    // place before the first App is built.
    EnvGuard env({{"KAVRI_OIDC_ISSUER", idp.issuer}, {"KAVRI_OIDC_CLIENT_ID", "kavri-test"}});
    // The browser gets a runtime of its own, declared outside the App scopes so that it outlives
    // both Apps.
    runtime::Runtime browser_rt(2, 2);
    std::promise<Result<std::string>> page;
    auto page_f = page.get_future();
    auth::set_browser_opener([&](const std::string& url) {
      auto h = browser_rt.spawn(play_browser(url, "alice", "wonderland"));
      // The opener must return at once: the browser's last request is answered by the application,
      // so waiting here could block the very sign-in it serves. A detached thread waits instead
      // and passes the result on through the promise, which can be set only once, so the test
      // allows for one opening of the browser.
      std::thread([h, &page]() mutable { page.set_value(h.wait()); }).detach();
    });

    const std::string line = "alice <alice@example.test>";
    window::RepaintQueue queue;
    {
      test_gui::HeadlessGui gui;
      window::CreationContext ctx{gui.context(), queue.handle(), 1.0f};
      auto app = app_new(ctx, Nothing{});
      // The checks below compare English text such as "Signed in: ", so the language must not
      // depend on the machine.
      resolve_ui_language("en");
      app->settings.language = "en";
      app->settings.security_profile = agent::SecurityLevel::Standard;
      // Other overlays are closed so that the settings page, set to its Profile section, is the
      // one the clicks reach.
      app->nav.overlays.close_all();
      app->nav.overlays.settings = true;
      app->settings_page.section = static_cast<std::uint8_t>(SettingsSection::Profile);
      auto draw = [&] {
        window::Frame f(queue.handle());
        app->update(f);
      };
      gui.settle(draw, 3);
      ASSERT_TRUE(gui.click_button(tr("settings.sign_in"), draw));
      ASSERT_EQ(page_f.wait_for(90s), std::future_status::ready) << "the browser was never opened";
      auto p = page_f.get();
      ASSERT_TRUE(p) << p.error().message;
      // Waits for either outcome, so a failed sign-in ends the wait early and shows up in the
      // checks that follow. The lock is needed because the record is filled in by a task.
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(app->shared.sign_in->m);
        return app->shared.sign_in->value.account_line.has_value() || app->shared.sign_in->value.error.has_value();
      }));
      gui.settle(draw);
      EXPECT_TRUE(gui.has_text("Signed in: " + line)) << "the section shows the account";
      bool in_sidebar = false;  // the row shows the line cut to its width, with an ellipsis
      for (const auto& t : gui.texts())
        if (t.starts_with("alice <") && t != "Signed in: " + line) in_sidebar = true;
      EXPECT_TRUE(in_sidebar) << "and so does the sidebar's account block";
      EXPECT_TRUE(keychain_session()) << "the session is in the keychain";
    }
    // A restart: a new App restores the account from the keychain.
    auth::clear_access_token_cache();
    {
      test_gui::HeadlessGui gui;
      window::CreationContext ctx{gui.context(), queue.handle(), 1.0f};
      auto app = app_new(ctx, Nothing{});
      app->settings.language = "en";
      app->settings.security_profile = agent::SecurityLevel::Standard;
      app->nav.overlays.close_all();
      app->nav.overlays.settings = true;
      app->settings_page.section = static_cast<std::uint8_t>(SettingsSection::Profile);
      auto draw = [&] {
        window::Frame f(queue.handle());
        app->update(f);
      };
      gui.settle(draw, 3);
      // Nobody signs in during this second run, so the name has to come from the stored session.
      // There is no wait for a task either: the account must be on show once the frames have
      // settled.
      EXPECT_TRUE(gui.has_text("Signed in: " + line)) << "still signed in after the restart";
      ASSERT_TRUE(gui.click_button(tr("settings.sign_out"), draw));
      gui.settle(draw);
      EXPECT_TRUE(gui.find(ItemKind::Button, tr("settings.sign_in")));
      // Checked apart from the window, since the sign-in button alone would not prove that the
      // stored session was removed.
      EXPECT_FALSE(keychain_session()) << "the keychain entry is gone";
    }
    // The opener refers to the promise and the browser's runtime, both locals of this function, so
    // it is taken out before they are destroyed.
    auth::set_browser_opener({});
  });
}

}  // namespace
}  // namespace kavri::gui
