// Drive as an object store, against the double: what a key names where Drive holds several
// items of one name, uploads resumed in a later process from the session's own count, and
// the items that have no key or no bytes. What every store does is the conformance suite's.
#include <gtest/gtest.h>

#include <set>

#include "gdrive_fixture.hpp"
#include "kavri/s3/gdrive_store.hpp"

namespace kavri::s3::gdrive::testing {
namespace {

using kavri::testing::DriveFault;
using objstore::Path;

Path P(std::string_view s) { return *Path::parse(s); }

std::set<std::string> keys(const std::vector<objstore::ObjectMeta>& v) {
  std::set<std::string> out;
  for (auto& o : v) out.insert(o.path.str());
  return out;
}

class DriveStoreTest : public DriveTest {
 protected:
  objstore::StorePtr store() { return make_drive_store(session()); }

  Result<std::string> read(const objstore::StorePtr& s, std::string key) {
    auto m = run(s->head(P(key)));
    if (!m) return fail(m.error());
    return run(s->get_range(P(key), {0, m->size}, m->etag));
  }
};

// Two files "x" and two folders "d" in one folder: the listing shows each name once, and
// every step on the key acts on the item made first; once it is gone the next one has the
// name. A file and a folder of one name are both there.
TEST_F(DriveStoreTest, OfSeveralItemsOfOneNameTheKeyNamesTheFirstMade) {
  std::string dup = drive_.add_folder("root", "dup");
  std::string old_x = drive_.add_file(dup, "x", "old");
  std::string new_x = drive_.add_file(dup, "x", "newer");
  std::string old_d = drive_.add_folder(dup, "d");
  std::string new_d = drive_.add_folder(dup, "d");
  drive_.add_file(old_d, "a.txt", "A");
  drive_.add_file(new_d, "b.txt", "B");
  std::string both = drive_.add_folder(dup, "both");
  drive_.add_file(both, "in.txt", "I");
  drive_.add_file(dup, "both", "file");
  auto s = store();

  auto level = run(s->list_with_delimiter(P("dup")));
  ASSERT_TRUE(level) << level.error().message;
  EXPECT_EQ(keys(level->objects), (std::set<std::string>{"dup/x", "dup/both"}));
  std::set<std::string> folders;
  for (auto& p : level->prefixes) folders.insert(p.str());
  EXPECT_EQ(folders, (std::set<std::string>{"dup/d", "dup/both"}));
  auto all = run(s->list(P("dup")));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(keys(*all), (std::set<std::string>{"dup/x", "dup/both", "dup/d/a.txt", "dup/both/in.txt"}));
  for (auto& o : *all) {
    auto back = read(s, o.path.str());
    EXPECT_TRUE(back) << o.path.str() << ": " << back.error().message;
  }

  EXPECT_EQ(read(s, "dup/x").value_or("?"), "old");
  EXPECT_EQ(read(s, "dup/both").value_or("?"), "file");
  EXPECT_TRUE(failed_with(run(s->head(P("dup/d/b.txt"))), ErrorKind::kNotFound));

  // A put gives the first one new bytes; the other stays as it was, and no third appears.
  ASSERT_TRUE(run(s->put(P("dup/x"), "put")));
  EXPECT_EQ(*drive_.item(old_x)->content, "put");
  EXPECT_EQ(*drive_.item(new_x)->content, "newer");
  EXPECT_EQ(drive_.children(dup).size(), 6u);

  ASSERT_TRUE(run(s->remove(P("dup/x"))));
  EXPECT_FALSE(drive_.item(old_x));
  EXPECT_EQ(read(s, "dup/x").value_or("?"), "newer");
  auto after = run(s->list_with_delimiter(P("dup")));
  ASSERT_TRUE(after);
  EXPECT_EQ(keys(after->objects), (std::set<std::string>{"dup/x", "dup/both"}));

  // A copy onto a name leaves one file of it: the copy.
  ASSERT_TRUE(run(s->copy(P("dup/both"), P("dup/x"))));
  EXPECT_FALSE(drive_.item(new_x));
  EXPECT_EQ(read(s, "dup/x").value_or("?"), "file");
}

// Items no key can name are left out of listings; a Google-native document is listed but its
// read says why it has no bytes.
TEST_F(DriveStoreTest, ItemsWithoutKeyOrBytes) {
  std::string f = drive_.add_folder("root", "odd");
  drive_.add_file(f, "a/b", "slash");
  drive_.add_native(f, "Notes");
  drive_.add_file(f, "plain", "p");
  auto s = store();
  auto all = run(s->list(P("odd")));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(keys(*all), (std::set<std::string>{"odd/Notes", "odd/plain"}));
  auto doc = run(s->get_range(P("odd/Notes"), {0, 10}));
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().message.find("Google-native document"), std::string::npos) << doc.error().message;
}

// An upload begun in one process goes on in the next from what the session holds, and the
// object is whole; a token that is no session of this Drive's upload host is refused.
TEST_F(DriveStoreTest, UploadResumesFromTheSessionsOwnCount) {
  const std::size_t part = 1024 * 1024;
  std::string body(2 * part + 777, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  std::string token;
  {
    auto sink = run(store()->start_parts(P("up/big.bin")));
    ASSERT_TRUE(sink) << sink.error().message;
    ASSERT_TRUE(run((*sink)->upload_part(0, 0, body.substr(0, part))));
    token = (*sink)->resume_token();
  }
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(drive_.at_path("up/big.bin"));
  auto s = store();
  auto sink = run(s->resume_parts(P("up/big.bin"), token));
  ASSERT_TRUE(sink) << sink.error().message;
  auto held = run((*sink)->held_parts(part));
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].index, 0u);
  ASSERT_TRUE(run((*sink)->upload_part(1, part, body.substr(part, part))));
  ASSERT_TRUE(run((*sink)->upload_part(2, 2 * part, body.substr(2 * part))));
  auto done = run((*sink)->complete({"1", "2", "3"}, body.size()));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->size, body.size());
  EXPECT_EQ(read(s, "up/big.bin").value_or("?"), body);

  auto foreign = run(s->resume_parts(P("up/big.bin"), "https://elsewhere.example/upload?upload_id=up-1"));
  EXPECT_FALSE(foreign);
}

// A chunk whose answer was lost is not sent twice blindly: the session is asked what it holds
// and the upload goes on from there, one file in the end.
TEST_F(DriveStoreTest, ChunkWithLostAnswerGoesOnFromTheSessionsCount) {
  auto s = store();
  std::string body(600'000, 'z');
  DriveFault lost;
  lost.match = "PUT /upload/drive/v3/files?uploadType=resumable&upload_id=";
  lost.kind = DriveFault::Kind::kLoseAnswer;
  drive_.add_fault(lost);
  auto put = run(s->put(P("lost/answer.bin"), body));
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->size, body.size());
  auto f = drive_.at_path("lost");
  ASSERT_TRUE(f);
  EXPECT_EQ(drive_.children(f->id).size(), 1u);
  EXPECT_EQ(read(s, "lost/answer.bin").value_or("?"), body);
  // The probe came between the lost chunk and whatever followed.
  std::size_t probes = 0;
  for (auto& r : drive_.requests())
    if (r.method == "PUT" && r.headers.count("content-range") && r.headers.at("content-range").starts_with("bytes */")) ++probes;
  EXPECT_GE(probes, 1u);
}

// A folder create whose answer was lost is looked up before it goes again: one folder.
TEST_F(DriveStoreTest, FolderCreateWithLostAnswerMakesOneFolder) {
  auto s = store();
  DriveFault lost;
  lost.match = "POST /drive/v3/files?fields=id";
  lost.kind = DriveFault::Kind::kLoseAnswer;
  drive_.add_fault(lost);
  ASSERT_TRUE(run(s->put(P("made/once/f.txt"), "f")));
  std::size_t made = 0;
  for (auto& c : drive_.children("root"))
    if (c.name == "made") ++made;
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(read(s, "made/once/f.txt").value_or("?"), "f");
}

}  // namespace
}  // namespace kavri::s3::gdrive::testing
