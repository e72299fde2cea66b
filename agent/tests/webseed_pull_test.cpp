// The web-seed worker against a seed the test scripts on loopback: which answers are retried
// (with the 200, 800 and 2000 ms pauses, on a clock the test steps), which eject the seed at
// once, a chunk whose bytes do not match its chaining value (nothing of it written), troubled
// ranges in a row, a chunk the peer delivered meanwhile (no request), and the CvLayer checks.
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kavri/agent/webseed.hpp>
#include <kavri/agent/webseed_pull.hpp>
#include <kavri/blake3/blake3.hpp>
#include <kavri/test/fake_http.hpp>
#include <kavri/test/refused_port.hpp>
#include <kavri/test/temp_dir.hpp>

namespace {

using namespace kavri;
using namespace kavri::agent;
using namespace std::chrono_literals;
namespace fake = kavri::testing;

constexpr std::int64_t kChunk = 1024;
constexpr std::int64_t kSize = 5000;  // five chunks, the last 904 bytes

// A clock whose sleeps end at once, moving it to their end; it keeps what was slept.
struct SteppedClock final : runtime::TaskClock {
  mutable std::mutex m;
  TimePoint t = TimePoint{} + 1000h;
  std::vector<std::int64_t> slept_ms;
  TimePoint now() const override {
    std::lock_guard lk(m);
    return t;
  }
  runtime::Task<void> sleep_until(TimePoint until) override {
    {
      std::lock_guard lk(m);
      if (until > t) {
        slept_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - t).count());
        t = until;
      }
    }
    co_return;
  }
};

using Script = std::function<std::optional<std::string>(int n, std::size_t from, std::size_t end, const std::string& data)>;

std::string part(const std::string& data, std::size_t from, std::size_t end) {
  return fake::reply(206, data.substr(from, end - from),
                        fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, end - 1, data.size()));
}

struct PullFixture : ::testing::Test {
  runtime::Runtime rt{2, 2};
  test::TempDir dir{"webseed-pull"};
  std::string data;
  core::FileManifest m;
  std::vector<core::ChainingValue> cvs;
  std::shared_ptr<LaneContext> lanes;
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();

  int round = 0;
  std::filesystem::path here;

  // Each call starts afresh in a folder of its own (a table runs it once per case).
  void SetUp() override {
    here = dir.path / std::to_string(round++);
    std::filesystem::create_directories(here);
    clock = std::make_shared<SteppedClock>();
    cvs.clear();
    data.resize(kSize);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    for (std::int64_t off = 0; off < kSize; off += kChunk) {
      const auto len = std::min(kChunk, kSize - off);
      cvs.push_back(blake3::subtree_cv(blake3::Bytes(reinterpret_cast<const std::uint8_t*>(data.data()) + off,
                                                     static_cast<std::size_t>(len)),
                                       static_cast<std::uint64_t>(off)));
    }
    m.name = "f.bin";
    m.size = kSize;
    m.chunk_size = kChunk;
    m.chunk_count = static_cast<std::int64_t>(cvs.size());
    m.root_hash = *core::root_from_cvs(cvs, kChunk);
    auto d = open_dir(here);
    ASSERT_TRUE(d) << d.error().message;
    lanes = std::make_shared<LaneContext>();
    lanes->size = m.size;
    lanes->chunk_size = m.chunk_size;
    lanes->chunk_count = m.chunk_count;
    lanes->journal = load_resume_journal(*d, "f.bin.kavri-resume", here / "f.bin", m);
    auto f = core::FdPositionedFile::open(here / "f.bin.kavri", O_RDWR | O_CREAT);
    ASSERT_TRUE(f) << f.error().message;
    lanes->file = std::shared_ptr<core::PositionedFile>(std::move(*f));
    ASSERT_TRUE(lanes->file->set_len(kSize));
    lanes->table = std::make_shared<CommittedValues>(cvs.size());
    lanes->clock = clock;
  }

  // Runs one worker over `chunks` against a seed that answers by `script`.
  std::shared_ptr<PullContext> pull(std::vector<std::uint64_t> chunks, Script script, std::size_t* requests = nullptr,
                                    std::optional<std::string> url = std::nullopt) {
    auto count = std::make_shared<std::atomic<int>>(0);
    fake::TestServer seed(rt, [script, count, d = data](const fake::SeenRequest& r) -> std::optional<std::string> {
      static const std::regex re(R"(bytes=(\d+)-(\d+))");
      std::smatch mm;
      auto it = r.headers.find("range");
      if (it == r.headers.end() || !std::regex_match(it->second, mm, re)) return fake::reply(400, "");
      return script((*count)++, std::stoull(mm[1]), std::stoull(mm[2]) + 1, d);
    });
    auto ctx = std::make_shared<PullContext>();
    ctx->url = url.value_or(seed.url("/f.bin?X-Amz-Signature=00"));
    ctx->size = kSize;
    ctx->chunk_size = kChunk;
    ctx->chunk_count = cvs.size();
    ctx->cvs = cvs;
    ctx->pull_list.assign(chunks.begin(), chunks.end());
    ctx->pull_total = chunks.size();
    ctx->lanes = lanes;
    ctx->clock = clock;
    ctx->troubled_limit = 3;
    rt.spawn(webseed_worker(ctx)).wait();
    if (requests) *requests = seed.requests();
    return ctx;
  }

  std::string failure(const PullContext& c) { return c.failure ? c.failure->describe() : ""; }
  std::string on_disk(std::int64_t index) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(std::min(kChunk, kSize - index * kChunk)));
    EXPECT_TRUE(lanes->file->read_at(b, static_cast<std::uint64_t>(index * kChunk)));
    return std::string(b.begin(), b.end());
  }
  std::string expected(std::int64_t index) {
    return data.substr(static_cast<std::size_t>(index * kChunk), static_cast<std::size_t>(std::min(kChunk, kSize - index * kChunk)));
  }
};

TEST_F(PullFixture, AnswersAndWhatTheyCost) {
  struct Case {
    const char* name;
    Script script;
    std::uint64_t pulled;
    std::size_t requests;
    std::vector<std::int64_t> pauses;
    const char* failure;  // "" none
    std::uint32_t troubled;
  };
  const Case cases[] = {
      {"206 at once", [](int, auto f, auto e, auto& d) { return part(d, f, e); }, 1, 1, {}, "", 0},
      {"503 three times, then 206",
       [](int n, auto f, auto e, auto& d) { return n < 3 ? fake::reply(503, "busy") : part(d, f, e); }, 1, 4,
       {200, 800, 2000}, "", 1},
      {"503 four times",
       [](int, auto, auto, auto&) -> std::optional<std::string> { return fake::reply(503, "busy"); }, 0, 4,
       {200, 800, 2000}, "chunk 0: http 503 (retries exhausted after 3 retries)", 0},
      {"200 with the whole file", [](int, auto, auto, auto& d) -> std::optional<std::string> { return fake::reply(200, d); },
       0, 1, {}, "chunk 0: http 200 (not a usable Range server)", 0},
      {"a redirect",
       [](int, auto, auto, auto&) -> std::optional<std::string> {
         return fake::reply(302, "", "Location: http://127.0.0.1:1/\r\n");
       },
       0, 1, {}, "chunk 0: http 302 (not a usable Range server)", 0},
      {"404", [](int, auto, auto, auto&) -> std::optional<std::string> { return fake::reply(404, "no"); }, 0, 1, {},
       "chunk 0: http 404 (not a usable Range server)", 0},
      {"one byte more", [](int, auto f, auto e, auto& d) { return fake::reply(206, d.substr(f, e - f + 1)); }, 0, 1, {},
       "chunk 0: body exceeds the requested range", 0},
      {"one byte less, then right",
       [](int n, auto f, auto e, auto& d) { return n == 0 ? fake::reply(206, d.substr(f, e - f - 1)) : part(d, f, e); },
       1, 2, {200}, "", 1},
      {"wrong bytes",
       [](int, auto f, auto e, auto& d) {
         std::string b = d.substr(f, e - f);
         b[5] ^= 1;
         return fake::reply(206, b);
       },
       0, 1, {}, "web-seed served chunk 0 failing its authenticated hash — ejecting seed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::size_t requests = 0;
    auto ctx = pull({0}, c.script, &requests);
    EXPECT_EQ(ctx->pulled.load(), c.pulled);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(clock->slept_ms, c.pauses);
    EXPECT_EQ(failure(*ctx), c.failure);
    EXPECT_EQ(ctx->troubled.load(), c.troubled);
    EXPECT_EQ(lanes->journal->is_marked(0), c.pulled == 1);
    // Only a verified chunk reaches the file.
    EXPECT_EQ(on_disk(0), c.pulled == 1 ? expected(0) : std::string(static_cast<std::size_t>(kChunk), '\0'));
  }
}

TEST_F(PullFixture, ThreeTroubledRangesInARowEjectTheSeed) {
  // Each range answers 503 once: every one is troubled, none resets the count.
  auto ctx = pull({0, 1, 2, 3, 4}, [](int n, auto f, auto e, auto& d) {
    return n % 2 == 0 ? fake::reply(503, "") : part(d, f, e);
  });
  EXPECT_EQ(failure(*ctx),
            "degraded seed: 3 consecutive troubled range(s) on one worker, 3 across the seed (last: chunk 2, 1 retries, "
            "slow=false)");
  EXPECT_EQ(ctx->pulled.load(), 3u);
  EXPECT_FALSE(lanes->journal->is_marked(3));
}

TEST_F(PullFixture, AWholeFileWithTheLastShortChunkAndChunksThePeerAlreadyDelivered) {
  ASSERT_TRUE(lanes->journal->mark(1));
  ASSERT_TRUE(lanes->journal->mark(3));
  std::size_t requests = 0;
  auto ctx = pull({0, 1, 2, 3, 4}, [](int, auto f, auto e, auto& d) { return part(d, f, e); }, &requests);
  EXPECT_EQ(failure(*ctx), "");
  EXPECT_EQ(ctx->pulled.load(), 3u);
  EXPECT_EQ(requests, 3u);  // none for the chunks already held
  EXPECT_TRUE(lanes->journal->complete());
  for (std::int64_t i : {0, 2, 4}) EXPECT_EQ(on_disk(i), expected(i)) << i;
  EXPECT_EQ(on_disk(1), std::string(kChunk, '\0'));  // the peer's to write
}

TEST_F(PullFixture, ASeedThatCannotBeReachedIsEjectedAtOnce) {
  test::RefusedPort refused;
  auto ctx = pull({0}, [](int, auto, auto, auto&) { return std::optional<std::string>(); }, nullptr,
                  "http://" + refused.text() + "/f.bin");
  EXPECT_TRUE(failure(*ctx).starts_with("chunk 0: request failed: connect: ")) << failure(*ctx);
  EXPECT_TRUE(clock->slept_ms.empty());
}

// The seed's pulls as the receive starts them: every change of the seed's state asks the window
// for a frame, once the change can be seen (the frame drawn then shows it, not the state before).
TEST_F(PullFixture, EachChangeOfTheSeedsStateAsksForAFrame) {
  ::setenv("KAVRI_WEBSEED_ALLOW_LOCAL", "1", 1);
  struct Case {
    const char* name;
    bool honest;
  } cases[] = {{"a seed serving a wrong chunk", false}, {"an honest seed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The machine's clock: the stepped one would end the wait for the CvLayer at once (its
    // sleeps do not wait), and the pulls here take far less than their 30 s deadline.
    lanes->clock = runtime::machine_clock();
    const bool honest = c.honest;
    fake::TestServer seed(rt, [honest, d = data](const fake::SeenRequest& r) -> std::optional<std::string> {
      static const std::regex re(R"(bytes=(\d+)-(\d+))");
      std::smatch mm;
      auto it = r.headers.find("range");
      if (it == r.headers.end() || !std::regex_match(it->second, mm, re)) return fake::reply(400, "");
      const std::size_t from = std::stoull(mm[1]), end = std::stoull(mm[2]) + 1;
      std::string bytes = d;
      if (!honest && from == 2 * kChunk) bytes[from + 5] ^= 0x20;
      return part(bytes, from, end);
    });
    std::vector<std::uint8_t> layer = {0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(cvs.size())};
    for (const auto& v : cvs) layer.insert(layer.end(), v.begin(), v.end());
    auto [tx, rx] = runtime::bounded_channel<std::vector<std::uint8_t>>(1);
    ASSERT_TRUE(tx.try_send(layer));
    PullStart ps;
    ps.url = seed.url("/f.bin");
    ps.manifest = m;
    ps.lanes = lanes;
    ps.cv_layer = std::make_shared<runtime::Receiver<std::vector<std::uint8_t>>>(std::move(rx));
    ps.gate = std::make_shared<SeedWriteGate>();
    ps.disabled = std::make_shared<DisabledSeeds>();
    ps.workers = 1;
    // What each frame would show: the chunks held and whether the seed is given up.
    struct Seen {
      bool chunk0_held;
      bool ejected;
    };
    auto frames = std::make_shared<std::vector<Seen>>();
    ps.repaint = [frames, journal = lanes->journal, disabled = ps.disabled, key = seed_origin_key(ps.url)] {
      std::lock_guard lk(disabled->mu);
      frames->push_back({journal->is_marked(0), disabled->keys.contains(key)});
    };
    rt.spawn(run_webseed_pulls(std::move(ps))).wait();
    ASSERT_EQ(frames->size(), 2u);  // the pulls start; the seed is ejected, or its pulls end
    EXPECT_FALSE(frames->front().ejected);
    EXPECT_TRUE(frames->back().chunk0_held);
    EXPECT_EQ(frames->back().ejected, !honest);
    EXPECT_EQ(lanes->journal->complete(), honest);
  }
  ::unsetenv("KAVRI_WEBSEED_ALLOW_LOCAL");
}

TEST_F(PullFixture, NothingIsWrittenOnceTheGateIsClosed) {
  auto ctx = std::make_shared<PullContext>();
  ctx->chunk_size = kChunk;
  ctx->lanes = lanes;
  ctx->cvs = cvs;
  ctx->gate->closed = true;
  const std::string c0 = expected(0);
  ASSERT_TRUE(webseed_write_chunk(*ctx, 0, std::span(reinterpret_cast<const std::uint8_t*>(c0.data()), c0.size())));
  EXPECT_FALSE(lanes->journal->is_marked(0));
  EXPECT_EQ(ctx->pulled.load(), 0u);
}

TEST(CvLayer, CountAndLengthMustMatchTheManifest) {
  std::vector<std::uint8_t> body = {0, 0, 0, 7, 0, 0, 0, 2};
  body.resize(8 + 64, 0xAB);
  auto ok = parse_cv_layer(body, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1][31], 0xAB);
  EXPECT_FALSE(parse_cv_layer(body, 3));
  body.pop_back();
  EXPECT_EQ(parse_cv_layer(body, 2).error().message, "web-seed: cv layer length does not match the manifest");
  EXPECT_FALSE(parse_cv_layer(std::vector<std::uint8_t>{0, 0, 0}, 0));
}

}  // namespace
