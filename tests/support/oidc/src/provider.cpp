/*
 * Runs an OpenID Connect provider as a node child process and walks through its sign-in pages over
 * HTTP. The constructor waits for one JSON line on the child's output and takes issuer and port
 * from it; the destructor closes the child's input and then waits for it to end. play_browser() is
 * independent of the Provider object: it needs just a starting URL and credentials, and carries
 * cookies, method and form body from one request to the next.
 */
#include "kavri/test_oidc/provider.hpp"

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
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <kavri/http/http.hpp>

extern char** environ;

namespace kavri::test_oidc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  auto path = url.find('/', scheme_end + 3);
  return url.substr(0, path);
}

// Handles the three entities listed here; others stay as they are.
std::string html_unescape(std::string s) {
  for (auto [from, to] : {std::pair{"&amp;", "&"}, std::pair{"&quot;", "\""}, std::pair{"&#x2F;", "/"}}) {
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p)) s.replace(p, std::strlen(from), to);
  }
  return s;
}

}  // namespace

std::optional<std::string> Provider::missing() {
  if (!fs::exists(fs::path(KAVRI_NPM_DIR) / "node_modules" / "oidc-provider" / "package.json"))
    return "oidc-provider is not installed in tests/support/npm (scripts/install-deps.sh installs it from npm)";
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  return std::nullopt;
}

// Does not throw when the child cannot be started: issuer stays empty, and a caller has to check
// that before using the provider.
Provider::Provider(std::map<std::string, std::string> env) {
  int in[2], out[2];
  // With O_CLOEXEC the child does not inherit the write end of its own input pipe. If it did, it
  // would never see end of file when the destructor closes stdin_.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The script is named by a relative path, so the child has to start in the npm folder.
  posix_spawn_file_actions_addchdir_np(&fa, KAVRI_NPM_DIR);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Filled after envs is complete, because growing envs could move its strings and leave these
  // pointers dangling.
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
  // Polls in steps of 200 ms so that the deadline is checked even while the child is silent. End
  // of file or a read error ends the wait early.
  while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // With exceptions turned off, an empty or broken line gives a discarded value, which is not an
  // object, so issuer and port keep their defaults.
  auto j = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  if (j.is_object() && j.contains("issuer")) {
    issuer = j["issuer"].get<std::string>();
    port = j["port"].get<int>();
  }
}

// Closing the input is the request to end. The child gets about 2.5 seconds (50 rounds of 50 ms)
// to follow it, then is killed and reaped.
Provider::~Provider() {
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

// The strings are taken by value because the coroutine keeps them across its suspensions and
// rewrites url at each step.
runtime::Task<Result<std::string>> play_browser(std::string url, std::string user, std::string password) {
  http::Client client;
  std::map<std::string, std::string> jar;
  std::string method = "GET", body;
  // The limit of 20 requests ends redirect loops, and also a login page that keeps coming back
  // after a refused password.
  for (int step = 0; step < 20; ++step) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.timeout = 10s;
    if (method == "POST") req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::string cookies;
    for (auto& [k, v] : jar) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    // The callback belongs to the application, not the provider, so the provider's cookies are not
    // sent there.
    if (!cookies.empty() && url.find("/callback") == std::string::npos) req.headers.emplace_back("Cookie", cookies);
    auto r = co_await client.send(std::move(req));
    if (!r) co_return fail("browser: {} {}: {}", method, url, r.error().message);
    for (auto& [name, value] : r->headers) {
      if (name != "set-cookie") continue;
      // For "sid=abc; Path=/" eq is 3 and semi is 7, so the jar gets sid with the 3 characters
      // "abc". Attributes are dropped, and a later cookie of the same name replaces the earlier
      // one.
      auto eq = value.find('=');
      auto semi = value.find(';');
      jar[value.substr(0, eq)] = value.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    }
    if (url.find("/callback") != std::string::npos) co_return r->body;
    // Reset before the redirect is handled, so the redirect after a posted form is followed with a
    // GET and no body.
    method = "GET";
    body.clear();
    if (r->status >= 300 && r->status < 400) {
      auto loc = std::string(r->header("location").value_or(""));
      // A Location that starts with a slash is resolved against the current origin; anything else
      // is taken as a full URL.
      url = loc.starts_with("/") ? origin_of(url) + loc : loc;
      continue;
    }
    auto action = r->body.find("action=\"");
    if (r->status != 200 || action == std::string::npos)
      co_return fail("browser: unexpected page {} from {}: {}", r->status, url, r->body.substr(0, 300));
    // The 8 skips action=" itself, so the target runs from there to the closing quote.
    auto start = action + 8;
    std::string target = html_unescape(r->body.substr(start, r->body.find('"', start) - start));
    url = target.starts_with("/") ? origin_of(url) + target : target;
    method = "POST";
    // The next round posts these two fields; hidden inputs in the form are not carried over.
    body = http::form_encode({{"login", user}, {"password", password}});
  }
  co_return fail("browser: too many steps");
}

}  // namespace kavri::test_oidc
