// Shared pieces of the error-corrected datagram tests: a pinned QUIC connection over loopback
// with the receiver's control stream, a source file with its manifest, and the receiver's
// partial file, journal and lane context.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <kavri/test/scoped_env.hpp>

#include "kavri/agent/fec.hpp"
#include "kavri/agent/receive_lanes.hpp"
#include "kavri/agent/resume.hpp"
#include "kavri/blake3/blake3.hpp"
#include "kavri/transport/cert.hpp"
#include "kavri/transport/peer_conn.hpp"
#include "kavri/transport/quic_config.hpp"
#include "kavri/transport/udp.hpp"

namespace kavri::agent::fectest {

using namespace std::chrono_literals;
using runtime::Task;

using test::ScopedEnv;

// The process id keeps parallel test programs apart and the atomic counter keeps calls within one
// program apart, so objects alive together never share a directory.
inline std::filesystem::path fresh_dir(const std::string& tag) {
  static std::atomic<int> n{0};
  auto d = std::filesystem::temp_directory_path() /
           ("kavri-fec-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  // A past process with the same id may have left files here, and a stale journal or partial file
  // would alter a test's start.
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// The file to send: random bytes, its manifest and a chunk source on it.
struct SourceFile {
  std::filesystem::path dir, path;
  std::vector<std::uint8_t> data;
  core::FileManifest manifest;
  // Shared so that a sending task can hold the source for as long as it runs.
  std::shared_ptr<const core::ChunkSource> source;

  // The same size and seed give the same bytes, and the chunk size must be above zero.
  SourceFile(std::uint64_t size, std::int64_t chunk_size, std::uint64_t seed = 1) {
    dir = fresh_dir("src");
    path = dir / "src.bin";
    data.resize(size);
    std::mt19937_64 rng(seed * 7919 + size);
    // Each draw fills eight bytes, lowest first, and the inner bound cuts the last draw short: for
    // 328457 bytes it gives only one.
    for (std::size_t i = 0; i < data.size(); i += 8) {
      const std::uint64_t v = rng();
      for (std::size_t k = 0; k < 8 && i + k < data.size(); ++k) data[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // The temporary stream is closed at the end of this statement, so the data is on file before
    // the chunk source opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    manifest.name = "src.bin";
    manifest.size = static_cast<std::int64_t>(size);
    manifest.chunk_size = chunk_size;
    // Rounded up to count a short tail: 5 * 65536 + 777 bytes in chunks of 65536 give 6. A size of
    // zero gives no chunks.
    manifest.chunk_count = static_cast<std::int64_t>((size + static_cast<std::uint64_t>(chunk_size) - 1) /
                                                     static_cast<std::uint64_t>(chunk_size));
    // Taken over the whole file, since the receiver checks the finished file against it and
    // reports a mismatch.
    manifest.root_hash = blake3::hash(blake3::Bytes(data.data(), data.size()));
    auto s = core::open_file_for_chunks(path, manifest);
    EXPECT_TRUE(s) << s.error().message;
    // The expectation above records a failure but does not stop the constructor, so the source
    // stays null if the open fails.
    if (s) source = std::make_shared<const core::ChunkSource>(std::move(*s));
  }
  ~SourceFile() { std::filesystem::remove_all(dir); }
  // The last chunk gets what remains, as 328457 - 5 * 65536 = 777 for index 5 of 6. The index must
  // be between 0 and chunk_count - 1, which is not checked.
  std::uint64_t chunk_len(std::int64_t i) const {
    return static_cast<std::uint64_t>(i == manifest.chunk_count - 1 ? manifest.size - i * manifest.chunk_size
                                                                    : manifest.chunk_size);
  }
};

// Two peers on one pinned QUIC connection over loopback. The receiver opens the control stream
// toward the sender and writes an empty frame first so that the sender can accept it.
struct Link {
  // Declared first so that it is destroyed last, after the endpoints, connections and streams that
  // run on its executor.
  runtime::Runtime rt{4, 4};
  transport::SessionCert server_cert = *transport::generate_self_signed_cert();
  transport::SessionCert client_cert = *transport::generate_self_signed_cert();
  quic::Endpoint server, client;
  quic::Connection sender_conn, receiver_conn;
  transport::PeerConnPtr sender, receiver;
  std::shared_ptr<ControlWriter> control;  // the receiver's
  std::unique_ptr<RecvReader> control_in;  // the sender's

  // `receiver_datagrams` false: the receiver's side of the connection takes no datagrams.
  explicit Link(bool receiver_datagrams = true) {
    // Port 0 lets the system pick a free port, which the client's address below reads back, so
    // parallel tests do not collide.
    auto s = transport::udp_socket_new(0);
    EXPECT_TRUE(s);
    auto scfg = *transport::peer_quic_server_config(server_cert, client_cert.fingerprint);
    // Has to be set before the endpoint is built from this configuration.
    if (!receiver_datagrams) scfg.transport.datagram_receive_buffer = 0;
    auto e = transport::endpoint_from_socket(rt.executor(), std::move(*s), scfg);
    EXPECT_TRUE(e) << e.error().message;
    server = *e;
    client = *transport::bind_udp_endpoint(rt.executor(), std::nullopt);
    // Started before the client connects and waited on only afterwards, because each side needs
    // the other to finish the handshake. Waiting here would block forever.
    auto acc = rt.spawn(server.accept());
    const quic::UdpEndpoint addr(boost::asio::ip::make_address("127.0.0.1"), server.local_address().port());
    auto c = rt.spawn(runtime::with_deadline(10s, client.connect(addr, *transport::peer_quic_client_config(
                                                                            client_cert, server_cert.fingerprint))))
                 .wait();
    EXPECT_TRUE(c) << c.error().message;
    sender_conn = *c;
    auto r = acc.wait();
    EXPECT_TRUE(r);
    receiver_conn = *r;
    // The sender is the connecting client and the receiver the accepting server.
    sender = transport::SingleQuicConn::make(sender_conn, client);
    receiver = transport::SingleQuicConn::make(receiver_conn, server);

    // The connection is passed by value so that the coroutine keeps its own reference until the
    // stream is open.
    auto open = [](transport::PeerConnPtr p) -> Task<Result<transport::SendHalfPtr>> { co_return co_await p->open_uni(); };
    auto half = rt.spawn(open(receiver)).wait();
    EXPECT_TRUE(half);
    control = std::make_shared<ControlWriter>(std::move(*half));
    // Must come before the accept below: QUIC shows a new stream to the peer only once something
    // is sent on it, so the accept would otherwise run into its deadline. A reader of the control
    // stream therefore meets this frame first and has to skip it.
    EXPECT_TRUE(write(transport::type_of(transport::FrameType::Finish), "{}"));
    auto accept = [](transport::PeerConnPtr p) -> Task<Result<transport::RecvHalfPtr>> {
      co_return co_await runtime::with_deadline(10s, p->accept_uni());
    };
    auto in = rt.spawn(accept(sender)).wait();
    EXPECT_TRUE(in) << in.error().message;
    control_in = std::make_unique<RecvReader>(std::move(*in));
  }

  // A control frame from the receiver.
  Result<void> write(std::uint8_t type, std::string_view body) {
    // Blocks until the write is done, so call it from the test's thread and not from a task on
    // this runtime.
    return rt.spawn(control->write_frame(type, std::vector<std::uint8_t>(body.begin(), body.end()))).wait();
  }
};

// The receiving end of one file: partial file, journal and lane context.
struct ReceiverFile {
  std::filesystem::path dir;
  std::shared_ptr<LaneContext> ctx = std::make_shared<LaneContext>();

  ReceiverFile(const core::FileManifest& m, std::shared_ptr<ControlWriter> control, bool cv = false) {
    dir = fresh_dir("dst");
    auto f = core::FdPositionedFile::open(dir / "out.bin.kavri", O_RDWR | O_CREAT | O_TRUNC);
    EXPECT_TRUE(f) << f.error().message;
    // The file has its full length before any chunk arrives, so contents() can be compared by
    // offset while chunks are still missing.
    EXPECT_TRUE((*f)->set_len(static_cast<std::uint64_t>(m.size)));
    ctx->file = std::shared_ptr<core::PositionedFile>(std::move(*f));
    // The directory is new, so there is no earlier journal to resume from.
    ctx->journal = load_resume_journal(dir / "out.bin.kavri-resume", m);
    ctx->size = m.size;
    ctx->chunk_size = m.chunk_size;
    ctx->chunk_count = m.chunk_count;
    ctx->progress = make_progress();
    ctx->control = std::move(control);
    // Sized with one entry per chunk, and made only for tests that ask for it.
    if (cv) ctx->table = std::make_shared<CommittedValues>(static_cast<std::size_t>(m.chunk_count));
  }
  ~ReceiverFile() { std::filesystem::remove_all(dir); }

  // Reads through the path, not through the context's handle, so it shows what has really been
  // written to the file.
  std::vector<std::uint8_t> contents() const {
    std::ifstream in(dir / "out.bin.kavri", std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
};

inline FecFileId file_id(std::uint8_t seed) {
  FecFileId id{};
  // Bytes wrap at 256 and 31 is odd, so different seeds give different ids. Seed 4 gives 124 to
  // 139.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return id;
}

}  // namespace kavri::agent::fectest
