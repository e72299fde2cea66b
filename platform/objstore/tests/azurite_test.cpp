// azurite (Shared Key checked) for the Azure Blob store: blocks, listings, ranged reads.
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

}  // namespace
}  // namespace kavri::objstore
