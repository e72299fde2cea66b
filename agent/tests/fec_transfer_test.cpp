// A file sent as error-corrected datagrams over a real loopback QUIC connection: the sender
// task against the receiver task, the sender against a scripted receiver (window, repair
// numbering, entry limits, how it ends), and the receiver against a scripted sender (what it
// drops, its decoder limit, symbol budget, stall time-out, stop, test interruption).
#include <set>

#include "fec_test_support.hpp"
#include "recording_file.hpp"
#include "task_step_clock.hpp"

namespace kavri::agent {
namespace {

using namespace fectest;
using runtime::Task;
constexpr auto kAck = transport::type_of(transport::FrameType::Ack);
constexpr auto kDone = transport::type_of(transport::FrameType::Done);
constexpr auto kProtoError = transport::type_of(transport::FrameType::ProtoError);
constexpr auto kFecNack = transport::type_of(transport::FrameType::FecNack);

// What the per-file receive does around the datagram plane: run it, then check the whole file
// against its root hash and report with Done.
Task<Result<void>> receive_and_finish(std::shared_ptr<LaneContext> ctx, quic::Connection conn, FecFileId id,
                                      core::Hash32 root) {
  auto [done_tx, done_rx] = runtime::unbounded_channel<bool>();
  const bool stopped = co_await fec_receive_task(ctx, conn, id, 90, nullptr, done_tx);
  if (stopped) co_return fail("stopped");
  if (auto e = ctx->error->get()) co_return fail("{}: {}", e->code, e->message);
  if (!ctx->journal->complete()) co_return fail("incomplete");
  std::vector<std::uint8_t> all(static_cast<std::size_t>(ctx->size));
  std::size_t at = 0;
  while (at < all.size()) {
    auto n = ctx->file->read_at(std::span(all).subspan(at), at);
    if (!n || *n == 0) co_return fail("read back");
    at += *n;
  }
  const auto got = blake3::hash(blake3::Bytes(all.data(), all.size()));
  core::Done d{got == root, got, ""};
  auto w = co_await ctx->control->write_frame(kDone, core::serialize_done(d));
  if (!w) co_return std::unexpected(w.error());
  if (got != root) co_return fail("root hash mismatch");
  co_return Result<void>{};
}

std::vector<std::uint64_t> all_chunks(std::int64_t n) {
  std::vector<std::uint64_t> v;
  for (std::int64_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint64_t>(i));
  return v;
}

TEST(FecTransfer, FileArrivesWhole) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::int64_t chunk_size;
    const char* drop_every;
    const char* overhead;
    bool cv;
  };
  const Case cases[] = {
      {"no loss, short last chunk", 3 * 262144 + 3000, 262144, nullptr, nullptr, false},
      // A third of every first pass is lost, more than the repair symbols cover: every chunk
      // completes only through repair passes the receiver asks for.
      {"every third dropped, repaired on request", 3 * 262144 + 3000, 262144, "3", nullptr, true},
      {"two blocks per chunk, minimal overhead", 2 * 1048576 + 5000, 1048576, "7", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv drop("KAVRI_TEST_FEC_DROP_EVERY", c.drop_every);
    ScopedEnv overhead("KAVRI_FEC_OVERHEAD", c.overhead);
    Link link;
    SourceFile src(c.size, c.chunk_size);
    ReceiverFile dst(src.manifest, link.control, c.cv);
    const auto id = file_id(3);
    auto queue = std::make_shared<FecSendQueue>();
    queue->fill(all_chunks(src.manifest.chunk_count));
    auto progress = make_progress();

    auto recv = link.rt.spawn(receive_and_finish(dst.ctx, link.receiver_conn, id, *src.manifest.root_hash));
    auto send = link.rt.spawn(runtime::with_deadline(
        60s, fec_send_task(id, 8, link.sender_conn, queue, src.source, src.manifest, progress, *link.control_in)));
    auto r = recv.wait();
    auto s = send.wait();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(dst.contents(), src.data);
    EXPECT_EQ(queue->remaining.load(), 0);
    EXPECT_EQ(progress->done_chunks.load(), static_cast<std::uint64_t>(src.manifest.chunk_count));
    EXPECT_EQ(progress->done_bytes.load(), c.size);
    EXPECT_EQ(dst.ctx->progress->done_chunks.load(), static_cast<std::uint64_t>(src.manifest.chunk_count));
    EXPECT_EQ(dst.ctx->progress->disk_written_bytes.load(), c.size);
    EXPECT_EQ(dst.ctx->journal->have_count(), src.manifest.chunk_count);
    if (c.cv) {
      std::vector<core::ChainingValue> cvs;
      for (auto& v : dst.ctx->table->values) {
        ASSERT_TRUE(v);
        cvs.push_back(*v);
      }
      auto root = core::root_from_cvs(cvs, src.manifest.chunk_size);
      ASSERT_TRUE(root);
      EXPECT_EQ(*root, *src.manifest.root_hash);
    }
  }
}

// ---- the sender against a scripted receiver ----

struct Seen {
  std::uint64_t index;
  raptorq::PayloadId id;
};

// Collects the file's datagrams on the receiving connection until `want` arrived or nothing
// came for `quiet`.
// Datagrams until `want` arrived or the line was quiet for `quiet`; the first one may take up
// to `first` (a whole chunk is encoded before it, which a loaded machine does slowly).
Task<std::vector<Seen>> collect(quic::Connection conn, std::size_t want, std::chrono::milliseconds quiet,
                                std::optional<std::chrono::milliseconds> first = std::nullopt) {
  std::vector<Seen> out;
  while (out.size() < want) {
    auto d = co_await runtime::with_deadline(out.empty() && first ? *first : quiet, conn.read_datagram());
    if (!d) break;
    auto v = parse_fec_datagram(*d);
    if (v && d->size() == kFecDatagramSize) out.push_back(Seen{v->index, v->id});
  }
  co_return out;
}

std::vector<Seen> collect_on(Link& l, std::size_t want, std::chrono::milliseconds quiet = 700ms,
                             std::optional<std::chrono::milliseconds> first = 60000ms) {
  return l.rt.spawn(collect(l.receiver_conn, want, quiet, first)).wait().value();
}

std::string nack_body(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& entries) {
  core::FecNack n;
  n.chunks = entries;
  auto b = core::serialize_fec_nack(n);
  return std::string(b.begin(), b.end());
}

std::string done_body(bool ok) {
  auto b = core::serialize_done(core::Done{ok, core::Hash32{}, ""});
  return std::string(b.begin(), b.end());
}

struct ScriptedSender {
  Link link;
  SourceFile src;
  std::shared_ptr<FecSendQueue> queue = std::make_shared<FecSendQueue>();
  SharedProgress progress = make_progress();
  runtime::JoinHandle<Result<void>> task;

  ScriptedSender(std::uint64_t size, std::int64_t chunk_size, std::vector<std::uint64_t> chunks, std::size_t lanes = 4)
      : src(size, chunk_size) {
    queue->fill(chunks);
    task = link.rt.spawn(runtime::with_deadline(
        60s, fec_send_task(file_id(5), lanes, link.sender_conn, queue, src.source, src.manifest, progress,
                           *link.control_in)));
  }
  Result<void> end() { return task.wait(); }
};

TEST(FecSender, WindowOfThreeChunksOpenedByEachAckOfASentChunk) {
  // Eight chunks of 8 KiB: 8 source and 2 repair datagrams each.
  ScriptedSender s(8 * 8192, 8192, all_chunks(8));
  auto chunks_of = [](const std::vector<Seen>& v) {
    std::set<std::uint64_t> c;
    for (auto& x : v) c.insert(x.index);
    return c;
  };
  auto first = collect_on(s.link, 1000);
  EXPECT_EQ(chunks_of(first).size(), 3u);
  // Only the Ack of a chunk sent and not yet acknowledged opens the window: one that does not
  // decode, one for a chunk never sent and a repeat do not (else four chunks would follow).
  auto ack_of = [](std::uint64_t i) {
    core::Ack a;
    a.index = i;
    a.high_water = i + 1;
    auto b = core::serialize_ack(a);
    return std::string(b.begin(), b.end());
  };
  const std::uint64_t sent = *chunks_of(first).begin();
  ASSERT_TRUE(s.link.write(kAck, "not json"));
  ASSERT_TRUE(s.link.write(kAck, ack_of(7)));
  ASSERT_TRUE(s.link.write(kAck, ack_of(sent)));
  ASSERT_TRUE(s.link.write(kAck, ack_of(sent)));
  auto second = collect_on(s.link, 1000);
  EXPECT_EQ(chunks_of(second).size(), 1u);
  for (auto c : chunks_of(second)) EXPECT_EQ(chunks_of(first).count(c), 0u);
  EXPECT_EQ(s.queue->remaining.load(), 4);
  // Done with ok ends the file at once, while workers still wait for the window.
  ASSERT_TRUE(s.link.write(kDone, done_body(true)));
  auto r = s.end();
  EXPECT_TRUE(r) << r.error().message;
}

TEST(FecSender, RepairNumbersContinueAndTestDropsOnlyTheFirstPass) {
  ScopedEnv drop("KAVRI_TEST_FEC_DROP_EVERY", "3");
  // One 4 MiB chunk: R = 81 at the default overhead, 8 blocks of 512 source symbols and
  // ceil(81 / 8) = 11 repair symbols each, 4184 datagrams of which every third is not sent.
  ScriptedSender s(4u << 20, 4 << 20, {0});
  auto first = s.link.rt.spawn(collect(s.link.receiver_conn, 4184 - 4184 / 3, 1500ms, 60000ms)).wait().value();
  EXPECT_GT(first.size(), (4184 - 4184 / 3) * 9 / 10);  // loopback may lose a few
  for (auto& d : first) {
    ASSERT_LT(d.id.esi, 523u);
    const std::uint64_t number = std::uint64_t{d.id.sbn} * 523 + d.id.esi + 1;
    EXPECT_NE(number % 3, 0u) << "datagram " << number << " should have been dropped";
  }
  auto esis_of = [](const std::vector<Seen>& v) {
    std::multiset<std::pair<int, std::uint32_t>> m;
    for (auto& x : v) m.emplace(x.id.sbn, x.id.esi);
    return m;
  };
  // FecNack counts 9 then 4 continue from repair number 81, then 90; nothing is dropped.
  ASSERT_TRUE(s.link.write(kFecNack, nack_body({{0, 9}})));
  auto rep1 = collect_on(s.link, 16, 10000ms);
  std::multiset<std::pair<int, std::uint32_t>> want1, want2;
  for (int b = 0; b < 8; ++b) {
    want1.emplace(b, 512 + 81);
    want1.emplace(b, 512 + 82);
    want2.emplace(b, 512 + 90);
  }
  EXPECT_EQ(esis_of(rep1), want1);
  ASSERT_TRUE(s.link.write(kFecNack, nack_body({{0, 4}})));
  EXPECT_EQ(esis_of(collect_on(s.link, 8, 10000ms)), want2);
  // A repair pass moves neither the window nor the progress counters.
  EXPECT_EQ(s.progress->done_chunks.load(), 1u);
  EXPECT_EQ(s.progress->done_bytes.load(), 4u << 20);
  ASSERT_TRUE(s.link.write(kDone, done_body(true)));
  EXPECT_TRUE(s.end());
}

TEST(FecSender, NackEntriesServedInOrderWithinTheirLimits) {
  // 70 one-symbol chunks, all already held by the receiver: the queue is empty, the workers end
  // at once and the task serves repair requests until Done.
  ScriptedSender s(70 * 1024, 1024, {});
  EXPECT_TRUE(collect_on(s.link, 1, 300ms, std::nullopt).empty());
  std::vector<std::pair<std::uint64_t, std::uint32_t>> many;
  for (std::uint64_t i = 0; i < 100; ++i) many.emplace_back(i, 1);
  ASSERT_TRUE(s.link.write(kFecNack, nack_body(many)));
  auto got = collect_on(s.link, 64, 10000ms);
  std::vector<std::uint64_t> order;
  for (auto& d : got) {
    order.push_back(d.index);
    EXPECT_EQ(d.id.esi, 1u + 2u);  // K = 1, continuing after R = 2
  }
  EXPECT_EQ(order, all_chunks(64));
  // [5, 0] asks for one symbol, [chunkCount, 3] is skipped, [5, 100000] asks for 4096.
  ASSERT_TRUE(s.link.write(kFecNack, nack_body({{5, 0}, {70, 3}, {5, 100000}})));
  auto more = s.link.rt.spawn(collect(s.link.receiver_conn, 4097, 10000ms, 60000ms)).wait().value();
  EXPECT_GT(more.size(), 4097u * 9 / 10);
  std::set<std::uint32_t> esis;
  for (auto& d : more) {
    EXPECT_EQ(d.index, 5u);
    esis.insert(d.id.esi);
  }
  EXPECT_EQ(*esis.begin() >= 4u, true);
  EXPECT_LE(*esis.rbegin(), 4u + 4096u);
  EXPECT_EQ(esis.size(), more.size());  // distinct repair numbers, distinct symbols
  ASSERT_TRUE(s.link.write(kDone, done_body(true)));
  EXPECT_TRUE(s.end());
}

TEST(FecSender, HowTheFileEnds) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string body;
    std::optional<std::string> error;  // none: success
  };
  const Case cases[] = {
      {"done ok", kDone, done_body(true), std::nullopt},
      {"done not ok", kDone, done_body(false), "receiver reported root-hash mismatch"},
      {"paused", kProtoError, R"({"code":"paused","message":"paused by client"})", "__kavri_paused__"},
      {"peer error", kProtoError, R"({"code":"disk_full","message":"no room"})", "peer error: disk_full no room"},
      {"unreadable peer error", kProtoError, "{", "peer error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSender s(4 * 8192, 8192, all_chunks(4));
    // Unknown frame types and malformed FecNacks are ignored on the way.
    ASSERT_TRUE(s.link.write(transport::type_of(transport::FrameType::PeerInfo), "{}"));
    ASSERT_TRUE(s.link.write(kFecNack, "[1,2]"));
    ASSERT_TRUE(s.link.write(c.type, c.body));
    // The receiver's next request right behind: it stays on the stream for the session.
    ASSERT_TRUE(s.link.write(transport::type_of(transport::FrameType::Select), R"({"indices":[1]})"));
    auto r = s.end();
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.error);
    }
    auto read_next = [](transport::ByteReader& in) -> Task<Result<transport::Frame>> {
      co_return co_await runtime::with_deadline(10s, transport::read_frame(in));
    };
    auto next = s.link.rt.spawn(read_next(*s.link.control_in)).wait();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->type, transport::type_of(transport::FrameType::Select));
    EXPECT_EQ(std::string(next->body.begin(), next->body.end()), R"({"indices":[1]})");
  }
  {
    SCOPED_TRACE("unreadable done");
    ScriptedSender s(8192, 8192, {0});
    ASSERT_TRUE(s.link.write(kDone, "{\"ok\":"));
    auto r = s.end();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
  }
  {
    SCOPED_TRACE("control stream ends");
    ScriptedSender s(8192, 8192, {0});
    s.link.control.reset();  // the receiver's half goes: the stream finishes
    auto r = s.end();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("control closed: ", 0), 0u) << r.error().message;
  }
}

TEST(FecSender, DatagramThatCannotBeSentEndsTheFile) {
  Link link(false);
  SourceFile src(8192, 8192);
  auto queue = std::make_shared<FecSendQueue>();
  queue->fill({0});
  auto r = link.rt
               .spawn(runtime::with_deadline(10s, fec_send_task(file_id(1), 1, link.sender_conn, queue, src.source,
                                                                src.manifest, make_progress(), *link.control_in)))
               .wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "fec send: datagrams not supported by peer");
  EXPECT_EQ(queue->remaining.load(), 1);
}

TEST(FecSender, WaitsForRoomInsteadOfDiscardingQueuedDatagrams) {
  // 12 MiB of datagrams at once, more than the connection's 8 MiB datagram send queue holds.
  Link link;
  SourceFile src(4096, 4096);
  auto one = encode_chunk_packets(*src.source, 0, 2).value().packets;
  FecPackets burst;
  constexpr std::size_t kCount = 12288;
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto p = one.packet(i % one.size());
    burst.bytes.insert(burst.bytes.end(), p.begin(), p.end());
  }
  DatagramPacer pacer;
  auto got = link.rt.spawn(collect(link.receiver_conn, kCount, 10000ms, 60000ms));
  auto sent = link.rt.spawn(send_fec_datagram(burst, link.sender_conn, pacer, nullptr, file_id(5), 0, 0)).wait();
  ASSERT_TRUE(sent) << sent.error().message;
  // Loopback may lose a few datagrams; a queue that discards its oldest loses a third.
  EXPECT_GT(got.wait().value().size(), kCount * 97 / 100);
}

// ---- the receiver against a scripted sender ----

struct ScriptedReceiver {
  Link link;
  SourceFile src;
  ReceiverFile dst;
  FecFileId id = file_id(9);
  runtime::Sender<bool> done_tx;
  runtime::Receiver<bool> done_rx;
  runtime::Sender<bool> stop_tx;
  runtime::Receiver<bool> stop_rx;
  runtime::JoinHandle<bool> task;
  runtime::Receiver<transport::Frame> frames{nullptr};
  runtime::JoinHandle<void> reader;

  // `clock`: the session's clock the receiver counts its quiet limit on (the machine's when null).
  ScriptedReceiver(std::uint64_t size, std::int64_t chunk_size, std::uint64_t timeout = 90,
                   std::int64_t stop_after = 0, bool premark = false, runtime::TaskClockPtr clock = nullptr)
      : src(size, chunk_size), dst(src.manifest, link.control), done_tx(nullptr), done_rx(nullptr),
        stop_tx(nullptr), stop_rx(nullptr) {
    std::tie(done_tx, done_rx) = runtime::unbounded_channel<bool>();
    std::tie(stop_tx, stop_rx) = runtime::unbounded_channel<bool>();
    dst.ctx->stop_after = stop_after;
    if (clock) dst.ctx->clock = std::move(clock);
    if (premark) {
      for (std::int64_t i = 0; i < src.manifest.chunk_count; ++i) EXPECT_TRUE(dst.ctx->journal->mark(i));
    }
    auto [ftx, frx] = runtime::unbounded_channel<transport::Frame>();
    frames = std::move(frx);
    auto read = [](transport::ByteReader* r, runtime::Sender<transport::Frame> tx) -> Task<void> {
      for (;;) {
        auto f = co_await transport::read_frame(*r);
        if (!f || !tx.try_send(std::move(*f))) co_return;
      }
    };
    reader = link.rt.spawn(read(link.control_in.get(), std::move(ftx)));
    task = link.rt.spawn(fec_receive_task(dst.ctx, link.receiver_conn, id, timeout, &stop_rx, done_tx));
  }
  ~ScriptedReceiver() {
    reader.abort();
    (void)reader.wait();
  }

  // The encoded packets of a chunk, in the sender's order (source then R repair symbols).
  FecPackets packets(std::uint64_t index, std::uint32_t repair = 2) {
    return encode_chunk_packets(*src.source, index, repair).value().packets;
  }
  void send(std::vector<std::uint8_t> d) { ASSERT_TRUE(link.sender_conn.send_datagram(d)); }
  void send_packet(const FecPackets& p, std::size_t i, std::uint64_t index) {
    send(fec_datagram(id, index, p.view(i)));
  }
  // The next control frame of `type` within `d`, skipping others.
  std::optional<transport::Frame> next(std::uint8_t type, std::chrono::milliseconds d = 2000ms) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto f = link.rt.spawn(runtime::with_deadline(10ms + (until - std::chrono::steady_clock::now()), frames.recv())).wait();
      if (!f) return std::nullopt;
      if (f->type == type) return std::move(*f);
    }
    return std::nullopt;
  }
  core::FecNack next_nack() {
    auto f = next(kFecNack);
    EXPECT_TRUE(f);
    if (!f) return {};
    return core::deserialize_fec_nack(core::ByteView(f->body)).value();
  }
};

// A rebuilt chunk goes through the file's shared write state: written, its write-back started,
// the oldest chunk past the kept ones settled and dropped, and only then its chaining value
// recorded and the chunk marked. A failed write or a failed drop fails the chunk being committed
// with its text, and nothing of it is recorded or marked.
TEST(FecCommit, WritesThroughTheFilesWriteStateBeforeRecordingAndMarking) {
  struct Case {
    const char* name;
    std::int64_t fail_write_of, fail_drop_of;
    std::vector<std::string> calls;
    std::string error;  // of the last chunk; empty when every chunk commits
  };
  const std::vector<Case> cases = {
      {"all commit", -1, -1,
       {"w0", "b0", "w1", "b1", "w2", "b2", "d0:4096", "w3", "b3", "d1:4096"}, ""},
      {"full disk", 3, -1,
       {"w0", "b0", "w1", "b1", "w2", "b2", "d0:4096", "w3"}, "write chunk 3: No space left on device (os error 28)"},
      {"failed write-back", -1, 1,
       {"w0", "b0", "w1", "b1", "w2", "b2", "d0:4096", "w3", "b3", "d1:4096"},
       "write chunk 3: Input/output error (os error 5)"},
  };
  SourceFile src(4 * 4096 - 100, 4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = fresh_dir("commit");
    auto journal = load_resume_journal(dir / "out.bin.kavri-resume", src.manifest);
    CommittedValues table(4);
    auto file = std::make_shared<testing_files::RecordingFile>(4096);
    file->fail_write_of = c.fail_write_of;
    file->fail_drop_of = c.fail_drop_of;
    FileWrites writes(2);
    std::expected<FecCommitTimes, core::ProtoError> last;
    for (std::uint64_t i = 0; i < 4; ++i) {
      const auto bytes = std::span<const std::uint8_t>(src.data).subspan(i * 4096, src.chunk_len(static_cast<std::int64_t>(i)));
      last = commit_fec_chunk(*file, *journal, &table, &writes, bytes, i, 4096);
      if (i < 3) {
        ASSERT_TRUE(last) << last.error().message;
      }
    }
    EXPECT_EQ(file->calls, c.calls);
    for (std::int64_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(journal->is_marked(i)) << i;
      EXPECT_EQ(table.values[static_cast<std::size_t>(i)],
                core::chunk_chaining_value(std::span<const std::uint8_t>(src.data).subspan(static_cast<std::size_t>(i) * 4096, 4096),
                                           static_cast<std::uint64_t>(i) * 4096, 4096).value()) << i;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(last) << last.error().message;
      EXPECT_TRUE(journal->complete());
      EXPECT_TRUE(table.values[3]);
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error(), (core::ProtoError{"io_error", c.error}));
      EXPECT_FALSE(journal->is_marked(3));
      EXPECT_FALSE(table.values[3]);
    }
    EXPECT_TRUE(writes.mu.try_lock()) << "the file's write lock is free again";
    writes.mu.unlock();
    std::filesystem::remove_all(dir);
  }
}

TEST(FecReceiver, DropsWhatIsNotThisFilesAndCommitsTheRest) {
  // Two chunks of 4 KiB: 4 source symbols each.
  ScriptedReceiver r(8192, 4096);
  auto p0 = r.packets(0);
  const auto good = fec_datagram(r.id, 0, p0.view(0));
  auto with = [&](auto change) {
    auto d = good;
    change(d);
    return d;
  };
  r.send(with([](auto& d) { d.pop_back(); }));                 // 1052 bytes
  r.send(with([](auto& d) { d.push_back(0); }));               // 1054 bytes
  r.send(with([](auto& d) { d[0] = 0xFE; }));                  // not the marker
  r.send(with([](auto& d) { d[1] ^= 1; }));                    // another file
  r.send(with([](auto& d) { d[24] = 2; }));                    // chunk index = chunkCount
  r.send(with([](auto& d) { d[17] = 0x80; }));                 // bit 63 of the index
  r.send(with([](auto& d) { d[25] = 1; }));                    // a block the chunk does not have
  r.send(std::vector<std::uint8_t>(good.begin(), good.begin() + 28));  // shorter than the header
  // None of them made a decoder, so the first repair request names only chunk 1, two ticks
  // after its datagram, asking for K + 2 - 1 symbols.
  auto p1 = r.packets(1);
  r.send_packet(p1, 0, 1);
  auto nack = r.next_nack();
  EXPECT_EQ(nack.chunks, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{1, 5}}));
  for (std::size_t i = 0; i < 4; ++i) r.send_packet(p0, i, 0);
  auto ack = r.next(kAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::string(ack->body.begin(), ack->body.end()), R"({"index":0,"highWater":1})");
  // A chunk the journal holds makes no decoder: later requests name chunk 1 only.
  r.send_packet(p0, 0, 0);
  nack = r.next_nack();
  EXPECT_EQ(nack.chunks.size(), 1u);
  EXPECT_EQ(nack.chunks[0].first, 1u);
  // Repair symbols complete chunk 1; the file is complete and the task ends with the done signal.
  r.send_packet(p1, 4, 1);
  r.send_packet(p1, 5, 1);
  r.send_packet(p1, 1, 1);
  EXPECT_FALSE(r.task.wait().value());
  EXPECT_TRUE(r.done_rx.try_recv());
  EXPECT_FALSE(r.dst.ctx->error->get());
  EXPECT_EQ(r.dst.contents(), r.src.data);
}

TEST(FecReceiver, SixteenChunksInProgressAtMost) {
  ScriptedReceiver r(18 * 4096, 4096);
  std::vector<FecPackets> p;
  for (std::uint64_t i = 0; i < 18; ++i) p.push_back(r.packets(i));
  for (std::uint64_t i = 0; i < 17; ++i) r.send_packet(p[i], 0, i);
  // The datagrams may straddle a tick: the requests grow to the 16 chunks and no further.
  core::FecNack nack;
  for (int tries = 0; tries < 5 && nack.chunks.size() < 16; ++tries) {
    nack = r.next_nack();
    ASSERT_LE(nack.chunks.size(), 16u);
  }
  ASSERT_EQ(nack.chunks.size(), 16u);
  for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(nack.chunks[i], (std::pair<std::uint64_t, std::uint32_t>{i, 5}));
  // Once chunk 0 decodes, the 17th chunk can start.
  for (std::size_t k = 1; k < 4; ++k) r.send_packet(p[0], k, 0);
  ASSERT_TRUE(r.next(kAck));
  r.send_packet(p[16], 1, 16);
  for (int tries = 0; tries < 5; ++tries) {
    nack = r.next_nack();
    if (!nack.chunks.empty() && nack.chunks.back().first == 16) break;
  }
  ASSERT_FALSE(nack.chunks.empty());
  EXPECT_EQ(nack.chunks.front().first, 1u);
  // Its first datagram was dropped, so the one accepted asks for K + 2 - 1.
  EXPECT_EQ(nack.chunks.back(), (std::pair<std::uint64_t, std::uint32_t>{16, 5}));
  ASSERT_TRUE(r.stop_tx.try_send(true));
  EXPECT_TRUE(r.task.wait().value());
}

TEST(FecReceiver, EndsOnItsOwn) {
  {
    SCOPED_TRACE("symbol budget");
    // A 3000-byte chunk: K = 3, budget 2 * 3 + 64 = 70 accepted datagrams; duplicates count.
    ScriptedReceiver r(3000, 4096);
    auto p = r.packets(0);
    for (int i = 0; i < 80; ++i) r.send_packet(p, 0, 0);
    EXPECT_FALSE(r.task.wait().value());
    EXPECT_TRUE(r.done_rx.try_recv());
    auto e = r.dst.ctx->error->get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "bad_frame");
    EXPECT_EQ(e->message, "fec: chunk 0 exceeded symbol budget (71 symbols)");
    EXPECT_FALSE(r.dst.ctx->journal->is_marked(0));
  }
  {
    // Counted on the session's clock: the receive ends on a tick after the test moved that
    // clock past the limit (a count on the machine's would outlast the 60 s guard). The start
    // of the count is not seen from here, so the clock moves on by more than the limit at
    // each look until the receive has ended.
    SCOPED_TRACE("no datagrams for the stall time");
    auto clock = std::make_shared<test::TaskStepClock>();
    ScriptedReceiver r(8192, 4096, 90, 0, false, clock);
    for (int i = 0; i < 6000 && !r.task.is_finished(); ++i) {
      clock->set(clock->now() + std::chrono::seconds(91));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(r.task.is_finished());
    EXPECT_FALSE(r.task.wait().value());
    EXPECT_TRUE(r.done_rx.try_recv());
    auto e = r.dst.ctx->error->get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "io_error");
    EXPECT_EQ(e->message, "fec: no datagrams for 90s; dropping the data plane");
  }
  {
    SCOPED_TRACE("test interruption after the second chunk");
    ScriptedReceiver r(3 * 4096, 4096, 90, 2);
    for (std::uint64_t c = 0; c < 2; ++c) {
      auto p = r.packets(c);
      for (std::size_t i = 0; i < 4; ++i) r.send_packet(p, i, c);
      if (c == 0) {
        ASSERT_TRUE(r.next(kAck));
      }
    }
    EXPECT_FALSE(r.task.wait().value());
    auto e = r.dst.ctx->error->get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "test_interrupt");
    EXPECT_EQ(e->message, "simulated interruption");
    EXPECT_EQ(r.dst.ctx->journal->have_count(), 2);
    EXPECT_FALSE(r.next(kAck, 500ms));  // the interrupted chunk is not acknowledged
  }
  {
    SCOPED_TRACE("already complete");
    ScriptedReceiver r(8192, 4096, 90, 0, true);
    EXPECT_FALSE(r.task.wait().value());
    EXPECT_TRUE(r.done_rx.try_recv());
    EXPECT_FALSE(r.dst.ctx->error->get());
  }
  {
    SCOPED_TRACE("connection lost");
    ScriptedReceiver r(8192, 4096);
    r.link.sender_conn.close(0, "bye");
    EXPECT_FALSE(r.task.wait().value());
    auto e = r.dst.ctx->error->get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "io_error");
    EXPECT_EQ(e->message.rfind("fec datagram plane closed: ", 0), 0u) << e->message;
  }
}

TEST(FecReceiver, StopsOnRequest) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "stop channel closed" : "stop message");
    ScriptedReceiver r(8192, 4096);
    auto p = r.packets(0);
    r.send_packet(p, 0, 0);
    if (close) {
      auto gone = std::move(r.stop_tx);
    } else {
      ASSERT_TRUE(r.stop_tx.try_send(true));
    }
    EXPECT_TRUE(r.task.wait().value());
    EXPECT_FALSE(r.done_rx.try_recv());
    EXPECT_FALSE(r.dst.ctx->error->get());
  }
}

}  // namespace
}  // namespace kavri::agent
