// Opening links: the portal's OpenURI on a private bus (dbusmock), and the xdg-open fallback
// through a stand-in xdg-open on PATH that writes down the arguments it was given.
#include "kavri/dbus/open_link.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "kavri/test/scoped_env.hpp"
#include "mock_bus.hpp"

namespace kavri::dbus {
namespace {

namespace fs = std::filesystem;
using test::MockBus;

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// Each test chooses the two ways a link can go: whether a portal runs on the bus, and what PATH
// offers as xdg-open. Both leave a record, so a test can show which way was taken and which was
// not.
class OpenLink : public ::testing::Test {
 protected:
  // PATH holds only a folder with a stand-in xdg-open that exits with `status`.
  void install_xdg_open(int status) {
    const fs::path bin = bus_.dir() / "bin";
    fs::create_directories(bin);
    // The script writes beside itself: "$0" is its own path, so the record is xdg-open.args in the
    // same folder. The count starts the file afresh and the arguments are appended. The stream is
    // a temporary, closed at the end of this statement, so the script is complete before it is
    // made executable.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n"
                                    << "printf '%s\\n' \"$#\" > \"$0.args\"\n"
                                    << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n"
                                    << "exit " << status << "\n";
    chmod((bin / "xdg-open").c_str(), 0755);
    path_.emplace("PATH", bin.c_str());
  }
  void empty_path() {
    // A real but empty folder, so the search for xdg-open runs and finds nothing.
    fs::create_directories(bus_.dir() / "empty");
    path_.emplace("PATH", (bus_.dir() / "empty").c_str());
  }
  // What the stand-in received: the argument count, then one argument a line; empty when not run.
  std::string xdg_open_args() {
    // If the script never ran there is no such file; the failed stream then adds nothing and the
    // result is the empty string.
    std::ifstream in(bus_.dir() / "bin" / "xdg-open.args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Works after PATH has been replaced too, since MockBus::start() names the interpreter by its
  // full path.
  pid_t start_portal(const std::string& parameters = "{}") {
    return bus_.start({"--template", KAVRI_PORTAL_MOCK, "-p", parameters}, kName);
  }

  MockBus bus_;
  std::optional<kavri::test::ScopedEnv> path_;
};

TEST_F(OpenLink, AWebLinkGoesToThePortal) {
  install_xdg_open(0);
  start_portal();
  // Has a query and a fragment, to show that the portal gets the link unchanged.
  const std::string link = "https://kavri.example/s/AbC?x=1&y=2#frag";
  ASSERT_TRUE(open_link(link, "x11:42"));
  const auto calls = bus_.calls(kName, kPath, "OpenURI");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0].get<std::string>(), "x11:42");
  EXPECT_EQ(calls[0][1].get<std::string>(), link);
  EXPECT_EQ(xdg_open_args(), "");
}

TEST_F(OpenLink, OtherSchemesAreRefusedBeforeAnyCall) {
  install_xdg_open(0);
  start_portal();
  // Both ways are ready to record a call, so the empty records below mean that the refusal came
  // first. The last link has an accepted scheme but no host.
  for (const char* link : {"file:///etc/passwd", "javascript:alert(document.cookie)", "/usr/bin/xterm",
                           "smb://server/share", "https://"}) {
    const auto r = open_link(link);
    ASSERT_FALSE(r) << link;
    EXPECT_TRUE(r.error().message.starts_with("open link: ")) << r.error().message;
  }
  EXPECT_TRUE(bus_.calls(kName, kPath, "OpenURI").empty());
  EXPECT_EQ(xdg_open_args(), "");
}

TEST_F(OpenLink, WithoutAPortalXdgOpenGetsTheLinkAsItsOnlyArgument) {
  install_xdg_open(0);
  // Full of characters a shell would act on: $(...), a semicolon, backticks, a pipe and an
  // ampersand. The recorded count of 1 and the unchanged text show that no shell split or expanded
  // it.
  const std::string link = "mailto:?subject=Files%20shared&body=$(touch%20x);`id`|a&x=1";
  ASSERT_TRUE(open_link(link));
  EXPECT_EQ(xdg_open_args(), "1\n" + link + "\n");
}

TEST_F(OpenLink, APortalThatNeverAnswersLeavesTheLinkToXdgOpen) {
  install_xdg_open(0);
  // The name stays owned while the process is stopped, so the fallback here follows from the
  // missing reply, not from a missing portal.
  bus_.stall(start_portal());
  ASSERT_TRUE(open_link("https://example.com/x"));
  EXPECT_EQ(xdg_open_args(), "1\nhttps://example.com/x\n");
}

TEST_F(OpenLink, APortalThatRefusesTheLinkIsReportedAndNotBypassed) {
  install_xdg_open(0);
  // A refusal is an answer: the portal has decided, so xdg-open must stay unused although a
  // working one is on PATH.
  start_portal(R"({"refuse": "org.freedesktop.portal.Error.NotAllowed"})");
  const auto r = open_link("https://example.com/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "open link: the desktop portal refused the link: org.freedesktop.portal.Error.NotAllowed: not allowed here");
  EXPECT_EQ(xdg_open_args(), "");
}

TEST_F(OpenLink, AFailingXdgOpenIsReported) {
  install_xdg_open(4);
  const auto r = open_link("https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open link: no desktop portal answered and xdg-open failed with status 4");
}

TEST_F(OpenLink, WithoutPortalOrXdgOpenTheErrorSaysSo) {
  empty_path();
  const auto r = open_link("https://example.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open link: no desktop portal on the session bus and no xdg-open");
}

}  // namespace
}  // namespace kavri::dbus
