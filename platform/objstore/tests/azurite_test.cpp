// azurite (Shared Key checked) for the Azure Blob store: blocks, listings, ranged reads.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "conformance.hpp"
#include "kavri/objstore/azure.hpp"
#include "kavri/test_objstore/servers.hpp"

namespace kavri::objstore {
namespace {

using namespace testing;
using test_objstore::Azurite;

#define NEED_AZURITE()                                        \
  if (auto why = Azurite::missing()) GTEST_SKIP() << *why;    \
  Azurite srv;                                                \
  ASSERT_TRUE(srv.ok()) << srv.error

AzureConfig config(const Azurite& srv) {
  AzureConfig c;
  c.container = "kavri-test";
  c.emulator = true;
  c.endpoint = srv.endpoint();
  c.page_size = 2;
  c.retry.base_delay = std::chrono::milliseconds(1);
  return c;
}

TEST(Azurite, WrongKeyIsRefusedWithTheStoreCode) {
  NEED_AZURITE();
  runtime::Runtime rt(2, 2);
  auto c = config(srv);
  c.account_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto store = *make_azure_store(std::move(c));
  auto r = rt.spawn(store->create_container()).wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("AuthorizationFailure"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().kind, ErrorKind::kDenied);
}

TEST(Azurite, MissingContainerNamesTheCode) {
  NEED_AZURITE();
  runtime::Runtime rt(2, 2);
  auto c = config(srv);
  c.container = "never-made";
  auto store = *make_azure_store(std::move(c));
  auto r = rt.spawn(store->list(Path())).wait();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("ContainerNotFound"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().kind, ErrorKind::kNotFound);
}

// The pieces of a streamed ranged read are written off the HTTP client's thread: while the
// writer of one read waits on its disk, the client's other requests still come and go.
TEST(Azurite, AWaitingRangeWriterHoldsUpNoOtherRequest) {
  NEED_AZURITE();
  runtime::Runtime rt(2, 2);
  auto store = *make_azure_store(config(srv));
  ASSERT_TRUE(rt.spawn(store->create_container()).wait());
  const std::string body(3 << 20, 'k');
  auto slow = *Path::parse("slow.bin"), other = *Path::parse("other.bin");
  ASSERT_TRUE(rt.spawn(store->put(slow, body)).wait());
  ASSERT_TRUE(rt.spawn(store->put(other, "the other object")).wait());

  std::atomic<bool> entered{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::string got;
  RangeWriter write = [&](std::uint64_t at, std::string_view bytes) -> Result<void> {
    entered = true;
    released.wait();
    if (at != got.size()) return fail("write at {} after {} bytes", at, got.size());
    got.append(bytes);
    return {};
  };
  auto read = rt.spawn(store->read_range(slow, GetRange{0, body.size()}, std::nullopt, write));
  while (!entered && !read.is_finished()) std::this_thread::yield();
  ASSERT_TRUE(entered);
  // Bounded only so that a writer on the client's thread fails the test instead of hanging it.
  auto unblocked = rt.spawn(runtime::with_deadline(std::chrono::seconds(60), store->get_range(other, GetRange{0, 16}, std::nullopt))).wait();
  release.set_value();
  ASSERT_TRUE(unblocked) << unblocked.error().message;
  EXPECT_EQ(*unblocked, "the other object");
  auto n = read.wait();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, body.size());
  EXPECT_TRUE(got == body);
}

}  // namespace
}  // namespace kavri::objstore
