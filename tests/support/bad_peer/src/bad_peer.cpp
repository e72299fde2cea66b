// The scripted bad peer: the sending side of one file of the peer protocol, written from
// what the receiver expects, with one fault injected where the script says.
#include "kavri/test/bad_peer.hpp"

#include <sodium.h>

#include <algorithm>

#include "kavri/blake3/blake3.hpp"
#include "kavri/core/integrity.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/test/hex.hpp"
#include "kavri/transport/cert.hpp"
#include "kavri/transport/quic_config.hpp"
#include "kavri/transport/udp.hpp"

namespace kavri::test {

using runtime::Task;

namespace {

// Lets the frame reader pull from a QUIC receive half. It owns the half, so the stream stays
// usable for as long as this object lives.
class HalfReader final : public transport::ByteReader {
 public:
  explicit HalfReader(transport::RecvHalfPtr r) : r_(std::move(r)) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override { return r_->read(buf); }

 private:
  transport::RecvHalfPtr r_;
};

// The sending counterpart of HalfReader. half() exposes the stream itself, because run_bad_peer
// has to finish a data stream after its last record.
class HalfWriter final : public transport::ByteWriter {
 public:
  explicit HalfWriter(transport::SendHalfPtr w) : w_(std::move(w)) {}
  Task<Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override { return w_->write(buf); }
  transport::SendHalf& half() { return *w_; }

 private:
  transport::SendHalfPtr w_;
};

// Division rounded up, so a short tail counts as a chunk: 327803 bytes in chunks of 65536 give 6.
// Empty data gives 0, and a chunk size of zero or less gives 0 instead of a division by zero.
std::int64_t chunk_count_of(std::size_t size, std::int64_t chunk) {
  return chunk <= 0 ? 0 : (static_cast<std::int64_t>(size) + chunk - 1) / chunk;
}

// Reads control frames until one of `want` arrives; ProtoErrors and other frames go into
// the report on the way.
Task<Result<std::optional<transport::Frame>>> read_until(transport::ByteReader& r, std::uint8_t want,
                                                         BadPeerReport* report) {
  for (;;) {
    auto f = co_await transport::read_frame(r);
    // A failed read is no error to the caller: it gets an empty optional and the reason in
    // report->ended, so a receiver that hangs up still yields a report.
    if (!f) {
      report->ended = f.error().message;
      co_return std::optional<transport::Frame>{};
    }
    // The wanted frame goes to the caller only and is not added to report->frames.
    if (f->type == want) co_return std::optional<transport::Frame>(std::move(*f));
    if (f->type == static_cast<std::uint8_t>(transport::FrameType::ProtoError) && !report->first_error) {
      auto e = core::deserialize_proto_error(core::ByteView(f->body));
      if (e) report->first_error = *e;
    }
    report->frames.push_back(std::move(*f));
    // Once the receiver has sent a readable ProtoError the wanted frame is no longer waited for.
    // The error frame itself has already been stored above.
    if (report->first_error) co_return std::optional<transport::Frame>{};
  }
}

// Reads until the control stream fails or ends, and returns success even then. The caller can
// therefore take a failure around this call as the deadline. Results are written through `report`
// as they come, so frames read before a deadline are kept.
Task<Result<void>> collect(transport::ByteReader* r, BadPeerReport* report) {
  for (;;) {
    auto f = co_await transport::read_frame(*r);
    if (!f) {
      report->ended = f.error().message;
      co_return Result<void>{};
    }
    const auto type = static_cast<transport::FrameType>(f->type);
    if (type == transport::FrameType::ProtoError && !report->first_error) {
      auto e = core::deserialize_proto_error(core::ByteView(f->body));
      if (e) report->first_error = *e;
    } else if (type == transport::FrameType::Done && !report->done) {
      auto d = core::deserialize_done(core::ByteView(f->body));
      if (d) report->done = *d;
    } else if (type == transport::FrameType::Ack) {
      ++report->acks;
    }
    // Moved only after the decoding above, which reads the body in place.
    report->frames.push_back(std::move(*f));
  }
}

// Builds one chunk's header and payload as they go on the wire. `i` must be below the chunk count,
// or the offset would pass the end of the data.
std::vector<std::uint8_t> record(const BadPeerScript& s, std::int64_t i) {
  const auto off = static_cast<std::size_t>(i * s.chunk_size);
  // The last chunk may be short: with 327803 bytes and chunks of 65536, chunk 5 starts at 327680
  // and has 123 bytes.
  const auto len = std::min<std::size_t>(static_cast<std::size_t>(s.chunk_size), s.data.size() - off);
  std::vector<std::uint8_t> chunk(s.data.begin() + static_cast<std::ptrdiff_t>(off),
                                  s.data.begin() + static_cast<std::ptrdiff_t>(off + len));
  // Taken before any fault is applied, so a damaged chunk still carries the hash of the sound
  // bytes. The chaining value also needs the offset, since in BLAKE3 it depends on where the chunk
  // lies in the file.
  std::array<std::uint8_t, 32> digest =
      s.cv ? *core::chunk_chaining_value(chunk, off, s.chunk_size) : blake3::hash(blake3::Bytes(chunk));
  std::uint64_t wire_len = chunk.size();
  // XOR with a non-zero value changes the byte whatever it was, and the length stays right, so
  // only the hash check can notice.
  if (i == s.bad_chunk && s.fault == Fault::kBadChunk) chunk[chunk.size() / 2] ^= 0x5A;
  // The payload is padded to the announced length, so header and body agree and the size is the
  // record's fault: 65537 bytes for a chunk size of 65536.
  if (i == s.bad_chunk && s.fault == Fault::kOversizedChunk) {
    wire_len = static_cast<std::uint64_t>(s.chunk_size) + 1;
    chunk.resize(wire_len, 0);
  }
  std::array<std::uint8_t, transport::kMaxUvarintSize + 8 + 32> head{};
  // The length is a varint, so the header may be shorter than its buffer; only the first n bytes
  // are sent.
  auto n = transport::encode_chunk_header(wire_len, static_cast<std::uint64_t>(i), digest, head);
  std::vector<std::uint8_t> out(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

}  // namespace

core::FileManifest script_manifest(const BadPeerScript& s) {
  core::FileManifest m;
  m.name = s.name;
  m.rel_path = s.rel_path;
  m.size = static_cast<std::int64_t>(s.data.size());
  m.chunk_size = s.chunk_size;
  m.chunk_count = chunk_count_of(s.data.size(), s.chunk_size);
  m.root_hash = blake3::hash(blake3::Bytes(s.data));
  // Only the announced root changes. record() hashes the data itself, so each chunk still passes
  // its own check.
  if (s.fault == Fault::kWrongRootHash) (*m.root_hash)[0] ^= 0xFF;
  return m;
}

// With `tagged` set, each call draws a new random nonce, so two Hellos from the same script
// differ. A run must build one and take its stream tags from that.
core::Hello script_hello(const BadPeerScript& s) {
  core::Hello h;
  h.version = 1;
  h.transfer_id = "bad-peer";
  h.manifest = script_manifest(s);
  h.streams = s.streams;
  h.cv = s.cv;
  if (s.tagged) {
    std::array<std::uint8_t, 16> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    h.file_nonce = to_hex(nonce);
  }
  return h;
}

Task<Result<QuicPeerPair>> connect_quic_pair(runtime::Executor ex) {
  auto scert = transport::generate_self_signed_cert();
  auto ccert = transport::generate_self_signed_cert();
  if (!scert || !ccert) co_return fail("quic pair: certificate: {}", (!scert ? scert : ccert).error().message);
  // Each side pins the other's certificate fingerprint, so both certificates must exist before
  // either configuration is made.
  auto scfg = transport::peer_quic_server_config(*scert, ccert->fingerprint);
  auto ccfg = transport::peer_quic_client_config(*ccert, scert->fingerprint);
  if (!scfg || !ccfg) co_return fail("quic pair: config");
  // Port 0 lets the system choose a free port; the client reads it back from the server's local
  // address below.
  auto fd = transport::udp_socket_new(0);
  if (!fd) co_return fail(fd.error().context("quic pair: socket"));
  auto server = transport::endpoint_from_socket(ex, std::move(*fd), *scfg);
  if (!server) co_return fail(server.error().context("quic pair: server"));
  auto client = transport::bind_udp_endpoint(ex, std::nullopt);
  if (!client) co_return fail(client.error().context("quic pair: client"));
  // Accepting runs as its own task: awaiting it here would wait for a dial that has not been made
  // yet.
  auto accepting = runtime::spawn(ex, server->accept());
  quic::UdpEndpoint to(boost::asio::ip::make_address("127.0.0.1"), server->local_address().port());
  auto dialed = co_await runtime::with_deadline(std::chrono::seconds(10), client->connect(to, *ccfg));
  if (!dialed) {
    accepting.abort();
    co_return fail(dialed.error().context("quic pair: connect"));
  }
  auto accepted = co_await accepting.join();
  if (!accepted) co_return fail(accepted.error().context("quic pair: accept"));
  QuicPeerPair pair;
  // Each endpoint moves into its connection, so it is not destroyed with this coroutine's locals.
  pair.dialer = transport::SingleQuicConn::make(std::move(*dialed), std::move(*client));
  pair.listener = transport::SingleQuicConn::make(std::move(*accepted), std::move(*server));
  co_return pair;
}

// A failure of the peer's own sending steps is returned as an error, while a refusal by the
// receiver is a successful run described in the report.
Task<Result<BadPeerReport>> run_bad_peer(transport::PeerConnPtr conn, BadPeerScript script) {
  BadPeerReport report;
  auto ctl = co_await conn->open_bi();
  if (!ctl) co_return fail(ctl.error().context("open control stream"));
  HalfWriter w(std::move(ctl->send));
  HalfReader r(std::move(ctl->recv));
  const core::Hello hello = script_hello(script);

  if (script.catalog) {
    core::Catalog cat;
    cat.transfer_id = hello.transfer_id;
    cat.files.push_back(hello.manifest);
    auto body = core::serialize_catalog(cat);
    auto wr = co_await transport::write_frame(w, static_cast<std::uint8_t>(transport::FrameType::Catalog), body);
    if (!wr) co_return fail(wr.error().context("send catalog"));
    auto sel = co_await read_until(r, static_cast<std::uint8_t>(transport::FrameType::Select), &report);
    if (!sel) co_return fail(sel.error());
    // Without a Select there is nothing to send: the report already says whether an error or the
    // end of the stream came instead.
    if (!*sel) co_return report;
  }

  if (script.fault == Fault::kOversizedFrame) {
    // A Hello header whose length is one byte past the limit, then a little of the body:
    // a reader that trusts the length would wait for (or allocate) 16 MiB + 1.
    const std::uint32_t len = transport::kMaxFrameBody + 1;
    // The header is built by hand, the length big-endian after the type byte: 16777217 becomes 01
    // 00 00 01.
    std::vector<std::uint8_t> head = {static_cast<std::uint8_t>(transport::FrameType::Hello),
                                      static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                      static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    head.resize(head.size() + 4096, '{');
    auto wr = co_await transport::write_all(w, head);
    if (!wr) co_return fail(wr.error().context("send oversized frame"));
  } else {
    auto body = core::serialize_hello(hello);
    auto wr = co_await transport::write_frame(w, static_cast<std::uint8_t>(transport::FrameType::Hello), body);
    if (!wr) co_return fail(wr.error().context("send hello"));
  }

  auto rs = co_await read_until(r, static_cast<std::uint8_t>(transport::FrameType::ResumeState), &report);
  if (!rs) co_return fail(rs.error());
  // No ResumeState means the receiver refused or hung up; the data is skipped, but its remaining
  // frames are still collected below.
  if (*rs) {
    auto state = core::deserialize_resume_state(core::ByteView((*rs)->body));
    if (!state) co_return fail("read resume: undecodable ResumeState");
    report.resume = *state;
    // A missing bitmap is treated as an empty one, as on a first receive where nothing is held
    // yet.
    core::Bytes bits = state->have_bitmap.value_or(core::Bytes{});
    const auto missing = core::missing_chunks(bits, hello.manifest.chunk_count);

    std::vector<std::unique_ptr<HalfWriter>> lanes;
    // At least one lane, since the lane index below is taken modulo their number.
    const std::uint64_t n = std::max<std::uint64_t>(1, script.streams);
    for (std::uint64_t k = 0; k < n; ++k) {
      auto s = co_await conn->open_bi();
      if (!s) co_return fail(s.error().context("open data stream"));
      lanes.push_back(std::make_unique<HalfWriter>(std::move(s->send)));
      // The tag is the Hello's nonce turned back from 32 hex digits into 16 bytes, and goes out
      // before any record on that stream.
      if (script.tagged) {
        std::array<std::uint8_t, 16> tag{};
        for (std::size_t b = 0; b < 16; ++b)
          tag[b] = static_cast<std::uint8_t>(std::stoi(hello.file_nonce.substr(b * 2, 2), nullptr, 16));
        auto t = co_await transport::write_all(*lanes.back(), tag);
        if (!t) co_return fail(t.error().context("send stream tag"));
      }
    }
    for (std::size_t k = 0; k < missing.size(); ++k) {
      auto rec = record(script, static_cast<std::int64_t>(missing[k]));
      // Lanes take turns by position in the missing list, not by chunk number: with chunks 2 to 5
      // missing and two lanes, the first carries 2 and 4, the second 3 and 5.
      auto wr = co_await transport::write_all(*lanes[k % lanes.size()], rec);
      if (!wr) break;  // the receiver stopped the stream: its answer says why
      // Nothing follows the oversized record, so the receiver's answer is to that record alone.
      if (script.fault == Fault::kOversizedChunk && static_cast<std::int64_t>(missing[k]) == script.bad_chunk) break;
    }
    // Finishing marks the end of each stream. The result is ignored because the receiver may
    // already have stopped it.
    for (auto& l : lanes) (void)co_await l->half().finish();
  }

  // The control stream's writer stays open while collecting, so the receiver does not see this
  // side end first.
  auto c = co_await runtime::with_deadline(script.linger, collect(&r, &report));
  if (!c) report.ended = "linger";
  co_return report;
}

}  // namespace kavri::test
