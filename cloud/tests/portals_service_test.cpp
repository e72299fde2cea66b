// The portal and package calls against the cloud service double: the exact requests of the
// eight operations, whole replies refused on one bad member, and the package deletion's
// steps (what is listed, what is deleted, what is kept) with the double's records checked.
#include <gtest/gtest.h>

#include <kavri/cloud/client.hpp>
#include <kavri/cloud/ops.hpp>
#include <kavri/cloud/portals.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>

namespace kavri::cloud {
namespace {

using test::CloudReply;
using test::CloudRule;
using test::CloudService;

// The operations return their results directly, so no channel is needed here. One client serves
// the whole test, and the tests judge an operation by its result, by the requests the double
// recorded and by what the double still holds.
class PortalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves service_ null and client_ without an address; gtest does not run the
    // body after a skip in SetUp.
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    client_.base_url = service_->base_url();
    client_.http = build_cloud_http_client(HttpMode::kHttp1, service_->root_pem());
    // The token is read from the double at each call, so it matches what the service expects in
    // the authorization header.
    client_.token_source = [this]() -> runtime::Task<Result<std::string>> { co_return service_->token(); };
  }

  // The test thread waits for each task before it starts the next, so requests are recorded in the
  // order of the calls. The checks by index, such as seen[3], rely on that.
  template <class T>
  T run(runtime::Task<T> t) {
    auto r = rt_.spawn(std::move(t)).wait();
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Commands steer the double and do not appear in requests(), so they can stand between
  // operations without disturbing the expected counts. A failed command is reported and gives an
  // empty Json.
  Json cmd(Json c) {
    auto r = service_->command(std::move(c));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json();
  }

  // A portal at `dest` with one package of `files` files in its own folder below it.
  std::pair<std::string, std::string> portal_with_package(const std::string& dest, int files) {
    // This goes through the real client and is recorded as a request, so callers clear the
    // requests before the operation they want to examine.
    auto made = run(create_portal(client_, NewPortal{.name = "Team", .dest_path = dest}));
    EXPECT_TRUE(made);
    Json list = Json::array();
    // The files are named f0, f1 and so on. With `files` at 0 the list is empty, but the package
    // still gets its folder.
    for (int i = 0; i < files; ++i) list.push_back({{"name", "f" + std::to_string(i)}, {"data_base64", "eHk="}});
    auto added = cmd({{"op", "add_package"}, {"portal", made->token}, {"packageName", "pkg"}, {"files", list}});
    // The first value is the package's id and the second its folder, which is the destination
    // followed by "/pkg-" and the id.
    return {added.value("package", ""), added.value("path", "")};
  }

  // The target includes the query, so a comparison covers the path sent to the service as well as
  // the order of the calls.
  std::vector<std::string> methods_and_targets() {
    std::vector<std::string> out;
    for (const auto& r : service_->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Asking the double for its records, and not the client for a listing, keeps this check out of
  // the recorded requests.
  std::size_t package_records() { return cmd({{"op", "packages"}})["packages"].size(); }

  runtime::Runtime rt_{2, 2};
  std::unique_ptr<CloudService> service_;
  CloudClient client_;
};

TEST_F(PortalServiceTest, TheEightCallsAndTheirRequests) {
  auto made = run(create_portal(client_, NewPortal{.name = "Team", .require_email = true}));
  ASSERT_TRUE(made) << made.error().text();
  ASSERT_TRUE(run(set_portal_enabled(client_, made->token, false)));
  // An expiry of 0 is a set value and must reach the service; treating it like an unset one would
  // drop it from the body.
  ASSERT_TRUE(run(update_portal(client_, made->token, PortalPatch{.name = "Team 2", .expires_secs = 0})));
  auto copy = run(duplicate_portal(client_, made->token));
  ASSERT_TRUE(copy) << copy.error().text();
  // A deleted portal stays in the list, marked as revoked and disabled. That is why the listing
  // below has two entries and not just the copy.
  ASSERT_TRUE(run(delete_portal(client_, made->token)));
  auto listed = run(list_portals(client_));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "Team 2");
  EXPECT_TRUE((*listed)[0].revoked);
  EXPECT_FALSE((*listed)[0].enabled);
  // No destination was given when the portal was created; the service filled this one in from the
  // name.
  EXPECT_EQ((*listed)[0].dest_path, "Requests/Team");
  EXPECT_EQ((*listed)[1].name, "Team 2 (copy)");
  EXPECT_EQ((*listed)[1].token, copy->token);

  // The status is one the client does not know. It becomes Unknown, and the package is still
  // listed instead of failing the whole reply.
  cmd({{"op", "add_package"}, {"portal", copy->token}, {"senderName", "Ann"}, {"status", "paused"}});
  auto all = run(packages_since(client_, 0));
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->packages.size(), 1u);
  EXPECT_EQ(all->packages[0].status, PackageStatus::Unknown);
  EXPECT_EQ(all->packages[0].sender_name, "Ann");
  // A negative time is not clamped or refused on the client's side: it goes out as since=-5.
  ASSERT_TRUE(run(packages_since(client_, -5)));
  ASSERT_TRUE(run(delete_package(client_, all->packages[0].id)));
  EXPECT_EQ(package_records(), 0u);

  auto seen = service_->requests();
  // Eight operations give nine requests because packages_since is called twice.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "POST /storage/portals");
  // Members that were not set are left out of the body, so no destination is sent and the service
  // can apply its own.
  EXPECT_EQ(seen[0].body, R"({"name":"Team","requireEmail":true})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "PATCH /storage/portals/" + made->token);
  EXPECT_EQ(seen[1].body, R"({"enabled":false})");
  EXPECT_EQ(seen[2].body, R"({"name":"Team 2","expiresSecs":0})");
  EXPECT_EQ(seen[3].method + " " + seen[3].target, "POST /storage/portals/" + made->token + "/duplicate");
  // Duplicating needs nothing but the token in the path, so the POST goes out without a body.
  EXPECT_EQ(seen[3].body_size, 0u);
  EXPECT_EQ(seen[4].method + " " + seen[4].target, "DELETE /storage/portals/" + made->token);
  EXPECT_EQ(seen[5].method + " " + seen[5].target, "GET /storage/portals");
  EXPECT_EQ(seen[6].target, "/storage/portals/packages?since=0");
  EXPECT_EQ(seen[7].target, "/storage/portals/packages?since=-5");
  EXPECT_EQ(seen[8].method + " " + seen[8].target, "DELETE /storage/portals/packages/" + all->packages[0].id);
  for (const auto& r : seen) EXPECT_EQ(r.header("authorization"), "Bearer " + service_->token());

  // An id with a blank and a slash stays inside one path segment.
  service_->clear_requests();
  EXPECT_EQ(run(delete_portal(client_, "a b/c")).error(), CloudError::other("404: no such portal"));
  // The slash must be escaped as %2F. Sent as it is, it would split the id into two segments and
  // address something else.
  EXPECT_EQ(service_->requests().at(0).target, "/storage/portals/a%20b%2Fc");
}

TEST_F(PortalServiceTest, RepliesThatAreNotTheRecord) {
  // In order: a portal without `url`, a portal with a null `message`, a package list without
  // `now`, a package with 2.5 files, a copy with only its token, and a deletion answered without a
  // body. One bad member is enough to refuse a whole list.
  const struct {
    const char* method;
    const char* path;
    CloudReply reply;
  } cases[] = {
      {"GET", "/portals", CloudReply::json(200, {{"portals", {{{"token", "t"}, {"name", "n"}, {"destPath", "d"}}}}})},
      {"GET", "/portals", CloudReply::json(200, {{"portals", {{{"token", "t"}, {"url", "u"}, {"name", "n"}, {"destPath", "d"}, {"message", nullptr}}}}})},
      {"GET", "/portals/packages", CloudReply::json(200, {{"packages", Json::array()}})},
      {"GET", "/portals/packages", CloudReply::json(200, {{"packages", {{{"id", "k"}, {"portalToken", "p"}, {"status", "complete"}, {"files", 2.5}}}}, {"now", 1}})},
      {"POST", "/portals/t/duplicate", CloudReply::json(200, {{"token", "x"}})},
      {"DELETE", "/portals/packages/k", CloudReply{.status = 204}},
  };
  for (const auto& c : cases) {
    // The rule names the path alone, yet it also answers packages_since, whose request carries a
    // query.
    service_->script(CloudRule{.method = c.method, .path = c.path, .reply = c.reply});
    std::optional<CloudError> e;
    // The operations return results of different types, so a generic lambda takes any of them and
    // keeps just the error, which has the same type throughout.
    auto keep = [&](const auto& r) {
      if (!r) e = r.error();
    };
    // As a std::string the path is compared by content; two plain character pointers would be
    // compared by address.
    std::string path = c.path;
    if (path == "/portals") keep(run(list_portals(client_)));
    else if (path == "/portals/packages") keep(run(packages_since(client_, 0)));
    else if (path == "/portals/t/duplicate") keep(run(duplicate_portal(client_, "t")));
    else keep(run(delete_package(client_, "k")));
    ASSERT_TRUE(e) << c.path;
    EXPECT_TRUE(e->text().starts_with("bad response: ")) << e->text();
  }
  // An empty object is enough for a deletion. It is the missing body of the 204 above that makes a
  // bad response, not the lack of members.
  service_->script(CloudRule{.method = "DELETE", .path = "/portals/packages/k", .reply = CloudReply::json(200, Json::object())});
  EXPECT_TRUE(run(delete_package(client_, "k")));
  service_->script(CloudRule{.method = "GET", .path = "/portals", .reply = CloudReply::json(403, {{"error", "plan"}})});
  EXPECT_EQ(run(list_portals(client_)).error(), CloudError::other("403: plan"));
}

TEST_F(PortalServiceTest, PackageWithFilesDeletesFolderThenRecord) {
  auto [id, path] = portal_with_package("Requests/Team", 2);
  service_->clear_requests();
  auto r = run(delete_package_with_folder(client_, {.id = id, .path = path, .files = 2, .dest_path = "Requests/Team"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::holds_alternative<PackageRemoved>(*r));
  // The listing comes first because it decides whether the folder may go, and the record goes
  // last. If the folder's deletion fails, the record is still there to name the folder. In the
  // query the slashes of the path stay unescaped, unlike those in an id.
  EXPECT_EQ(methods_and_targets(), (std::vector<std::string>{
                                       "GET /storage/list?path=Requests/Team/pkg-" + id,
                                       "DELETE /storage/file?path=Requests/Team/pkg-" + id + "&dir=1",
                                       "DELETE /storage/portals/packages/" + id,
                                   }));
  EXPECT_FALSE(service_->stat(path));
  // Only the package's own folder is removed; the destination that holds it stays.
  EXPECT_TRUE(service_->stat("Requests/Team"));
  EXPECT_EQ(package_records(), 0u);
}

TEST_F(PortalServiceTest, PackageClaimingFilesWithNoneThereIsKept) {
  // The two rounds cover an empty folder and one that is gone. For a package that claims 3 files
  // both mean the same: nothing is deleted, and the answer is PackageKept after a single listing.
  for (bool missing : {false, true}) {
    auto [id, path] = portal_with_package("Requests/Team", 0);
    if (missing) {
      ASSERT_TRUE(run(delete_path(client_, path, true)));
    }
    service_->clear_requests();
    auto r = run(delete_package_with_folder(client_, {.id = id, .path = path, .files = 3, .dest_path = "Requests/Team"}));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(std::holds_alternative<PackageKept>(*r));
    EXPECT_EQ(std::get<PackageKept>(*r).path, path);
    EXPECT_EQ(methods_and_targets(), std::vector<std::string>{"GET /storage/list?path=" + path});
  }
  // Each round adds one package and neither is deleted, which makes two.
  EXPECT_EQ(package_records(), 2u);
}

TEST_F(PortalServiceTest, RefusedListingDeletesNothing) {
  auto [id, path] = portal_with_package("Requests/Team", 1);
  // Clearing the requests on the next line does not clear the scripted rule, so the 403 still
  // answers the listing.
  service_->script(CloudRule{.method = "GET", .path = "/list", .reply = CloudReply::json(403, {{"error", "forbidden"}})});
  service_->clear_requests();
  auto r = run(delete_package_with_folder(client_, {.id = id, .path = path, .files = 1, .dest_path = "Requests/Team"}));
  ASSERT_FALSE(r);
  // A refused listing says nothing about what is in the folder, so it ends the operation as an
  // error and is not treated like a missing folder.
  EXPECT_EQ(r.error(), CloudError::other("403: forbidden"));
  EXPECT_EQ(methods_and_targets().size(), 1u);
  EXPECT_TRUE(service_->stat(path));
  EXPECT_EQ(package_records(), 1u);
}

TEST_F(PortalServiceTest, NoFilesAnnouncedDeletesOnlyAnEmptyFolder) {
  // Empty folder: deleted, then the record.
  auto [id, path] = portal_with_package("Requests/Team", 0);
  service_->clear_requests();
  auto r = run(delete_package_with_folder(client_, {.id = id, .path = path, .files = 0, .dest_path = "Requests/Team"}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::holds_alternative<PackageRemoved>(*r));
  // The three are the listing, the folder's deletion and the record's deletion.
  EXPECT_EQ(methods_and_targets().size(), 3u);
  EXPECT_FALSE(service_->stat(path));

  // A folder that holds something although the package claims nothing: the record goes, the
  // folder stays.
  auto [id2, path2] = portal_with_package("Requests/Team", 1);
  service_->clear_requests();
  // The package claims 0 files but its folder holds one. The contents found by the listing win
  // over the claim, so the folder is not deleted.
  auto kept = run(delete_package_with_folder(client_, {.id = id2, .path = path2, .files = 0, .dest_path = "Requests/Team"}));
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_TRUE(std::holds_alternative<PackageFolderKept>(*kept));
  // PackageFolderKept has two causes, and `outside` tells them apart: here the folder lies within
  // the destination and was kept for what it holds.
  EXPECT_FALSE(std::get<PackageFolderKept>(*kept).outside);
  EXPECT_EQ(methods_and_targets(),
            (std::vector<std::string>{"GET /storage/list?path=" + path2, "DELETE /storage/portals/packages/" + id2}));
  EXPECT_TRUE(service_->stat(path2));
  EXPECT_EQ(package_records(), 0u);
}

TEST_F(PortalServiceTest, FoldersOutsideTheDestinationAreNeverDeleted) {
  service_->put_file("Requests/Team/keep.txt", "mine");
  service_->put_file("Other/keep.txt", "mine");
  // The list has the root, the parent, the destination itself with and without a closing slash, a
  // different folder, and a path that leaves the destination by its own steps:
  // Requests/Team/../../Other ends at Other. A plain comparison of the beginnings would let that
  // last one through.
  for (const char* p : {"/", "..", "Requests/Team", "Requests/Team/", "Other", "Requests/Team/../../Other"}) {
    auto made = run(create_portal(client_, NewPortal{.name = "Team", .dest_path = "Requests/Team"}));
    ASSERT_TRUE(made);
    auto added = cmd({{"op", "add_package"}, {"portal", made->token}, {"path", p}, {"count", 1}});
    // Creating the portal in this round was a request as well, so it has to be cleared before the
    // deletion is examined.
    service_->clear_requests();
    auto r = run(delete_package_with_folder(
        client_, {.id = added.value("package", ""), .path = std::string(p), .files = 1, .dest_path = "Requests/Team"}));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(std::holds_alternative<PackageFolderKept>(*r)) << p;
    EXPECT_EQ(std::get<PackageFolderKept>(*r).path, p);
    // There is no listing among the requests: the path alone settles that the folder is off
    // limits, and only the record is deleted.
    EXPECT_EQ(methods_and_targets(),
              std::vector<std::string>{"DELETE /storage/portals/packages/" + added.value("package", "")})
        << p;
  }
  EXPECT_TRUE(service_->stat("Requests/Team/keep.txt"));
  EXPECT_TRUE(service_->stat("Other/keep.txt"));

  // Without a path only the record is deleted.
  auto made = run(create_portal(client_, NewPortal{.name = "T"}));
  auto added = cmd({{"op", "add_package"}, {"portal", made->token}, {"path", nullptr}});
  service_->clear_requests();
  // The claim of 4 files does not matter without a path, since there is no folder to list or keep;
  // the result is PackageRemoved and not one of the kept answers.
  auto r = run(delete_package_with_folder(client_, {.id = added.value("package", ""), .path = std::nullopt, .files = 4, .dest_path = "Requests/T"}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<PackageRemoved>(*r));
  EXPECT_EQ(methods_and_targets(), std::vector<std::string>{"DELETE /storage/portals/packages/" + added.value("package", "")});
}

TEST_F(PortalServiceTest, RecordFailureAfterTheFolderThenASecondAttemptKeeps) {
  auto [id, path] = portal_with_package("Requests/Team", 1);
  // The failure is placed on the last step, after the folder has already been deleted, so the
  // operation ends halfway with the record left behind.
  service_->script(CloudRule{.method = "DELETE", .path = "/portals/packages/" + id, .reply = CloudReply::json(500, {{"error", "db"}})});
  auto r = run(delete_package_with_folder(client_, {.id = id, .path = path, .files = 1, .dest_path = "Requests/Team"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CloudError::other("500: db"));
  EXPECT_FALSE(service_->stat(path));
  // The second attempt finds no folder although the package claims 1 file, the same state as a
  // package whose files never arrived. It answers PackageKept and does not try the record again,
  // so the record stays until it is deleted by itself.
  auto again = run(delete_package_with_folder(client_, {.id = id, .path = path, .files = 1, .dest_path = "Requests/Team"}));
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<PackageKept>(*again));
  EXPECT_EQ(package_records(), 1u);
}

}  // namespace
}  // namespace kavri::cloud
