// The test servers start bound to loopback with their outside calls off, and stay so.
#include <gtest/gtest.h>

#include <algorithm>

#include "kavri/test_objstore/servers.hpp"

namespace kavri::test_objstore {
namespace {

bool has(const std::vector<std::string>& argv, std::string_view a) { return std::ranges::find(argv, a) != argv.end(); }
// The argument right after `flag`.
std::string after(const std::vector<std::string>& argv, std::string_view flag) {
  auto it = std::ranges::find(argv, flag);
  return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
}

TEST(TestServers, StartOnLoopbackWithOutsideCallsOff) {
  auto azurite = Azurite::command(10000, "/tmp/x");
  EXPECT_TRUE(has(azurite, "--disableTelemetry")) << "azurite reports telemetry to an outside host unless told not to";
  EXPECT_EQ(after(azurite, "--blobHost"), "127.0.0.1");
  // Only the blob service runs: the queue and table services would listen on their own ports.
  EXPECT_TRUE(azurite[1].ends_with("/azurite/dist/src/blob/main.js")) << azurite[1];

  auto s3rver = S3rver::command("/tmp/x", "127.0.0.1", {"b"});
  EXPECT_EQ(s3rver.at(5), "127.0.0.1");

  auto moto = Moto::command(5000);
  ASSERT_EQ(moto.size(), 3u);
  EXPECT_NE(moto[2].find("ip_address='127.0.0.1'"), std::string::npos) << moto[2];
}

}  // namespace
}  // namespace kavri::test_objstore
