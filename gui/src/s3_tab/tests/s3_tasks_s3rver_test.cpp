// The page's listing, folder and destination tasks against s3rver.
#include <gtest/gtest.h>

#include <kavri/test_objstore/servers.hpp>

#include "s3_tab/s3_tasks.hpp"

namespace kavri::gui {
namespace {

using test_objstore::S3rver;

// Runs a task on the runtime and blocks the calling thread for its result, so it is for the test's
// own thread, not for code running on a worker.
template <class T>
T run(runtime::Runtime& rt, runtime::Task<T> t) {
  return rt.spawn(std::move(t)).wait();
}

TEST(S3TasksS3rver, BrowseMkdirAndDestination) {
  // Without s3rver on the machine the test is skipped with the reason, not failed.
  if (auto why = S3rver::missing()) GTEST_SKIP() << *why;
  S3rver srv({"bucket"});
  ASSERT_TRUE(srv.ok()) << srv.error;
  runtime::Runtime rt(2, 2);
  Profile p = new_profile("S3", "minio");
  p.endpoint = srv.endpoint();
  p.bucket = "bucket";
  p.access_key = S3rver::kKey;
  // The local server speaks plain HTTP, and path style puts the bucket in the path, so no host
  // name per bucket has to resolve.
  p.path_style = p.allow_http = true;
  // Folders given to the tasks are relative to this prefix: "docs" is looked up as pre/docs, while
  // the keys in the listing keep the prefix.
  p.prefix = "pre";
  auto b = rt.spawn(s3::open_backend(p, S3rver::kSecret)).wait();
  ASSERT_TRUE(b) << b.error().message;
  const objstore::StorePtr store = *b->store();
  // Writes straight to the store, so keys are given in full. A failed ASSERT leaves the lambda,
  // not the test.
  auto put = [&](std::string key, std::string body) {
    auto r = run(rt, store->put(objstore::Path::listed(std::move(key)), std::move(body)));
    ASSERT_TRUE(r) << r.error().message;
  };
  put("pre/docs/", "");  // the folder's own marker
  put("pre/docs/.keep", "");
  put("pre/docs/b", "bb");
  put("pre/docs/A", "a");
  put("pre/docs/z/inner", "z");
  put("pre/docs/C/inner", "c");

  auto listed = run(rt, list_folder(*b, "docs"));
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> names, keys;
  for (const ObjectEntry& e : *listed) {
    names.push_back(e.name);
    keys.push_back(e.key);
  }
  // Six objects give four rows: both markers drop out, and z/inner and C/inner show up as the
  // folders z and C.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "z", "A", "b"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"pre/docs/C", "pre/docs/z", "pre/docs/A", "pre/docs/b"}));

  auto [tx, rx] = runtime::unbounded_channel<S3Event>();
  (void)rt.spawn(mkdir_task(tx, *b, "docs/new", "new", "id", 1)).wait();
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  auto* done = std::get_if<s3ev::OperationDone>(&*ev);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->failed) << done->text;
  auto under = run(rt, store->list(objstore::Path::parse("pre/docs/new").value()));
  ASSERT_TRUE(under) << under.error().message;
  // Exactly one object: the folder gets its .keep and no second marker named pre/docs/new/ beside
  // it.
  ASSERT_EQ(under->size(), 1u);
  EXPECT_EQ((*under)[0].path.str(), "pre/docs/new/.keep");
  EXPECT_EQ((*under)[0].size, 0u);

  struct Case {
    const char* name;
    bool folder;
    bool taken;
  };
  // There are objects below z but none named z, so a file z is free while a folder z would merge.
  // b is an object itself, and nothing is named q.
  for (const Case& c : {Case{"z", false, false}, Case{"z", true, true}, Case{"b", false, true}, Case{"q", true, false}}) {
    auto taken = run(rt, destination_taken(*b, "docs", c.name, c.folder));
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(*taken, c.taken) << c.name << (c.folder ? " (folder)" : " (file)");
  }

  // A bucket that does not exist: the listing error says so.
  p.bucket = "missing-bucket";
  auto nb = rt.spawn(s3::open_backend(p, S3rver::kSecret)).wait();
  // Opening succeeds although the server has no such bucket; the error first appears when the
  // folder is listed.
  ASSERT_TRUE(nb);
  auto missing = run(rt, list_folder(*nb, ""));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(s3::is_missing_bucket_error(missing.error().message)) << missing.error().message;
}

}  // namespace
}  // namespace kavri::gui
