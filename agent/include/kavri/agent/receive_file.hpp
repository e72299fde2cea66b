// Per-file receive: reserves the destination, opens the journal and the partial file, answers
// the sender's Hello with ResumeState, runs the chunk lanes on the file's data streams (routed
// by the file nonce, or accepted directly), verifies the whole file against its root hash,
// moves it into place and reports the result with Done or ProtoError on the control stream.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "kavri/agent/progress.hpp"
#include "kavri/agent/receive_lanes.hpp"
#include "kavri/agent/sink.hpp"
#include "kavri/core/proto.hpp"
#include "kavri/runtime/channel.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/runtime/task_clock.hpp"
#include "kavri/transport/peer_conn.hpp"

namespace kavri::agent {

inline constexpr const char* kPausedText = "__kavri_paused__";
// A resumed file that failed its whole-file check: its journal and partial file are gone and
// the session asks for it again from the start (an error of kind kCancelled, like a pause).
inline constexpr const char* kRefetchText = "__kavri_refetch__";

// Web seeds a session gave up on; lives for the whole session.
struct DisabledSeeds {
  std::mutex mu;
  std::set<std::string> keys;
};

// KAVRI_TEST_STOP_AFTER_CHUNKS: optional sign then digits; anything else gives 0.
std::int64_t stop_after_chunks();

struct ReceiveFileArgs {
  transport::PeerConnPtr conn;
  std::shared_ptr<ControlWriter> control;
  std::shared_ptr<FileSink> sink;
  core::FileManifest manifest;
  SharedProgress progress;
  // A message, or the channel closing, pauses; the receive is the channel's only reader while it runs.
  runtime::Receiver<bool>* pause = nullptr;
  std::int64_t streams = 0;
  // A resumed file whose whole-file check fails is fetched again from the start (the result
  // is kRefetchText) instead of failing; the session allows it once per file.
  bool refetch_allowed = false;
  std::optional<StreamTag> file_nonce;
  std::uint8_t codec = 0;
  bool cv = false;
  bool fec = false;
  // The file's checked web-seed URL and the session's given-up seeds; the receive itself
  // takes every chunk from the peer connection or the journal.
  std::optional<std::string> web_seed;
  std::shared_ptr<DisabledSeeds> disabled_seeds;
  // The window's repaint request, for the seed's changes of state; may be empty.
  std::function<void()> repaint;
  // The sender's CvLayer for this file, when its Hello announced one: with a checked web seed
  // the receive pulls chunks from the seed beside the peer, each verified against it.
  std::shared_ptr<runtime::Receiver<std::vector<std::uint8_t>>> cv_layer;
  // Keeps whatever owns `pause` alive while the receive runs.
  std::shared_ptr<void> hold;
  // Test seam handed to the lanes (a corrupt chunk on the wire).
  std::function<void(std::int64_t, std::vector<std::uint8_t>&)> tamper;
  // The session's clock: the waits for data streams and records, the stall limit and the
  // lanes' wind-down run on it.
  runtime::TaskClockPtr clock = runtime::machine_clock();
};

// The final destination path, or the failure text ("__kavri_paused__" for a pause).
runtime::Task<Result<std::string>> receive_file(std::shared_ptr<ReceiveFileArgs> args);

}  // namespace kavri::agent
