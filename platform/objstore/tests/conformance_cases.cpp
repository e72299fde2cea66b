// The cases of the conformance suite, as a table. Each returns what it saw as an error when
// the store did not do what a store must do.
#include <gtest/gtest.h>

#include <algorithm>

#include "conformance.hpp"

namespace kavri::objstore::testing {

namespace {

using runtime::Task;
using test_proxy::Action;
using test_proxy::Fault;
using test_proxy::Match;
using namespace std::chrono_literals;

// The message arguments are evaluated only when the condition is false, so a message may read
// r->size() or *stale in a branch where the result is known to hold a value. The co_return ties
// the macro to coroutines whose result type accepts fail(). The do/while makes it one statement,
// so it can follow an if without braces.
#define CHECK_OR_FAIL(cond, ...) \
  do {                           \
    if (!(cond)) co_return fail(__VA_ARGS__); \
  } while (0)

// Cut to 40 bytes, so that a wrong body of 120,000 bytes does not flood the failure message.
std::string shown(const Result<std::string>& r) { return r ? "\"" + r->substr(0, 40) + "\"" : "error: " + r.error().message; }
template <class T>
std::string err(const Result<T>& r) { return r ? std::string("success") : r.error().message; }

// A listing or read that must end: past `limit` it is a fault of its own ("never ended").
template <class T>
Task<Result<T>> bounded(std::chrono::seconds limit, Task<Result<T>> inner) {
  // The deadline covers the whole of the inner task, including whatever retries it makes, not a
  // single request.
  auto r = co_await runtime::with_deadline(limit, std::move(inner));
  // An expiry of this deadline is told from a timeout of the store's own by the start of its
  // message. It is reworded to "no answer within", which endless() and trickle() look for; a
  // timeout worded otherwise passes through as the store's own error.
  if (failed_with(r, ErrorKind::kTimedOut) && r.error().message.starts_with("timed out after"))
    co_return fail("no answer within {} s: it never ended", limit.count());
  co_return r;
}

// ---- what every store does ----

Task<Result<void>> basic(CaseCtx c) {
  auto s = c.env->store;
  // Spaces, plus, equals and ampersand mean something in URLs and queries, and \xc3\xbc is a
  // two-byte UTF-8 letter, so a missing or doubled escape reads or lists another key.
  const std::string odd = c.key("dir a/spaces and + = & \xc3\xbc.txt");
  KAVRI_CO_TRY(co_await s->put(P(c.key("photos/2024/a.jpg")), "AAAA"));
  KAVRI_CO_TRY(co_await s->put(P(c.key("photos/2024/b.jpg")), "BBBBBB"));
  KAVRI_CO_TRY(co_await s->put(P(c.key("photos/2024/sub/c.jpg")), "C"));
  // "photos/2024-old" begins with the characters of "photos/2024" but is another folder. A store
  // that matches prefixes by plain text would list d.jpg under photos/2024 and fail the comparison
  // below.
  KAVRI_CO_TRY(co_await s->put(P(c.key("photos/2024-old/d.jpg")), "D"));
  KAVRI_CO_TRY(co_await s->put(P(odd), "odd key"));
  KAVRI_CO_TRY(co_await s->put(P(c.key("empty")), ""));

  auto h = co_await s->head(P(c.key("photos/2024/b.jpg")));
  if (!h) co_return fail(h.error());
  CHECK_OR_FAIL(h->size == 6u, "head gave size {}", h->size);
  auto missing = co_await s->head(P(c.key("nope/none")));
  CHECK_OR_FAIL(failed_with(missing, ErrorKind::kNotFound), "head of a missing object: {}", err(missing));

  // The pair is offset and length: {2, 3} of "BBBBBB" must give three bytes. Read as start and end
  // it would give one, so the two readings cannot be confused here.
  auto range = co_await s->get_range(P(c.key("photos/2024/b.jpg")), {2, 3});
  CHECK_OR_FAIL(range && *range == "BBB", "ranged get: {}", shown(range));
  auto odd_back = co_await read_all(s, P(odd));
  CHECK_OR_FAIL(odd_back && *odd_back == "odd key", "odd key read back: {}", shown(odd_back));
  auto empty_back = co_await read_all(s, P(c.key("empty")));
  CHECK_OR_FAIL(empty_back && empty_back->empty(), "empty object read back: {}", shown(empty_back));

  auto under = co_await s->list(P(c.key("photos/2024")));
  if (!under) co_return fail(under.error());
  // list() goes down into subfolders, so sub/c.jpg belongs to the expected set, while
  // list_with_delimiter() further down must report it as the folder "sub" instead.
  std::set<std::string> want = {c.key("photos/2024/a.jpg"), c.key("photos/2024/b.jpg"), c.key("photos/2024/sub/c.jpg")};
  CHECK_OR_FAIL(names(*under) == want, "listed under photos/2024: {}", ::testing::PrintToString(names(*under)));
  auto all = co_await s->list(P(c.dir));
  if (!all) co_return fail(all.error());
  // The count holds for every store, also for one that spells the odd key differently in its
  // listing; the exact spelling is checked apart, where lists_odd_keys says it can be.
  CHECK_OR_FAIL(all->size() == 6u, "listed {} objects, not 6: {}", all->size(), ::testing::PrintToString(names(*all)));
  if (c.env->lists_odd_keys) CHECK_OR_FAIL(names(*all).contains(odd), "the odd key is not listed as written");
  auto level = co_await s->list_with_delimiter(P(c.key("photos/2024")));
  if (!level) co_return fail(level.error());
  // The parentheses around the comparison are needed: the preprocessor splits macro arguments at
  // commas inside braces, and without them the second key would become the message.
  CHECK_OR_FAIL(names(level->objects) == (std::set<std::string>{c.key("photos/2024/a.jpg"), c.key("photos/2024/b.jpg")}),
                "one level: {}", ::testing::PrintToString(names(level->objects)));
  // A folder comes back without a trailing slash: "photos/2024/sub", not "photos/2024/sub/".
  CHECK_OR_FAIL(level->prefixes.size() == 1u && level->prefixes[0].str() == c.key("photos/2024/sub"), "folders of one level: {}",
                level->prefixes.size());

  // The copy must leave its source alone. That is checked at the end of the case, where
  // photos/2024/a.jpg still has to be listed after the copy, the rename and the deletes.
  KAVRI_CO_TRY(co_await s->copy(P(c.key("photos/2024/a.jpg")), P(c.key("copies/a.jpg"))));
  KAVRI_CO_TRY(co_await s->rename(P(c.key("copies/a.jpg")), P(c.key("copies/renamed.jpg"))));
  auto renamed = co_await read_all(s, P(c.key("copies/renamed.jpg")));
  CHECK_OR_FAIL(renamed && *renamed == "AAAA", "renamed copy: {}", shown(renamed));
  // Reading the new name alone would also pass if rename merely copied, so the old name has to be
  // gone too.
  auto gone = co_await s->head(P(c.key("copies/a.jpg")));
  CHECK_OR_FAIL(failed_with(gone, ErrorKind::kNotFound), "the renamed object's old name: {}", err(gone));

  KAVRI_CO_TRY(co_await s->remove(P(c.key("photos/2024-old/d.jpg"))));
  KAVRI_CO_TRY(co_await s->remove(P(c.key("photos/2024-old/d.jpg"))));  // a missing object deletes fine
  auto after = co_await s->list(P(c.dir));
  if (!after) co_return fail(after.error());
  CHECK_OR_FAIL(!names(*after).contains(c.key("photos/2024-old/d.jpg")), "a deleted object is still listed");
  CHECK_OR_FAIL(names(*after).contains(c.key("photos/2024/a.jpg")), "a kept object is no longer listed");
  co_return Result<void>{};
}

Task<Result<void>> paged_listings(CaseCtx c) {
  // Eight objects at two a page need at least four pages, so the listing has to follow its
  // continuation. The local and memory environments return their one store whatever the options
  // say; the memory store is built with pages of two for that reason.
  auto s = c.env->make(StoreOptions{.page_size = 2});
  for (int i = 0; i < 5; ++i) KAVRI_CO_TRY(co_await s->put(P(c.key("k" + std::to_string(i))), "x"));
  for (int i = 0; i < 3; ++i) KAVRI_CO_TRY(co_await s->put(P(c.key("d" + std::to_string(i) + "/x")), "y"));
  auto all = co_await s->list(P(c.dir));
  if (!all) co_return fail(all.error());
  CHECK_OR_FAIL(all->size() == 8u, "listed {} of 8 objects two a page", all->size());
  // Folders and objects share the pages of a one-level listing. The five objects and three folders
  // must each come out once, even though a page may hold both kinds or just one.
  auto level = co_await s->list_with_delimiter(P(c.dir));
  if (!level) co_return fail(level.error());
  CHECK_OR_FAIL(level->objects.size() == 5u && level->prefixes.size() == 3u, "one level two a page: {} objects, {} folders",
                level->objects.size(), level->prefixes.size());
  co_return Result<void>{};
}

Task<Result<void>> multipart(CaseCtx c) {
  auto s = c.env->store;
  // Two lengths of kPartSize and a tail of 4,321 bytes, so the last piece is a short one.
  std::string big = pattern(kPartSize * 2 + 4321);
  WriterOptions o;
  o.max_in_flight = 2;
  // Empty for most stores; the moto_lanes environment gives two, and the parts are then spread
  // over them.
  o.part_stores = c.env->part_stores;
  auto w = s->put_multipart(P(c.key("object.bin")), o);
  // Writes come in chunks of 1,000,003 bytes, and substr cuts the last one short at the end of the
  // data. The writer must gather them into parts itself and keep their order.
  for (std::size_t at = 0; at < big.size(); at += 1'000'003) KAVRI_CO_TRY(co_await w->write(std::string_view(big).substr(at, 1'000'003)));
  auto m = co_await w->finish();
  if (!m) co_return fail(m.error());
  // The size is checked in three places, since each can be wrong alone: what the writer counted,
  // what the store says of the object, and the bytes read back.
  CHECK_OR_FAIL(m->size == big.size(), "the writer reported {} bytes", m->size);
  auto hm = co_await s->head(P(c.key("object.bin")));
  if (!hm) co_return fail(hm.error());
  CHECK_OR_FAIL(hm->size == big.size(), "head of the multipart object: {} bytes", hm->size);
  auto back = co_await read_all(s, P(c.key("object.bin")));
  if (!back) co_return fail(back.error());
  CHECK_OR_FAIL(*back == big, "the multipart object reads back other bytes");
  if (!c.env->part_stores.empty() && c.env->proxy) {
    // Each part store is bound to an address of its own: every one of them carried parts.
    std::set<std::string> from;
    // The proxy serves all cases of its store and its record may hold their requests too, so a
    // part upload counts only if its target also names this case's own folder.
    for (auto& seen : c.env->proxy->seen())
      if (seen.method == "PUT" && seen.target.find("object.bin") != std::string::npos && seen.target.find("partNumber=") != std::string::npos &&
          seen.target.find(c.dir) != std::string::npos)
        from.insert(seen.from);
    CHECK_OR_FAIL(from.size() == c.env->part_stores.size(), "the parts came from {} addresses, not {}: {}", from.size(),
                  c.env->part_stores.size(), ::testing::PrintToString(from));
  }
  // A small object through the writer goes as one put.
  auto w2 = s->put_multipart(P(c.key("small.bin")));
  KAVRI_CO_TRY(co_await w2->write("tiny"));
  KAVRI_CO_TRY(co_await w2->finish());
  auto small = co_await read_all(s, P(c.key("small.bin")));
  CHECK_OR_FAIL(small && *small == "tiny", "small object through the writer: {}", shown(small));
  co_return Result<void>{};
}

// ---- keys as listed ----

// A key with "." or ".." segments is read, written and deleted under its own name, never
// another object's (a URL with its dot segments removed names another object).
Task<Result<void>> dot_segments(CaseCtx c, std::string leaf) {
  auto s = c.env->store;
  const std::string neighbour = c.key("a");
  KAVRI_CO_TRY(co_await s->put(P(neighbour), "neighbour"));
  // The key is made with Path::listed, as are those with control characters, while ordinary keys
  // go through P(). The cases need the segments kept as written, because the listing is compared
  // with the raw key.
  Path dotted = Path::listed(c.key(leaf));
  auto put = co_await s->put(dotted, "dotted bytes");
  if (!put) co_return fail(put.error().context("put"));
  auto listed = co_await s->list(P(c.dir));
  if (!listed) co_return fail(listed.error().context("list"));
  // The exact set catches a folded name: "a/./b/../c" stored as "a/c", or "./x" stored as "x",
  // would put a different key beside the neighbour.
  std::set<std::string> want = {neighbour, c.key(leaf)};
  CHECK_OR_FAIL(names(*listed) == want, "listed {} instead of {}", ::testing::PrintToString(names(*listed)), ::testing::PrintToString(want));
  auto back = co_await read_all(s, dotted);
  CHECK_OR_FAIL(back && *back == "dotted bytes", "read of the dotted key: {}", shown(back));
  // The write must not have landed on the neighbour, nor may the neighbour's bytes have been
  // changed on the way.
  auto other = co_await read_all(s, P(neighbour));
  CHECK_OR_FAIL(other && *other == "neighbour", "the neighbour after writing the dotted key: {}", shown(other));
  // Read and delete it exactly as the listing gave it.
  for (auto& o : *listed) {
    // The set comparison above guarantees that the dotted key is in the listing, so this loop
    // skips the neighbour and reaches the checks below.
    if (o.path.str() != c.key(leaf)) continue;
    auto again = co_await s->get_range(o.path, {0, 6});
    CHECK_OR_FAIL(again && *again == "dotted", "ranged read of the listed dotted key: {}", shown(again));
    KAVRI_CO_TRY(co_await s->remove(o.path));
  }
  auto after = co_await s->list(P(c.dir));
  if (!after) co_return fail(after.error().context("list after delete"));
  // The neighbour must survive: a delete whose dots were resolved could remove another object and
  // still report success.
  CHECK_OR_FAIL(names(*after) == std::set<std::string>{neighbour}, "after deleting the dotted key: {}", ::testing::PrintToString(names(*after)));
  co_return Result<void>{};
}

// Keys with control characters list whole, beside every other key of the listing.
Task<Result<void>> control_chars(CaseCtx c) {
  auto s = c.env->make(StoreOptions{.page_size = c.env->common_page_size});
  // The literals are split after the hex escapes because an escape takes in every hex digit that
  // follows: "\x01b" would be read as one value, and so would "\x1fe". The tab needs no split.
  std::vector<std::string> keys = {c.key("a\x01" "b.txt"), c.key("tab\there"), c.key("z\x1f" "end"), c.key("plain.txt")};
  // Each body carries its own key below the case folder, so two keys mixed up by the store show as
  // wrong bytes. The + 1 skips the slash after the folder.
  for (auto& k : keys) KAVRI_CO_TRY(co_await s->put(Path::listed(k), "ctl:" + k.substr(c.dir.size() + 1)));
  // Where the server cannot list such keys, as set for azurite, the case still demands that each
  // one can be written and read back by name.
  if (!c.env->lists_control_chars) {
    for (auto& k : keys) {
      auto back = co_await read_all(s, Path::listed(k));
      CHECK_OR_FAIL(back && *back == "ctl:" + k.substr(c.dir.size() + 1), "read of a written key: {}", shown(back));
    }
    co_return Result<void>{};
  }
  auto listed = co_await s->list(P(c.dir));
  if (!listed) co_return fail(listed.error().context("list"));
  auto want = std::set<std::string>(keys.begin(), keys.end());
  CHECK_OR_FAIL(names(*listed) == want, "listed {} of {} keys", listed->size(), keys.size());
  // Reading goes through the path from the listing and not the key that was written, so a
  // character lost or altered in the listing ends in a failed read.
  for (auto& o : *listed) {
    auto back = co_await read_all(s, o.path);
    CHECK_OR_FAIL(back && *back == "ctl:" + o.path.str().substr(c.dir.size() + 1), "read of a listed key: {}", shown(back));
  }
  auto level = co_await s->list_with_delimiter(P(c.dir));
  if (!level) co_return fail(level.error().context("list one level"));
  CHECK_OR_FAIL(level->objects.size() == keys.size(), "one level listed {} of {} keys", level->objects.size(), keys.size());
  co_return Result<void>{};
}

// ---- refusals, resets, lies ----

// The store asks to wait: the request is sent again, not before the time it named.
Task<Result<void>> retry_after(CaseCtx c, int status, bool on_write) {
  // The proxy must be present here; the table asks for it with N::kProxy.
  auto* px = c.env->proxy;
  auto s = c.env->store;
  std::string body = pattern(20'000, 3);
  // The setup write is done before the fault is added, so the refusal is left for the read under
  // test.
  if (!on_write) KAVRI_CO_TRY(co_await s->put(P(c.own()), body));
  auto match = on_write ? c.env->write_request(c.own_piece()) : c.env->read_request(c.own_piece());
  px->add(Fault{.match = match, .action = Action::kStatus, .status = status, .retry_after = "1"});
  if (on_write) {
    auto put = co_await s->put(P(c.own()), body);
    if (!put) co_return fail(put.error().context("put after a refusal"));
  }
  // After a refused write this read also shows that the repeated request carried the whole body
  // again, and not an empty or partly consumed one.
  auto back = co_await s->get_range(P(c.own()), {0, body.size()});
  CHECK_OR_FAIL(back && *back == body, "read after a refusal: {}", shown(back));
  std::vector<runtime::Clock::time_point> at;
  // The same match that placed the fault picks the requests out of the record, so at[0] is the
  // refused one and at[1] its repeat.
  for (auto& seen : px->seen())
    if (describes(match, seen)) at.push_back(seen.at);
  CHECK_OR_FAIL(at.size() >= 2, "{} requests seen, the refused one was not sent again", at.size());
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(at[1] - at[0]);
  // The HTTP stores of this suite back off from 1 ms, so a wait close to a second comes from the
  // header. The bound sits 50 ms under the second named: a repeat after 980 ms passes, one after
  // 940 ms fails.
  CHECK_OR_FAIL(waited >= 950ms, "sent again after {} ms, though the store asked for 1 s (Retry-After)", waited.count());
  co_return Result<void>{};
}

Task<Result<void>> retry_listing(CaseCtx c) {
  auto* px = c.env->proxy;
  // The bounds are the same code at any size: small ones end the listing within the case's time.
  auto s = c.env->make(StoreOptions{.list_limits = {.max_pages = 500, .max_entries = 50'000}});
  // Written through the environment's usual store; the one with small limits serves just for the
  // listing.
  KAVRI_CO_TRY(co_await c.env->store->put(P(c.key("one")), "1"));
  auto m = c.env->list_request(c.dir);
  // Two refusals in a row, so the third request is the first that gets through; a store that
  // retries once fails here.
  m.times = 2;
  px->add(Fault{.match = m, .action = Action::kStatus, .status = 503});
  auto listed = co_await s->list(P(c.dir));
  if (!listed) co_return fail(listed.error().context("list after two refusals"));
  // Exactly one: entries must not be added again when a page is asked for anew.
  CHECK_OR_FAIL(listed->size() == 1u, "listed {} objects", listed->size());
  co_return Result<void>{};
}

// A connection reset half-way through a body is read again.
Task<Result<void>> reset_mid_body(CaseCtx c, bool reader) {
  auto* px = c.env->proxy;
  auto s = c.env->store;
  std::string body = pattern(120'000, 4);
  KAVRI_CO_TRY(co_await s->put(P(c.own()), body));
  auto m = c.env->read_request(c.own_piece());
  // The reader case reads 40,000 bytes at a time, so 120,000 bytes take three ranges. Skipping one
  // match puts the fault on a later range, with good data already handed on. The single ranged
  // read has one request to hit, so nothing is skipped.
  m.skip = reader ? 1 : 0;
  // The connection breaks after 10,000 bytes. The retry must either go on from there or drop them:
  // keeping them and starting over would repeat those bytes and fail the comparison.
  px->add(Fault{.match = m, .action = Action::kReset, .reset_after = 10'000});
  Result<std::string> back;
  if (reader) {
    back = co_await read_all(s, P(c.own()), 40'000);
  } else {
    back = co_await s->get_range(P(c.own()), {0, body.size()});
  }
  CHECK_OR_FAIL(back && *back == body, "read after a reset mid-body: {}", back ? "other bytes" : back.error().message);
  co_return Result<void>{};
}

// A 206 naming other bytes than those asked for is refused, never handed on as those asked.
Task<Result<void>> lying_range(CaseCtx c, bool reader) {
  auto* px = c.env->proxy;
  auto s = c.env->store;
  std::string body = pattern(120'000, 5);
  KAVRI_CO_TRY(co_await s->put(P(c.own()), body));
  auto m = c.env->read_request(c.own_piece());
  m.skip = reader ? 1 : 0;
  // The lie stays for every matching request. Told once, it could be refused and then put right by
  // a retry, and the read would rightly succeed.
  m.times = -1;
  px->add(Fault{.match = m, .action = Action::kLieRange});
  Result<std::string> back;
  if (reader) {
    back = co_await read_all(s, P(c.own()), 40'000);
  } else {
    // The range starts inside the object, so the true reply is a 206 with a Content-Range to
    // compare against.
    back = co_await s->get_range(P(c.own()), {1000, 5000});
  }
  // The read has to fail outright; even the right number of bytes is not accepted, since they come
  // from another place in the object.
  CHECK_OR_FAIL(!back, "a reply naming other bytes was taken ({} bytes handed on)", back->size());
  co_return Result<void>{};
}

// An object replaced while it is read in ranges fails the read instead of mixing versions.
Task<Result<void>> replaced_midway(CaseCtx c) {
  auto* px = c.env->proxy;
  auto s = c.env->store;
  // The replacement goes around the proxy, so the write made from inside the fault does not pass
  // through the proxy that is running it.
  auto direct = c.env->make(StoreOptions{.via_proxy = false});
  // Both versions have the same length, so the size cannot give the change away; the store has to
  // notice it by the version.
  std::string v1 = pattern(120'000, 6), v2 = pattern(120'000, 7);
  KAVRI_CO_TRY(co_await s->put(P(c.own()), v1));
  auto meta = co_await s->head(P(c.own()));
  if (!meta) co_return fail(meta.error());
  auto m = c.env->read_request(c.own_piece());
  // The first range is served from the old object, and the replacement happens just before the
  // second is passed on.
  m.skip = 1;
  Path path = P(c.own());
  // The closure holds copies, so it does not depend on this coroutine's locals. The result of the
  // put is dropped on purpose: had it failed, the read would succeed and the check below would
  // report "old bytes".
  px->add(Fault{.match = m, .action = Action::kBefore, .before = [direct, path, v2]() -> Task<void> {
                  (void)co_await direct->put(path, v2);
                }});
  ObjectReader reader(s, *meta, 40'000, 0);  // one range at a time: the second sees the new object
  std::string back;
  Result<void> out;
  while (true) {
    auto piece = co_await reader.next();
    if (!piece) {
      out = fail(piece.error());
      break;
    }
    // An empty optional marks the end of the object, and out then stays a success, which is what
    // the check below rejects.
    if (!*piece) break;
    back += **piece;
  }
  CHECK_OR_FAIL(!out, "the read of a replaced object succeeded ({})", back == v1 ? "old bytes" : back == v2 ? "new bytes" : "two versions mixed");
  co_return Result<void>{};
}

// A ranged read pinned to an ETag refuses a replaced object (every store, HTTP or not).
Task<Result<void>> stale_etag(CaseCtx c) {
  auto s = c.env->store;
  KAVRI_CO_TRY(co_await s->put(P(c.own()), pattern(5000, 8)));
  auto meta = co_await s->head(P(c.own()));
  if (!meta) co_return fail(meta.error());
  // The current ETag has to work first; otherwise a store that refuses every pinned read would
  // pass the second half.
  auto same = co_await s->get_range(P(c.own()), {0, 100}, meta->etag);
  CHECK_OR_FAIL(same && *same == pattern(5000, 8).substr(0, 100), "read pinned to the current ETag: {}", shown(same));
  // Same length, other bytes: the ETag is the only thing in the request that tells the two objects
  // apart.
  KAVRI_CO_TRY(co_await s->put(P(c.own()), pattern(5000, 9)));
  auto stale = co_await s->get_range(P(c.own()), {0, 100}, meta->etag);
  CHECK_OR_FAIL(!stale, "a read pinned to the old ETag got {}", *stale == pattern(5000, 9).substr(0, 100) ? "the new bytes" : "bytes");
  co_return Result<void>{};
}

// ---- listings without end ----

Task<Result<void>> endless(CaseCtx c, Action a, std::vector<std::string> tokens, bool delimited) {
  auto* px = c.env->proxy;
  // The bounds are the same code at any size: small ones end the listing within the case's time.
  auto s = c.env->make(StoreOptions{.list_limits = {.max_pages = 500, .max_entries = 50'000}});
  // The object goes in before the fault and through the usual store, so there is a real page for
  // the proxy to work from.
  KAVRI_CO_TRY(co_await c.env->store->put(P(c.key("one")), "1"));
  auto m = c.env->list_request(c.dir);
  m.times = -1;
  Fault f{.match = m, .action = a};
  // With no tokens given, the Fault keeps the ones it has by default.
  if (!tokens.empty()) f.tokens = std::move(tokens);
  px->add(std::move(f));
  if (delimited) {
    auto r = co_await bounded(20s, s->list_with_delimiter(P(c.dir)));
    // Ending quietly is a failure as well: a caller would take the cut-off listing for a complete
    // one.
    CHECK_OR_FAIL(!r, "a listing without end ended with {} entries", r->objects.size());
    // Hitting the 20 s bound is an error too and would satisfy the check above, so it is sorted
    // out here; the store must have stopped by itself.
    if (r.error().message.starts_with("no answer within")) co_return fail(r.error());
  } else {
    auto r = co_await bounded(20s, s->list(P(c.dir)));
    CHECK_OR_FAIL(!r, "a listing without end ended with {} entries", r->size());
    if (r.error().message.starts_with("no answer within")) co_return fail(r.error());
  }
  co_return Result<void>{};
}

// ---- a trickle ----

// A reply that keeps coming a byte at a time ends with an error in bounded time.
Task<Result<void>> trickle(CaseCtx c, bool reader) {
  auto* px = c.env->proxy;
  // One retry and a 2 s request limit keep the case short; with the defaults the same behaviour
  // would take longer to show.
  auto s = c.env->make(StoreOptions{.max_retries = 1, .request_timeout = 2s});
  std::string body = pattern(64'000, 10);
  KAVRI_CO_TRY(co_await c.env->store->put(P(c.own()), body));
  auto m = c.env->read_request(c.own_piece());
  m.times = -1;
  // One byte every 50 ms is 20 bytes a second, so 64,000 bytes would take 3,200 s. Data keeps
  // arriving, so a limit on silence alone would not fire; the request as a whole needs a bound.
  px->add(Fault{.match = m, .action = Action::kTrickle, .trickle_bytes = 1, .trickle_every = 50ms});
  Result<std::string> back;
  if (reader) {
    // Two attempts of 2 s come to about 4 s, so 60 s leaves ample room for slower stores while
    // still catching a read that would go on for the full trickle.
    back = co_await bounded(60s, read_all(s, P(c.own()), 32'000));
  } else {
    back = co_await bounded(60s, s->get_range(P(c.own()), {0, body.size()}));
  }
  CHECK_OR_FAIL(!back, "a trickled read succeeded");
  if (back.error().message.starts_with("no answer within")) co_return fail(back.error());
  co_return Result<void>{};
}

// ---- the store in memory itself ----

Task<Result<void>> part_limit(CaseCtx c) {
  auto sink = co_await c.env->store->start_parts(P(c.own()));
  if (!sink) co_return fail(sink.error());
  // Part indexes start at zero, so 9,999 is the 10,000th part and the last one allowed. Taking it
  // first shows that the refusal below comes from the limit and not from leaving gaps.
  auto last = co_await (*sink)->upload_part(9'999, 0, "x");
  CHECK_OR_FAIL(last.has_value(), "part 10,000 was refused: {}", err(last));
  auto over = co_await (*sink)->upload_part(10'000, 0, "x");
  CHECK_OR_FAIL(!over, "part 10,001 was taken");
  // The upload is not finished, so it is dropped explicitly and the part already taken does not
  // stay behind.
  KAVRI_CO_TRY(co_await (*sink)->abort());
  co_return Result<void>{};
}

}  // namespace

// Built on the first call and kept for the whole run, so references into the table stay valid.
const std::vector<Case>& conformance_cases() {
  using N = Case::Needs;
  // The names are also keys: known_faults() refers to "dot-mixed" and "dot-current" by exact text,
  // so a case renamed here must be renamed there or its exception no longer applies. The lambdas
  // fix the extra arguments, so one body serves several cases.
  static const std::vector<Case> cases = {
      {"basic", N::kAny, basic},
      {"paged-listings", N::kAny, paged_listings},
      {"multipart", N::kAny, multipart},
      {"dot-parent", N::kDotSegments, [](CaseCtx c) { return dot_segments(c, "a/.."); }},
      {"dot-mixed", N::kDotSegments, [](CaseCtx c) { return dot_segments(c, "a/./b/../c"); }},
      {"dot-current", N::kDotSegments, [](CaseCtx c) { return dot_segments(c, "./x"); }},
      {"control-chars", N::kAny, control_chars},
      {"retry-after-503-read", N::kProxy, [](CaseCtx c) { return retry_after(c, 503, false); }},
      {"retry-after-429-write", N::kProxy, [](CaseCtx c) { return retry_after(c, 429, true); }},
      {"retry-503-listing", N::kProxy, retry_listing},
      {"reset-range", N::kProxy, [](CaseCtx c) { return reset_mid_body(c, false); }},
      {"reset-reader", N::kProxy, [](CaseCtx c) { return reset_mid_body(c, true); }},
      {"lying-range", N::kProxy, [](CaseCtx c) { return lying_range(c, false); }},
      {"lying-reader", N::kProxy, [](CaseCtx c) { return lying_range(c, true); }},
      {"replaced-midway", N::kProxy, replaced_midway},
      {"stale-etag", N::kAny, stale_etag},
      {"endless-list", N::kProxy, [](CaseCtx c) { return endless(c, Action::kEndlessPages, std::vector<std::string>(), false); }},
      {"endless-folders", N::kProxy, [](CaseCtx c) { return endless(c, Action::kEndlessPages, std::vector<std::string>(), true); }},
      {"repeat-same-token", N::kProxy,
       [](CaseCtx c) {
         // One token: every page points to the same next page, which a comparison with the token
         // just used can detect.
         std::vector<std::string> tokens(1, "kavri-proxy-page-a");
         return endless(c, Action::kRepeatPages, std::move(tokens), false);
       }},
      {"repeat-token-cycle", N::kProxy,
       [](CaseCtx c) {
         // Two tokens in turn: a, b, a, b. Each differs from the one before it, so comparing
         // neighbours is not enough; the store must remember more or run into its page limit.
         std::vector<std::string> tokens;
         tokens.emplace_back("kavri-proxy-page-a");
         tokens.emplace_back("kavri-proxy-page-b");
         return endless(c, Action::kRepeatPages, std::move(tokens), false);
       }},
      {"trickle-range", N::kProxy, [](CaseCtx c) { return trickle(c, false); }},
      {"trickle-reader", N::kProxy, [](CaseCtx c) { return trickle(c, true); }},
      {"part-limit", N::kMemory, part_limit},
  };
  return cases;
}

}  // namespace kavri::objstore::testing
