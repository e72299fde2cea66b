// An environment variable set (or, with a null value, removed) for one scope; the old value
// comes back at its end.
#pragma once

#include <optional>
#include <string>

namespace kavri::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kavri::test
