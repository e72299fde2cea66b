// The tag service double: routes, checks of token and body, in-memory state.
#include "kavri/test/tag_service.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavri::test {

using nlohmann::json;
using testing::reply;
using testing::SeenRequest;

namespace {

// Plays a tag API over HTTP with all its data in memory. The server's callback first lets a
// request wait if its path is held, then passes it to State::handle, which runs the common checks
// and picks the route. Accounts and contact lists are keyed by token, while messages and offers
// name their two sides by tag, so handlers translate between the two with by_tag and token_of. The
// test sets up and inspects the same state through the TagService methods. One mutex covers all of
// it, so each request is handled as a single step.
struct Account {
  std::string subject;
  std::string tag;
  std::string pubkey;
  bool enabled = true;
  // Requests charged against the budget; it counts only while a budget is set.
  int used = 0;
  std::optional<std::string> profile_key_body;  // the escrowed key's reply; none: 404
};

// One account's view of another. A relation between two accounts is two rows, one in each list,
// and their states can differ.
struct ContactRow {
  std::string tag;
  std::string state;
  bool online = false;
  std::int64_t since = 0;
};

struct Message {
  std::string id;
  std::string from;
  std::string to;
  std::string body;
  std::int64_t seq = 0;
  std::int64_t ts = 0;
  // Deleted messages stay in the vector and are skipped when listing.
  bool deleted = false;
};

// The routes move an offer from pending to accepted, declined or cancelled, and from accepted to
// completed.
struct Offer {
  std::string id;
  std::string from;
  std::string to;
  std::string state = "pending";
  std::uint64_t total = 0;
};

// Turns "%5F" into "_" (5 * 16 + 15 = 95). A percent sign without two hex digits after it is
// copied as it stands, and so is "+".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
      };
      if (hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits first and decodes each part after, so an encoded slash stays inside its segment.
// "/tag/resolve/bob" gives "tag", "resolve", "bob"; a trailing slash adds an empty segment.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    auto slash = path.find('/');
    out.push_back(percent_decode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    // Leaves the slash in place; the next round strips it.
    path.remove_prefix(slash);
  }
  return out;
}

// "a=1&b" gives a = "1" and b = "". Decoding comes after the split, so encoded "&" and "=" stay
// part of the text. When a name is repeated, the last value wins.
std::map<std::string, std::string> parse_query(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    auto eq = pair.find('=');
    out[percent_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string err(int status, std::string_view text) { return reply(status, json{{"error", text}}.dump()); }
std::string ok(const json& j) { return reply(200, j.dump(), "Content-Type: application/json\r\n"); }
std::string no_content() { return reply(204, ""); }

// 3 to 32 characters, a lowercase letter first, then lowercase letters, digits or underscores:
// "a_1" passes, "1ab" does not.
bool valid_tag(const std::string& t) {
  if (t.size() < 3 || t.size() > 32 || !(t[0] >= 'a' && t[0] <= 'z')) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

struct TagService::State {
  mutable std::mutex m;
  std::map<std::string, Account> accounts;  // by token
  std::map<std::string, std::vector<ContactRow>> contacts;  // by token
  std::vector<Message> messages;
  std::map<std::string, Offer> offers;
  std::optional<int> budget;
  int retry_after = 7;
  bool outage = false;
  // One-shot replies as path prefix, status and body, tried in the order they were added.
  std::vector<std::pair<std::string, std::pair<int, std::string>>> scripted;
  std::vector<SeenRequest> seen;
  // Tokens issued elsewhere (a real identity provider): the resolver names their subject once,
  // and the token then stands for that subject's account.
  std::function<std::optional<std::string>(const std::string&)> resolver;
  // Maps a foreign token to the key of its account in accounts.
  std::map<std::string, std::string> aliases;
  // Messages and offers draw from the same counter: a first message is "m1", an offer after it
  // "o2".
  std::int64_t next_id = 1;
  std::int64_t offer_expiry = 1700003600;
  std::condition_variable released;
  // Set while replies are held; clearing it is what lets the waiting threads go on.
  std::optional<std::string> hold_prefix;
  std::size_t held = 0;

  // Blocks the calling thread while its path is held. It runs before handle, so a held request is
  // not yet in seen, and its answer reflects the state at the time of release.
  void wait_if_held(const SeenRequest& r) {
    std::unique_lock lk(m);
    std::string path = r.target.substr(0, r.target.find('?'));
    if (!hold_prefix || !path.starts_with(*hold_prefix)) return;
    ++held;
    // The wait gives up the lock, so other requests and the test's own calls go on meanwhile.
    released.wait(lk, [&] { return !hold_prefix; });
    --held;
  }

  // Searches all accounts, as the map is keyed by token. The caller must hold m. The pointer stays
  // good when other accounts are added, because map nodes do not move.
  Account* by_tag(const std::string& tag) {
    for (auto& [tok, a] : accounts)
      if (a.tag == tag) return &a;
    return nullptr;
  }
  std::string token_of(const std::string& tag) {
    for (auto& [tok, a] : accounts)
      if (a.tag == tag) return tok;
    return {};
  }

  // The body as an object with exactly these members, or nullopt.
  static std::optional<json> body_with(const SeenRequest& r, std::initializer_list<const char*> keys) {
    // The type must match exactly; "application/json; charset=utf-8" is turned down.
    if (r.headers.count("content-type") == 0 || r.headers.at("content-type") != "application/json") return std::nullopt;
    json j = json::parse(r.body, nullptr, false);
    // Equal size here plus every key found below means no member is missing and none is extra.
    if (j.is_discarded() || !j.is_object() || j.size() != keys.size()) return std::nullopt;
    for (const char* k : keys)
      if (!j.contains(k)) return std::nullopt;
    return j;
  }

  // The order of the checks decides which answer wins: script, outage, token, budget, then the
  // route. The caller must not hold m, as it is locked here for the whole request.
  std::optional<std::string> handle(const SeenRequest& r) {
    std::lock_guard lk(m);
    // Logged before any check, so requests() also shows the calls that are turned down.
    seen.push_back(r);
    std::string target = r.target;
    auto qpos = target.find('?');
    std::string path = target.substr(0, qpos);
    auto query = parse_query(qpos == std::string::npos ? "" : std::string_view(target).substr(qpos + 1));
    // A scripted reply comes before everything else: it needs no token, uses no budget and works
    // during an outage.
    for (auto it = scripted.begin(); it != scripted.end(); ++it) {
      if (path.starts_with(it->first)) {
        // Copies status and body, since the entry is erased before they are used.
        auto [status, body] = it->second;
        scripted.erase(it);
        return reply(status, body);
      }
    }
    if (outage) return err(503, "maintenance");
    auto auth = r.headers.find("authorization");
    if (auth == r.headers.end() || !auth->second.starts_with("Bearer ")) return err(401, "missing token");
    // Cuts off "Bearer ", which is 7 characters long.
    std::string presented = auth->second.substr(7);
    if (auto a = aliases.find(presented); a != aliases.end()) presented = a->second;
    auto acc_it = accounts.find(presented);
    if (acc_it == accounts.end() && resolver) {
      if (auto subject = resolver(presented))
        for (auto it = accounts.begin(); it != accounts.end(); ++it)
          if (it->second.subject == *subject) {
            // Remembers the match, so later requests with this token find the account without the
            // resolver.
            aliases[presented] = it->first;
            acc_it = it;
            break;
          }
    }
    if (acc_it == accounts.end()) return err(401, "unknown token");
    Account& me = acc_it->second;
    // The account's own key, not the token presented, so a resolved token reaches the same
    // contacts list.
    const std::string& token = acc_it->first;
    // With a budget of 2 the third request gets 429. A refused request is not charged, but one
    // that later ends in 404 is.
    if (budget) {
      if (me.used >= *budget) return reply(429, R"({"error":"slow down"})", fmt::format("Retry-After: {}\r\n", retry_after));
      ++me.used;
    }
    auto seg = split_path(path);
    if (seg.empty() || seg[0] != "tag") return err(404, "no such endpoint");
    seg.erase(seg.begin());
    const std::string& method = r.method;
    // Compares method, number of segments and each segment, where "*" fits any text. {"resolve",
    // "*"} matches /tag/resolve/bob and leaves "bob" in seg[1].
    auto is = [&](const char* m, std::initializer_list<const char*> parts) {
      if (method != m || seg.size() != parts.size()) return false;
      std::size_t i = 0;
      for (const char* p : parts) {
        if (std::string_view(p) != "*" && seg[i] != p) return false;
        ++i;
      }
      return true;
    };

    if (is("GET", {"profile-key"})) {
      if (!me.profile_key_body) return err(404, "no profile key");
      return reply(200, *me.profile_key_body, "Content-Type: application/json\r\n");
    }
    if (is("GET", {"me"})) {
      json j = {{"claimed", !me.tag.empty()}, {"hasKey", !me.pubkey.empty()}, {"enabled", me.enabled}};
      j["tag"] = me.tag.empty() ? json(nullptr) : json(me.tag);
      return ok(j);
    }
    if (is("GET", {"suggest"})) {
      std::string b = query.count("base") ? query["base"] : "user";
      return ok({{"suggestions", {b + "1", b + "_2"}}});
    }
    if (is("GET", {"check"})) {
      if (!query.count("tag")) return err(400, "tag required");
      const std::string& t = query["tag"];
      if (!valid_tag(t)) return err(400, "invalid tag");
      // The caller's own tag also counts as not available.
      bool free = by_tag(t) == nullptr;
      json j = {{"available", free}};
      if (!free) j["suggestions"] = {t + "1", t + "_2"};
      return ok(j);
    }
    if (is("POST", {"claim"})) {
      auto b = body_with(r, {"pubkey", "tag"});
      if (!b) return err(400, "bad body");
      std::string t = (*b)["tag"].get<std::string>();
      if (!valid_tag(t)) return err(400, "invalid tag");
      // Tested before the caller's own tag, so claiming the tag one already holds is answered with
      // "taken" and suggestions.
      if (by_tag(t)) return reply(409, json{{"error", "taken"}, {"suggestions", {t + "1", t + "_2"}}}.dump());
      if (!me.tag.empty()) return err(409, "you already have a tag");
      me.tag = t;
      me.pubkey = (*b)["pubkey"].get<std::string>();
      return ok({{"tag", me.tag}, {"claimed", true}, {"hasKey", true}, {"enabled", me.enabled}});
    }
    if (is("POST", {"key"})) {
      auto b = body_with(r, {"pubkey"});
      if (!b) return err(400, "bad body");
      // A key can be replaced only once a tag is claimed; the claim itself sets the first one.
      if (me.tag.empty()) return err(409, "no tag claimed");
      me.pubkey = (*b)["pubkey"].get<std::string>();
      return no_content();
    }
    if (is("PUT", {"settings"})) {
      auto b = body_with(r, {"enabled"});
      if (!b || !(*b)["enabled"].is_boolean()) return err(400, "bad body");
      me.enabled = (*b)["enabled"].get<bool>();
      return ok({{"enabled", me.enabled}});
    }
    if (is("GET", {"resolve", "*"})) {
      Account* a = by_tag(seg[1]);
      if (!a) return err(404, "no such tag");
      json j = {{"tag", a->tag}};
      j["pubkey"] = a->pubkey.empty() ? json(nullptr) : json(a->pubkey);
      return ok(j);
    }
    if (is("GET", {"contacts"})) {
      json arr = json::array();
      // Indexing creates an empty list for an account without contacts, so the reply is then an
      // empty array.
      for (const auto& c : contacts[token])
        arr.push_back({{"tag", c.tag}, {"state", c.state}, {"online", c.online}, {"since", c.since}});
      return ok(arr);
    }
    // Handles request, accept and decline, which share the body check and the lookup of the
    // caller's row for that tag.
    if (method == "POST" && seg.size() == 2 && seg[0] == "contacts") {
      auto b = body_with(r, {"tag"});
      if (!b) return err(400, "bad body");
      std::string t = (*b)["tag"].get<std::string>();
      auto& mine = contacts[token];
      auto row = std::find_if(mine.begin(), mine.end(), [&](const ContactRow& c) { return c.tag == t; });
      if (seg[1] == "request") {
        if (!by_tag(t)) return err(404, "no such tag");
        if (row != mine.end()) return err(409, "already a contact");
        mine.push_back({t, "pending_out", false, 0});
        // The other account sees the request.
        auto& theirs = contacts[token_of(t)];
        // A row the other side already has is kept with its state instead of being doubled.
        if (std::none_of(theirs.begin(), theirs.end(), [&](const ContactRow& c) { return c.tag == me.tag; }))
          theirs.push_back({me.tag, "pending_in", false, 0});
        return no_content();
      }
      if (seg[1] == "accept" || seg[1] == "decline") {
        // Only the side that was asked has a pending_in row, so the requester cannot accept its
        // own request.
        if (row == mine.end() || row->state != "pending_in") return err(404, "no such request");
        auto& theirs = contacts[token_of(t)];
        auto back = std::find_if(theirs.begin(), theirs.end(), [&](const ContactRow& c) { return c.tag == me.tag; });
        // Accept marks both rows as trusted and decline removes both. If the other side has
        // dropped its row, only the caller's changes.
        if (seg[1] == "accept") {
          row->state = "trusted";
          if (back != theirs.end()) back->state = "trusted";
        } else {
          mine.erase(row);
          if (back != theirs.end()) theirs.erase(back);
        }
        return no_content();
      }
      return err(404, "no such endpoint");
    }
    // Removes the caller's row only; the other account keeps its own.
    if (is("DELETE", {"contacts", "*"})) {
      auto& mine = contacts[token];
      auto row = std::find_if(mine.begin(), mine.end(), [&](const ContactRow& c) { return c.tag == seg[1]; });
      if (row == mine.end()) return err(404, "no such contact");
      mine.erase(row);
      return no_content();
    }
    if (is("GET", {"messages"})) {
      if (!query.count("peer")) return err(400, "peer required");
      // before is exclusive and compared with seq. Without it every message qualifies, and the
      // page size is 50 unless limit is given.
      std::int64_t before = query.count("before") ? std::stoll(query["before"]) : INT64_MAX;
      std::size_t limit = query.count("limit") ? static_cast<std::size_t>(std::stoll(query["limit"])) : 50;
      // The newest `limit` messages before the cursor, oldest first.
      json arr = json::array();
      // Walks from the newest back and inserts at the front. With seq 1 to 5 in one chat, before=5
      // and limit=2, it picks 4, then 3, and returns 3, 4. Skipped messages do not count towards
      // the limit.
      for (auto it = messages.rbegin(); it != messages.rend() && arr.size() < limit; ++it) {
        const auto& msg = *it;
        bool mine = msg.from == me.tag && msg.to == query["peer"];
        bool theirs = msg.to == me.tag && msg.from == query["peer"];
        if (msg.deleted || !(mine || theirs) || msg.seq >= before) continue;
        arr.insert(arr.begin(),
                   json{{"id", msg.id}, {"body", msg.body}, {"seq", msg.seq}, {"ts", msg.ts}, {"dir", mine ? "out" : "in"}});
      }
      return ok({{"messages", arr}});
    }
    if (is("POST", {"messages"})) {
      auto b = body_with(r, {"body", "to"});
      if (!b) return err(400, "bad body");
      std::string to = (*b)["to"].get<std::string>();
      if (!by_tag(to)) return err(404, "no such tag");
      // One number gives id, seq and time: n = 3 makes "m3", seq 3 and ts 1700000003. Times are
      // thus repeatable and rise with the order of sending.
      std::int64_t n = next_id++;
      messages.push_back({fmt::format("m{}", n), me.tag, to, (*b)["body"].get<std::string>(), n, 1700000000 + n});
      return ok({{"id", messages.back().id}, {"ts", messages.back().ts}});
    }
    if (is("POST", {"messages", "*", "delete"})) {
      if (!r.body.empty()) return err(400, "no body expected");
      for (auto& msg : messages)
        if (msg.id == seg[1] && !msg.deleted && msg.from == me.tag) {
          msg.deleted = true;
          return no_content();
        }
      return err(404, "no such message");
    }
    if (is("POST", {"offers"})) {
      auto b = body_with(r, {"files", "to", "totalBytes"});
      if (!b || !(*b)["files"].is_array()) return err(400, "bad body");
      std::uint64_t sum = 0;
      for (const auto& f : (*b)["files"]) {
        // A file entry must be an object with exactly n and s, where s is an unsigned integer.
        if (!f.is_object() || f.size() != 2 || !f.contains("n") || !f.contains("s") || !f["s"].is_number_unsigned())
          return err(400, "bad file entry");
        sum += f["s"].get<std::uint64_t>();
      }
      // The stated total must equal the sum: sizes 10 and 20 need 30, and an empty list needs 0.
      if (!(*b)["totalBytes"].is_number_unsigned() || (*b)["totalBytes"].get<std::uint64_t>() != sum)
        return err(400, "totalBytes does not match the files");
      std::string to = (*b)["to"].get<std::string>();
      if (!by_tag(to)) return err(404, "no such tag");
      std::string id = fmt::format("o{}", next_id++);
      offers[id] = Offer{id, me.tag, to, "pending", sum};
      return ok({{"offerId", id}, {"expiresAt", offer_expiry}});
    }
    if (method == "POST" && seg.size() == 3 && seg[0] == "offers") {
      auto it = offers.find(seg[1]);
      if (it == offers.end()) return err(404, "no such offer");
      Offer& o = it->second;
      const std::string& step = seg[2];
      // Handled apart from the other steps because it alone carries a body; those below must come
      // with an empty one.
      if (step == "accept") {
        auto b = body_with(r, {"alsoTrust"});
        if (!b || !(*b)["alsoTrust"].is_boolean()) return err(400, "bad body");
        // Only the addressee can accept, and only once, as the state is no longer pending
        // afterwards.
        if (o.to != me.tag || o.state != "pending") return err(409, "offer is not pending for you");
        o.state = "accepted";
        // Adds the sender to the accepting side's list only.
        if ((*b)["alsoTrust"].get<bool>()) contacts[token].push_back({o.from, "trusted", true, 0});
        return ok({{"room", "t#" + o.id}, {"senderOnline", true}});
      }
      if (!r.body.empty()) return err(400, "no body expected");
      // The receiver declines, the sender cancels or completes. A wrong side, a wrong state or an
      // unknown step falls through to the 409 at the end.
      if (step == "decline" && o.to == me.tag && o.state == "pending") {
        o.state = "declined";
        return no_content();
      }
      if (step == "cancel" && o.from == me.tag && o.state == "pending") {
        o.state = "cancelled";
        return no_content();
      }
      if (step == "complete" && o.from == me.tag && o.state == "accepted") {
        o.state = "completed";
        return no_content();
      }
      return err(409, "offer cannot " + step + " now");
    }
    return err(404, "no such endpoint");
  }
};

TagService::TagService(runtime::Runtime& rt) : st_(std::make_shared<State>()) {
  auto st = st_;
  // The callback holds its own shared_ptr, so the state lives as long as the handler does. The two
  // calls lock m one after the other; nesting them would deadlock.
  server_ = std::make_unique<testing::TestServer>(rt, [st](const SeenRequest& r) {
    st->wait_if_held(r);
    return st->handle(r);
  });
}

TagService::~TagService() {
  // Held requests must be let go first, or their threads would still be waiting while the server
  // is torn down.
  release_replies();
  server_.reset();
}

// Replaces an earlier prefix; only one can be held at a time.
void TagService::hold_replies(const std::string& path_prefix) {
  std::lock_guard lk(st_->m);
  st_->hold_prefix = path_prefix;
}

std::size_t TagService::held_requests() const {
  std::lock_guard lk(st_->m);
  return st_->held;
}

void TagService::release_replies() {
  {
    // The prefix is cleared under the lock, so a thread about to wait cannot miss it. The notice
    // goes out after the unlock, when the woken threads can take the lock.
    std::lock_guard lk(st_->m);
    st_->hold_prefix.reset();
  }
  st_->released.notify_all();
}

std::string TagService::origin() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }
std::string TagService::base() const { return origin() + "/tag"; }

void TagService::add_account(const std::string& token, const std::string& subject, const std::string& tag,
                             const std::string& pubkey) {
  std::lock_guard lk(st_->m);
  // Adding a token again replaces the account and its request count, but leaves its contacts.
  st_->accounts[token] = Account{subject, tag, pubkey, true, 0, std::nullopt};
}

void TagService::add_contact(const std::string& token, const std::string& tag, const std::string& state, bool online,
                             std::int64_t since) {
  std::lock_guard lk(st_->m);
  // Fills this account's list only; the matching row of the other side needs a call of its own.
  st_->contacts[token].push_back({tag, state, online, since});
}

void TagService::add_message(const std::string& from_tag, const std::string& to_tag, const std::string& body) {
  std::lock_guard lk(st_->m);
  std::int64_t n = st_->next_id++;
  // Numbered like a message sent over HTTP, so both kinds mix in one order. The tags are not
  // checked against the accounts.
  st_->messages.push_back({fmt::format("m{}", n), from_tag, to_tag, body, n, 1700000000 + n});
}

std::string TagService::add_offer(const std::string& from_tag, const std::string& to_tag) {
  std::lock_guard lk(st_->m);
  std::string id = fmt::format("o{}", st_->next_id++);
  st_->offers[id] = Offer{id, from_tag, to_tag, "pending", 0};
  return id;
}

void TagService::set_request_budget(std::optional<int> budget, int retry_after_seconds) {
  std::lock_guard lk(st_->m);
  st_->budget = budget;
  st_->retry_after = retry_after_seconds;
  // Every account starts the new budget from zero, so requests made before the call do not count.
  for (auto& [t, a] : st_->accounts) a.used = 0;
}

// The resolver must not call back into this object: its methods take the lock that is already held
// then, and would deadlock.
void TagService::set_token_resolver(std::function<std::optional<std::string>(const std::string& token)> resolver) {
  std::lock_guard lk(st_->m);
  st_->resolver = std::move(resolver);
}

void TagService::set_offer_expiry(std::int64_t expires_at) {
  std::lock_guard lk(st_->m);
  st_->offer_expiry = expires_at;
}

void TagService::set_outage(bool on) {
  std::lock_guard lk(st_->m);
  st_->outage = on;
}

void TagService::set_profile_key_body(const std::string& token, const std::string& body) {
  std::lock_guard lk(st_->m);
  // The account must exist; at() throws std::out_of_range for an unknown token.
  st_->accounts.at(token).profile_key_body = body;
}

void TagService::script_reply(const std::string& path_prefix, int status, const std::string& body) {
  std::lock_guard lk(st_->m);
  // Replies queued for the same prefix are used up in the order they were added, one per request.
  st_->scripted.push_back({path_prefix, {status, body}});
}

std::vector<SeenRequest> TagService::requests() const {
  std::lock_guard lk(st_->m);
  return st_->seen;
}

// Returns an empty string both for an unknown tag and for an account without a key.
std::string TagService::pubkey_of(const std::string& tag) const {
  std::lock_guard lk(st_->m);
  Account* a = st_->by_tag(tag);
  return a ? a->pubkey : std::string();
}

std::string TagService::offer_state(const std::string& offer_id) const {
  std::lock_guard lk(st_->m);
  auto it = st_->offers.find(offer_id);
  // An unknown id gives an empty string, which no offer has as its state.
  return it == st_->offers.end() ? std::string() : it->second.state;
}

}  // namespace kavri::test
