// The stores of the conformance suite, each started once per test program: local folders, the
// store in memory, and the HTTP stores behind the fault proxy (s3rver, moto, azurite, the GCS
// double, the Drive double, and moto through the multiconnect lanes' S3 stores). A new store
// is one more entry of store_factories().
#include <gtest/gtest.h>

#include "conformance.hpp"
#include "kavri/http/http.hpp"
#include "kavri/objstore/azure.hpp"
#include "kavri/objstore/s3.hpp"
#include "kavri/s3/backend.hpp"
#include "kavri/s3/gdrive_store.hpp"
#include "kavri/test/gdrive_double.hpp"
#include "kavri/test/temp_dir.hpp"
#include "kavri/test_gcs/gcs_double.hpp"
#include "kavri/test_mem/mem_store.hpp"
#include "kavri/test_objstore/servers.hpp"

namespace kavri::objstore::testing {

namespace {

using test_objstore::Azurite;
using test_objstore::Moto;
using test_objstore::S3rver;

// The 1 ms base delay keeps retries quick and lets the retry_after case tell a wait asked for by
// the server from ordinary back-off. The number of retries and the time limit come from the case.
RetryConfig retry_of(const StoreOptions& o) {
  RetryConfig r;
  r.base_delay = std::chrono::milliseconds(1);
  r.max_retries = o.max_retries;
  r.request_timeout = o.request_timeout;
  return r;
}

struct LocalEnv : StoreEnv {
  test::TempDir dir{"conformance-local"};
  LocalEnv() {
    name = "local";
    // Dot segments have a meaning of their own in file system paths, so the cases marked
    // N::kDotSegments do not fit this store.
    holds_dot_segments = false;
    store = *make_local({dir.path.string()});
    // The store must be set before this line, as the lambda copies it. Options are ignored: each
    // call returns the same store.
    make = [s = store](const StoreOptions&) { return s; };
  }
};

struct MemEnv : StoreEnv {
  MemEnv() {
    name = "memory";
    // The page size is fixed here because make() ignores the options; pages of two let the paged
    // cases cross page borders in this store as well.
    store = test_mem::make_mem_store({.page_size = 2});
    make = [s = store](const StoreOptions&) { return s; };
  }
};

// An S3 server on loopback with the proxy in front: path-style requests to the proxy's
// address, which forwards the signed Host unchanged.
template <class Server>
struct S3Env : StoreEnv {
  // Members are destroyed in reverse order, so the proxy goes before the server it forwards to.
  std::unique_ptr<Server> srv;
  std::unique_ptr<test_proxy::FaultProxy> px;
  std::string bucket, key, secret;
  StorePtr build(const StoreOptions& o) {
    S3Config c;
    c.bucket = bucket;
    // Without the proxy the requests reach the server directly, neither disturbed by faults nor
    // recorded; replaced_midway relies on this for its second writer.
    c.endpoint = o.via_proxy ? px->url() : srv->endpoint();
    // The bucket goes into the path, since a numeric loopback address cannot take it as a host
    // prefix.
    c.virtual_hosted = false;
    c.allow_http = true;
    c.credentials = S3Credentials{key, secret};
    c.page_size = o.page_size;
    c.list_limits = o.list_limits;
    c.retry = retry_of(o);
    return *make_s3(std::move(c));
  }
  // Call this last: the server must be running, and bucket, keys and common_page_size must be set,
  // because the default store is built from them here.
  void finish(runtime::Runtime& rt) {
    px = std::make_unique<test_proxy::FaultProxy>(rt, srv->port);
    proxy = px.get();
    // Captures the environment itself, so it must stay at its address. It lives behind a
    // unique_ptr, and moving that pointer does not move the object.
    make = [this](const StoreOptions& o) { return build(o); };
    // Comes after the proxy is made, since build() asks it for its address.
    store = build(StoreOptions{.page_size = common_page_size});
  }
};

std::unique_ptr<StoreEnv> start_s3rver(runtime::Runtime& rt) {
  auto e = std::make_unique<S3Env<S3rver>>();
  e->name = "s3rver";
  e->bucket = "kavri-conformance";
  e->key = S3rver::kKey;
  e->secret = S3rver::kSecret;
  e->common_page_size = 1000;
  // The basic case then leaves out the check on how the odd key is spelled in a listing, but still
  // writes, reads and counts it.
  e->lists_odd_keys = false;
  // The bucket is named when the server starts, so no request to create it is needed, unlike with
  // moto.
  e->srv = std::make_unique<S3rver>(std::vector<std::string>{e->bucket});
  if (!e->srv->ok()) throw std::runtime_error("s3rver: " + e->srv->error);
  e->finish(rt);
  return e;
}

std::unique_ptr<StoreEnv> start_moto(runtime::Runtime& rt) {
  auto e = std::make_unique<S3Env<Moto>>();
  e->name = "moto";
  e->bucket = "kavri-conformance";
  e->key = "testing";
  e->secret = "testing";
  e->srv = std::make_unique<Moto>();
  if (!e->srv->ok()) throw std::runtime_error("moto: " + e->srv->error);
  http::Request req;
  req.method = "PUT";
  req.url = e->srv->endpoint() + "/" + e->bucket;
  // Sent straight to the server before the proxy exists, so it does not show among the requests
  // the cases look through. wait() holds the caller until the bucket is there, which the first
  // store needs.
  auto made = rt.spawn(http::Client().send(req)).wait();
  // A reply with another status is shown by its body, a failed request by its error, as made holds
  // no response then.
  if (!made || made->status != 200) throw std::runtime_error("moto: create bucket: " + (made ? made->body : made.error().message));
  e->finish(rt);
  return e;
}

struct AzureEnv : StoreEnv {
  std::unique_ptr<Azurite> srv;
  std::unique_ptr<test_proxy::FaultProxy> px;
  StorePtr build(const StoreOptions& o) {
    AzureConfig c;
    c.container = "kavri-conformance";
    c.emulator = true;
    // The emulator expects the account name as the first segment of the path, so it is appended to
    // either address.
    c.endpoint = (o.via_proxy ? px->url() : "http://127.0.0.1:" + std::to_string(srv->port)) + "/devstoreaccount1";
    c.page_size = o.page_size;
    c.list_limits = o.list_limits;
    c.retry = retry_of(o);
    return *make_azure(std::move(c));
  }
};

std::unique_ptr<StoreEnv> start_azurite(runtime::Runtime& rt) {
  auto e = std::make_unique<AzureEnv>();
  e->name = "azurite";
  // The control-chars case then reads its keys back by name and does not list them.
  e->lists_control_chars = false;
  e->srv = std::make_unique<Azurite>();
  if (!e->srv->ok()) throw std::runtime_error("azurite: " + e->srv->error);
  e->px = std::make_unique<test_proxy::FaultProxy>(rt, e->srv->port);
  e->proxy = e->px.get();
  AzureConfig c;
  c.container = "kavri-conformance";
  c.emulator = true;
  c.endpoint = e->srv->endpoint();
  // The container has to exist before a case writes to it. It is made through a store of its own,
  // pointed directly at the server.
  auto made = rt.spawn((*make_azure_store(c))->create_container()).wait();
  if (!made) throw std::runtime_error("azurite: " + made.error().message);
  // The raw pointer stays good when the unique_ptr is handed on, and the function is a member of
  // the very object it points to.
  e->make = [p = e.get()](const StoreOptions& o) { return p->build(o); };
  e->store = e->build(StoreOptions{});
  return e;
}

struct GcsEnv : StoreEnv {
  std::unique_ptr<test_gcs::GcsDouble> dbl;
  test_gcs::ServiceAccountKey key;
  std::unique_ptr<test_proxy::FaultProxy> px;
  StorePtr build(const StoreOptions& o) {
    GcsConfig c;
    c.bucket = "kavri-gcs";
    // The proxy address replaces the double's for the object requests, while the service account
    // key keeps the token address it was made with.
    c.url = o.via_proxy ? px->url() : dbl->url();
    c.service_account_json = key.json;
    c.page_size = o.page_size;
    c.list_limits = o.list_limits;
    c.retry = retry_of(o);
    return *make_gcs(std::move(c));
  }
};

std::unique_ptr<StoreEnv> start_gcs(runtime::Runtime& rt) {
  auto e = std::make_unique<GcsEnv>();
  e->name = "gcs";
  e->dbl = std::make_unique<test_gcs::GcsDouble>(rt, "kavri-gcs");
  e->key = test_gcs::make_key("tester@kavri-test.iam.gserviceaccount.com", e->dbl->token_uri());
  // The double must know the public half before a store presents a token request signed with the
  // private one.
  e->dbl->trust(e->key.email, e->key.public_pem);
  auto url = e->dbl->url();
  e->px = std::make_unique<test_proxy::FaultProxy>(rt, static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  e->proxy = e->px.get();
  // Media reads ask alt=media (a plain GET of the object is its metadata); a new object is
  // named in the upload's query.
  e->read_request = [](std::string piece) { return test_proxy::Match{.method = "GET", .path = std::move(piece), .query = "alt=media"}; };
  // No path is given, because the object's name stands in the query and the piece is looked for
  // there.
  e->write_request = [](std::string piece) { return test_proxy::Match{.method = "POST", .query = std::move(piece)}; };
  e->make = [p = e.get()](const StoreOptions& o) { return p->build(o); };
  e->store = e->build(StoreOptions{});
  return e;
}

// The Drive double behind the proxy, reached through a Drive session of its own per store.
// Drive names its files by ids in its requests: the faults find a case's requests through
// the double, which knows what each id is called.
struct DriveEnv : StoreEnv {
  std::unique_ptr<kavri::testing::DriveDouble> dbl;
  std::unique_ptr<test_proxy::FaultProxy> px;
  StorePtr build(const StoreOptions& o) {
    auto opts = std::make_shared<s3::gdrive::DriveOptions>();
    // One base for the API, the uploads and the token requests, so all of them pass the proxy or
    // none does.
    std::string base = o.via_proxy ? px->url() : dbl->base();
    opts->endpoints.api_base = base + "/drive/v3";
    opts->endpoints.upload_base = base + "/upload/drive/v3/files";
    opts->endpoints.token_url = base + "/token";
    opts->endpoints.auth_url = base + "/o/oauth2/v2/auth";
    // Drive's own budgets of attempts, with short back-offs; a Retry-After still holds.
    opts->timings.retry_wait = std::chrono::milliseconds(1);
    opts->timings.upload_retry_unit = std::chrono::milliseconds(1);
    // The case's listing limits are mapped to Drive's own; without them the endless listings would
    // run to larger bounds and might not end within 20 s.
    opts->limits.list_pages = o.list_limits.max_pages;
    opts->limits.list_entries = o.list_limits.max_entries;
    // A session that falls back to asking a user for consent gets an error at once instead of
    // opening a browser during a test run.
    opts->open_browser = [](std::string_view) -> Result<void> { return fail("no browser in tests"); };
    opts->show_url = [](std::string_view) {};
    // Each build gets a refresh token of its own, so the stores of different cases do not share a
    // session.
    auto session = s3::gdrive::open_drive_session(dbl->issue_refresh_token(), opts);
    if (!session) throw std::runtime_error("drive session: " + session.error().message);
    s3::gdrive::DriveStoreConfig c;
    c.page_size = o.page_size;
    // The request limit is passed on but max_retries is not, so here a case bounds the time of an
    // attempt and not their number.
    c.request_timeout = o.request_timeout;
    return s3::gdrive::make_drive_store(std::move(*session), c);
  }
  // The comparison is for the whole name, not a part of it, so a piece must be exactly what the
  // file or folder is called. The pointer to the double stays good while the proxy holds the
  // match, since px is declared later and destroyed first.
  std::function<bool(std::string_view)> named(std::string name) {
    return [d = dbl.get(), name = std::move(name)](std::string_view target) { return d->name_in(target) == name; };
  }
};

std::unique_ptr<StoreEnv> start_drive(runtime::Runtime& rt) {
  // The session's OAuth client, as the product reads it.
  ::setenv("KAVRI_GDRIVE_CLIENT_ID", "test-client.apps", 1);
  ::setenv("KAVRI_GDRIVE_CLIENT_SECRET", "test-secret", 1);
  auto e = std::make_unique<DriveEnv>();
  e->name = "gdrive";
  e->dbl = std::make_unique<kavri::testing::DriveDouble>();
  auto base = e->dbl->base();
  e->px = std::make_unique<test_proxy::FaultProxy>(rt, static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))));
  e->proxy = e->px.get();
  auto* p = e.get();
  e->read_request = [p](std::string piece) {
    return test_proxy::Match{.method = "GET", .query = "alt=media", .when = p->named(std::move(piece))};
  };
  e->write_request = [p](std::string piece) {
    // The upload_id is present once a resumable upload has been opened, so the fault falls on the
    // request carrying the bytes and not on the one that starts the upload.
    return test_proxy::Match{.method = "PUT", .query = "upload_id=", .when = p->named(std::move(piece))};
  };
  e->list_request = [p](std::string dir) {
    // A folder listing is a search on the files collection, so the path is the same for all
    // folders; the name lookup picks out the case's own.
    return test_proxy::Match{.method = "GET", .path = "/drive/v3/files", .query = "q=", .when = p->named(std::move(dir))};
  };
  e->make = [p](const StoreOptions& o) { return p->build(o); };
  e->store = e->build(StoreOptions{.page_size = e->common_page_size});
  return e;
}

// moto through the multiconnect lanes' stores: the integration's S3 configuration bound to a
// lane's local address (127.0.0.2, 127.0.0.3 on loopback), the parts of a multipart write
// taken by both lanes in turn.
struct LanesEnv : S3Env<Moto> {
  // One store bound to the given local address; the proxy sees that address as the sender, which
  // is how the multipart case tells the lanes apart.
  StorePtr lane(const StoreOptions& o, std::string address) {
    s3::Profile profile;
    profile.bucket = bucket;
    profile.endpoint = o.via_proxy ? px->url() : srv->endpoint();
    profile.path_style = true;
    profile.allow_http = true;
    profile.access_key = key;
    auto c = s3::s3_config(profile, secret, std::move(address));
    c.page_size = o.page_size;
    c.list_limits = o.list_limits;
    c.retry = retry_of(o);
    auto made = make_s3(std::move(c));
    if (!made) throw std::runtime_error("lane store: " + made.error().message);
    return *made;
  }
};

std::unique_ptr<StoreEnv> start_moto_lanes(runtime::Runtime& rt) {
  auto e = std::make_unique<LanesEnv>();
  e->name = "moto_lanes";
  e->bucket = "kavri-conformance-lanes";
  e->key = "testing";
  e->secret = "testing";
  e->srv = std::make_unique<Moto>();
  if (!e->srv->ok()) throw std::runtime_error("moto: " + e->srv->error);
  http::Request req;
  req.method = "PUT";
  req.url = e->srv->endpoint() + "/" + e->bucket;
  auto made = rt.spawn(http::Client().send(req)).wait();
  if (!made || made->status != 200) throw std::runtime_error("moto: create bucket: " + (made ? made->body : made.error().message));
  // The proxy is set up here rather than by finish(), which would build plain stores with build()
  // and no local address.
  e->px = std::make_unique<test_proxy::FaultProxy>(rt, e->srv->port);
  e->proxy = e->px.get();
  auto* p = e.get();
  e->make = [p](const StoreOptions& o) { return p->lane(o, "127.0.0.2"); };
  e->store = e->lane(StoreOptions{.page_size = e->common_page_size}, "127.0.0.2");
  // The default store doubles as the first lane, so this list has two addresses, the number the
  // multipart case expects to see.
  e->part_stores = {e->store, e->lane(StoreOptions{.page_size = e->common_page_size}, "127.0.0.3")};
  return e;
}

// An empty optional means that nothing the store needs is missing; these stores run inside the
// test program and need no outside server.
std::optional<std::string> nothing_missing() { return std::nullopt; }

}  // namespace

// The table holds functions, so reading it starts no server. The names are matched by
// known_faults(), where "s3rver" must be spelled the same.
const std::vector<StoreFactory>& store_factories() {
  static const std::vector<StoreFactory> all = {
      {"local", nothing_missing, [](runtime::Runtime&) -> std::unique_ptr<StoreEnv> { return std::make_unique<LocalEnv>(); }},
      {"memory", nothing_missing, [](runtime::Runtime&) -> std::unique_ptr<StoreEnv> { return std::make_unique<MemEnv>(); }},
      {"s3rver", S3rver::missing, start_s3rver},
      {"moto", Moto::missing, start_moto},
      {"azurite", Azurite::missing, start_azurite},
      {"gcs", nothing_missing, start_gcs},
      {"gdrive", nothing_missing, start_drive},
      {"moto_lanes", Moto::missing, start_moto_lanes},
  };
  return all;
}

}  // namespace kavri::objstore::testing
