/*
 * Exercises the object store that keeps its objects as files under a root folder: folders that go
 * with their last object, multipart writes that appear only on finish, and paths that may not
 * leave the root. Each test makes a fresh temporary folder, a runtime and a store on that folder,
 * drives the store's tasks to their end through one blocking helper, and then checks the results,
 * in places against the file system itself.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "kavri/objstore/store.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/test/temp_dir.hpp"

namespace kavri::objstore {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so it is for well-formed literals; the test of a bad
// path uses Path::listed instead.
Path P(std::string_view s) { return *Path::parse(s); }

template <class T>
auto run(runtime::Runtime& rt, runtime::Task<T> t) {
  return rt.spawn(std::move(t)).wait();
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Without i / 7 the bytes would repeat every 256, as 131 * 256 is a multiple of 256. With it
  // byte 0 is 0 and byte 256 is 36, so a piece put in the wrong place is more likely to show.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The common cases run in the conformance suite; here what is the local store's own.
TEST(LocalStore, RemovingTheLastObjectsOfAFolderRemovesTheFolder) {
  test::TempDir dir("objstore-local");
  runtime::Runtime rt(2, 2);
  auto store = *make_local({dir.path.string()});
  auto r = run(rt, [](StorePtr s) -> runtime::Task<Result<void>> {
    KAVRI_CO_TRY(co_await s->put(P("photos/2024/a.txt"), "hello world"));
    KAVRI_CO_TRY(co_await s->put(P("photos/2024/b.txt"), "b"));
    // The rename takes b.txt out while a.txt is still there, so it is the remove below that
    // empties the folder. The target folder does not exist yet and has to come with the rename.
    KAVRI_CO_TRY(co_await s->rename(P("photos/2024/b.txt"), P("moved/b.txt")));
    KAVRI_CO_TRY(co_await s->remove(P("photos/2024/a.txt")));
    co_return Result<void>{};
  }(store));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(fs::exists(dir.path / "photos/2024")) << "an emptied folder stays behind";
  EXPECT_TRUE(fs::exists(dir.path / "moved/b.txt"));
}

TEST(LocalStore, MultipartWriterRenamesIntoPlaceOnlyWhenComplete) {
  test::TempDir dir("objstore-local");
  runtime::Runtime rt(2, 2);
  auto store = *make_local({dir.path.string()});
  std::string data = pattern(kPartSize * 2 + 12345);
  auto r = run(rt, [](StorePtr s, std::string data, fs::path root) -> runtime::Task<Result<void>> {
    auto w = s->put_multipart(P("big/file.bin"), 3);
    // The step does not divide the part size, so writes cross part boundaries. substr cuts the
    // last piece to what is left.
    for (std::size_t at = 0; at < data.size(); at += 777'777) KAVRI_CO_TRY(co_await w->write(std::string_view(data).substr(at, 777'777)));
    // All bytes have been written by now, yet nothing may be visible under the final name before
    // finish.
    EXPECT_FALSE(fs::exists(root / "big/file.bin"));
    auto m = co_await w->finish();
    if (!m) co_return fail(m.error());
    EXPECT_EQ(m->size, data.size());
    auto reader = co_await s->get(P("big/file.bin"), 1'000'000);
    if (!reader) co_return fail(reader.error());
    std::string back;
    while (true) {
      auto piece = co_await (*reader)->next();
      if (!piece) co_return fail(piece.error());
      // The end of the object is a successful result holding an empty optional, so the error check
      // has to come before this one.
      if (!*piece) break;
      back += **piece;
    }
    // A plain comparison, since EXPECT_EQ would print both strings, over two parts long, on a
    // mismatch.
    EXPECT_TRUE(back == data);
    // An aborted writer leaves nothing behind.
    auto w2 = s->put_multipart(P("big/aborted.bin"));
    KAVRI_CO_TRY(co_await w2->write(std::string(kPartSize + 1, 'x')));
    KAVRI_CO_TRY(co_await w2->abort());
    co_return Result<void>{};
  }(store, data, dir.path));
  ASSERT_TRUE(r) << r.error().message;
  std::size_t files = 0;
  // Each regular file adds one at whatever depth, so a temporary file left by either writer would
  // make the count 2 or more.
  for (auto& e : fs::recursive_directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(LocalStore, RefusesPathsOutsideItsRoot) {
  test::TempDir dir("objstore-local");
  runtime::Runtime rt(2, 2);
  auto store = *make_local({dir.path.string()});
  auto r = run(rt, store->head(Path::listed("../etc/passwd")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("invalid object path"), std::string::npos) << r.error().message;
  EXPECT_FALSE(make_local({(dir.path / "missing").string()}));
  // A file whose name is not UTF-8 lists, reads and deletes like any other.
  test::put(dir.path / "bad\xff", "b");
  // The path is taken from the listing and handed back as it is, so the odd byte has to survive
  // that round trip.
  auto listed = run(rt, store->list(Path()));
  ASSERT_TRUE(listed && listed->size() == 1);
  auto back = run(rt, store->get_range((*listed)[0].path, {0, 1}));
  EXPECT_EQ(back.value_or(""), "b");
  EXPECT_TRUE(run(rt, store->remove((*listed)[0].path)));
}

}  // namespace
}  // namespace kavri::objstore
