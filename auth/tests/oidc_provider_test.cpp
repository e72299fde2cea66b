// Sign-in against a real OpenID Connect provider (oidc-provider from npm) on loopback: the
// test plays the browser (keeps cookies, follows redirects, posts the login form), then
// checks the stored session, the expiry and refresh of the access token, a refused refresh
// token and a discovery document that names another issuer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <kavri/auth/session.hpp>
#include <kavri/auth/signin.hpp>
#include <kavri/http/http.hpp>

#include "memory_store.hpp"

extern char** environ;

namespace kavri::auth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::MemoryStore;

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

class RealProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Provider::missing()) GTEST_SKIP() << "skipped: " << *why;
    store = std::make_shared<MemoryStore>();
    set_session_store(store);
    set_account_activation([](std::string_view) {});
    clear_access_token_cache();
  }
  void TearDown() override {
    clear_access_token_cache();
    set_browser_opener({});
  }

  // Signs in through the browser; the URL the program opens is handed to the test's browser.
  Result<LoginOutcome> sign_in(runtime::Runtime& rt, const std::string& user, const std::string& password) {
    auto opened = std::make_shared<std::promise<std::string>>();
    set_browser_opener([opened](const std::string& url) { opened->set_value(url); });
    auto login = rt.spawn(interactive_login(std::nullopt, false));
    auto url = opened->get_future();
    if (url.wait_for(60s) != std::future_status::ready) return fail("the browser was never opened");
    page = rt.spawn(play_browser(url.get(), user, password)).wait();
    return login.wait();
  }

  std::shared_ptr<MemoryStore> store;
  Result<std::string> page;
};

TEST_F(RealProvider, SignInExpiryAndRefresh) {
  Provider idp({{"OIDC_ACCESS_TTL", "2"}, {"OIDC_CLIENT_ID", "kavri-test"}});
  ASSERT_FALSE(idp.issuer.empty()) << "the provider did not start";
  EnvGuard env({{"KAVRI_OIDC_ISSUER", idp.issuer + "/"}, {"KAVRI_OIDC_CLIENT_ID", "kavri-test"}});
  runtime::Runtime rt(2, 2);

  auto out = sign_in(rt, "alice", "wonderland");
  ASSERT_TRUE(out) << out.error().message << " / browser: " << (page ? *page : page.error().message);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_NE(page->find("<title>Signed in ✓</title>"), std::string::npos) << *page;
  EXPECT_EQ(out->account.subject, "sub-alice");
  EXPECT_EQ(out->account.username, "alice");
  EXPECT_EQ(out->account.email, "alice@example.test");
  EXPECT_EQ(out->account.plan, "pro");
  EXPECT_EQ(out->kc_action_status, std::nullopt);

  auto stored = load_stored_session();
  ASSERT_TRUE(stored && *stored);
  const Stored first = **stored;
  EXPECT_EQ(first.issuer, idp.issuer);
  EXPECT_EQ(first.client_id, "kavri-test");
  EXPECT_FALSE(first.refresh_token.empty());

  // The provider grants 2 s: the token is served from the cache for at most that long.
  auto t1 = rt.spawn(fresh_access_token()).wait();
  ASSERT_TRUE(t1) << t1.error().message;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(cached_access_token(), std::nullopt);
  auto t2 = rt.spawn(fresh_access_token()).wait();
  ASSERT_TRUE(t2) << t2.error().message;
  EXPECT_NE(*t2, *t1) << "a lapsed token is replaced through the refresh grant";
  auto after = load_stored_session();
  ASSERT_TRUE(after && *after);
  EXPECT_NE((*after)->refresh_token, first.refresh_token) << "the provider rotates refresh tokens";
  EXPECT_EQ((*after)->subject, "sub-alice");

  // A refresh token the provider no longer knows: the session stays, the call fails.
  Stored bogus = **after;
  bogus.refresh_token = "not-a-refresh-token";
  ASSERT_TRUE(store->write(kSessionAccount, encode_stored(bogus)));
  clear_access_token_cache();
  auto t3 = rt.spawn(fresh_access_token()).wait();
  ASSERT_FALSE(t3);
  EXPECT_TRUE(t3.error().message.starts_with("session expired (token endpoint: invalid_grant")) << t3.error().message;
  EXPECT_NE(t3.error().message.find("(HTTP 400 Bad Request)"), std::string::npos) << t3.error().message;
  EXPECT_TRUE(store->read(kSessionAccount).value().has_value());
}

TEST_F(RealProvider, WrongPasswordNeverReachesTheCallback) {
  Provider idp(std::map<std::string, std::string>{{"OIDC_CLIENT_ID", "kavri-test"}});
  ASSERT_FALSE(idp.issuer.empty());
  EnvGuard env({{"KAVRI_OIDC_ISSUER", idp.issuer}, {"KAVRI_OIDC_CLIENT_ID", "kavri-test"}});
  runtime::Runtime rt(2, 2);
  auto opened = std::make_shared<std::promise<std::string>>();
  set_browser_opener([opened](const std::string& url) { opened->set_value(url); });
  auto login = rt.spawn(interactive_login(std::nullopt, false));
  auto url = opened->get_future();
  ASSERT_EQ(url.wait_for(60s), std::future_status::ready);
  auto browsed = rt.spawn(play_browser(url.get(), "alice", "wrong")).wait();
  ASSERT_FALSE(browsed);
  EXPECT_NE(browsed.error().message.find("unexpected page 401"), std::string::npos) << browsed.error().message;
  login.abort();
  EXPECT_FALSE(login.wait());
  EXPECT_FALSE(store->read(kSessionAccount).value().has_value());
}

TEST_F(RealProvider, DiscoveryNamingAnotherIssuerIsRefused) {
  Provider idp(std::map<std::string, std::string>{{"OIDC_ISSUER_SUFFIX", "/realms/other"}});
  ASSERT_FALSE(idp.issuer.empty());
  // Served at the root, the document names the issuer below /realms/other.
  std::string other = "http://127.0.0.1:" + std::to_string(idp.port);
  EnvGuard env({{"KAVRI_OIDC_ISSUER", other}});
  runtime::Runtime rt(2, 2);
  bool opened = false;
  set_browser_opener([&opened](const std::string&) { opened = true; });
  auto r = rt.spawn(interactive_login(std::nullopt, false)).wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("names the issuer \"" + idp.issuer + "\""), std::string::npos) << r.error().message;
  EXPECT_FALSE(opened);
  EXPECT_FALSE(store->read(kSessionAccount).value().has_value());
}

}  // namespace
}  // namespace kavri::auth
