// Send session: gate, plan limit, catalog, request loop, selections.
#include "kavri/agent/send_session.hpp"
#include "kavri/agent/webseed.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <kavri/agent/abort_on_exit.hpp>
#include <kavri/agent/catalog_writer.hpp>
#include <kavri/agent/delivery_tally.hpp>
#include <kavri/agent/hello.hpp>
#include <kavri/agent/sas_gate.hpp>
#include <kavri/agent/send_control.hpp>
#include <kavri/agent/send_file.hpp>
#include <kavri/agent/send_lanes.hpp>
#include <kavri/agent/speed_test_send.hpp>
#include <kavri/core/error_class.hpp>
#include <kavri/core/utf8.hpp>
#include <kavri/runtime/knobs.hpp>
#include <kavri/signal/state.hpp>
#include "kavri/runtime/text.hpp"

namespace kavri::agent {

namespace {

using runtime::valid_utf8;

using Kind = ControlEvent::Kind;
using transport::FrameType;
using transport::type_of;

bool has_word(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Failures after which a mobile receiver's selection just stops (it went to sleep, lost its
// network): the session then waits for its next Select.
bool mobile_pause_class(std::string_view text) { return core::is_transient(core::classify_error(text)); }

// The host's own address, or an invitation, while the session waits between requests.
struct PollResult {
  bool invite = false;
  std::optional<std::string> address;
};

PollResult poll_once(TransferProgress& p, bool peer_info_sent) {
  PollResult r;
  if (p.speedtest_requested.exchange(false)) {
    r.invite = true;
    return r;
  }
  if (!peer_info_sent && p.peer_accepts_speedtest.load()) r.address = progress_public_ip(p);
  return r;
}

// Writes what the progress holds for the receiver: each speed-test request the page made
// (an invitation, or nothing for a receiver that takes none), then our address once.
// False when a write failed: the receiver is gone.
runtime::Task<bool> offer_pending(SendControl& control, TransferProgress& p, bool& peer_info_sent) {
  while (true) {
    auto poll = poll_once(p, peer_info_sent);
    if (poll.invite) {
      if (!p.peer_accepts_speedtest.load()) continue;  // nobody to invite: the request is dropped
      static constexpr std::uint8_t kEmptyObject[] = {'{', '}'};
      if (!co_await control.write_frame(FrameType::Finish, kEmptyObject)) co_return false;
      continue;
    }
    if (poll.address) {
      auto body = core::serialize_peer_info(*poll.address);
      if (!co_await control.write_frame(FrameType::PeerInfo, body)) co_return false;
      peer_info_sent = true;
    }
    co_return true;
  }
}

}  // namespace

std::vector<std::string> plan_limit_notices(const std::vector<std::pair<std::string, std::uint64_t>>& removed,
                                            std::string_view plan, std::uint64_t limit) {
  std::vector<std::string> out;
  out.reserve(removed.size());
  for (const auto& [name, size] : removed) {
    out.push_back(fmt::format("\"{}\" ({}) exceeds your {} plan limit ({}) — not shared. Upgrade at {}", name,
                              format_byte_size(static_cast<std::int64_t>(size)), plan,
                              format_byte_size(static_cast<std::int64_t>(limit)), kPricingPage));
  }
  return out;
}

bool fec_switch_from_text(std::optional<std::string_view> text) { return text && runtime::switch_text_on(*text); }

bool fec_switch_on() { return runtime::knob_switch(runtime::Knob::fec, false); }

SelectionFeatures negotiate_features(const std::vector<std::string>& features, std::uint8_t codec_setting,
                                     bool relayed, bool fec_switch) {
  SelectionFeatures f;
  f.redial = has_word(features, "redial");
  f.cv = has_word(features, "cv");
  f.fec_allowed = fec_switch && !relayed && has_word(features, "fec");
  f.fec_paths = has_word(features, "fec-paths");
  if (fec_switch && relayed) f.fec_refusal = "the session is relayed";
  else if (fec_switch && !f.fec_allowed) f.fec_refusal = "the receiver takes no error-corrected datagrams";
  f.st_invite = has_word(features, "st-invite");
  if (codec_setting == 0) f.codec = Codec::kNone;
  else if (codec_setting == 2) f.codec = has_word(features, "lz4") ? Codec::kLz4 : Codec::kNone;
  else f.codec = has_word(features, "zstd") ? Codec::kZstd : Codec::kNone;
  return f;
}

std::optional<std::vector<std::uint64_t>> chosen_indices(const core::Select& sel, std::size_t n) {
  std::vector<std::uint64_t> out;
  if (sel.all) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  for (auto i : sel.indices) {
    // Indices are unsigned on the wire; a value read as negative lies beyond any catalog.
    if (i < 0 || static_cast<std::uint64_t>(i) >= n) return std::nullopt;
    out.push_back(static_cast<std::uint64_t>(i));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_ip_address_text(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

runtime::Task<std::optional<ReadyFile>> wait_ready_entry(LiveCatalogPtr catalog, std::size_t index,
                                                         runtime::TaskClock& clock,
                                                         runtime::TaskClock::TimePoint deadline) {
  auto rx = catalog->subscribe();
  bool last_look = false;
  while (true) {
    {
      std::lock_guard lk(catalog->entries_m);
      if (index >= catalog->entries.size()) co_return std::nullopt;
      if (const auto* r = std::get_if<ReadyEntry>(&catalog->entries[index])) {
        ReadyFile f;
        f.manifest.name = r->name;
        f.manifest.rel_path = r->rel_path;
        f.manifest.size = static_cast<std::int64_t>(r->size);
        f.manifest.chunk_size = static_cast<std::int64_t>(r->chunk_size);
        f.manifest.chunk_count = static_cast<std::int64_t>(r->chunk_count);
        f.manifest.root_hash.emplace(r->root_hash);
        f.source = r->source;
        f.entry_id = r->id;
        co_return f;
      }
    }
    const auto now = clock.now();
    if (last_look || now >= deadline) co_return std::nullopt;
    auto changed = co_await runtime::with_deadline(clock, deadline - now, rx.changed());
    // Timed out, or the catalog's notifier is gone (nothing will ring again): look once more,
    // then give up.
    if (!changed) last_look = true;
    rx.borrow_and_update();
  }
}

namespace {

struct Session {
  PeerSession s;
  std::string code;
  LiveCatalogPtr catalog;
  SharedProgress progress;
  std::uint8_t codec_setting = 1;
  std::uint8_t level_index = 0;
  std::string transfer_id;
  std::size_t streams = 8;
  bool peer_info_sent = false;
  std::chrono::milliseconds peer_wait{90'000};
};

// Counts a complete delivery when the files sent so far make one (see delivery_completed).
void count_if_complete(Session& ss, bool whole_select) {
  auto& p = *ss.progress;
  if (delivery_completed(p.delivered, *ss.catalog, whole_select)) p.complete_deliveries.fetch_add(1);
}

// Serves one Select: Ok to go on, or the error that ends the session.
runtime::Task<Result<void>> serve_select(Session& ss, SendControl& control, const transport::Frame& frame) {
  auto& p = *ss.progress;
  auto sel = core::deserialize_select(frame.body);
  if (!sel) co_return fail("{}", sel.error().text());
  const auto features = drop_disabled_features(sel->features);
  const SelectionFeatures f = negotiate_features(features, ss.codec_setting, ss.s.relayed, fec_switch_on());
  p.peer_accepts_speedtest.store(f.st_invite);

  // Only the chosen entries are looked at: a Select names one file of a catalog of thousands.
  const std::size_t n = live_catalog_size(*ss.catalog);
  auto chosen = chosen_indices(*sel, n);
  if (!chosen) co_return Result<void>{};  // an index past the catalog: the Select is dropped

  progress_reset(p);
  const auto totals = live_catalog_totals(*ss.catalog, *chosen);
  p.total_chunks.store(totals.chunks);
  p.total_bytes.store(totals.bytes);

  auto link_stats = std::make_shared<LinkStatsList>();
  bool all_delivered = true;
  for (auto i : *chosen) {
    auto& clock = *ss.s.clock;
    auto entry = co_await wait_ready_entry(ss.catalog, i, clock, clock.now() + kPendingFileWait);
    if (!entry) {
      all_delivered = false;
      continue;
    }
    SendFileArgs args;
    args.transfer_id = ss.transfer_id;
    args.conn = ss.s.conn;
    args.manifest = entry->manifest;
    args.source = entry->source;
    args.control = &control;
    args.progress = ss.progress;
    args.link_stats = link_stats;
    args.streams = ss.streams;
    args.file_index = static_cast<std::uint32_t>(i);
    args.codec = f.codec;
    args.level_index = ss.level_index;
    args.redial = f.redial;
    args.cv = f.cv;
    // A mirrored file's chaining values go out as its CvLayer: the receiver checks what it
    // pulls from the file's web seed against them.
    args.chaining_values = seed_values_for(entry->manifest);
    args.fec_allowed = f.fec_allowed;
    args.fec_paths = f.fec_paths;
    args.fec_refusal = f.fec_refusal;
    args.peer_wait = ss.peer_wait;
    auto r = co_await send_file(args);
    if (r) {
      delivery_note_file(p.delivered, entry->entry_id);
      continue;
    }
    const std::string& text = r.error().message;
    if (text == kSendPaused || (ss.s.peer_mobile && mobile_pause_class(text))) {
      all_delivered = false;
      break;
    }
    // The files before this one may still have completed what earlier Selects began.
    count_if_complete(ss, false);
    co_return std::unexpected(r.error());
  }
  // Every file of the catalog in this one Select, or the last ones of what earlier Selects
  // (and earlier sessions with this receiver) delivered.
  count_if_complete(ss, all_delivered && !chosen->empty() && chosen->size() == n);
  progress_reset(p);
  co_return Result<void>{};
}

}  // namespace

runtime::Task<Result<void>> send_session(PeerSession session, std::string session_code, LiveCatalogPtr catalog,
                                         SharedProgress progress, std::uint8_t codec_setting,
                                         std::uint8_t level_index, std::optional<std::chrono::milliseconds> peer_wait) {
  auto ex = co_await boost::asio::this_coro::executor;
  Session ss;
  ss.peer_wait = peer_wait.value_or(default_peer_wait());
  ss.s = std::move(session);
  ss.code = std::move(session_code);
  ss.catalog = std::move(catalog);
  ss.progress = std::move(progress);
  ss.codec_setting = codec_setting;
  ss.level_index = level_index;
  auto& p = *ss.progress;
  auto conn = ss.s.conn;

  // 1. Security-code gate; nothing has gone to the peer yet.
  SasRequest req;
  req.sas = ss.s.sas;
  req.peer_fingerprint = ss.s.peer_fingerprint;
  req.transfer_code = ss.code;
  req.peer_identity = ss.s.peer_identity;
  req.role = ss.s.role;
  req.relayed = ss.s.relayed ? 1 : 0;
  req.peer_requires_verification = ss.s.peer_require_verify ? 1 : 0;
  req.route_kind = ss.s.route_kind;
  // The user may take minutes; a receiver that refuses its own code (or goes away) closes the
  // connection meanwhile, and that ends the wait: there is nobody left to send to, and the
  // window drops the prompt of the abandoned question.
  bool confirmed = false;
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto gate = confirm_sas(req);
    auto gone = conn->closed();
    auto r = co_await (std::move(gate) || std::move(gone));
    confirmed = r.index() == 0 && std::get<0>(r);
  }
  if (!confirmed) {
    const std::string_view reason = kSasNotConfirmed;
    conn->close(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
    co_return fail("{}", sas_abort_message(ss.s.role));
  }

  // 2. Plan limit.
  if (auto limit = signal::current_plan_limit(); limit && limit->max_bytes != 0) {
    auto removed = live_catalog_remove_oversized(*ss.catalog, limit->max_bytes);
    auto notices = plan_limit_notices(removed, limit->plan, limit->max_bytes);
    progress_add_files(p, notices);
  }

  // 3. Streams and the transfer id; the receiver's deliveries so far, when it comes back.
  delivery_begin_session(p.delivered, ss.s.peer_fingerprint);
  ss.streams = streams_per_subflow();
  ss.transfer_id = file_nonce_hex(make_file_nonce());

  // 4. The control stream.
  auto pair = co_await runtime::with_deadline(*ss.s.clock, ss.peer_wait, conn->open_bi());
  if (!pair) co_return std::unexpected(pair.error());
  SendControl control(ex, std::move(pair->send), std::move(pair->recv), ss.s.clock);
  control.watch_progress(ss.progress);
  control.watch_subflows(conn);

  // 5. Catalog, then the task that re-sends it on every change.
  // The version is read before the snapshot: a change landing after it is sent again below.
  const std::uint64_t sent_version = ss.catalog->version();
  {
    auto body = catalog_json(ss.transfer_id, live_catalog_manifests(*ss.catalog), live_catalog_empty_dirs(*ss.catalog));
    auto w = co_await control.write_frame(FrameType::Catalog, body);
    if (!w) {
      control.stop();
      co_return fail("send catalog: {}", w.error().message);
    }
  }
  auto catalog_job = runtime::spawn(ex, catalog_task(ss.transfer_id, conn, ss.catalog, sent_version));
  // Also when the session itself is cancelled: the catalog task holds the connection.
  AbortOnExit catalog_guard{catalog_job};

  // 6. Requests, one at a time.
  Result<void> end;
  bool ended_ok = false;
  while (true) {
    auto ev = co_await control.next();
    if (ev.kind == Kind::kClosed) {
      // The receiver going away ends the session well; a receiver that broke the framing
      // does not.
      if (control.closed_by_protocol_error()) end = fail("read request: {}", ev.error);
      else ended_ok = true;
      break;
    }
    if (ev.kind == Kind::kProgress) {
      if (!co_await offer_pending(control, p, ss.peer_info_sent)) {
        ended_ok = true;
        break;
      }
      continue;
    }
    // A late lane exit or timer of a finished file, or a subflow joining between files (each
    // file reads the count when it starts).
    if (ev.kind != Kind::kFrame) continue;
    const auto& frame = ev.frame;
    if (frame.type == type_of(FrameType::ProtoError)) {
      auto pe = core::deserialize_proto_error(frame.body);
      if (pe && pe->code == "paused") continue;
      end = fail("{}", parse_peer_error(frame.body));
      break;
    }
    if (frame.type == type_of(FrameType::Select)) {
      auto r = co_await serve_select(ss, control, frame);
      if (!r) {
        end = std::move(r);
        break;
      }
      // The files' own loops took any progress events meanwhile, and the selection may have
      // changed whether the receiver takes invitations.
      if (!co_await offer_pending(control, p, ss.peer_info_sent)) {
        ended_ok = true;
        break;
      }
      continue;
    }
    if (frame.type == type_of(FrameType::SpeedTest)) {
      auto st = core::deserialize_speed_test(frame.body);
      if (!st) continue;
      auto r = co_await run_speed_test(conn, ss.progress, *st, ss.peer_wait, ss.s.clock);
      if (!r) {
        end = std::move(r);
        break;
      }
      continue;
    }
    if (frame.type == type_of(FrameType::PeerInfo)) {
      auto pi = core::deserialize_peer_info(frame.body);
      if (pi && is_ip_address_text(pi->pub_ip)) progress_set_peer_ip(p, pi->pub_ip);
      continue;
    }
    // Anything else is not a request.
  }

  if (ended_ok) {
    // 9. The receiver is gone or the stream failed: finish our side, success.
    (void)co_await control.finish();
    catalog_job.abort();
    control.stop();
    co_return Result<void>{};
  }
  // 10. An error: leave the stream unfinished.
  catalog_job.abort();
  control.stop();
  co_return end;
}

}  // namespace kavri::agent
