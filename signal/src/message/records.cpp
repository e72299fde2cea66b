// Payload records of the signalling messages: strict readers from the payload tree and
// byte-exact writers. Every reader takes an object, or a positional array of the member
// values in declaration order; unknown members are ignored, wrong kinds and widths refused.
#include <span>
#include <limits>

#include "kavri/signal/messages.hpp"

namespace kavri::signal {

namespace {

// Finds members by name in an object, or by position in an array of member values.
class Fields {
 public:
  static Result<Fields> open(const Json& p, std::span<const std::string_view> names, std::string_view what) {
    if (!p.is_object() && !p.is_array()) return fail("{}: not an object", what);
    if (p.is_array() && p.size() > names.size()) return fail("{}: too many elements", what);
    return Fields(p, names, what);
  }

  const Json* at(std::size_t i) const {
    if (p_->is_array()) return i < p_->size() ? &(*p_)[i] : nullptr;
    auto it = p_->find(std::string(names_[i]));
    return it == p_->end() ? nullptr : &*it;
  }

  Result<void> text(std::size_t i, std::string& out, bool required = false) const {
    const Json* v = at(i);
    if (!v) return required ? missing(i) : Result<void>{};
    if (!v->is_string()) return bad(i);
    out = v->get<std::string>();
    return {};
  }

  template <class U>
  Result<void> unsigned_int(std::size_t i, U& out, bool required = false) const {
    const Json* v = at(i);
    if (!v) return required ? missing(i) : Result<void>{};
    if (v->is_number_unsigned()) {
      auto x = v->get<std::uint64_t>();
      if (x > std::numeric_limits<U>::max()) return bad(i);
      out = static_cast<U>(x);
      return {};
    }
    // "-0" is an integer zero, not a negative number.
    if (v->is_number_integer() && v->get<std::int64_t>() == 0) {
      out = 0;
      return {};
    }
    return bad(i);
  }

  Result<void> signed_int(std::size_t i, std::int64_t& out) const {
    const Json* v = at(i);
    if (!v) return {};
    if (v->is_number_unsigned()) {
      auto x = v->get<std::uint64_t>();
      if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return bad(i);
      out = static_cast<std::int64_t>(x);
      return {};
    }
    if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
      return {};
    }
    return bad(i);
  }

  Result<void> boolean(std::size_t i, bool& out) const {
    const Json* v = at(i);
    if (!v) return {};
    if (!v->is_boolean()) return bad(i);
    out = v->get<bool>();
    return {};
  }

  Result<void> text_list(std::size_t i, std::vector<std::string>& out) const {
    const Json* v = at(i);
    if (!v) return {};
    if (!v->is_array()) return bad(i);
    std::vector<std::string> r;
    r.reserve(v->size());
    for (const auto& e : *v) {
      if (!e.is_string()) return bad(i);
      r.push_back(e.get<std::string>());
    }
    out = std::move(r);
    return {};
  }

  const Json* raw(std::size_t i) const { return at(i); }

 private:
  Fields(const Json& p, std::span<const std::string_view> names, std::string_view what)
      : p_(&p), names_(names), what_(what) {}
  Result<void> missing(std::size_t i) const { return fail("{}: missing {}", what_, names_[i]); }
  Result<void> bad(std::size_t i) const { return fail("{}: bad {}", what_, names_[i]); }

  const Json* p_;
  std::span<const std::string_view> names_;
  std::string_view what_;
};

Json text_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// ---- offer ----

Json offer_to_json(const Offer& o) {
  Json j = Json::object();
  j["ufrag"] = o.ufrag;
  j["pwd"] = o.pwd;
  j["fingerprint"] = o.fingerprint;
  if (!o.direct.empty()) j["direct"] = o.direct;
  if (!o.transport.empty()) j["transport"] = o.transport;
  if (!o.tcp.empty()) j["tcp"] = o.tcp;
  if (!o.token.empty()) j["token"] = o.token;
  if (!o.relay_tcp.empty()) j["relay_tcp"] = o.relay_tcp;
  if (o.mc_udp_port != 0) j["mc_udp_port"] = o.mc_udp_port;
  if (o.mc_paths != 0) j["mc_paths"] = o.mc_paths;
  if (!o.epk.empty()) j["epk"] = o.epk;
  if (o.require_verify) j["require_verify"] = true;
  if (o.mobile) j["mobile"] = true;
  if (o.wire_rev != 0) j["wire_rev"] = o.wire_rev;
  if (o.wire_min != 0) j["wire_min"] = o.wire_min;
  if (!o.caps.empty()) j["caps"] = text_array(o.caps);
  if (!o.idk.empty()) j["idk"] = o.idk;
  if (!o.idsig.empty()) j["idsig"] = o.idsig;
  return j;
}

Result<Offer> read_offer(const Json& payload) {
  static constexpr std::string_view kNames1[] = {"ufrag", "pwd", "fingerprint", "direct", "transport", "tcp", "token", "relay_tcp", "mc_udp_port", "mc_paths", "epk", "require_verify", "mobile", "wire_rev", "wire_min", "caps", "idk", "idsig"};
  auto f = KAVRI_TRY(Fields::open(payload, kNames1, "offer"));
  Offer o;
  KAVRI_TRY(f.text(0, o.ufrag, true));
  KAVRI_TRY(f.text(1, o.pwd, true));
  KAVRI_TRY(f.text(2, o.fingerprint, true));
  KAVRI_TRY(f.text(3, o.direct));
  KAVRI_TRY(f.text(4, o.transport));
  KAVRI_TRY(f.text(5, o.tcp));
  KAVRI_TRY(f.text(6, o.token));
  KAVRI_TRY(f.text(7, o.relay_tcp));
  KAVRI_TRY(f.unsigned_int(8, o.mc_udp_port));
  KAVRI_TRY(f.unsigned_int(9, o.mc_paths));
  KAVRI_TRY(f.text(10, o.epk));
  KAVRI_TRY(f.boolean(11, o.require_verify));
  KAVRI_TRY(f.boolean(12, o.mobile));
  KAVRI_TRY(f.unsigned_int(13, o.wire_rev));
  KAVRI_TRY(f.unsigned_int(14, o.wire_min));
  KAVRI_TRY(f.text_list(15, o.caps));
  KAVRI_TRY(f.text(16, o.idk));
  KAVRI_TRY(f.text(17, o.idsig));
  return o;
}

void set_offer_epk(Offer& o, const Key32& key) { o.epk = base64_encode(key); }

// ---- readers ----

namespace {
// A record of one required text field, named by `names`, kept in `field`.
template <class T>
Result<T> read_one_text(const Json& payload, std::span<const std::string_view, 1> names, std::string_view what,
                        std::string T::*field) {
  auto f = KAVRI_TRY(Fields::open(payload, names, what));
  T r;
  KAVRI_TRY(f.text(0, r.*field, true));
  return r;
}
}  // namespace

Result<Candidate> read_candidate(const Json& payload) {
  static constexpr std::string_view kNames2[] = {"candidate"};
  return read_one_text(payload, kNames2, "candidate", &Candidate::candidate);
}

Result<Fingerprint> read_fingerprint(const Json& payload) {
  static constexpr std::string_view kNames3[] = {"fingerprint"};
  return read_one_text(payload, kNames3, "fingerprint", &Fingerprint::fingerprint);
}

Result<RelayData> read_relay_data(const Json& payload) {
  static constexpr std::string_view kNames4[] = {"data"};
  auto f = KAVRI_TRY(Fields::open(payload, kNames4, "relayData"));
  std::string text;
  KAVRI_TRY(f.text(0, text, true));
  auto bytes = base64_decode(text);
  if (!bytes) return fail("relayData: data is not canonical base64");
  return RelayData{std::move(*bytes)};
}

Result<Assign> read_assign(const Json& payload) {
  static constexpr std::string_view kNames5[] = {"room"};
  return read_one_text(payload, kNames5, "assign", &Assign::room);
}

Result<TurnConfig> read_turn_config(const Json& payload) {
  static constexpr std::string_view kNames6[] = {"urls", "username", "credential"};
  auto f = KAVRI_TRY(Fields::open(payload, kNames6, "turn"));
  TurnConfig t;
  if (!f.raw(0)) return fail("turn: missing urls");
  KAVRI_TRY(f.text_list(0, t.urls));
  KAVRI_TRY(f.text(1, t.username, true));
  KAVRI_TRY(f.text(2, t.credential, true));
  return t;
}

Result<Limits> read_limits(const Json& payload) {
  static constexpr std::string_view kNames7[] = {"plan", "maxBytes", "minApp", "latestApp", "hardAfter", "updateUrl", "notice", "disabledCaps", "serverCaps"};
  auto f = KAVRI_TRY(Fields::open(payload, kNames7, "limits"));
  Limits l;
  KAVRI_TRY(f.text(0, l.plan, true));
  KAVRI_TRY(f.unsigned_int(1, l.max_bytes));
  KAVRI_TRY(f.text(2, l.min_app));
  KAVRI_TRY(f.text(3, l.latest_app));
  KAVRI_TRY(f.text(4, l.hard_after));
  KAVRI_TRY(f.text(5, l.update_url));
  KAVRI_TRY(f.text(6, l.notice));
  KAVRI_TRY(f.text_list(7, l.disabled_caps));
  KAVRI_TRY(f.text_list(8, l.server_caps));
  return l;
}

Result<SignalError> read_signal_error(const Json& payload) {
  static constexpr std::string_view kNames8[] = {"message", "code", "minApp", "updateUrl"};
  auto f = KAVRI_TRY(Fields::open(payload, kNames8, "error"));
  SignalError e;
  KAVRI_TRY(f.text(0, e.message, true));
  KAVRI_TRY(f.text(1, e.code));
  KAVRI_TRY(f.text(2, e.min_app));
  KAVRI_TRY(f.text(3, e.update_url));
  return e;
}

Result<SasCommit> read_sas_commit(const Json& payload) {
  static constexpr std::string_view kNames9[] = {"commit", "phase", "epoch"};
  auto f = KAVRI_TRY(Fields::open(payload, kNames9, "sasCommit"));
  SasCommit c;
  KAVRI_TRY(f.text(0, c.commit, true));
  KAVRI_TRY(f.text(1, c.phase));
  KAVRI_TRY(f.unsigned_int(2, c.epoch));
  return c;
}

Result<std::vector<TagFile>> deserialize_tag_file(const Json& value) {
  if (!value.is_array()) return fail("files: not an array");
  std::vector<TagFile> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    static constexpr std::string_view kNames10[] = {"n", "s"};
    auto f = KAVRI_TRY(Fields::open(e, kNames10, "file"));
    TagFile t;
    KAVRI_TRY(f.text(0, t.n, true));
    KAVRI_TRY(f.unsigned_int(1, t.s, true));
    out.push_back(std::move(t));
  }
  return out;
}

Result<TagEvent> read_tag_event(const Json& payload) {
  static constexpr std::string_view kNames11[] = {"kind", "id", "from", "files", "totalBytes", "key", "room", "expiresAt", "body", "ts", "replay"};
  auto f = KAVRI_TRY(Fields::open(payload, kNames11, "tagEvent"));
  TagEvent t;
  KAVRI_TRY(f.text(0, t.kind, true));
  KAVRI_TRY(f.text(1, t.id));
  KAVRI_TRY(f.text(2, t.from));
  if (const Json* files = f.raw(3)) t.files = KAVRI_TRY(deserialize_tag_file(*files));
  KAVRI_TRY(f.unsigned_int(4, t.total_bytes));
  KAVRI_TRY(f.text(5, t.key));
  KAVRI_TRY(f.text(6, t.room));
  KAVRI_TRY(f.signed_int(7, t.expires_at));
  KAVRI_TRY(f.text(8, t.body));
  KAVRI_TRY(f.signed_int(9, t.ts));
  KAVRI_TRY(f.boolean(10, t.replay));
  return t;
}

// ---- writers ----

Json sas_commit_to_json(const SasCommit& c) {
  Json j = Json::object();
  j["commit"] = c.commit;
  if (!c.phase.empty()) j["phase"] = c.phase;
  if (c.epoch != 0) j["epoch"] = c.epoch;
  return j;
}

Json stats_to_json(const StatsPayload& s) {
  Json j = Json::object();
  if (!s.transport.empty()) j["transport"] = s.transport;
  j["bytes"] = s.bytes;
  if (s.files != 0) j["files"] = s.files;
  if (!s.rungs.empty()) {
    Json a = Json::array();
    for (const auto& r : s.rungs) {
      Json o = Json::object();
      if (!r.rung.empty()) o["rung"] = r.rung;
      if (r.ms != 0) o["ms"] = r.ms;
      if (!r.err.empty()) o["err"] = r.err;
      a.push_back(std::move(o));
    }
    j["rungs"] = std::move(a);
  }
  return j;
}

Json candidate_to_json(const Candidate& c) {
  Json j = Json::object();
  j["candidate"] = c.candidate;
  return j;
}

std::optional<std::pair<std::string, std::uint32_t>> sas_commit_phase(const SasCommit& c) {
  if (c.phase.empty()) return std::nullopt;
  return std::make_pair(c.phase, c.epoch);
}

Json join_payload_to_json(const JoinPayload& p) {
  Json j = Json::object();
  j["allowFanout"] = p.allow_fanout;
  j["appVersion"] = p.app_version;
  j["code"] = p.code;
  j["platform"] = p.platform;
  j["role"] = std::string(signal_role_name(p.role));
  j["sigRev"] = p.sig_rev;
  j["wireRev"] = p.wire_rev;
  return j;
}

}  // namespace kavri::signal
