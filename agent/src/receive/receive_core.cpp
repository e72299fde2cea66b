/*
 * Decides what the receiving side of a transfer does next and returns it as an ordered list of
 * steps, leaving the writes and file work to the caller. Requested indices wait in a queue, and a
 * Select goes out for one file at a time; the Hello that answers it is checked and leads to a
 * start step. The caller must then report the file's result, which clears the in-flight state and
 * lets the next Select go out. Times are passed in, and the timer methods work from the last event
 * and the Hello deadline. The methods take no lock on the shared state, so calls must not overlap.
 */
#include "kavri/agent/receive_core.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "kavri/agent/catalog_writer.hpp"
#include "kavri/agent/receive_file.hpp"
#include "kavri/agent/receive_session.hpp"
#include "kavri/core/manifest.hpp"
#include "kavri/transport/frame.hpp"

namespace kavri::agent {

namespace {

using transport::FrameType;
using transport::type_of;

bool is_ip_address(const std::string& text) {
  // The error_code overload reports malformed text without throwing. Both IPv4 and IPv6 addresses
  // pass.
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(text, ec);
  return !ec;
}

// v & (v - 1) clears the lowest set bit, so only a power of two leaves zero: 4096 passes and 3000
// does not. The v > 0 test keeps out zero and negatives.
bool is_power_of_two(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// ends_on_failure travels with the step for the caller to act on. It is true for a Select that
// asks for a file and for PeerInfo, and false for the opening Select and for error frames.
ReceiveStep write(std::uint8_t type, std::vector<std::uint8_t> body, bool ends_on_failure) {
  ReceiveStep s;
  s.kind = ReceiveStep::Kind::kWrite;
  s.type = type;
  s.body = std::move(body);
  s.ends_on_failure = ends_on_failure;
  return s;
}

ReceiveStep step(ReceiveStep::Kind kind, std::string text = {}) {
  ReceiveStep s;
  s.kind = kind;
  s.text = std::move(text);
  return s;
}

// An ending without error text means success.
ReceiveStep ending(std::optional<std::string> error) {
  ReceiveStep s;
  s.kind = ReceiveStep::Kind::kEnd;
  s.error = std::move(error);
  return s;
}

// The casts to unsigned char are needed because std::isspace is undefined for negative char
// values.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

ReceiveCore::ReceiveCore(ReceiveCoreConfig cfg, core::Catalog catalog, Clock::time_point now)
    : cfg_(std::move(cfg)), catalog_(std::move(catalog)), last_event_(now) {
  // Taken once from the first catalog; later catalogs do not change it.
  invited_ = lists_st_invite(catalog_.features);
}

ReceiveSteps ReceiveCore::begin() {
  ReceiveSteps out;
  out.push_back(step(ReceiveStep::Kind::kShowCatalog));
  if (invited_) {
    // This Select names no index and has all set to false, so it asks for no file and only tells
    // the sender the local features.
    core::Select sel;
    sel.all = false;
    sel.features = local_features();
    out.push_back(write(type_of(FrameType::Select), core::serialize_select(sel), false));
  }
  return out;
}

ReceiveSteps ReceiveCore::on_catalog_update(core::Catalog c, Clock::time_point now) {
  last_event_ = now;
  // Queued indices stay as they are. Their bounds are checked again in request_next, because the
  // new catalog may be shorter.
  catalog_ = std::move(c);
  return {step(ReceiveStep::Kind::kShowCatalog)};
}

// Sends at most one Select, and none while a file is in flight. It must therefore run again after
// each file result, which on_file_result does.
void ReceiveCore::request_next(ReceiveSteps& out, Clock::time_point now) {
  if (file_in_flight_) return;
  while (!queue_.empty()) {
    const std::uint64_t i = queue_.front();
    queue_.pop_front();
    // The catalog may have shrunk since the index was queued, so a stale index is dropped and the
    // next one tried.
    if (i >= catalog_.files.size()) continue;
    core::Select sel;
    sel.indices = {static_cast<std::int64_t>(i)};
    sel.all = false;
    sel.features = local_features();
    out.push_back(write(type_of(FrameType::Select), core::serialize_select(sel), true));
    file_in_flight_ = true;
    awaited_ = i;
    // A copy, not a reference: a later catalog may replace the entry, while the Hello must still
    // be judged against what was asked for.
    selected_ = catalog_.files[i];
    // The sender may first have to finish hashing a file that is still pending.
    if (cfg_.stall_limit)
      hello_deadline_ = now + *cfg_.stall_limit + (selected_->pending ? kPendingFileGrace : std::chrono::seconds(0));
    return;
  }
}

void ReceiveCore::speed_test(ReceiveSteps& out) {
  // Outside the idle state the request is dropped, not kept for later.
  if (idle()) out.push_back(step(ReceiveStep::Kind::kSpeedTest));
}

ReceiveSteps ReceiveCore::on_request(const std::vector<std::uint64_t>& indices, Clock::time_point now) {
  last_event_ = now;
  ReceiveSteps out;
  // The speed test value counts only when it is the sole entry; in a longer list it is handled
  // like a file index.
  if (indices.size() == 1 && indices[0] == kSpeedTestRequest) {
    speed_test(out);
    return out;
  }
  std::vector<std::uint64_t> fresh;
  // Drops indices beyond the catalog, those already queued and repeats. With 5 files and 2 queued,
  // a request for 4, 2, 1, 4, 9 leaves 4 and 1, and the queue becomes 2, 1, 4.
  for (auto i : indices) {
    if (i >= catalog_.files.size()) continue;
    if (std::find(queue_.begin(), queue_.end(), i) != queue_.end()) continue;
    if (std::find(fresh.begin(), fresh.end(), i) != fresh.end()) continue;
    fresh.push_back(i);
  }
  // Sorting applies to this request only; earlier requests keep their place ahead of it.
  std::sort(fresh.begin(), fresh.end());
  // This step is added before request_next, so the directories come ahead of any Select this
  // request causes.
  if (!fresh.empty() && !catalog_.empty_dirs.empty()) out.push_back(step(ReceiveStep::Kind::kCreateEmptyDirs));
  queue_.insert(queue_.end(), fresh.begin(), fresh.end());
  request_next(out, now);
  return out;
}

ReceiveSteps ReceiveCore::on_requests_closed() { return {step(ReceiveStep::Kind::kBye)}; }

// Every frame counts as activity and moves last_event_, even one of a type that is ignored.
ReceiveSteps ReceiveCore::on_control(std::uint8_t type, std::vector<std::uint8_t> body, Clock::time_point now) {
  last_event_ = now;
  ReceiveSteps out;
  switch (type) {
    case type_of(FrameType::Hello):
      on_hello(body, out);
      break;
    case type_of(FrameType::ProtoError):
      out.push_back(ending(parse_peer_error(body)));
      break;
    case type_of(FrameType::Catalog): {
      auto c = core::deserialize_catalog(body);
      // A catalog that cannot be parsed or is not acceptable is dropped without an error, and the
      // current one stays in use.
      if (c && catalog_acceptable(*c)) {
        catalog_ = std::move(*c);
        out.push_back(step(ReceiveStep::Kind::kShowCatalog));
      }
      break;
    }
    case type_of(FrameType::Finish):  // the sender invites to a speed test
      speed_test(out);
      break;
    case type_of(FrameType::PeerInfo): {
      auto p = core::deserialize_peer_info(body);
      // The address comes from the peer, so it is passed on only if it parses as an IP address.
      if (p && is_ip_address(p->pub_ip) && cfg_.has_progress)
        out.push_back(step(ReceiveStep::Kind::kPeerAddress, p->pub_ip));
      break;
    }
    default:
      break;
  }
  return out;
}

// The error frame comes before the ending, so the peer is told before the session closes. The peer
// gets code and message, while text is the local error.
void ReceiveCore::refuse(ReceiveSteps& out, std::string code, std::string message, std::string text) {
  out.push_back(write(type_of(FrameType::ProtoError), core::serialize_proto_error(code, message), false));
  out.push_back(ending(std::move(text)));
}

// Checks the Hello in stages, and each failure ends the session. Only a Hello that passes them all
// sets file_running_ and yields kStartFile.
void ReceiveCore::on_hello(const std::vector<std::uint8_t>& body, ReceiveSteps& out) {
  auto h = core::deserialize_hello(body);
  if (!h) {
    out.push_back(ending(clip_name_chars(json_error_text(h.error()), 256)));
    return;
  }
  if (h->version != 1) return refuse(out, "version_mismatch", "version mismatch", "protocol version mismatch");
  // A Hello is valid only while a Select is waiting for its answer. The bounds test also covers a
  // catalog that has shrunk since then.
  if (!awaited_ || *awaited_ >= catalog_.files.size())
    return refuse(out, "bad_frame", "unrequested hello", "host shipped a file we did not request");
  const std::uint64_t idx = *awaited_;
  const core::FileManifest& m = h->manifest;
  // validate_manifest gives a true value when it finds a problem, hence no negation here.
  if (!hello_answers_selection(m) || core::validate_manifest(m))
    return refuse(out, "bad_manifest", "hello does not match catalog",
                  "host shipped a file that differs from the one we requested");
  // No callback, no limit or a max_bytes of 0 all mean unlimited. A file of exactly max_bytes is
  // still accepted.
  if (auto lim = cfg_.plan_limit ? cfg_.plan_limit() : std::nullopt; lim && lim->max_bytes > 0) {
    if (static_cast<std::uint64_t>(m.size) > lim->max_bytes)
      return refuse(out, "bad_manifest", "file exceeds this account's plan limit",
                    fmt::format("\"{}\" ({} bytes) exceeds your {} plan limit ({} bytes)", m.name, m.size, lim->plan,
                                lim->max_bytes));
  }
  FileStart f;
  f.index = idx;
  f.manifest = m;
  // The seed list may be shorter than the file list, and a blank entry counts as no seed.
  if (idx < catalog_.web_seeds.size()) {
    std::string s = trimmed(catalog_.web_seeds[idx]);
    if (!s.empty()) f.web_seed = std::move(s);
  }
  f.lanes = hello_lane_count(h->streams, m.chunk_size);
  f.nonce = h->file_nonce.empty() ? std::nullopt : parse_file_nonce(h->file_nonce);
  f.codec = parse_codec(h->codec);
  f.cv = h->cv;
  f.fec = h->fec;
  // The layer flag takes effect only with cv and without fec; in other combinations it is turned
  // off, not refused.
  f.cv_layer = h->cv_layer && h->cv && !h->fec;
  // Each index may be refetched once. on_file_result records it in refetched_, so the next start
  // of the same file carries false here.
  f.refetch_allowed = !refetched_.contains(idx);
  ReceiveStep reset = step(ReceiveStep::Kind::kResetProgress);
  // A copy, because f is still checked below and then moved into the start step.
  reset.start = f;
  out.push_back(std::move(reset));
  // Chunks must be a power of two of at least 1024 bytes, and there must be 2 to 4194304 of them.
  // A file of a single chunk is therefore refused in cv mode.
  if (f.cv && !(m.chunk_size >= 1024 && is_power_of_two(m.chunk_size) && m.chunk_count >= 2 &&
                m.chunk_count <= 4194304))
    return refuse(out, "bad_frame", "invalid cv mode for manifest", "host requested cv mode on an incompatible manifest");
  // Fec needs a parsed nonce, a QUIC connection, codec 0 and chunks of at most 4 MiB; one missing
  // condition refuses the file.
  if (f.fec && !(f.nonce && cfg_.quic && f.codec == 0 && m.chunk_size <= 4194304))
    return refuse(out, "bad_frame", "invalid fec mode", "host requested fec mode without its prerequisites");
  // From here next_timer no longer offers the Hello deadline or the peer info timer.
  file_running_ = true;
  ReceiveStep start = step(ReceiveStep::Kind::kStartFile);
  start.start = std::move(f);
  out.push_back(std::move(start));
}

// The Hello must be for the file the Select asked for: the entry as it was selected, and,
// when an update since then gave that same entry its root hash, that root hash too. An
// update that put another file at the index does not change what was asked for.
bool ReceiveCore::hello_answers_selection(const core::FileManifest& m) const {
  if (!selected_ || !same_catalog_entry(m, *selected_)) return false;
  // An entry that was not pending when selected has been fully compared above. Only a pending one
  // can have gained a root hash since.
  if (!selected_->pending || !awaited_ || *awaited_ >= catalog_.files.size()) return true;
  // Here now is the current catalog entry, not a time.
  const core::FileManifest& now = catalog_.files[*awaited_];
  if (now.pending || now.name != selected_->name || now.rel_path != selected_->rel_path || now.size != selected_->size)
    return true;
  return same_catalog_entry(m, now);
}

// Success or cancellation moves on to the next file, while another error ends the session at once
// with its text and kind.
ReceiveSteps ReceiveCore::on_file_result(const Result<std::string>& r, Clock::time_point now) {
  last_event_ = now;
  ReceiveSteps out;
  if (r) {
    out.push_back(step(ReceiveStep::Kind::kFileDone, *r));
  } else if (!r.error().is(ErrorKind::kCancelled)) {
    out.push_back(ending(r.error().message));
    out.back().error_kind = r.error().kind;
    // A refetch is recognised by its exact message text, so that text must arrive here unchanged.
    return out;
  } else if (r.error().message == kRefetchText && awaited_ && selected_) {
    // Asked for again before anything else, from the start: its journal is gone.
    refetched_.insert(*awaited_);
    // Put at the front so that request_next below selects this file again before the others.
    queue_.push_front(*awaited_);
    out.push_back(step(ReceiveStep::Kind::kRefetch, selected_->rel_path.empty() ? selected_->name : selected_->rel_path));
  }
  out.push_back(step(ReceiveStep::Kind::kResetProgress));
  // The in-flight state must be cleared before request_next, which returns at once while
  // file_in_flight_ is set. awaited_ and selected_ are cleared only after the refetch branch has
  // used them.
  file_in_flight_ = false;
  file_running_ = false;
  awaited_.reset();
  selected_.reset();
  hello_deadline_.reset();
  request_next(out, now);
  return out;
}

// The file in flight comes first, then the queue in order, each index once.
std::vector<std::uint64_t> ReceiveCore::unfinished() const {
  std::vector<std::uint64_t> out;
  if (file_in_flight_ && awaited_) out.push_back(*awaited_);
  for (auto i : queue_)
    if (std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  return out;
}

// Success only when nothing asked for is still missing.
ReceiveSteps ReceiveCore::on_control_closed(ControlEnd kind, const std::string& why,
                                            const std::vector<std::vector<std::uint64_t>>& waiting) {
  ReceiveSteps out;
  // An invalid frame ends the session with an error even if no file is missing.
  if (kind == ControlEnd::kInvalid) {
    out.push_back(write(type_of(FrameType::ProtoError), core::serialize_proto_error("bad_frame", "invalid control frame"), false));
    out.push_back(ending(fmt::format("invalid frame on the control stream: {}", why)));
    return out;
  }
  // Each missing file counts once: one asked for again while it is in flight is missing once.
  for (const auto& r : waiting) {
    for (auto i : r) {
      if (i >= catalog_.files.size() || (file_in_flight_ && awaited_ == i)) continue;
      if (std::find(queue_.begin(), queue_.end(), i) == queue_.end()) queue_.push_back(i);
    }
  }
  // With file 0 in flight, 1 queued and waiting requests {0, 2} and {2}, the loop skips 0 and adds
  // 2 once. The queue then holds 1 and 2, so three files are missing.
  const std::size_t missing = queue_.size() + (file_in_flight_ ? 1 : 0);
  if (missing == 0) {
    out.push_back(ending(std::nullopt));
  } else if (kind == ControlEnd::kEnded) {
    out.push_back(ending(fmt::format(
        "connection lost: the sender ended the control stream with {} requested file(s) not received", missing)));
  } else {
    out.push_back(ending(fmt::format("connection lost: {} ({} requested file(s) not received)",
                                  why.empty() ? "control stream closed" : why, missing)));
  }
  return out;
}

// Returns the earlier of the two possible timers, or nothing. The peer info time is derived from
// last_event_, so ask again after each event instead of keeping an old answer.
std::optional<ReceiveCore::Timer> ReceiveCore::next_timer(bool frame_in_progress) const {
  std::optional<Timer> t;
  // A Hello that has begun to arrive is the reader's to time (its stall limit).
  if (file_in_flight_ && !file_running_ && hello_deadline_ && !frame_in_progress)
    t = Timer{*hello_deadline_, ReceiveTimer::kHelloOverdue};
  // Applies only if the first catalog carried the invitation and the address has not been sent
  // yet.
  if (invited_ && !peer_info_sent_ && !file_running_) {
    const auto at = last_event_ + kPeerInfoIdle;
    if (!t || at < t->at) t = Timer{at, ReceiveTimer::kPeerInfo};
  }
  return t;
}

ReceiveSteps ReceiveCore::on_timer(ReceiveTimer reason, Clock::time_point now,
                                   const std::optional<std::string>& public_ip) {
  ReceiveSteps out;
  // An overdue Hello ends the whole session; the remaining queue is not tried.
  if (reason == ReceiveTimer::kHelloOverdue) {
    out.push_back(ending(fmt::format("timed out waiting for the sender to start \"{}\" after asking for it",
                                  selected_ ? selected_->name : std::string())));
    return out;
  }
  // Moved even when nothing is sent below. Otherwise next_timer would return the same past moment
  // and the timer would fire again at once.
  last_event_ = now;
  if (!idle() || !cfg_.has_progress || !public_ip) return out;
  out.push_back(write(type_of(FrameType::PeerInfo), core::serialize_peer_info(*public_ip), true));
  // Set only when the frame is really queued, so a timer that found no public address is tried
  // again after another idle period.
  peer_info_sent_ = true;
  return out;
}

}  // namespace kavri::agent
