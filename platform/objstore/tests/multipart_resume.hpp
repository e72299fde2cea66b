// A multipart write interrupted midway (its process gone: the writer neither finishes nor
// cancels) and run again with the same journal, against any store: the second run must start
// where the parts the store holds end and send only the rest.
#pragma once

#include <atomic>

#include "conformance.hpp"

namespace kavri::objstore::testing {

struct MemJournal final : UploadJournal {
  std::optional<UploadRecord> rec;
  std::optional<UploadRecord> load() override { return rec; }
  void save(const UploadRecord& r) override { rec = r; }
  void clear() override { rec.reset(); }
};

struct WriteRun {
  std::uint64_t from = 0;       // where begin() said to write from
  std::uint64_t moved = 0;      // body bytes the run sent
  std::uint64_t part_size = 0;
};

// Writes `data` from where begin() says; with `stop_after`, stops once that many bytes were
// handed over and drops the writer as a killed process would (never aborting it).
inline runtime::Task<Result<WriteRun>> write_run(StorePtr s, Path p, std::string data, std::shared_ptr<UploadJournal> j,
                                                 std::optional<std::uint64_t> stop_after, std::size_t parallel = 2) {
  WriteRun out;
  auto moved = std::make_shared<std::atomic<std::int64_t>>(0);
  WriterOptions o;
  o.total = data.size();
  o.journal = std::move(j);
  o.max_in_flight = parallel;
  o.on_bytes = [moved](std::size_t, std::int64_t n) { *moved += n; };
  auto w = s->put_multipart(p, o);
  out.part_size = w->part_size();
  auto from = co_await w->begin();
  if (!from) co_return fail(from.error());
  out.from = *from;
  for (std::uint64_t at = *from; at < data.size(); at += 1'000'000) {
    if (stop_after && at >= *stop_after) {
      KAVRI_CO_TRY(co_await w->wait_for_capacity());
      // Let every part in flight land, then vanish without a word to the store.
      auto* gone = w.release();
      (void)gone;
      out.moved = static_cast<std::uint64_t>(moved->load());
      co_return out;
    }
    KAVRI_CO_TRY(co_await w->write(std::string_view(data).substr(at, 1'000'000)));
  }
  auto m = co_await w->finish();
  if (!m) co_return fail(m.error());
  out.moved = static_cast<std::uint64_t>(moved->load());
  co_return out;
}

// The whole check: the first run stops after two parts, the second resumes and completes, and
// the object reads back as the data.
inline runtime::Task<Result<WriteRun>> interrupted_then_resumed(StorePtr s, Path p, std::string data) {
  auto journal = std::make_shared<MemJournal>();
  auto first = co_await write_run(s, p, data, journal, 2 * kPartSize, 1);
  if (!first) co_return fail(first.error());
  if (!journal->rec) co_return fail("the first run left no journal record");
  auto second = co_await write_run(s, p, data, journal, std::nullopt);
  if (!second) co_return fail(second.error());
  if (journal->rec) co_return fail("a completed upload keeps its journal record");
  auto back = co_await read_all(s, p);
  if (!back) co_return fail(back.error());
  if (*back != data) co_return fail("the object differs from what was written");
  co_return second;
}

}  // namespace kavri::objstore::testing
