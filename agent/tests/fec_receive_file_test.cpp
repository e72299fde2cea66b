// A whole file received as error-corrected datagrams through the per-file receive over a real
// loopback QUIC connection, sent by the sender task: the file arrives whole with symbols
// dropped, and a corrupted symbol never reaches the destination.
#include "kavri/agent/receive_file.hpp"
#include "kavri/agent/sink.hpp"
#include "kavri/core/manifest.hpp"

#include "fec_test_support.hpp"

namespace kavri::agent {
namespace {

using namespace fectest;
using runtime::Task;
namespace fs = std::filesystem;

// The sending side of one file: wait for ResumeState, queue what the receiver lacks, send.
Task<Result<void>> send_file_fec(transport::ByteReader* control, quic::Connection conn, FecFileId id,
                                 std::shared_ptr<const core::ChunkSource> source, core::FileManifest m) {
  for (;;) {
    auto f = co_await transport::read_frame(*control);
    if (!f) co_return fail("read resume: {}", f.error().message);
    if (f->type != transport::type_of(transport::FrameType::ResumeState)) continue;
    auto rs = core::deserialize_resume_state(core::ByteView(f->body));
    if (!rs) co_return fail("bad resume state");
    auto missing = core::missing_chunks(rs->have_bitmap.value_or(core::Bytes{}), m.chunk_count);
    auto queue = std::make_shared<FecSendQueue>();
    queue->fill(missing);
    co_return co_await fec_send_task(id, 4, conn, queue, source, m, make_progress(), *control);
  }
}

struct Case {
  const char* name;
  const char* drop_every;
  bool corrupt;  // one source symbol of chunk 1 arrives altered before the true one
};

class FecReceiveFile : public testing::TestWithParam<Case> {};

TEST_P(FecReceiveFile, Run) {
  const Case& c = GetParam();
  ScopedEnv drop("KAVRI_TEST_FEC_DROP_EVERY", c.drop_every);
  Link link;
  SourceFile src(5 * 65536 + 777, 65536);
  const auto id = file_id(4);
  const auto base = fresh_dir("in");

  auto args = std::make_shared<ReceiveFileArgs>();
  args->conn = link.receiver;
  args->control = link.control;
  args->sink = std::make_shared<FolderSink>(base);
  args->manifest = src.manifest;
  args->progress = make_progress();
  auto [ptx, prx] = runtime::bounded_channel<bool>(4);
  args->pause = &prx;
  args->streams = 4;
  args->file_nonce = id;
  args->fec = true;

  if (c.corrupt) {
    auto p = encode_chunk_packets(*src.source, 1, 2).value();
    auto d = fec_datagram(id, 1, p.packets.view(0));
    d[kFecHeaderSize + 100] ^= 0x5A;
    ASSERT_TRUE(link.sender_conn.send_datagram(d));
  }
  auto recv = link.rt.spawn(receive_file(args));
  auto send = link.rt.spawn(runtime::with_deadline(
      60s, send_file_fec(link.control_in.get(), link.sender_conn, id, src.source, src.manifest)));
  auto r = recv.wait();
  auto s = send.wait();

  const fs::path dest = base / "src.bin";
  if (!c.corrupt) {
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(fs::path(*r), dest);
    std::ifstream in(dest, std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), src.data);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "whole-file root hash mismatch");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "receiver reported root-hash mismatch");
    EXPECT_FALSE(fs::exists(dest));
  }
  // Neither way leaves a partial file or a resume journal behind.
  EXPECT_FALSE(fs::exists(base / "src.bin.kavri"));
  EXPECT_FALSE(fs::exists(base / "src.bin.kavri-resume"));
  fs::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(Fec, FecReceiveFile,
                         testing::Values(Case{"whole", nullptr, false}, Case{"dropped", "4", false},
                                         Case{"corrupt", nullptr, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kavri::agent
