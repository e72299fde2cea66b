// Runs the current test again inside its own Xvfb server when the test process has no
// display, so window tests run under plain ctest as they do under xvfb-run.
//
//   TEST(Suite, Name) {
//     if (auto status = kavri::test_gui::rerun_under_xvfb()) {
//       EXPECT_EQ(*status, 0);
//       return;
//     }
//     ... the body, with DISPLAY set ...
//   }
#pragma once

#include <optional>

namespace kavri::test_gui {

// With DISPLAY set: nothing (the caller runs its body). Without: runs this executable with
// a filter for the current test under xvfb-run (a 1600x1000x24 screen, a server number of
// its own) and returns its exit status, or -1 when it could not be started.
std::optional<int> rerun_under_xvfb();

}  // namespace kavri::test_gui
