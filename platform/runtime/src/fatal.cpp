/*
 * Makes std::terminate log its cause at level "fatal" before the process aborts.
 */
#include "kavri/runtime/fatal.hpp"

#include <cstdlib>
#include <exception>
#include <string>

#include "kavri/runtime/log.hpp"

namespace kavri::runtime {

namespace {
[[noreturn]] void on_terminate() {
  std::string what = "terminated without an exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  log_line("fatal", what);
  std::abort();
}
}  // namespace

void install_fatal_handler() {
  // The static's initialiser runs once even when several threads call this together, so repeated
  // calls do not set the handler again.
  static const bool once = [] {
    std::set_terminate(on_terminate);
    return true;
  }();
  (void)once;
}

}  // namespace kavri::runtime
