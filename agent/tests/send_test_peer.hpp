// Test fixtures of the sending side: two pinned QUIC connections over loopback in one
// process (the host dials, the receiver listens), source files on disk with their manifests,
// the host's per-file send over its own control stream, a connection wrapper for tests that
// change one of its answers, and a scripted receiver that accepts the control stream, answers
// the host's frames as a test tells it and reads the chunk records of the data streams,
// acknowledging each one.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <kavri/agent/receive_lanes.hpp>
#include <kavri/agent/send_control.hpp>
#include <kavri/agent/send_file.hpp>
#include <kavri/agent/send_stream.hpp>
#include <kavri/blake3/blake3.hpp>
#include <kavri/core/integrity.hpp>
#include <kavri/core/proto.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/frame.hpp>
#include <kavri/transport/peer_conn.hpp>

#include "quic_pair.hpp"
#include <kavri/test/temp_dir.hpp>

namespace kavri::agent::send_test {

using runtime::Task;
namespace fs = std::filesystem;

using test::make_quic_pair;
using test::QuicPair;
using test::TempDir;

// Deterministic bytes; `compressible` repeats a short text instead.
inline std::vector<std::uint8_t> test_bytes(std::size_t n, std::uint32_t seed, bool compressible = false) {
  std::vector<std::uint8_t> out(n);
  if (compressible) {
    static constexpr char kText[] = "kavri sends files in chunks; ";
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(kText[i % (sizeof kText - 1)]);
    return out;
  }
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

inline void write_file(const fs::path& p, std::span<const std::uint8_t> data) {
  std::ofstream o(p, std::ios::binary);
  o.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A file on disk opened for chunk reads, with its manifest (root hash over the whole file).
struct SourceFile {
  fs::path path;
  std::vector<std::uint8_t> data;
  core::FileManifest manifest;
  std::shared_ptr<const core::ChunkSource> source;
};

inline SourceFile make_source(const fs::path& dir, std::string name, std::vector<std::uint8_t> data,
                              std::int64_t chunk_size) {
  SourceFile f;
  f.path = dir / name;
  f.data = std::move(data);
  write_file(f.path, f.data);
  f.manifest.name = name;
  f.manifest.size = static_cast<std::int64_t>(f.data.size());
  f.manifest.chunk_size = chunk_size;
  f.manifest.chunk_count = (f.manifest.size + chunk_size - 1) / chunk_size;
  f.manifest.root_hash = blake3::hash(blake3::Bytes(f.data));
  auto src = core::open_file_for_chunks(f.path, f.manifest);
  if (src) f.source = std::make_shared<core::ChunkSource>(std::move(*src));
  return f;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// ---- the host ----

// The host's side of one file: opens the control stream on `conn` and sends the file over it.
inline Task<Result<void>> host_file(transport::PeerConnPtr conn, SendFileArgs args) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto pair = co_await conn->open_bi();
  if (!pair) co_return std::unexpected(pair.error());
  SendControl control(ex, std::move(pair->send), std::move(pair->recv));
  args.control = &control;
  auto r = co_await send_file(args);
  control.stop();
  co_return r;
}

// A connection that passes every call to `inner`; a test overrides the calls it changes.
class ForwardingConn : public transport::PeerConn {
 public:
  explicit ForwardingConn(transport::PeerConnPtr inner) : in_(std::move(inner)) {}
  Task<Result<transport::StreamPair>> open_bi() override { return in_->open_bi(); }
  Task<Result<transport::StreamPair>> accept_bi() override { return in_->accept_bi(); }
  Task<Result<transport::SendHalfPtr>> open_uni() override { return in_->open_uni(); }
  Task<Result<transport::RecvHalfPtr>> accept_uni() override { return in_->accept_uni(); }
  Task<void> closed() override { return in_->closed(); }
  void close(std::uint32_t code, std::span<const std::uint8_t> reason) override { in_->close(code, reason); }
  std::optional<std::string> peer_fingerprint() override { return in_->peer_fingerprint(); }
  Result<core::Bytes32> export_sas_secret() override { return in_->export_sas_secret(); }
  std::vector<transport::LinkBytes> link_bytes() override { return in_->link_bytes(); }
  std::size_t subflow_count() override { return in_->subflow_count(); }
  Task<void> subflow_change(std::size_t seen) override { return in_->subflow_change(seen); }
  void prepare_lanes(std::size_t n) override { in_->prepare_lanes(n); }
  std::optional<quic::Connection> quic_connection() override { return in_->quic_connection(); }
  Task<Result<transport::IndexedStream>> open_bi_indexed() override { return in_->open_bi_indexed(); }
  Task<Result<transport::IndexedStream>> open_bi_on(std::size_t slot) override { return in_->open_bi_on(slot); }

 protected:
  transport::PeerConnPtr in_;
};

// ---- the scripted receiver ----

// The receiver's side of the control stream.
struct Control {
  std::shared_ptr<ControlWriter> writer;
  std::shared_ptr<transport::RecvHalf> recv;

  Task<Result<transport::Frame>> read() {
    RecvHalfReader r(*recv);
    co_return co_await transport::read_frame(r);
  }
  // The next frame of `type`, skipping others (each skipped type is noted in `skipped`).
  Task<Result<transport::Frame>> read_type(transport::FrameType type, std::vector<std::uint8_t>* skipped = nullptr) {
    while (true) {
      auto f = co_await read();
      if (!f) co_return f;
      if (f->type == static_cast<std::uint8_t>(type)) co_return f;
      if (skipped) skipped->push_back(f->type);
    }
  }
  Task<Result<void>> write(transport::FrameType type, std::vector<std::uint8_t> body) {
    co_return co_await writer->write_frame(static_cast<std::uint8_t>(type), std::move(body));
  }
  // The next Hello (other frames skipped), parsed.
  Task<Result<core::Hello>> read_hello() {
    auto hf = co_await read_type(transport::FrameType::Hello);
    if (!hf) co_return fail("read hello: {}", hf.error().message);
    auto hello = core::deserialize_hello(hf->body);
    if (!hello) co_return fail("{}", hello.error().text());
    co_return *hello;
  }
};

inline Task<Result<Control>> accept_control(transport::PeerConnPtr conn) {
  auto p = co_await conn->accept_bi();
  if (!p) co_return std::unexpected(p.error());
  Control c;
  c.writer = std::make_shared<ControlWriter>(std::move(p->send));
  c.recv = std::shared_ptr<transport::RecvHalf>(std::move(p->recv));
  co_return c;
}

// Reads the chunk records of every data stream of one file and acknowledges each one.
struct DataSink {
  std::mutex m;
  std::vector<std::uint64_t> indices;  // in arrival order, repeats kept
  std::map<std::uint64_t, std::vector<std::uint8_t>> bodies;
  std::map<std::uint64_t, core::Hash32> hashes;
  std::size_t streams = 0;
  int ack_repeat = 1;                  // each Ack written this many times
  std::optional<std::int64_t> dw_bps;  // sent in every Ack
  bool ack = true;  // under `m` once readers run: a chunk is acknowledged by its reader or
                    // by whoever turns this on and answers what came before
  int ack_delay_ms = 0;  // a slow receiver: each Ack waits this long
  // How an Ack is written; the object form of serialize_ack when empty.
  std::function<std::vector<std::uint8_t>(const core::Ack&)> ack_body;
  std::size_t acks_pending = 0;  // under `m`: chunks read whose Ack is not written yet

  std::size_t distinct() {
    std::lock_guard lk(m);
    return bodies.size();
  }
  // Distinct chunks held, or nothing while an Ack is still being written: a receiver says a
  // file is done only after it has acknowledged every chunk of it.
  std::size_t answered() {
    std::lock_guard lk(m);
    return acks_pending == 0 ? bodies.size() : 0;
  }
  std::vector<std::uint64_t> sorted_distinct() {
    std::lock_guard lk(m);
    std::vector<std::uint64_t> out;
    for (auto& [k, v] : bodies) out.push_back(k);
    return out;
  }
};

inline Task<void> read_data_stream(transport::RecvHalfPtr recv, std::shared_ptr<DataSink> sink,
                                   std::shared_ptr<ControlWriter> writer, bool nonce, bool coded,
                                   std::uint64_t limit) {
  std::shared_ptr<transport::RecvHalf> half(std::move(recv));
  RecvHalfReader r(*half);
  if (nonce) {
    std::array<std::uint8_t, 16> tag{};
    if (!co_await transport::read_exact(r, tag)) co_return;
  }
  while (true) {
    auto rec = co_await read_wire_record(r, coded, limit + 64);
    if (!rec) co_return;
    const auto index = static_cast<std::uint64_t>(rec->index);
    bool ack = false;
    {
      std::lock_guard lk(sink->m);
      sink->indices.push_back(index);
      sink->bodies[index] = rec->body;
      sink->hashes[index] = rec->hash;
      ack = sink->ack;
      if (ack) ++sink->acks_pending;
    }
    if (!ack) continue;
    if (sink->ack_delay_ms > 0) co_await runtime::sleep(std::chrono::milliseconds(sink->ack_delay_ms));
    core::Ack a;
    a.index = index;
    a.high_water = index + 1;
    a.dw_bps = sink->dw_bps;
    for (int i = 0; i < sink->ack_repeat; ++i) {
      // Named before the co_await: g++ 12 mishandles a temporary made inside it.
      const std::vector<std::uint8_t> body = sink->ack_body ? sink->ack_body(a) : core::serialize_ack(a);
      (void)co_await writer->write_frame(static_cast<std::uint8_t>(transport::FrameType::Ack), body);
    }
    std::lock_guard lk(sink->m);
    --sink->acks_pending;
  }
}

// Accepts data streams until aborted, one reader task each.
inline Task<void> accept_data_streams(transport::PeerConnPtr conn, std::shared_ptr<DataSink> sink,
                                      std::shared_ptr<ControlWriter> writer, bool nonce, bool coded,
                                      std::uint64_t limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (true) {
    auto p = co_await conn->accept_bi();
    if (!p) co_return;
    {
      std::lock_guard lk(sink->m);
      ++sink->streams;
    }
    runtime::spawn(ex, read_data_stream(std::move(p->recv), sink, writer, nonce, coded, limit));
  }
}

// Waits (bounded) until `sink` holds `n` distinct chunks and has written the Acks of those it
// acknowledges.
inline Task<bool> wait_chunks(std::shared_ptr<DataSink> sink, std::size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (sink->answered() >= n) co_return true;
    co_await runtime::sleep(std::chrono::milliseconds(10));
  }
  co_return false;
}

inline std::vector<std::uint8_t> done_body(bool ok, const core::FileManifest& m) {
  core::Done d;
  d.ok = ok;
  d.root_hash = m.root_hash.value_or(core::Hash32{});
  return core::serialize_done(d);
}

inline std::vector<std::uint8_t> resume_body(std::optional<std::vector<std::uint8_t>> bitmap) {
  core::ResumeState rs;
  rs.have_bitmap = std::move(bitmap);
  return core::serialize_resume_state(rs);
}

}  // namespace kavri::agent::send_test
