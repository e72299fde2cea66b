/*
 * Decides what the transfer pages show and enable, and turns raw counters, codes and widths into
 * the values they draw. Nothing is kept between calls, so a result depends on the arguments alone.
 * plan_page chooses the page's pieces, and for receive codes it applies the same
 * receive_code_usable test as start_enabled, so the warning and the button follow one rule. For
 * the bottleneck hint, stage_counters first copies the live progress record into plain numbers,
 * which bottleneck_kind then compares with the overall rate.
 */
#include "transfer_tab/transfer_rules.hpp"

#include "transfer_tab/session_pace.hpp"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <kavri/core/plan.hpp>
#include <kavri/runtime/text.hpp>

#include "format/format.hpp"

namespace kavri::gui {

using agent::SessionStatus;

// The early returns set the precedence: the storage page first, then a conflict with a running
// session, and the form with its warnings only when neither applies.
PagePlan plan_page(const PageInputs& in) {
  PagePlan p;
  if (in.page == 3) {
    p.storage = true;
    return p;
  }
  // A conflict is a busy session of another kind than the page, such as a send (kind 0) seen from
  // page 1. Keep is remembered by kind, so keeping a session of kind 0 does not shrink the card
  // for a later one of kind 1.
  if (in.busy && in.session_kind && *in.session_kind != in.page) {
    if (in.kept_session_kind && *in.kept_session_kind == *in.session_kind)
      p.conflict_strip = true;
    else
      p.conflict_card = true;
    return p;
  }
  const bool send = in.page == 0;
  p.target_row = send && in.tag_features;
  p.incoming_offers = in.page == 1;
  const bool tag_target = send && in.tag_features && in.target_is_tag;
  // The Receive page warns only about a code its start would refuse.
  const bool code_refused =
      in.page == 1 ? !receive_code_usable(in.code, in.incoming_offer) : in.code.size() < kMinCodeBytes;
  // An empty code is not warned about, and a tag target needs no typed code.
  p.code_warning = !tag_target && !in.code.empty() && code_refused;
  // The Send page keeps the default key, since length is all it tests. On the Receive page the
  // exact fault picks the key.
  if (p.code_warning && in.page == 1)
    p.code_warning_key = code_fault_key(receive_code_fault(in.code)).value_or("form.code_min");
  // A fault in the code's own text takes precedence. This branch does not look at whether the code
  // is empty, so a refused character is reported even when nothing else was entered.
  if (in.page == 1 && in.input_refused && !p.code_warning) {
    p.code_warning = true;
    p.code_warning_key = "form.code_bad_char";
  }
  p.form = true;
  // Only Connecting is replaced, so a reconnecting session keeps its list or progress line, while
  // an error during reconnection still shows as an error.
  const SessionStatus shown =
      in.reconnecting && in.status == SessionStatus::Connecting ? SessionStatus::Connected : in.status;
  switch (shown) {
    case SessionStatus::Error:
      // The ended session's error on its own page only.
      if (!in.session_kind || *in.session_kind == in.page) p.below = BelowForm::ProgressLine;
      break;
    case SessionStatus::Connected:
      if (send)
        p.below = BelowForm::ProgressLine;
      else if (in.page == 1)
        p.below = in.catalog_rows == 0 ? BelowForm::WaitingCatalog : BelowForm::ReceiveList;
      break;
    default: break;
  }
  return p;
}

// The floor wins over the reserved 470 points: 1000 gives 530, but 700 gives 280 rather than 230.
float form_width_for(float available_width) { return std::max(available_width - 470.0f, 280.0f); }
// Height 600 gives 450, 200 is raised to 120 and 800 is cut to 520.
float list_height_for(float available_height) {
  return std::min(std::max(available_height - 150.0f, 120.0f), 520.0f);
}
float save_to_width_for(float available_width) {
  return std::min(std::max(available_width - 20.0f, 300.0f), 560.0f);
}

// Busy decides first: a running session ignores the target choice, and without a known peer tag it
// falls through to the code cell.
FormFirstRow form_first_row(bool busy, bool peer_tag_known, bool target_is_tag) {
  if (busy && peer_tag_known) return FormFirstRow::PeerLine;
  if (!busy && target_is_tag) return FormFirstRow::TagTarget;
  return FormFirstRow::Code;
}

std::uint8_t session_side(std::optional<std::uint8_t> session_kind, std::uint8_t page) {
  std::uint8_t k = session_kind.value_or(page);
  return k == 0 ? 0 : 1;
}

// While idle, Send has a note and a style choice but no field, and Receive has an editable field
// with Paste. While busy, both have a read-only field; Send gains Copy, and the style choice and
// Paste stay visible but disabled.
CodeCellPlan plan_code_cell(bool is_send, bool busy) {
  CodeCellPlan p;
  if (is_send && !busy) {
    p.after_start_note = true;
  } else {
    p.field = true;
    p.read_only = busy;
  }
  if (!is_send) {
    p.paste = true;
    p.paste_enabled = !busy;
  } else {
    p.copy = busy;
    p.style_choice = true;
    p.style_enabled = !busy;
  }
  return p;
}

int code_field_rows(std::size_t characters, float form_width) {
  // Written as a negation so that a NaN width also gives one row, as zero and negative widths do.
  if (!(form_width > 0)) return 1;
  // Each character is taken as 9 points wide: 60 characters at width 280 give 540 / 280, rounded
  // up to 2 rows. Clamping happens before the cast, so a huge count cannot overflow the int.
  double rows = std::ceil(9.0 * static_cast<double>(characters) / static_cast<double>(form_width));
  return static_cast<int>(std::clamp(rows, 1.0, 4.0));
}

namespace {

// One UTF-8 sequence at i: its code point and length (an invalid byte is U+FFFD, length 1).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  char32_t c = 0;
  const std::size_t n = runtime::decode_utf8(s, i, c);
  // A length of 1 for an invalid byte keeps the callers' loops moving; a length of 0 would make
  // them spin forever.
  if (n == 0) return {0xFFFD, 1};
  return {c, n};
}

}  // namespace

std::size_t utf8_char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).second;
  return n;
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode_at(text, i);
    // The original bytes are copied, not the decoded character, so invalid bytes pass through
    // unchanged.
    if (!runtime::is_unicode_space(c)) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode_at(text, i);
    // A genuine U+FFFD in the text is three bytes long and is copied as it is; only an undecodable
    // single byte is replaced. Each replacement grows the text by two bytes, so the result can
    // outgrow the reserved size.
    if (c == 0xFFFD && len == 1 && !text.substr(i).starts_with("\xEF\xBF\xBD"))
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) { return runtime::valid_utf8(text); }

std::string trim_whitespace(std::string_view text) { return std::string(runtime::trim_unicode_space(text)); }

// An announcement settles the matter alone: an announced 0 gives no text even when the signed-in
// plan is the free one.
std::optional<std::string> plan_limit_value(const std::optional<signal::PlanLimit>& announced,
                                            const std::optional<std::string>& signed_in_plan) {
  if (announced) {
    if (announced->max_bytes == 0) return std::nullopt;
    // format_bytes is given a signed number, so larger values are capped first; a plain cast could
    // turn them negative.
    auto n = std::min<std::uint64_t>(announced->max_bytes, std::numeric_limits<std::int64_t>::max());
    return format_bytes(static_cast<std::int64_t>(n));
  }
  if (signed_in_plan && core::plan_tier(*signed_in_plan) == 0) return std::string("500 MB");
  return std::nullopt;
}

namespace {
// Room codes need this exception because receive_code_fault rejects "#".
bool empty_or_room(std::string_view code) { return code.empty() || code.starts_with("t#"); }
}  // namespace

// Characters are checked before length, so "abc!" reports BadCharacter although it is also too
// short. An empty code is TooShort.
CodeFault receive_code_fault(std::string_view code) {
  for (unsigned char c : code) {
    // The 0x80 test keeps the rule ASCII whatever the C locale's isalnum accepts, and the unsigned
    // type keeps bytes above 127 from reaching isalnum as negative values.
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') return CodeFault::BadCharacter;
  }
  if (code.size() < kMinCodeBytes) return CodeFault::TooShort;
  if (code.size() > kMaxCodeBytes) return CodeFault::TooLong;
  return CodeFault::None;
}

std::optional<std::string_view> code_fault_key(CodeFault f) {
  switch (f) {
    case CodeFault::None: return std::nullopt;
    case CodeFault::TooShort: return "form.code_min";
    case CodeFault::TooLong: return "form.code_too_long";
    case CodeFault::BadCharacter: return "form.code_bad_char";
  }
  return std::nullopt;
}

std::string receive_code_as_used(std::string_view code) {
  constexpr std::size_t kRandomCodeChars = 30;
  std::string out(code);
  if (code.size() != kRandomCodeChars) return out;
  for (unsigned char c : code) {
    // A hyphen, underscore or any of 0, 1, 8 and 9 returns the code untouched, so a 30-character
    // code of hyphenated words keeps its case. Mixed case is raised to capitals too.
    if (!(std::isalpha(c) && c < 0x80) && !(c >= '2' && c <= '7')) return out;
  }
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool receive_code_usable(std::string_view code, bool accepted_incoming_offer) {
  return receive_code_fault(code) == CodeFault::None || (accepted_incoming_offer && empty_or_room(code));
}

// Receiving needs a usable code and a folder, and does not look at tag_mode. Sending needs at
// least one entry, plus either a long enough code or, in tag mode, someone to send to.
bool start_enabled(const StartInputs& in) {
  if (in.busy || in.page > 1) return false;
  if (in.page == 1)
    return receive_code_usable(in.code, in.accepted_offer && in.accepted_incoming) && !in.out_dir.empty();
  // An accepted offer stands in for a chosen recipient only when it is an outgoing one. A pending
  // request or an unsettled outgoing offer blocks the start in either case.
  if (in.tag_mode)
    return in.send_entries > 0 && !in.offer_request_pending && !in.outgoing_offer_unsettled &&
           (in.recipient_chosen || (in.accepted_offer && !in.accepted_incoming));
  return in.code.size() >= kMinCodeBytes && in.send_entries > 0;
}

// Connection notices return at once and so hide the delivered line. An empty room that is not due
// yet sets only the recheck and falls through.
WaitNoticePlan wait_notice_plan(const WaitNoticeInputs& in, agent::ShareClock::time_point now) {
  WaitNoticePlan p;
  if (!in.sessions_page || !agent::is_busy(in.status)) return p;
  if (in.status == SessionStatus::Connecting) {
    switch (in.notice) {
      case agent::WaitNotice::None: break;
      case agent::WaitNotice::Unreachable: p.key = "notice.unreachable"; return p;
      case agent::WaitNotice::PeerRefusedCode: p.key = "notice.peer_refused_code"; return p;
      case agent::WaitNotice::RoomEmpty: {
        // With a wait begun at 0 s, a call at 4 s asks for a recheck in 6 s, and one at 10 s gives
        // the line. Without a start time the wait counts from now, so the line is not due and the
        // recheck is the full 10 s.
        const auto due = in.since.value_or(now) + kRoomEmptyNoticeAfter;
        if (now >= due) {
          p.key = "notice.room_empty";
          return p;
        }
        p.recheck_in = due - now;
        break;
      }
    }
  }
  if (in.delivered) p.key = "notice.delivered";
  return p;
}

// The comparison is with the row's plain name, not its relative path, so a file saved into a
// subfolder under its own name gives nothing.
std::optional<std::string> saved_elsewhere(const ReceiveListRow& row) {
  if (row.state != ReceiveState::Saved || row.saved_name.empty() || row.saved_name == row.name) return std::nullopt;
  return row.saved_name;
}

// The result points into the arguments, so the strings must outlive it.
std::string_view row_key(std::string_view name, std::string_view rel_path) {
  return rel_path.empty() ? name : rel_path;
}

// Reconnecting wins even when every byte is in. A total of 0 stays at Percent, since it cannot
// tell a finished file from an unknown size.
FlightWord flight_word(std::uint64_t done, std::uint64_t total, bool reconnecting) {
  if (reconnecting) return FlightWord::Reconnecting;
  if (total > 0 && done >= total) return FlightWord::Verifying;
  return FlightWord::Percent;
}

RowStatus row_status(const ReceiveListRow& row) {
  // Pending overrides the stored state, so a row still being hashed shows Hashing whatever was
  // requested.
  if (row.pending) return RowStatus::Hashing;
  switch (row.state) {
    case ReceiveState::Requested: return RowStatus::Downloading;
    case ReceiveState::Paused: return RowStatus::Paused;
    case ReceiveState::Saved: return RowStatus::Saved;
    default: return RowStatus::NotRequested;
  }
}

namespace {
// Shared by the button test and the index list, so the button is enabled exactly when the list
// would not be empty.
bool wanted_by_download_all(const ReceiveListRow& r) {
  return !r.pending && (r.state == ReceiveState::None || r.state == ReceiveState::Paused);
}
}  // namespace

bool download_all_enabled(const std::vector<ReceiveListRow>& rows) {
  return std::any_of(rows.begin(), rows.end(), wanted_by_download_all);
}

std::vector<std::size_t> download_all_indices(const std::vector<ReceiveListRow>& rows) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (wanted_by_download_all(rows[i])) out.push_back(i);
  return out;
}

std::optional<std::size_t> row_in_flight(const std::vector<ReceiveListRow>& rows, std::string_view current_file) {
  // Without this check, a row with neither name nor path would match an empty current file.
  if (current_file.empty()) return std::nullopt;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].state == ReceiveState::Requested && row_key(rows[i].name, rows[i].rel_path) == current_file)
      return i;
  return std::nullopt;
}

int percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  // Floating point avoids the overflow that done * 100 could cause in 64 bits. 999 of 1000 gives
  // 99, so 100 is not shown early by rounding.
  long double p = static_cast<long double>(done) * 100.0L / static_cast<long double>(total);
  return static_cast<int>(std::clamp<long double>(p, 0, 100));
}

const char* bottleneck_key(Bottleneck b) {
  switch (b) {
    case Bottleneck::SourceDisk: return "bn.source-disk";
    case Bottleneck::SenderCpu: return "bn.sender-cpu";
    case Bottleneck::Network: return "bn.network";
    case Bottleneck::ReceiverSide: return "bn.receiver-side";
    case Bottleneck::ReceiverCpu: return "bn.receiver-cpu";
    case Bottleneck::DestDisk: return "bn.dest-disk";
    case Bottleneck::SenderOrNetwork: return "bn.sender-or-network";
  }
  return "bn.network";
}

// Each counter is loaded separately, so the copy is not one exact instant; a transfer in progress
// may move some of them between loads.
StageCounters stage_counters(const agent::TransferProgress& p) {
  StageCounters c;
  c.read_ns = p.read_ns.load();
  c.read_bytes = p.read_bytes.load();
  c.cpu_ns = p.encode_ns.load();
  c.net_ns = p.send_ns.load();
  c.net_bytes = p.wire_bytes.load();
  c.peer_write_bps = p.peer_download_rate.load();
  c.verify_ns = p.recv_verify_ns.load();
  c.write_ns = p.disk_write_ns.load();
  c.recv_bytes = p.disk_written_bytes.load();
  return c;
}

namespace {

struct Stage {
  bool measured = false;
  double rate = 0;
};

Stage stage(std::uint64_t bytes, std::uint64_t ns) {
  Stage s;
  // Below about 8 MiB or 50 ms a rate would be mostly noise, so the stage counts as unmeasured.
  // The time limit also rules out division by zero.
  s.measured = bytes > 8'388'608ull && ns > 50'000'000ull;
  if (s.measured) s.rate = static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9);
  return s;
}

// A stage close to the overall rate is holding it back, and one above twice the rate has room to
// spare. At 100 MB/s overall, 120 is slow, 250 is fast and 150 is neither. An unmeasured stage is
// never slow and passes as fast.
bool slow(const Stage& s, double r) { return s.measured && s.rate <= 1.3 * r; }
bool fast(const Stage& s, double r) { return !s.measured || s.rate > 2.0 * r; }

}  // namespace

// A stage is named only when it alone is slow and the others are fast; two slow stages, or one in
// the middle range, give no answer.
std::optional<Bottleneck> bottleneck_kind(bool receiving, const StageCounters& c, double r) {
  if (receiving) {
    Stage verify = stage(c.recv_bytes, c.verify_ns);
    Stage write = stage(c.recv_bytes, c.write_ns);
    if (slow(write, r) && fast(verify, r)) return Bottleneck::DestDisk;
    if (slow(verify, r) && fast(write, r)) return Bottleneck::ReceiverCpu;
    // Unmeasured stages pass the all_fast test, so at least one real measurement is required
    // before the other side is named.
    bool any = verify.measured || write.measured;
    bool all_fast = (!verify.measured || verify.rate > 2.0 * r) && (!write.measured || write.rate > 2.0 * r);
    if (any && all_fast) return Bottleneck::SenderOrNetwork;
    return std::nullopt;
  }
  Stage read = stage(c.read_bytes, c.read_ns);
  Stage cpu = stage(c.read_bytes, c.cpu_ns);
  Stage net = stage(c.net_bytes, c.net_ns);
  if (slow(read, r) && fast(cpu, r) && fast(net, r)) return Bottleneck::SourceDisk;
  if (slow(cpu, r) && fast(read, r) && fast(net, r)) return Bottleneck::SenderCpu;
  if (slow(net, r) && fast(read, r) && fast(cpu, r)) {
    // A slow network stage may really be waiting for the receiver. At 100 MB/s, a reported peer
    // rate of 120 is within 1.3 times and names the receiver, while 200 leaves the network. A rate
    // of 0 means none was reported.
    if (c.peer_write_bps != 0 && 1.3 * r >= static_cast<double>(c.peer_write_bps)) return Bottleneck::ReceiverSide;
    return Bottleneck::Network;
  }
  return std::nullopt;
}

bool bottleneck_hint_due(std::uint64_t done, std::uint64_t resumed, double rate) {
  // The first test keeps the unsigned subtraction from wrapping when done is below resumed.
  return done >= resumed && done - resumed >= 67'108'864ull && rate > 1.0;
}

// Repaints come quickly only while bytes of a known total are outstanding; other busy states tick
// once a second, and a session that is not busy asks for none.
std::optional<std::chrono::milliseconds> session_repaint_after(agent::SessionStatus status, std::uint64_t total_bytes,
                                                               std::uint64_t done_bytes) {
  if (!agent::is_busy(status)) return std::nullopt;
  if (status == agent::SessionStatus::Connected && total_bytes > 0 && done_bytes < total_bytes)
    return std::chrono::milliseconds(150);
  return std::chrono::milliseconds(1000);
}

std::optional<std::string_view> relay_refusal_words_key(std::string_view raw) {
  // The session layer's refusal of every relay (the Paranoid level of either side).
  if (raw.find("never uses a relay") != std::string_view::npos) return "error.relay_refused";
  return std::nullopt;
}

std::optional<std::string_view> error_words_key(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kDenied: return "error.permission";
    case ErrorKind::kNoSpace: return "error.disk_full";
    case ErrorKind::kReadOnly: return "error.read_only";
    case ErrorKind::kNotFound: return "error.not_found";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> session_error_words_key(agent::SessionStatus status, ErrorKind kind) {
  if (status != agent::SessionStatus::Error) return std::nullopt;
  return error_words_key(kind);
}

std::string time_text(double seconds) {
  std::uint64_t s = 0;
  // The range checks come before the cast because converting NaN, a negative or a too large double
  // to an unsigned integer is undefined. 3725.9 becomes 1:02:05.
  if (std::isnan(seconds) || seconds <= 0)
    s = 0;
  else if (seconds >= 18446744073709551615.0)
    s = std::numeric_limits<std::uint64_t>::max();
  else
    s = static_cast<std::uint64_t>(seconds);
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string eta_text(std::uint64_t total, std::uint64_t done, double rate) {
  if (!(rate > 1.0)) return "\u2014";
  // The comparison avoids unsigned wrap when done exceeds total, which then reads 0:00. With 600
  // bytes left at 10 per second the text is 1:00.
  double left = total > done ? static_cast<double>(total - done) : 0.0;
  return time_text(left / rate);
}

std::string receiver_label(std::string_view name) {
  auto h = name.rfind('#');
  return "#" + std::string(h == std::string_view::npos ? name : name.substr(h + 1));
}

float progress_fraction(std::uint64_t done, std::uint64_t total) {
  if (total < 1) return 0;
  return std::clamp(static_cast<float>(done) / static_cast<float>(total), 0.0f, 1.0f);
}

// Stricter than receive_code_fault: the text must be all capitals and digits 2 to 7, or lower-case
// words joined by hyphens. A typed code in mixed case can be usable and still not be recognised
// here.
bool looks_like_transfer_code(std::string_view t) {
  if (t.size() < 26 || t.size() > 120) return false;
  bool base32 = std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
  if (base32) return true;
  bool words = std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
  if (!words) return false;
  // Eleven hyphens mean at least twelve words; the checks after this make sure none of them is
  // empty.
  if (std::count(t.begin(), t.end(), '-') < 11) return false;
  if (t.find("--") != std::string_view::npos) return false;
  return t.front() != '-' && t.back() != '-';
}

// Brand and protocol words match anywhere in the name, while the short prefixes count only when
// digits alone follow: "wg0" and "utun3" pass, "tunnel" does not.
bool is_vpn_interface(std::string_view name) {
  const std::string n = lower_case(name);
  static constexpr std::string_view kMarkers[] = {"vpn",     "warp",     "cloudflare", "wintun",
                                                  "wireguard", "tailscale", "nordlynx",  "mullvad",
                                                  "openvpn", "zerotier", "hamachi",    "hotspotshield"};
  for (auto m : kMarkers)
    if (n.find(m) != std::string::npos) return true;
  for (std::string_view prefix : {"wg", "utun", "tun", "tap"}) {
    // A bare prefix such as "tun" is skipped here, because all_of over an empty rest would be
    // true.
    if (n.size() <= prefix.size() || !std::string_view(n).starts_with(prefix)) continue;
    std::string_view rest = std::string_view(n).substr(prefix.size());
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

std::optional<std::string> first_vpn_interface(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (is_vpn_interface(n)) return n;
  return std::nullopt;
}

CardGrid card_grid(float w) {
  CardGrid g;
  if (w >= 640) {
    g.columns = 3;
    g.card_width = (w - 40) / 3;
  } else {
    // A column needs 200 points plus a 20-point gap, and the added 20 makes up for the last column
    // having no gap. Width 430 gives 450 / 220, so 2 columns of 205; very narrow widths still get
    // one.
    int cols = static_cast<int>(std::floor((w + 20) / 220));
    g.columns = std::clamp(cols, 1, 3);
    g.card_width = (w - 20.0f * static_cast<float>(g.columns - 1)) / static_cast<float>(g.columns);
  }
  g.card_width = std::min(g.card_width, 260.0f);
  return g;
}

float card_row_lead(float w, int n, float card_width) {
  // Three cards of 260 with two gaps take 820, so a width of 1000 leaves a lead of 90. A row wider
  // than the space starts at 0.
  return std::max(0.0f, (w - (static_cast<float>(n) * card_width + static_cast<float>(n - 1) * CardGrid::kGap)) / 2);
}

bool help_side_by_side(float w) { return w >= 720; }

}  // namespace kavri::gui
