// The rules of the Send and Receive pages, the start page, the activity overlay and the
// progress line, as plain functions over plain values: which pieces a page shows, when the
// start button is enabled, the code field's rows and its whitespace rule, the limit text, the
// receive rows' controls, the bottleneck hint, time texts, the clipboard code test, the VPN
// interface test and the start page's card grid. The draw code calls these and only draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/agent/session_shared.hpp>
#include <kavri/signal/state.hpp>

namespace kavri::gui {

inline constexpr std::size_t kMinCodeBytes = 26;

// ---- Page composition -------------------------------------------------------------------

// What is drawn below the form, by session status and page.
enum class BelowForm : std::uint8_t {
  Nothing,         // idle, connecting or disconnected
  ProgressLine,    // error on either page, or connected on the Send page
  WaitingCatalog,  // connected Receive page, no catalog yet (then the progress line)
  ReceiveList,     // connected Receive page with rows (then the progress line)
};

struct PageInputs {
  std::uint8_t page = 0;  // 0 Send, 1 Receive, 3 storages
  bool busy = false;
  std::optional<std::uint8_t> session_kind;
  std::optional<std::uint8_t> kept_session_kind;
  agent::SessionStatus status = agent::SessionStatus::Idle;
  std::size_t catalog_rows = 0;
  bool tag_features = false;  // own tag known and tags enabled
  bool target_is_tag = false;
  std::string_view code;
  // An accepted incoming @tag offer: held for the next start, or served by the running
  // session. Its room code is short and is no reason for the short-code warning.
  bool incoming_offer = false;
  // The session's path is lost or being rebuilt: what the page showed while connected stays.
  bool reconnecting = false;
  // The code field left out a character no code holds (one its font cannot draw).
  bool input_refused = false;
};

struct PagePlan {
  // The warning line's key when `code_warning` is set.
  std::string_view code_warning_key = "form.code_min";
  bool storage = false;         // hands over to the storage page
  bool conflict_card = false;   // the full card, nothing else below
  bool conflict_strip = false;  // the thin strip, nothing else below
  bool target_row = false;      // Send page with tag features
  bool incoming_offers = false;  // Receive page
  bool code_warning = false;
  bool form = false;
  BelowForm below = BelowForm::Nothing;
};

PagePlan plan_page(const PageInputs& in);

// Form geometry, in points, from the page's available width and height.
float form_width_for(float available_width);
float list_height_for(float available_height);
float save_to_width_for(float available_width);

// The form's first row: the peer line of a busy session with a known peer, the @tag target
// (Send page, not busy), or the code cell.
enum class FormFirstRow : std::uint8_t { PeerLine, TagTarget, Code };
FormFirstRow form_first_row(bool busy, bool peer_tag_known, bool target_is_tag);
// The side of a session: `session_kind` when set, else the page; any value but 0 receives.
std::uint8_t session_side(std::optional<std::uint8_t> session_kind, std::uint8_t page);

// ---- Code cell --------------------------------------------------------------------------

struct CodeCellPlan {
  bool after_start_note = false;  // Send page, not busy: no field yet
  bool field = false;
  bool read_only = false;
  bool paste = false;  // Receive page
  bool paste_enabled = false;
  bool copy = false;   // Send page while busy
  bool style_choice = false;  // Send page
  bool style_enabled = false;
};
CodeCellPlan plan_code_cell(bool is_send, bool busy);

// ceil(9 × characters / form width), clamped to 1..4.
int code_field_rows(std::size_t characters, float form_width);
// Unicode characters of UTF-8 text (invalid bytes count one each).
std::size_t utf8_char_count(std::string_view text);
// Every White_Space character removed (tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string strip_whitespace(std::string_view text);
// The same set trimmed from both ends only.
std::string trim_whitespace(std::string_view text);
// Invalid UTF-8 sequences replaced by U+FFFD, and whether there were none.
std::string utf8_lossy(std::string_view text);
bool is_valid_utf8(std::string_view text);

// ---- Limit text and start button --------------------------------------------------------

// The limit value of the Send page: the announced maximum through format_bytes (none for an
// announced 0); without an announcement, "500 MB" for a signed-in free plan and none for a
// paid one; none when nobody is signed in.
std::optional<std::string> plan_limit_value(const std::optional<signal::PlanLimit>& announced,
                                            const std::optional<std::string>& signed_in_plan);

struct StartInputs {
  bool busy = false;
  std::uint8_t page = 0;
  std::string_view code;
  std::string_view out_dir;
  std::size_t send_entries = 0;
  bool tag_mode = false;
  bool offer_request_pending = false;
  bool outgoing_offer_unsettled = false;
  bool recipient_chosen = false;
  bool accepted_offer = false;
  bool accepted_incoming = false;
};
bool start_enabled(const StartInputs& in);
// What makes a typed receive code one that no sender can have made, checked at once, before
// any join: under 26 bytes, over 256 bytes, or a character other than an ASCII letter, an
// ASCII digit, "-" or "_".
inline constexpr std::size_t kMaxCodeBytes = 256;
enum class CodeFault : std::uint8_t { None, TooShort, TooLong, BadCharacter };
CodeFault receive_code_fault(std::string_view code);
// The translation key of a fault's warning line (none for None).
std::optional<std::string_view> code_fault_key(CodeFault f);
// The code a receive session joins with: a random code (30 characters, all of them letters
// or the digits 2 to 7) typed in lower case is taken in capitals, since random codes hold only
// A to Z and 2 to 7; any other code is used as typed.
std::string receive_code_as_used(std::string_view code);

// Receive page: the code may be used (no fault, or an accepted incoming offer with an empty
// or "t#" code).
bool receive_code_usable(std::string_view code, bool accepted_incoming_offer);

// ---- Wait notice ------------------------------------------------------------------------

// How long a receiver waits in an empty room before the page says so.
inline constexpr std::chrono::seconds kRoomEmptyNoticeAfter{10};

struct WaitNoticePlan {
  std::optional<std::string_view> key;  // the line's translation key; none: no line
  // When the line may change by itself (an empty room's notice falling due).
  std::optional<agent::ShareClock::duration> recheck_in;
};
struct WaitNoticeInputs {
  agent::WaitNotice notice = agent::WaitNotice::None;
  std::optional<agent::ShareClock::time_point> since;
  agent::SessionStatus status = agent::SessionStatus::Idle;
  bool sessions_page = false;  // the page is the running session's own
  // Sending side: a receiver has had every file and no file is on its way now.
  bool delivered = false;
};
// The line the session's own page shows while its session runs: while it connects, that the
// service cannot be reached, that the room is still empty (after kRoomEmptyNoticeAfter) or
// that the receiver refused the security code; else, on the sending side, that the files were
// delivered. Nothing on the other page or once the session has ended.
WaitNoticePlan wait_notice_plan(const WaitNoticeInputs& in, agent::ShareClock::time_point now);

// ---- Receive rows -----------------------------------------------------------------------

enum class ReceiveState : std::uint8_t { None = 0, Requested = 1, Paused = 2, Saved = 3 };

struct ReceiveListRow {
  std::string name;
  std::string rel_path;
  std::uint64_t size = 0;
  double avg_rate = 0;
  std::uint64_t hash_eta_ms = 0;
  bool pending = false;
  ReceiveState state = ReceiveState::None;
  std::string saved_name{};  // once saved: the file's name in the folder
  bool operator==(const ReceiveListRow&) const = default;
};

// A row's key: its relative path, else its name.
std::string_view row_key(std::string_view name, std::string_view rel_path);

// What a row offers, in the order the status part is chosen.
enum class RowStatus : std::uint8_t { Hashing, Downloading, Paused, Saved, NotRequested };
RowStatus row_status(const ReceiveListRow& row);
// A saved row saved under another name than its own (the folder held one of that name): the
// name it was saved under.
std::optional<std::string> saved_elsewhere(const ReceiveListRow& row);
// "Download all" is enabled while some row is not pending and in state 0 or 2.
bool download_all_enabled(const std::vector<ReceiveListRow>& rows);
std::vector<std::size_t> download_all_indices(const std::vector<ReceiveListRow>& rows);
// The row the receive session is writing now: the first requested row whose key is the
// progress record's current file; none when no such row.
std::optional<std::size_t> row_in_flight(const std::vector<ReceiveListRow>& rows, std::string_view current_file);
// done × 100 / total, clamped to 0..100 and truncated; 0 for a total of 0.
int percent_of(std::uint64_t done, std::uint64_t total);
// What the row being received says beside its spinner: its percentage; that the whole file is
// being checked (every byte is in, the file's own check runs before it is saved); or that
// the session's path is being rebuilt.
enum class FlightWord : std::uint8_t { Percent, Verifying, Reconnecting };
FlightWord flight_word(std::uint64_t done, std::uint64_t total, bool reconnecting);

// ---- Progress line ----------------------------------------------------------------------

enum class Bottleneck : std::uint8_t {
  SourceDisk,
  SenderCpu,
  Network,
  ReceiverSide,
  ReceiverCpu,
  DestDisk,
  SenderOrNetwork,
};
// "bn." followed by the kind's name.
const char* bottleneck_key(Bottleneck b);

struct StageCounters {
  std::uint64_t read_ns = 0, read_bytes = 0;  // sender
  std::uint64_t cpu_ns = 0;                   // sender: hashing plus compression
  std::uint64_t net_ns = 0, net_bytes = 0;    // sender
  std::uint64_t peer_write_bps = 0;           // sender: the receiver's reported disk rate
  std::uint64_t verify_ns = 0, write_ns = 0, recv_bytes = 0;  // receiver
};
StageCounters stage_counters(const agent::TransferProgress& p);

// The likely bottleneck at the smoothed rate `rate` (bytes per second).
std::optional<Bottleneck> bottleneck_kind(bool receiving, const StageCounters& c, double rate);
// The hint shows once 64 MiB beyond the resumed part are done and the rate is above 1.
bool bottleneck_hint_due(std::uint64_t done, std::uint64_t resumed, double rate);

// m:ss below one hour, h:mm:ss from one hour on; a float is truncated, negatives are 0, values
// beyond the 64-bit range saturate.
std::string time_text(double seconds);
// The ETA text: the time of max(total − done, 0) / rate when the rate is above 1, else "—".
std::string eta_text(std::uint64_t total, std::uint64_t done, double rate);
// "#" and the part of a receiver's name after its last "#" (the whole name without one).
std::string receiver_label(std::string_view name);
// done / total in single precision, clamped to 0..1 (0 for a total below 1).
float progress_fraction(std::uint64_t done, std::uint64_t total);

// ---- Start page -------------------------------------------------------------------------

bool looks_like_transfer_code(std::string_view text);
bool is_vpn_interface(std::string_view name);
// The first interface name that passes is_vpn_interface.
std::optional<std::string> first_vpn_interface(const std::vector<std::string>& names);

struct CardGrid {
  int columns = 1;
  float card_width = 0;
  static constexpr float kHeight = 160;
  static constexpr float kGap = 20;
};
CardGrid card_grid(float available_width);
// The leading space that centres a row of n cards.
float card_row_lead(float available_width, int n, float card_width);
// The help sections stand side by side from 720 points on.
bool help_side_by_side(float available_width);

}  // namespace kavri::gui
