// The branding calls and tasks against the cloud service double on loopback: the logo stamp,
// logo downloads that fail quietly or come too large, the upload's type and size checks before
// any token or traffic, and replies that are not branding records.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <kavri/cloud/branding.hpp>
#include <kavri/cloud/client.hpp>
#include <kavri/core/base64.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/test/cloud_service.hpp>

namespace kavri::cloud {
namespace {

using test::CloudReply;
using test::CloudRule;
using test::CloudService;

// Each test gets its own service double and its own channel. The tasks report only through that
// channel, so a test reads a result by running the task to its end and then taking the message it
// posted.
class BrandingServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with service_ still null, and gtest then leaves out the test
    // body, so the bodies may use service_ without a check.
    if (auto why = CloudService::missing()) GTEST_SKIP() << *why;
    auto s = CloudService::start();
    ASSERT_TRUE(s) << s.error().message;
    service_ = std::move(*s);
    auto [tx, rx] = runtime::unbounded_channel<BrandingMsg>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  CloudClient client() {
    CloudClient c;
    c.base_url = service_->base_url();
    c.http = build_cloud_http_client(HttpMode::kHttp1, service_->root_pem());
    // The captured `this` lives in the lambda object and not in the coroutine's frame, so the
    // client holding this function must outlive the token task. The counter lets a test prove that
    // no token was asked for.
    c.token_source = [this]() -> runtime::Task<Result<std::string>> {
      token_calls_.fetch_add(1);
      co_return service_->token();
    };
    return c;
  }

  // Runs one task to its end and takes the one message it posted.
  BrandingMsg run(runtime::Task<void> t) {
    // The wait blocks until the task is over, so its message is already in the channel and the
    // non-blocking try_recv below is enough. It also keeps temporaries in the caller's expression,
    // such as client(), alive for the whole task.
    auto r = rt_.spawn(std::move(t)).wait();
    EXPECT_TRUE(r.has_value());
    auto msg = rx_->try_recv();
    EXPECT_TRUE(msg.has_value()) << "the task posted nothing";
    // Besides catching a second message, this keeps a leftover from being taken for the answer of
    // the next run in the same test.
    EXPECT_FALSE(rx_->try_recv().has_value()) << "the task posted twice";
    // The checks above do not stop the test, so an empty optional can reach this line; a default
    // message stands in for it.
    return msg ? std::move(*msg) : BrandingMsg{};
  }

  // Taken by value because the command name is added to the same object as the fields. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  void set_branding(nlohmann::json fields) {
    fields["op"] = "set_branding";
    ASSERT_TRUE(service_->command(fields));
  }
  void store_logo(const std::string& bytes, std::int64_t updated_at) {
    // The bytes travel inside a JSON command, which is why they go as base64. The time is set by
    // the caller, so tests can compare against a known stamp.
    set_branding({{"logo_base64", core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))}, {"logoMime", "image/png"}, {"updatedAt", updated_at}});
  }
  int logo_gets() {
    int n = 0;
    // The full path is compared, so the fetch of the record itself, which is also a GET, is not
    // counted.
    for (const auto& r : service_->requests())
      if (r.method == "GET" && r.path == "/storage/branding/logo") ++n;
    return n;
  }

  runtime::Runtime rt_{2, 2};
  std::unique_ptr<CloudService> service_;
  std::atomic<int> token_calls_{0};
  // The channel ends are optional because they are made in SetUp, and because resetting the
  // receiver is how a test closes the channel.
  std::optional<BrandingSender> tx_;
  std::optional<runtime::Receiver<BrandingMsg>> rx_;
};

TEST_F(BrandingServiceTest, TheStampDecidesWhetherTheLogoIsDownloaded) {
  store_logo("logo-bytes", 7);
  struct Case {
    // The stored time is 7. Stamp 7 matches and saves the download, stamp 6 differs, and no stamp
    // at all means nothing is held yet, so both of those download.
    std::optional<std::int64_t> stamp;
    bool downloads;
  } cases[] = {{7, false}, {6, true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    // Without this the count of logo downloads would add up over the cases instead of standing for
    // one.
    service_->clear_requests();
    auto msg = run(fetch_branding(client(), c.stamp, *tx_));
    const auto& loaded = std::get<BrandingLoaded>(msg);
    ASSERT_TRUE(loaded.branding) << loaded.branding.error().text();
    EXPECT_TRUE(loaded.branding->has_logo);
    EXPECT_EQ(loaded.branding->updated_at, 7);
    EXPECT_EQ(loaded.branding->logo_mime, "image/png");
    EXPECT_EQ(loaded.branding->logo_bytes, 10u);
    EXPECT_EQ(logo_gets(), c.downloads ? 1 : 0);
    if (c.downloads) {
      EXPECT_EQ(loaded.logo, "logo-bytes");
    } else {
      EXPECT_FALSE(loaded.logo);
    }
  }
  // A record without updatedAt has its logo downloaded whatever the stamp.
  service_->clear_requests();
  // Rule paths leave out the /storage prefix that recorded requests carry. This rule replaces the
  // record only: the logo request is still answered with the bytes stored at the top of the test.
  service_->script(CloudRule{"GET", "/branding", false, "", 1,
                             CloudReply::json(200, {{"allowed", true}, {"hasLogo", true}})});
  auto msg = run(fetch_branding(client(), 7, *tx_));
  EXPECT_EQ(std::get<BrandingLoaded>(msg).logo, "logo-bytes");
}

TEST_F(BrandingServiceTest, AnEmptyRecordHasDefaultsAndNoDownload) {
  // With `hasLogo` absent the default is false, and that alone keeps the logo from being
  // requested, even though no stamp is given.
  service_->script(CloudRule{"GET", "/branding", false, "", 1, CloudReply::json(200, nlohmann::json::object())});
  auto msg = run(fetch_branding(client(), std::nullopt, *tx_));
  const auto& loaded = std::get<BrandingLoaded>(msg);
  ASSERT_TRUE(loaded.branding);
  EXPECT_EQ(*loaded.branding, Branding{});
  EXPECT_FALSE(loaded.logo);
  EXPECT_EQ(logo_gets(), 0);
}

TEST_F(BrandingServiceTest, AFailedOrOversizedLogoGivesNoLogoAndNoError) {
  // The stored logo makes the record say there is one, so the download is attempted in each round.
  // Its byte "x" is never delivered, because a scripted reply takes its place.
  store_logo("x", 3);
  CloudReply too_big;
  too_big.headers.emplace_back("content-type", "image/png");
  // One byte over the limit: 524,289 bytes where 524,288 are allowed.
  too_big.body = std::string(kMaxLogoBytes + 1, 'a');
  const CloudReply replies[] = {CloudReply::json(404, {{"error", "no logo"}}), CloudReply::json(500, {{"error", "boom"}}),
                                too_big};
  for (const auto& reply : replies) {
    service_->script(CloudRule{"GET", "/branding/logo", false, "", 1, reply});
    auto msg = run(fetch_branding(client(), std::nullopt, *tx_));
    const auto& loaded = std::get<BrandingLoaded>(msg);
    ASSERT_TRUE(loaded.branding) << reply.status;
    // The record still says there is a logo although no bytes came, so a receiver must look at
    // `logo` itself before using it.
    EXPECT_TRUE(loaded.branding->has_logo);
    EXPECT_FALSE(loaded.logo) << reply.status;
  }
}

TEST_F(BrandingServiceTest, ARecordThatIsNotBrandingFailsTheFetch) {
  service_->script(CloudRule{"GET", "/branding", false, "", 1, CloudReply::json(200, {{"name", nullptr}})});
  auto msg = run(fetch_branding(client(), std::nullopt, *tx_));
  const auto& loaded = std::get<BrandingLoaded>(msg);
  ASSERT_FALSE(loaded.branding);
  // A search by rfind from position 0 can match only at the start, so this pins the prefix and
  // leaves the decoder's wording open.
  EXPECT_EQ(loaded.branding.error().text().rfind("bad response: ", 0), 0u) << loaded.branding.error().text();
  EXPECT_FALSE(loaded.logo);
}

TEST_F(BrandingServiceTest, TheNameIsSavedAsGiven) {
  // The outer blanks must survive: the name is not trimmed, while the upload's image type is.
  auto msg = run(save_brand_name(client(), "  Acme & Co  ", *tx_));
  const auto& saved = std::get<BrandingNameSaved>(msg);
  ASSERT_TRUE(saved.branding) << saved.branding.error().text();
  EXPECT_EQ(saved.branding->name, "  Acme & Co  ");
  auto reqs = service_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].body, R"({"name":"  Acme & Co  "})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // A plan without branding: the service's refusal is the error.
  set_branding({{"allowed", false}});
  // The assignment replaces the message that `saved` refers into, so `saved` must not be used from
  // here on. The error text is the HTTP status, a colon and the service's own message.
  msg = run(save_brand_name(client(), "x", *tx_));
  EXPECT_EQ(std::get<BrandingNameSaved>(msg).branding.error().text(), "403: branding needs a paid plan");
}

TEST_F(BrandingServiceTest, TheUploadSendsTheTrimmedTypeAndTheSize) {
  // Exactly the limit, the largest logo that is still sent; the refusal test starts one byte
  // higher at 524,289.
  const std::string logo(524'288, '\x42');
  auto msg = run(upload_brand_logo(client(), logo, " image/png\n", *tx_));
  const auto& saved = std::get<BrandingLogoSaved>(msg);
  ASSERT_TRUE(saved.branding) << saved.branding.error().text();
  EXPECT_TRUE(saved.branding->has_logo);
  EXPECT_EQ(saved.branding->logo_bytes, 524'288u);
  EXPECT_EQ(saved.bytes, logo);
  auto reqs = service_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("content-type"), "image/png");
  EXPECT_EQ(reqs[0].header("x-kavri-size"), "524288");
  EXPECT_EQ(reqs[0].body_size, 524'288u);

  // An empty logo is sent too: the service decides.
  service_->clear_requests();
  msg = run(upload_brand_logo(client(), "", "image/webp", *tx_));
  reqs = service_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("x-kavri-size"), "0");
}

TEST_F(BrandingServiceTest, ARefusedLogoCostsNoTokenAndNoTraffic) {
  // Types match by exact case, and the refusal quotes the type after trimming. Sizes are shown in
  // units of 1024 with one decimal: 600,000 / 1024 gives 585.9 KB, and 1,048,576 is shown as 1.0
  // MB. At 524,289 bytes the rounding gives 512.0 KB, the same text as the limit, though the size
  // is over it.
  struct Case {
    std::size_t size;
    const char* mime;
    const char* text;
  } cases[] = {
      {10, "image/PNG", R"(unsupported image type "image/PNG" (use PNG, JPEG or WebP))"},
      {10, "image/jpg", R"(unsupported image type "image/jpg" (use PNG, JPEG or WebP))"},
      {10, "  image/gif ", R"(unsupported image type "image/gif" (use PNG, JPEG or WebP))"},
      {524'289, "image/png", "logo too large (512.0 KB; max 512.0 KB)"},
      {600'000, "image/jpeg", "logo too large (585.9 KB; max 512.0 KB)"},
      {1'048'576, "image/webp", "logo too large (1.0 MB; max 512.0 KB)"},
  };
  for (const auto& c : cases) {
    const std::string bytes(c.size, 'z');
    auto msg = run(upload_brand_logo(client(), bytes, c.mime, *tx_));
    const auto& saved = std::get<BrandingLogoSaved>(msg);
    ASSERT_FALSE(saved.branding);
    // The comparison is with the whole error and not only its text; it has no status in front
    // because no reply was involved.
    EXPECT_EQ(saved.branding.error(), CloudError::other(c.text));
    EXPECT_EQ(saved.bytes, bytes);  // given back all the same
  }
  // The counter is never reset, so zero here covers all the cases: the checks run before the token
  // source is called.
  EXPECT_EQ(token_calls_.load(), 0);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(BrandingServiceTest, RemovalAndRepliesWithoutARecord) {
  store_logo("old", 4);
  auto msg = run(remove_brand_logo(client(), *tx_));
  const auto& removed = std::get<BrandingLogoRemoved>(msg);
  ASSERT_TRUE(removed.branding) << removed.branding.error().text();
  EXPECT_FALSE(removed.branding->has_logo);
  // The double moves the time on from 4 to 5 when the logo is removed, so a stamp taken before the
  // removal no longer matches.
  EXPECT_EQ(removed.branding->updated_at, 5);

  // A write needs a JSON object in its 2xx reply: a 204 without a body is a bad response.
  CloudReply empty;
  empty.status = 204;
  service_->script(CloudRule{"DELETE", "/branding/logo", false, "", 1, empty});
  msg = run(remove_brand_logo(client(), *tx_));
  const auto& bad = std::get<BrandingLogoRemoved>(msg);
  ASSERT_FALSE(bad.branding);
  EXPECT_EQ(bad.branding.error().text().rfind("bad response: ", 0), 0u) << bad.branding.error().text();

  // A failed upload still gives the bytes back.
  service_->script(CloudRule{"PUT", "/branding/logo", false, "", 1, CloudReply::json(500, {{"error", "disk full"}})});
  msg = run(upload_brand_logo(client(), "abc", "image/png", *tx_));
  const auto& failed = std::get<BrandingLogoSaved>(msg);
  EXPECT_EQ(failed.branding.error().text(), "500: disk full");
  EXPECT_EQ(failed.bytes, "abc");
}

TEST_F(BrandingServiceTest, AClosedChannelDropsTheMessage) {
  // Only the receiving end goes; the sender in tx_ stays valid. The helper run() cannot be used
  // here, since it reads from rx_.
  rx_.reset();
  // The failed post must not turn into a failed task: it still has to end normally.
  auto r = rt_.spawn(fetch_branding(client(), std::nullopt, *tx_)).wait();
  EXPECT_TRUE(r.has_value());
}

}  // namespace
}  // namespace kavri::cloud
