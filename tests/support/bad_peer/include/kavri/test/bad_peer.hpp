// A scripted sending peer for tests of the receiving side. It speaks the peer protocol
// directly on a pinned QUIC connection: it opens the control stream, optionally offers a
// one-file Catalog and waits for the Select, writes the file's Hello, reads the ResumeState,
// sends chunk records on data streams and then collects every control frame the receiver
// writes back. A fault in the script makes it misbehave in exactly one way: a file name that
// escapes the destination, a manifest whose root hash is wrong, a chunk that fails its hash,
// an oversized chunk record or an oversized control frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavri/core/proto.hpp"
#include "kavri/runtime/result.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/transport/frame.hpp"
#include "kavri/transport/peer_conn.hpp"

namespace kavri::test {

// Two pinned QUIC peer connections over loopback: `dialer` (the bad peer's side) and
// `listener` (the side under test). Both must be dropped before the runtime.
struct QuicPeerPair {
  transport::PeerConnPtr dialer;
  transport::PeerConnPtr listener;
};
runtime::Task<Result<QuicPeerPair>> connect_quic_pair(runtime::Executor ex);

enum class Fault {
  kNone,
  kWrongRootHash,   // every chunk is sound, the manifest's root hash is not
  kBadChunk,        // one chunk's bytes differ from the hash its record carries
  kOversizedChunk,  // one record announces more payload than the chunk size
  kOversizedFrame,  // a control frame header announcing 16 MiB + 1 bytes instead of the Hello
};

struct BadPeerScript {
  std::string name = "data.bin";
  std::string rel_path;  // the manifest's relPath (a path-escaping one is a fault of its own)
  std::vector<std::uint8_t> data;
  std::int64_t chunk_size = 65536;
  std::uint64_t streams = 1;
  bool tagged = true;   // data streams start with the file nonce
  bool cv = false;      // records carry chunk chaining values instead of chunk hashes
  bool catalog = false;  // offer a one-file Catalog first and wait for the Select
  Fault fault = Fault::kNone;
  std::int64_t bad_chunk = 0;  // the chunk the fault applies to
  // How long to keep reading the receiver's frames after the data went out.
  std::chrono::milliseconds linger{15'000};
};

struct BadPeerReport {
  std::optional<core::ResumeState> resume;
  std::vector<transport::Frame> frames;  // every control frame after the ResumeState
  std::optional<core::ProtoError> first_error;
  std::optional<core::Done> done;
  std::uint64_t acks = 0;
  std::string ended;  // why collecting stopped: "end of stream", a read error, "linger"
};

// The manifest the script announces (the fault applied).
core::FileManifest script_manifest(const BadPeerScript& s);
// The Hello the script writes.
core::Hello script_hello(const BadPeerScript& s);

// Plays the script on `conn` and reports what the receiver answered. Ends when the receiver
// closes the control stream, the connection ends, or `linger` has passed after the data.
runtime::Task<Result<BadPeerReport>> run_bad_peer(transport::PeerConnPtr conn, BadPeerScript script);

}  // namespace kavri::test
