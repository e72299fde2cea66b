// The npm OpenID Connect provider (oidc-provider, tests/support/npm/oidc_server.mjs) as a
// child process on loopback, and a browser that signs in through it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include <kavri/runtime/result.hpp>
#include <kavri/runtime/runtime.hpp>

namespace kavri::test_oidc {

// The provider runs while the object lives; its standard input is held open until then.
class Provider {
 public:
  // Why the provider cannot run here (node or the npm package missing), if it cannot.
  static std::optional<std::string> missing();

  // Starts it with these variables added to the environment and waits (at most 30 s) for the
  // line that names its issuer; issuer stays empty when it did not come.
  explicit Provider(std::map<std::string, std::string> env);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  std::string issuer;
  int port = 0;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A browser reduced to what sign-in needs: a cookie jar, redirects followed one by one, and
// the login form filled in and posted. Ends at the first request to the loopback callback
// and gives that page's body.
runtime::Task<Result<std::string>> play_browser(std::string url, std::string user, std::string password);

}  // namespace kavri::test_oidc
