// The multipart writer's own rules: the part size it picks for an object's size, the part
// limit it never crosses (on a store double that refuses part numbers over its limit, as S3
// does past 10,000), and resuming and cancelling on the local store (a real folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "kavri/objstore/store.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/test/temp_dir.hpp"

namespace kavri::objstore {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

Path P(std::string_view s) { return *Path::parse(s); }

template <class T>
auto run(runtime::Runtime& rt, runtime::Task<T> t) {
  return rt.spawn(std::move(t)).wait();
}

std::string pattern(std::size_t n, unsigned seed = 5) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(ChoosePartSize, KeepsEveryUploadWithinThePartLimit) {
  struct Case {
    std::optional<std::uint64_t> total;
    std::uint64_t min_part;
    std::uint64_t max_parts;
    std::uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 5 * MiB, kS3MaxParts, 5 * MiB},                 // size unknown: the smallest part
      {0, 5 * MiB, kS3MaxParts, 5 * MiB},
      {10'000 * 5 * MiB, 5 * MiB, kS3MaxParts, 5 * MiB},             // exactly at the limit
      {10'000 * 5 * MiB + 1, 5 * MiB, kS3MaxParts, 6 * MiB},         // one byte more: larger parts
      {60 * GiB, 5 * MiB, kS3MaxParts, 7 * MiB},
      {156 * GiB + 1, 16 * MiB, kS3MaxParts, 16 * MiB},              // the lanes' parts hold up to 156.25 GiB
      {200 * GiB, 16 * MiB, kS3MaxParts, 21 * MiB},
      {60 * GiB, 5 * MiB, kAzureMaxBlocks, 5 * MiB},                 // Azure takes 50,000 blocks
      {300 * GiB, 5 * MiB, kAzureMaxBlocks, 7 * MiB},
      {5ull * 1024 * GiB, 5 * MiB, kS3MaxParts, 525 * MiB},          // S3's largest object
  };
  for (const auto& c : cases) {
    std::uint64_t got = choose_part_size(c.total, c.min_part, c.max_parts);
    EXPECT_EQ(got, c.want) << c.total.value_or(0);
    EXPECT_GE(got, c.min_part);
    if (c.total) {
      EXPECT_LE((*c.total + got - 1) / got, c.max_parts) << *c.total;
    }
  }
}

// A store that keeps only the sizes of the parts it is sent and refuses part numbers over its
// limit, as S3 does past 10,000.
class LimitStore final : public Store {
 public:
  explicit LimitStore(std::uint64_t limit) : limit_(limit) {}
  std::string_view kind() const override { return "limit"; }
  std::uint64_t max_parts() const override { return limit_; }
  Task<Result<ObjectMeta>> head(Path p) override { co_return fail(ErrorKind::kNotFound, "head {}: not found", p.str()); }
  Task<Result<std::string>> get_range(Path, GetRange, std::optional<std::string>) override { co_return fail("no reads"); }
  Task<Result<ObjectMeta>> put(Path p, std::string body) override { co_return ObjectMeta{p, body.size(), "", std::nullopt}; }
  Task<Result<ListPage>> list_page(Path, bool, std::optional<std::string>) override { co_return ListPage{}; }
  Task<Result<void>> remove(Path) override { co_return Result<void>{}; }
  Task<Result<void>> copy(Path, Path) override { co_return Result<void>{}; }

  class Sink final : public PartSink {
   public:
    explicit Sink(LimitStore* s) : s_(s) {}
    Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t, std::string data, BodyProgress) override {
      std::lock_guard lk(s_->m);
      if (index + 1 > s_->limit_) {
        ++s_->refused;
        co_return fail("upload part {}: InvalidArgument: Part number must be an integer between 1 and {}", index + 1, s_->limit_);
      }
      s_->sizes.insert(data.size());
      s_->parts.insert(index);
      co_return std::to_string(index + 1);
    }
    Task<Result<ObjectMeta>> complete(std::vector<std::string> tokens, std::uint64_t total) override {
      s_->completed_parts = tokens.size();
      co_return ObjectMeta{P("x"), total, "", std::nullopt};
    }
    Task<Result<void>> abort() override {
      ++s_->aborts;
      co_return Result<void>{};
    }

   private:
    LimitStore* s_;
  };
  Task<Result<std::unique_ptr<PartSink>>> start_parts(Path) override { co_return std::unique_ptr<PartSink>(std::make_unique<Sink>(this)); }

  std::mutex m;
  std::set<std::size_t> sizes;
  std::set<std::size_t> parts;
  std::size_t refused = 0, aborts = 0, completed_parts = 0;

 private:
  std::uint64_t limit_;
};

// An object too large for the limit at 5 MiB parts goes in larger parts, and no part number
// over the limit is ever sent; of unknown size, the writer stops before the limit.
TEST(MultipartWriter, NeverSendsAPartNumberOverTheStoresLimit) {
  runtime::Runtime rt(2, 2);
  auto store = std::make_shared<LimitStore>(10);
  const std::uint64_t total = 60 * MiB;  // twelve parts of 5 MiB
  auto r = run(rt, [](std::shared_ptr<LimitStore> s, std::uint64_t total) -> Task<Result<ObjectMeta>> {
    WriterOptions o;
    o.total = total;
    auto w = s->put_multipart(P("big"), o);
    EXPECT_EQ(w->part_size(), 6 * MiB);
    auto from = co_await w->begin();
    if (!from) co_return fail(from.error());
    std::string chunk(MiB, 'a');
    for (std::uint64_t at = 0; at < total; at += MiB) KAVRI_CO_TRY(co_await w->write(chunk));
    co_return co_await w->finish();
  }(store, total));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(store->refused, 0u);
  EXPECT_EQ(store->completed_parts, 10u);
  EXPECT_EQ(store->sizes, (std::set<std::size_t>{6 * MiB}));

  auto unknown = std::make_shared<LimitStore>(10);
  auto u = run(rt, [](std::shared_ptr<LimitStore> s, std::uint64_t total) -> Task<Result<ObjectMeta>> {
    auto w = s->put_multipart(P("big"), 1);
    std::string chunk(MiB, 'a');
    for (std::uint64_t at = 0; at < total; at += MiB) KAVRI_CO_TRY(co_await w->write(chunk));
    co_return co_await w->finish();
  }(unknown, total));
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().message.find("at most 10 parts"), std::string::npos) << u.error().message;
  EXPECT_EQ(unknown->refused, 0u) << "part 11 is never sent";
  EXPECT_EQ(unknown->aborts, 1u) << "the failed upload is removed";
}

// A store whose parts wait, once they reach it, for the test's step; it counts the parts that
// reached it and keeps their sizes.
class HeldStore final : public Store {
 public:
  std::string_view kind() const override { return "held"; }
  Task<Result<ObjectMeta>> head(Path p) override { co_return fail(ErrorKind::kNotFound, "head {}: not found", p.str()); }
  Task<Result<std::string>> get_range(Path, GetRange, std::optional<std::string>) override { co_return fail("no reads"); }
  Task<Result<ObjectMeta>> put(Path p, std::string body) override { co_return ObjectMeta{p, body.size(), "", std::nullopt}; }
  Task<Result<ListPage>> list_page(Path, bool, std::optional<std::string>) override { co_return ListPage{}; }
  Task<Result<void>> remove(Path) override { co_return Result<void>{}; }
  Task<Result<void>> copy(Path, Path) override { co_return Result<void>{}; }

  class Sink final : public PartSink {
   public:
    explicit Sink(HeldStore* s) : s_(s) {}
    Task<Result<std::string>> upload_part(std::size_t index, std::uint64_t, std::string data, BodyProgress) override {
      {
        std::lock_guard lk(s_->m);
        s_->sizes.push_back(data.size());
        if (s_->sizes.size() == s_->signal_at) s_->reached.set_value();
      }
      auto go = s_->go;
      auto wait = [go] { go.wait(); };
      co_await runtime::spawn_blocking(std::move(wait));
      co_return std::to_string(index + 1);
    }
    Task<Result<ObjectMeta>> complete(std::vector<std::string> tokens, std::uint64_t total) override {
      s_->completed_parts = tokens.size();
      co_return ObjectMeta{P("x"), total, "", std::nullopt};
    }
    Task<Result<void>> abort() override { co_return Result<void>{}; }

   private:
    HeldStore* s_;
  };
  Task<Result<std::unique_ptr<PartSink>>> start_parts(Path) override { co_return std::unique_ptr<PartSink>(std::make_unique<Sink>(this)); }

  std::mutex m;
  std::vector<std::size_t> sizes;
  std::size_t signal_at = 0;
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::size_t completed_parts = 0;
};

// With two parts in flight and held there, the writer takes nothing of the third part from its
// caller: what it holds is bounded by the parts it sends at once, the one it fills among them.
// On one runtime thread the caller stops exactly where the writer makes it wait, so the bytes it
// got rid of before the store let go are the writer's whole holding.
TEST(MultipartWriter, HoldsNoMorePartsThanItSendsAtOnce) {
  runtime::Runtime rt(1, 2);
  auto store = std::make_shared<HeldStore>();
  store->signal_at = 2;
  const std::size_t half = MiB / 2;
  auto accepted = std::make_shared<std::atomic<std::size_t>>(0);
  WriterOptions o;
  o.max_in_flight = 2;
  o.min_part_size = MiB;
  o.total = 8 * MiB;
  auto upload = [](std::shared_ptr<HeldStore> s, WriterOptions o, std::size_t half,
                   std::shared_ptr<std::atomic<std::size_t>> accepted) -> Task<Result<ObjectMeta>> {
    auto w = s->put_multipart(P("held"), o);
    std::string chunk = pattern(half);
    for (std::uint64_t at = 0; at < *o.total; at += half) {
      KAVRI_CO_TRY(co_await w->write(chunk));
      ++*accepted;
    }
    co_return co_await w->finish();
  };
  auto run_upload = rt.spawn(upload(store, o, half, accepted));
  store->reached.get_future().wait();
  // Both parts wait at the store; whatever the caller could still hand over is handed over by
  // the time the runtime's one thread runs this.
  auto probe = []() -> Task<void> { co_return; };
  rt.spawn(probe()).wait();
  EXPECT_EQ(accepted->load(), 4u) << "half-part writes taken while two parts were held";
  store->release.set_value();
  auto r = run_upload.wait();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(store->completed_parts, 8u);
  EXPECT_EQ(store->sizes, std::vector<std::size_t>(8, MiB));
}

// A journal kept in memory, as the product keeps one per object in a file.
struct MemJournal final : UploadJournal {
  std::optional<UploadRecord> rec;
  bool same = true;
  std::optional<UploadRecord> load() override {
    auto r = rec;
    if (r) r->same_source = same;
    return r;
  }
  void save(const UploadRecord& r) override { rec = r; }
  void clear() override { rec.reset(); }
};

std::size_t temp_files(const fs::path& root) {
  std::size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(root))
    n += e.path().filename().string().find(".kavri-part-") != std::string::npos;
  return n;
}

// A writer that fails midway keeps its journalled upload; the next one resumes from the bytes
// the store holds and sends only the rest. A changed source starts over; a cancel (dropping
// the writer) leaves nothing behind.
TEST(MultipartWriter, ResumesFromWhatTheLocalStoreHoldsAndCancelRemovesIt) {
  test::TempDir dir("objstore-resume");
  runtime::Runtime rt(2, 2);
  auto store = *make_local({dir.path.string()});
  const std::string data = pattern(3 * kPartSize + 999);
  auto journal = std::make_shared<MemJournal>();
  struct Run {
    std::uint64_t from = 0;
    std::int64_t moved = 0;
    Result<ObjectMeta> meta = fail("not run");
  };
  // Writes from where begin() says, stopping (without finishing) after `stop_after` bytes.
  auto upload = [&](std::optional<std::uint64_t> stop_after) {
    return *run(rt, [](StorePtr s, std::string data, std::shared_ptr<MemJournal> j, std::optional<std::uint64_t> stop) -> Task<Run> {
      Run out;
      auto moved = std::make_shared<std::atomic<std::int64_t>>(0);
      WriterOptions o;
      o.total = data.size();
      o.journal = j;
      o.on_bytes = [moved](std::size_t, std::int64_t n) { *moved += n; };
      auto w = s->put_multipart(P("r/file.bin"), o);
      auto from = co_await w->begin();
      if (!from) {
        out.meta = fail(from.error());
        co_return out;
      }
      out.from = *from;
      for (std::uint64_t at = *from; at < data.size(); at += 1'000'000) {
        if (stop && at >= *stop) {
          // The process ends here: the writer never finishes nor cancels.
          (void)co_await w->wait_for_capacity();
          out.moved = *moved;
          (void)w.release();
          co_return out;
        }
        auto wr = co_await w->write(std::string_view(data).substr(at, 1'000'000));
        if (!wr) {
          out.meta = fail(wr.error());
          co_return out;
        }
      }
      out.meta = co_await w->finish();
      out.moved = *moved;
      co_return out;
    }(store, data, journal, stop_after));
  };
  auto first = upload(2 * kPartSize + 10);
  ASSERT_TRUE(journal->rec) << "the journal names the upload";
  EXPECT_EQ(temp_files(dir.path), 1u);
  auto second = upload(std::nullopt);
  ASSERT_TRUE(second.meta) << second.meta.error().message;
  EXPECT_EQ(second.from, 2 * kPartSize) << "the two parts the store held are not sent again";
  EXPECT_EQ(static_cast<std::uint64_t>(second.moved), data.size() - 2 * kPartSize);
  EXPECT_FALSE(journal->rec) << "a completed upload clears its journal";
  EXPECT_TRUE(test::slurp(dir.path / "r/file.bin") == data);
  EXPECT_EQ(temp_files(dir.path), 0u);

  // A changed source is never resumed: its old upload goes and the new one starts at 0.
  (void)upload(kPartSize + 10);
  ASSERT_TRUE(journal->rec);
  journal->same = false;
  auto third = upload(std::nullopt);
  journal->same = true;
  ASSERT_TRUE(third.meta) << third.meta.error().message;
  EXPECT_EQ(third.from, 0u);
  EXPECT_EQ(temp_files(dir.path), 0u);

  // Cancelled: the writer is dropped midway; its upload and journal go.
  auto cancelled = run(rt, [](StorePtr s, std::string data, std::shared_ptr<MemJournal> j) -> Task<Result<void>> {
    WriterOptions o;
    o.total = data.size();
    o.journal = j;
    auto w = s->put_multipart(P("r/cancel.bin"), o);
    KAVRI_CO_TRY(co_await w->begin());
    KAVRI_CO_TRY(co_await w->write(std::string_view(data).substr(0, 2 * kPartSize)));
    KAVRI_CO_TRY(co_await w->wait_for_capacity());
    w.reset();
    co_await runtime::sleep(std::chrono::milliseconds(0));
    co_return Result<void>{};
  }(store, data, journal));
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_FALSE(journal->rec);
}

}  // namespace
}  // namespace kavri::objstore
