// Deleting on a Google Drive integration, against the Drive double.
#include "gdrive_fixture.hpp"
#include "kavri/s3/deletion.hpp"

namespace kavri::s3 {
namespace {

using gdrive::testing::DriveTest;

// Runs delete_task against a tree built in the double, then checks both the returned result and
// which paths remain. The backend's prefix is "base", so the folder test names its target relative
// to that, while the single-file test passes a path that already includes it.
class DriveDelete : public DriveTest {
 protected:
  StorageBackend backend() {
    StorageBackend b;
    b.kind = BackendKind::GoogleDrive;
    b.prefix = "base";
    b.client = session();
    b.lane_stats = std::make_shared<LaneStats>();
    return b;
  }
};

TEST_F(DriveDelete, FolderGoesWithWhatItHoldsAndItsNeighbourStays) {
  auto base = drive_.add_folder("root", "base");
  auto y = drive_.add_folder(base, "2024");
  drive_.add_file(y, "a.jpg", "a");
  drive_.add_file(y, "b.jpg", "b");
  drive_.add_file(drive_.add_folder(y, "sub"), "c.jpg", "c");
  drive_.add_file(drive_.add_folder(base, "2024-old"), "d.jpg", "d");
  auto r = run(delete_task("", "2024", backend(), true, "2024"));
  ASSERT_TRUE(r) << r.error().message;
  // Only files count: a.jpg, b.jpg and sub/c.jpg make 3, while the folders 2024 and sub add
  // nothing.
  EXPECT_EQ(r->count, 3u);
  EXPECT_FALSE(drive_.at_path("base/2024"));
  EXPECT_TRUE(drive_.at_path("base/2024-old/d.jpg"));
  // A folder that does not exist is a success with count 0, unlike a missing single file, which is
  // an error.
  auto none = run(delete_task("", "gone", backend(), true, "gone"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->count, 0u);
}

TEST_F(DriveDelete, SingleFiles) {
  drive_.add_file(drive_.add_folder("root", "base"), "x.txt", "x");
  auto one = run(delete_task("/base/x.txt/", "x.txt", backend(), false, ""));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->name, "x.txt");
  EXPECT_FALSE(drive_.at_path("base/x.txt"));
  auto missing = run(delete_task("/base/x.txt", "x.txt", backend(), false, ""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such file in Drive: base/x.txt");
}

}  // namespace
}  // namespace kavri::s3
