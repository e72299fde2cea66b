// A small scripted sender for receive tests: it opens the control stream, writes a Catalog,
// answers each Select by sending the files with the real send lanes (Hello, ResumeState,
// chunk records on data streams, Acks, Done), runs the sending side of a speed test on a
// SpeedTest request and ends when the receiver closes the control stream.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavri/agent/chunk_encode.hpp"
#include "kavri/agent/hello.hpp"
#include "kavri/agent/lane_result.hpp"
#include "kavri/agent/progress.hpp"
#include "kavri/agent/resume.hpp"
#include "kavri/agent/send_lanes.hpp"
#include "kavri/agent/send_stream.hpp"
#include "kavri/blake3/blake3.hpp"
#include "kavri/core/integrity.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/core/proto.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/transport/frame.hpp"
#include "kavri/transport/peer_conn.hpp"

namespace kavri::send_peer {

using runtime::Task;
using transport::FrameType;
using transport::type_of;

// serve() puts each manifest into the Catalog at the file's position in its vector, so a Select
// index is an index into that vector. The path is opened again for every send, so the file must
// keep the content its manifest was hashed from.
struct OfferedFile {
  std::filesystem::path path;
  core::FileManifest manifest;
};

// The manifest of a file on disk, hashed whole.
inline Result<core::FileManifest> manifest_for(const std::filesystem::path& path, std::string name,
                                               std::int64_t chunk_size, std::string rel_path = {}) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("{}: {}", path.string(), ec.message());
  core::FileManifest m;
  m.name = std::move(name);
  m.rel_path = std::move(rel_path);
  m.size = static_cast<std::int64_t>(size);
  m.chunk_size = chunk_size;
  // Rounds up, so a short tail gets its own chunk: 150000 bytes in chunks of 65536 make 3, the
  // last holding 18928 bytes. An empty file has 0 chunks. chunk_size must be positive.
  m.chunk_count = (m.size + chunk_size - 1) / chunk_size;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail("open {}", path.string());
  blake3::Hasher h;
  // The hash runs over the file as one byte stream, so this read size is independent of chunk_size
  // and only bounds the memory used.
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    h.update(blake3::Bytes(buf.data(), n));
  }
  std::fclose(f);
  m.root_hash = h.finalize();
  return m;
}

// Owns both halves of the control stream. The frame adapters are built anew for each call and the
// tasks refer to this object, so it must outlive any read or write still in progress.
class Control {
 public:
  explicit Control(transport::StreamPair p) : send_(std::move(p.send)), recv_(std::move(p.recv)) {}
  // The body is taken by value so that the coroutine keeps the bytes alive while the write is
  // suspended.
  Task<Result<void>> write(std::uint8_t type, core::Bytes body) {
    agent::SendHalfWriter w(*send_);
    co_return co_await transport::write_frame(w, type, body);
  }
  Task<Result<transport::Frame>> read() {
    agent::RecvHalfReader r(*recv_);
    co_return co_await transport::read_frame(r);
  }
  Task<Result<void>> finish() { return send_->finish(); }

 private:
  transport::SendHalfPtr send_;
  transport::RecvHalfPtr recv_;
};

struct Options {
  bool tagged = true;          // a file nonce: data streams carry a 16-byte tag
  std::uint64_t lanes = 2;     // data streams per file
  std::vector<std::string> features = {"redial"};
  // Called for every Ack frame; tests use it to kill the process mid-file.
  std::function<void(std::uint64_t acked)> on_ack;
  // Called before the indices are checked, so it also sees a selection that serve() then ignores.
  std::function<void(const core::Select&)> on_select;
  // A file the receiver confirmed: chunks it lacked and chunk records written for them.
  std::function<void(const core::FileManifest&, std::size_t missing, std::uint64_t sent)> on_file_done;
  // The catalog's webSeeds, one URL (or "") per file.
  std::vector<std::string> web_seeds;
};

// Needs i below chunk_count. The last chunk gets what the full ones leave: for 150000 bytes in
// chunks of 65536, chunk 2 has 150000 - 131072 = 18928. A file that divides evenly ends with a
// full chunk.
inline std::uint64_t chunk_len(const core::FileManifest& m, std::uint64_t i) {
  if (i + 1 == static_cast<std::uint64_t>(m.chunk_count)) return static_cast<std::uint64_t>(m.size) - i * m.chunk_size;
  return static_cast<std::uint64_t>(m.chunk_size);
}

// One file: Hello, ResumeState, lanes for the missing chunks, Acks until Done.
inline Task<Result<void>> send_one_file(transport::PeerConnPtr conn, Control& ctl, const OfferedFile& f,
                                        const Options& opt, agent::SharedProgress progress) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The same nonce goes into the Hello and the lane state, so the tag the receiver is told about
  // is the one the lanes use.
  std::optional<agent::FileNonce> nonce;
  if (opt.tagged) nonce = agent::make_file_nonce();
  agent::HelloParams hp;
  hp.transfer_id = "00112233445566778899aabbccddeeff";
  hp.manifest = f.manifest;
  hp.streams = opt.lanes;
  hp.nonce = nonce;
  if (auto w = co_await ctl.write(type_of(FrameType::Hello), agent::hello_body(hp)); !w) co_return fail("send hello: {}", w.error().message);
  std::optional<core::Bytes> have;
  for (;;) {
    auto fr = co_await ctl.read();
    if (!fr) co_return fail("control closed: {}", fr.error().message);
    // None of this file's chunks has been sent yet, so an Ack read here has nothing to count and
    // the wait goes on.
    if (fr->type == type_of(FrameType::Ack)) continue;
    if (fr->type == type_of(FrameType::ProtoError)) co_return fail("peer error: {}", std::string(fr->body.begin(), fr->body.end()));
    if (fr->type != type_of(FrameType::ResumeState)) co_return fail("expected ResumeState");
    auto rs = core::deserialize_resume_state(fr->body);
    if (!rs) co_return fail("bad ResumeState");
    have = rs->have_bitmap;
    break;
  }
  // A ResumeState without a bitmap is handled as an empty one. The check below comes before
  // missing_chunks() because the bitmap is the peer's input.
  const core::Bytes bitmap = have.value_or(core::Bytes{});
  if (!agent::have_bitmap_is_canonical(bitmap, f.manifest.chunk_count)) co_return fail("receiver sent an invalid resume bitmap");
  auto missing = core::missing_chunks(bitmap, f.manifest.chunk_count);
  auto src = core::open_file_for_chunks(f.path, f.manifest);
  if (!src) co_return fail("open: {}", src.error().message);
  agent::EncodeContext enc;
  enc.source = std::make_shared<const core::ChunkSource>(std::move(*src));
  enc.codec = agent::Codec::kNone;
  enc.progress = progress;
  auto st = std::make_shared<agent::LaneState>(static_cast<std::uint64_t>(f.manifest.chunk_size), false, nonce,
                                               std::make_shared<agent::LinkStatsList>(), progress);
  // The queue must be filled before the lanes start, since they take their chunks from it.
  st->set_missing(missing);
  // The lanes report their results here, but this function does not read them: the receiver's Done
  // frame decides when the file is complete.
  auto [tx, rx] = runtime::unbounded_channel<agent::LaneResult>();
  std::vector<runtime::JoinHandle<void>> lanes;
  for (std::uint64_t i = 0; i < opt.lanes; ++i) lanes.push_back(agent::spawn_send_lane(ex, st, conn, enc, tx));
  // Stops the lanes on every way out, errors included. It is declared after the vector, so it is
  // destroyed first and its pointer is still valid then.
  struct AbortLanes {
    std::vector<runtime::JoinHandle<void>>* l;
    ~AbortLanes() {
      for (auto& h : *l) h.abort();
    }
  } guard{&lanes};
  std::uint64_t acked = 0;
  for (;;) {
    auto fr = co_await ctl.read();
    if (!fr) co_return fail("control closed: {}", fr.error().message);
    if (fr->type == type_of(FrameType::Ack)) {
      auto a = core::deserialize_ack(fr->body);
      if (!a) continue;
      // An index past the file gets length 0, because chunk_len() would underflow on it;
      // on_chunk_acked() then does not count it.
      const std::uint64_t len = a->index < static_cast<std::uint64_t>(f.manifest.chunk_count) ? chunk_len(f.manifest, a->index) : 0;
      // A repeated Ack returns false, so this counts distinct chunks. The callback still runs for
      // it, with the count unchanged.
      if (agent::on_chunk_acked(*st, a->index, len, agent::LaneClock::now())) ++acked;
      if (opt.on_ack) opt.on_ack(acked);
    } else if (fr->type == type_of(FrameType::Done)) {
      auto d = core::deserialize_done(fr->body);
      if (!d) co_return fail("bad Done from peer");
      if (!d->ok) co_return fail("receiver reported root-hash mismatch");
      if (opt.on_file_done) opt.on_file_done(f.manifest, missing.size(), st->sent.load());
      co_return Result<void>{};
    } else if (fr->type == type_of(FrameType::ProtoError)) {
      auto e = core::deserialize_proto_error(fr->body);
      // serve() compares the error message with this exact text to tell a pause from a failure, so
      // both places must change together.
      if (e && e->code == "paused") co_return fail("__kavri_paused__");
      co_return fail("peer error: {}", std::string(fr->body.begin(), fr->body.end()));
    }
  }
}

// The sending side of a speed test: size / n bytes of 'Z' on each of n fresh streams.
inline Task<void> speed_test_writer(transport::SendHalfPtr s, std::uint64_t share) {
  std::vector<std::uint8_t> buf(262144, 0x5A);
  while (share > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(share, buf.size()));
    std::size_t off = 0;
    // A write may accept only part of the buffer, so the loop continues from the offset. An error
    // or a write of 0 bytes ends the stream early, since repeating it might never advance.
    while (off < n) {
      auto w = co_await s->write(std::span<const std::uint8_t>(buf.data() + off, n - off));
      if (!w || *w == 0) {
        (void)co_await s->finish();
        co_return;
      }
      off += *w;
    }
    share -= n;
  }
  (void)co_await s->finish();
}

inline Task<Result<void>> send_speed_test(transport::PeerConnPtr conn, core::SpeedTest req) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The request comes from the peer, so the size is held to at most 1 GiB and the streams to 1 to
  // 16. The lower bound of 1 also keeps the division below valid.
  const std::uint64_t size = std::clamp<std::int64_t>(req.size, 0, 1 << 30);
  const std::uint64_t n = std::clamp<std::int64_t>(req.streams, 1, 16);
  std::vector<runtime::JoinHandle<void>> writers;
  for (std::uint64_t k = 0; k < n; ++k) {
    auto s = co_await conn->open_bi();
    if (!s) co_return fail(s.error());
    // The last stream takes the remainder so the shares add up to size: 100 bytes over 3 streams
    // become 33, 33 and 34.
    const std::uint64_t share = k + 1 == n ? size - (n - 1) * (size / n) : size / n;
    writers.push_back(runtime::spawn(ex, speed_test_writer(std::move(s->send), share)));
  }
  // Waits for all writers, so serve() reads no further control frame until the test data has been
  // written or its streams have failed.
  for (auto& w : writers) (void)co_await w.join();
  co_return Result<void>{};
}

// The whole sending session: success once the receiver closed the control stream.
inline Task<Result<void>> serve(transport::PeerConnPtr conn, std::vector<OfferedFile> files, Options opt,
                                agent::SharedProgress progress) {
  auto pair = co_await conn->open_bi();
  if (!pair) co_return fail(pair.error());
  Control ctl(std::move(*pair));
  core::Catalog cat;
  cat.transfer_id = "00112233445566778899aabbccddeeff";
  for (const auto& f : files) cat.files.push_back(f.manifest);
  cat.features = opt.features;
  cat.web_seeds = opt.web_seeds;
  if (auto w = co_await ctl.write(type_of(FrameType::Catalog), core::serialize_catalog(cat)); !w) co_return fail("send catalog: {}", w.error().message);
  for (;;) {
    auto fr = co_await ctl.read();
    // A failed read is taken as the receiver closing the control stream, which is the normal end
    // of the session.
    if (!fr) {
      (void)co_await ctl.finish();
      co_return Result<void>{};
    }
    if (fr->type == type_of(FrameType::Select)) {
      auto sel = core::deserialize_select(fr->body);
      if (!sel) co_return fail("bad select");
      if (opt.on_select) opt.on_select(*sel);
      std::vector<std::uint64_t> idx;
      if (sel->all) {
        for (std::size_t i = 0; i < files.size(); ++i) idx.push_back(i);
      } else {
        for (auto i : sel->indices) idx.push_back(static_cast<std::uint64_t>(i));
      }
      // Sorting and removing duplicates sends each file once, in catalog order: 2, 0, 2 becomes 0,
      // 2. It also leaves the largest index at the back, so one comparison checks them all; a
      // single index out of range drops the whole selection.
      std::sort(idx.begin(), idx.end());
      idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
      if (!idx.empty() && idx.back() >= files.size()) continue;
      for (auto i : idx) {
        auto r = co_await send_one_file(conn, ctl, files[i], opt, progress);
        // A pause skips the remaining files of this selection but keeps the session open for
        // another Select. Other errors end the session.
        if (!r && r.error().message == "__kavri_paused__") break;
        if (!r) co_return r;
      }
    } else if (fr->type == type_of(FrameType::SpeedTest)) {
      auto req = core::deserialize_speed_test(fr->body);
      if (!req) continue;
      if (auto r = co_await send_speed_test(conn, *req); !r) co_return r;
    } else if (fr->type == type_of(FrameType::ProtoError)) {
      auto e = core::deserialize_proto_error(fr->body);
      // A pause that arrives between files has nothing to stop, so the loop simply waits for the
      // next frame.
      if (e && e->code == "paused") continue;
      co_return fail("peer error: {}", std::string(fr->body.begin(), fr->body.end()));
    }
  }
}

}  // namespace kavri::send_peer
