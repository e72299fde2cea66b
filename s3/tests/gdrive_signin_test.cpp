// Google sign-in with the test playing the browser: the consent URL is read from the
// browser hook, the double approves it, and the "browser" comes back to the loopback
// listener, first for an icon, then with the redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "gdrive_fixture.hpp"

namespace kavri::s3::gdrive::testing {
namespace {

// Turns plus signs into spaces and %XX into the byte it names, so "%2Fa+b" becomes "/a b". A
// percent sign with fewer than two characters after it is kept as it stands; two that do not begin
// a hex number make stoi throw.
std::string decode(std::string_view s) {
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

// Escapes each byte outside letters, digits, "-", "_" and ".", so a value may hold "&", "=" or "/"
// without breaking the query it is put in: "a/b" becomes "a%2Fb". The loop variable is unsigned
// because isalnum is undefined for negative values and a byte above 127 must give two hex digits.
std::string encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Keeps the pairs in the order of the URL, repeats included, so a test can check order as well as
// content. Splitting comes before decoding; otherwise an escaped "&" or "=" inside a value would
// cut it apart.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = url.find('?');
  std::string_view rest = url.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// The caller owns the returned descriptor. A result of -1 also serves the tests as proof that
// nothing listens on the port any more.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request as a browser sends it; the whole answer (the listener closes after it).
std::string browser_get(std::uint16_t port, const std::string& target) {
  int fd = dial(port);
  // The failure is returned as text so that the caller's promise is still set: the test then fails
  // on its page check instead of waiting forever.
  if (fd < 0) return "connect failed";
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/html\r\n\r\n", target, port);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the listener's close and a negative count an error; both end the read with what has
    // come so far, as an answer may arrive in several pieces.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Consent {
  std::string url;
  std::vector<std::pair<std::string, std::string>> query;
  std::uint16_t port = 0;
  // The first pair of that name wins, and a missing name gives an empty string, so a comparison
  // with the expected value fails where the parameter was not sent.
  std::string get(const std::string& k) const {
    for (auto& [a, b] : query)
      if (a == k) return b;
    return {};
  }
};

class SignInTest : public DriveTest {
 protected:
  // The browser: told the consent URL, it runs `visit` on a thread of its own.
  void browser(std::function<void(const Consent&)> visit) {
    opts_->open_browser = [this, visit](std::string_view url) -> Result<void> {
      Consent c;
      c.url = std::string(url);
      c.query = query_pairs(url);
      auto redirect = c.get("redirect_uri");
      c.port = static_cast<std::uint16_t>(std::stoi(redirect.substr(std::string("http://127.0.0.1:").size())));
      // Kept for the test body, which looks at it after the sign-in has returned. The thread below
      // works on its own copy and never touches this one.
      consent_ = c;
      // The visit blocks on answers from the listener, so it cannot run inside the hook: the hook
      // has to return before the sign-in can go on to serve it.
      threads_.emplace_back([visit, c] { visit(c); });
      return {};
    };
  }
  ~SignInTest() override {
    // The visits use this fixture's promises and the Drive double, so they must end before either
    // is destroyed. Destroying a thread that was not joined would also terminate the process.
    for (auto& t : threads_) t.join();
  }
  // Passes on the challenge from the consent URL, which ties the code to the verifier this sign-in
  // holds. A test that wants the exchange refused calls the double directly with another
  // challenge.
  std::string approve(const Consent& c) {
    return drive_.approve(c.get("client_id"), c.get("redirect_uri"), c.get("code_challenge"));
  }
  Consent consent_;
  std::vector<std::thread> threads_;
  // The promises carry answers from the browser thread to the test body, whose get() waits for
  // them. Each can be set once and read once per test.
  std::promise<std::string> icon_answer_;
  std::promise<std::string> callback_answer_;
};

TEST_F(SignInTest, BrowserComesBackWithTheCode) {
  browser([this](const Consent& c) {
    // The icon is asked for first to show that a request for another path gets its own answer and
    // does not use up the wait for the redirect.
    icon_answer_.set_value(browser_get(c.port, "/favicon.ico"));
    std::string code = approve(c);
    callback_answer_.set_value(browser_get(c.port, "/callback?code=" + encode(code) + "&state=" + encode(c.get("state")) +
                                                       "&scope=" + encode(c.get("scope"))));
  });
  auto r = run(drive_connect(opts_));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->refresh_token.starts_with("rt-"));
  EXPECT_EQ(r->email, drive_.email);

  std::vector<std::string> keys;
  for (auto& [k, v] : consent_.query) keys.push_back(k);
  // The whole list is compared, so an added, missing or reordered parameter fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                            "code_challenge", "code_challenge_method", "access_type", "prompt"}));
  EXPECT_TRUE(consent_.url.starts_with(drive_.auth_url() + "?response_type=code&client_id=test-client.apps&"));
  EXPECT_EQ(consent_.get("scope"), "https://www.googleapis.com/auth/drive.file");
  EXPECT_EQ(consent_.get("code_challenge_method"), "S256");
  // Offline access makes Google issue a refresh token, and the forced consent prompt makes it
  // issue one again to a user who has approved before.
  EXPECT_EQ(consent_.get("access_type"), "offline");
  EXPECT_EQ(consent_.get("prompt"), "consent");
  std::string challenge = consent_.get("code_challenge");
  // A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character, unpadded base64url needs 43.
  // The state's 22 characters are likewise what 16 bytes take.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(consent_.get("state").size(), 22u);
  EXPECT_EQ(consent_.get("redirect_uri"), fmt::format("http://127.0.0.1:{}/callback", consent_.port));

  std::string icon = icon_answer_.get_future().get();
  EXPECT_EQ(icon,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\nConnection: "
            "close\r\n\r\nnot found");
  std::string page = callback_answer_.get_future().get();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("<p>Google Drive is connected — you can close this tab and return to kavri.</p>"), std::string::npos);
  // The listener is gone once the callback came.
  EXPECT_EQ(dial(consent_.port), -1);
}

TEST(DrivePkce, ChallengeIsTheS256OfTheVerifier) {
  // RFC 7636 appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto v = random_token(32);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 43u);
  EXPECT_EQ(random_token(16)->size(), 22u);
}

// One redirect and its outcome. The target builder receives the code already escaped and the state
// as it was in the consent URL; the page is the text expected inside the paragraph tags.
struct CallbackCase {
  const char* name;
  std::function<std::string(const std::string& code, const std::string& state)> target;
  const char* error;  // nullptr: accepted
  const char* page;
};

class SignInCallbacks : public SignInTest, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(SignInCallbacks, OutcomeAndPage) {
  const CallbackCase& c = GetParam();
  browser([this, &c](const Consent& consent) {
    std::string code = approve(consent);
    callback_answer_.set_value(browser_get(consent.port, c.target(encode(code), consent.get("state"))));
  });
  auto r = run(drive_connect(opts_));
  if (c.error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  } else {
    EXPECT_TRUE(r) << r.error().message;
  }
  std::string page = callback_answer_.get_future().get();
  EXPECT_NE(page.find(fmt::format("<p>{}</p>", c.page)), std::string::npos) << page;
  // Text from the redirect must not reach the page. The case with a description carries markup,
  // which may show up in the returned error but not in the HTML.
  EXPECT_EQ(page.find("description"), std::string::npos);
}

const char* kRetryPage = "Authorization failed — return to kavri and try again.";
const char* kConnected = "Google Drive is connected — you can close this tab and return to kavri.";

// Together the cases fix how a redirect is judged: an error parameter wins even beside a good code
// and state, a missing state is reported like a missing code, the last of repeated states counts,
// and the path is matched by its beginning.
INSTANTIATE_TEST_SUITE_P(
    Drive, SignInCallbacks,
    ::testing::Values(
        CallbackCase{"AccessDenied",
                     [](auto& code, auto& state) { return "/callback?error=access_denied&code=" + code + "&state=" + state; },
                     "Google authorization error: access_denied", "Authorization failed."},
        CallbackCase{"ErrorWithDescription",
                     [](auto&, auto&) { return std::string("/callback?error=server_error&error_description=%3Cb%3Ebad+description%3C%2Fb%3E"); },
                     "Google authorization error: server_error <b>bad description</b>", "Authorization failed."},
        CallbackCase{"StateInOtherCase",
                     [](auto& code, auto& state) {
                       std::string s = state;
                       // Swaps the case of each letter and leaves other characters alone, so
                       // "aB3-" becomes "Ab3-". A comparison that ignored case would accept it.
                       for (char& ch : s) ch = std::isupper(static_cast<unsigned char>(ch)) ? std::tolower(ch) : std::toupper(ch);
                       return "/callback?code=" + code + "&state=" + s;
                     },
                     "state mismatch on the OAuth redirect (possible CSRF) — aborted", kRetryPage},
        CallbackCase{"NoState", [](auto& code, auto&) { return "/callback?code=" + code; },
                     "no authorization code in the redirect", kRetryPage},
        CallbackCase{"NoQuery", [](auto&, auto&) { return std::string("/callback"); },
                     "no authorization code in the redirect", kRetryPage},
        CallbackCase{"RepeatedStateLastCounts",
                     [](auto& code, auto& state) { return "/callback?state=wrong&code=" + code + "&state=" + state; },
                     nullptr, kConnected},
        CallbackCase{"PrefixOnlyIsTheCallback",
                     [](auto& code, auto& state) { return "/callbackX?code=" + code + "&state=" + state; }, nullptr,
                     kConnected}),
    [](const auto& info) { return info.param.name; });

TEST_F(SignInTest, AConnectionClosedWithoutARequestIsAnsweredAndTheWaitGoesOn) {
  browser([this](const Consent& c) {
    // Only the sending side is shut below, so the listener sees the end of input while its answer
    // can still be read here. The real redirect then comes on a second connection.
    int fd = dial(c.port);
    ::shutdown(fd, SHUT_WR);  // no request at all
    std::string answer;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    icon_answer_.set_value(answer);
    std::string code = approve(c);
    callback_answer_.set_value(browser_get(c.port, "/callback?code=" + encode(code) + "&state=" + c.get("state")));
  });
  auto r = run(drive_connect(opts_));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(icon_answer_.get_future().get().starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_NE(callback_answer_.get_future().get().find(kConnected), std::string::npos);
}

// The page tells only that the redirect was accepted. The token exchange can still fail the
// sign-in, so the browser shows success while the caller gets the error.
TEST_F(SignInTest, NoRefreshTokenFailsAfterTheConnectedPage) {
  drive_.set_give_refresh_token(false);
  browser([this](const Consent& c) {
    std::string code = approve(c);
    callback_answer_.set_value(browser_get(c.port, "/callback?code=" + encode(code) + "&state=" + c.get("state")));
  });
  auto r = run(drive_connect(opts_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Google returned no refresh token — expected with access_type=offline&prompt=consent");
  EXPECT_NE(callback_answer_.get_future().get().find(kConnected), std::string::npos);
}

TEST_F(SignInTest, AWrongVerifierIsRefusedByTheTokenEndpoint) {
  browser([this](const Consent& c) {
    // Approved for another challenge: the exchange's verifier does not match it.
    std::string code = drive_.approve(c.get("client_id"), c.get("redirect_uri"), "not-the-challenge");
    callback_answer_.set_value(browser_get(c.port, "/callback?code=" + encode(code) + "&state=" + c.get("state")));
  });
  auto r = run(drive_connect(opts_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Google token exchange: HTTP 400 Bad Request invalid_grant");
  (void)callback_answer_.get_future().get();
}

TEST_F(SignInTest, ShortDeadlineEndsTheWaitEvenWithAnIdleConnection) {
  opts_->timings.signin_wait = 300ms;
  // A local that the browser thread uses by reference; waiting on its future below keeps it alive
  // until the visit has set it, and shows that the idle connection really was closed.
  std::promise<void> idle_done;
  browser([&](const Consent& c) {
    int fd = dial(c.port);  // connects and sends nothing
    char b;
    (void)::recv(fd, &b, 1, 0);  // returns once the sign-in gives up and closes it
    ::close(fd);
    idle_done.set_value();
  });
  auto r = run(drive_connect(opts_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out waiting for the browser sign-in");
  idle_done.get_future().get();
  // Giving up must release the port just as a finished sign-in does.
  EXPECT_EQ(dial(consent_.port), -1);
}

// A browser that fails to open does not end the sign-in: the address is handed to show_url and the
// wait runs on, so the error is the timeout and not the one from the hook.
TEST_F(SignInTest, UnopenedBrowserShowsTheAddress) {
  opts_->timings.signin_wait = 200ms;
  std::string shown;
  opts_->open_browser = [](std::string_view) -> Result<void> { return fail("open link: no portal"); };
  opts_->show_url = [&](std::string_view url) { shown = std::string(url); };
  auto r = run(drive_connect(opts_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out waiting for the browser sign-in");
  EXPECT_TRUE(shown.starts_with(drive_.auth_url() + "?response_type=code&")) << shown;
}

// The configuration check has to come before the browser hook, or the user would be sent to a
// consent page that cannot work; the flag shows the hook was not called.
TEST_F(SignInTest, NotConfiguredFailsFirst) {
  kavri::test::ScopedEnv id("KAVRI_GDRIVE_CLIENT_ID", "");
  bool opened = false;
  opts_->open_browser = [&](std::string_view) -> Result<void> {
    opened = true;
    return {};
  };
  auto r = run(drive_connect(opts_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Google Drive is not configured in this build"));
  EXPECT_FALSE(opened);
}

}  // namespace
}  // namespace kavri::s3::gdrive::testing
