// What every store must do, as one table of cases run against each store: local folders, the
// store in memory, s3rver, moto, azurite, the GCS double, the Drive double and the S3 store
// of the multiconnect lanes (conformance_stores.cpp builds them; a new store is one more
// entry there). The stores that speak HTTP are reached through
// the fault proxy, which the fault cases script: refusals with Retry-After, resets mid-body,
// a lying Content-Range, an object replaced midway, endless and repeating listing pages, a
// trickle. Every case works under a folder of its own, so all cases of a store run at once
// against one server.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavri/objstore/store.hpp"
#include "kavri/runtime/runtime.hpp"
#include "kavri/test_proxy/fault_proxy.hpp"

namespace kavri::objstore::testing {

inline Path P(std::string_view s) { return *Path::parse(s); }

inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

inline runtime::Task<Result<std::string>> read_all(StorePtr s, Path p, std::size_t chunk = 3'000'000) {
  auto reader = co_await s->get(p, chunk);
  if (!reader) co_return fail(reader.error());
  std::string back;
  while (true) {
    auto piece = co_await (*reader)->next();
    if (!piece) co_return fail(piece.error());
    if (!*piece) break;
    back += **piece;
  }
  co_return back;
}

inline std::set<std::string> names(const std::vector<ObjectMeta>& v) {
  std::set<std::string> out;
  for (auto& o : v) out.insert(o.path.str());
  return out;
}

// How a store is built for one case.
struct StoreOptions {
  std::uint32_t page_size = 2;
  int max_retries = 3;
  std::chrono::milliseconds request_timeout{300'000};
  bool via_proxy = true;  // false: straight to the server, for the test's own steps
  ListLimits list_limits = {};  // smaller bounds reach a listing's end sooner
};

// One store under test and the server behind it, started once per test program.
struct StoreEnv {
  virtual ~StoreEnv() = default;
  std::string name;
  // Null for the stores without HTTP (local folders, memory).
  test_proxy::FaultProxy* proxy = nullptr;
  // The page size the common cases use (s3rver pages in the order of its folders on disk, not
  // of the keys, so its page boundaries lose entries: it lists in one page there).
  std::uint32_t common_page_size = 2;
  // s3rver escapes "&" in listed keys twice ("&amp;amp;"): such a key reads fine but lists wrong.
  bool lists_odd_keys = true;
  // azurite answers 500 to a listing that holds a name with a control character (it stores,
  // reads and deletes such a blob): there only reading back is checked.
  bool lists_control_chars = true;
  // Whether keys may hold "." and ".." segments (a folder on disk cannot hold a file "..").
  bool holds_dot_segments = true;
  // The request that reads an object's bytes, and the one that writes an object, for a piece
  // of its key (GCS reads with alt=media and names a new object in the query).
  std::function<test_proxy::Match(std::string piece)> read_request = [](std::string piece) {
    return test_proxy::Match{.method = "GET", .path = std::move(piece)};
  };
  std::function<test_proxy::Match(std::string piece)> write_request = [](std::string piece) {
    return test_proxy::Match{.method = "PUT", .path = std::move(piece)};
  };
  // The requests that list the folder `dir` (Drive lists a folder by its id, not by a prefix).
  std::function<test_proxy::Match(std::string dir)> list_request = [](std::string dir) {
    return test_proxy::Match{.method = "GET", .query = "prefix=" + std::move(dir)};
  };
  // Stores that carry the parts of a multipart write beside the store itself (the lanes).
  std::vector<StorePtr> part_stores;
  std::function<StorePtr(const StoreOptions&)> make;
  // The store of the common cases, built once.
  StorePtr store;
};

// A store entry: its name, why it cannot run here (nothing when it can), and how to start it.
struct StoreFactory {
  std::string name;
  std::function<std::optional<std::string>()> missing;
  std::function<std::unique_ptr<StoreEnv>(runtime::Runtime&)> start;
};

// Every store the suite runs against (conformance_stores.cpp).
const std::vector<StoreFactory>& store_factories();

// Whether a request the proxy saw is one `m` describes.
inline bool describes(const test_proxy::Match& m, const test_proxy::Seen& seen) {
  auto q = seen.target.find('?');
  std::string_view path = std::string_view(seen.target).substr(0, q);
  std::string_view query = q == std::string::npos ? std::string_view{} : std::string_view(seen.target).substr(q + 1);
  if (!m.method.empty() && m.method != seen.method) return false;
  if (!m.path.empty() && path.find(m.path) == std::string_view::npos) return false;
  if (!m.query.empty() && query.find(m.query) == std::string_view::npos) return false;
  return !m.when || m.when(seen.target);
}

// What one case gets: the store, the proxy (when there is one) and a folder of its own.
struct CaseCtx {
  StoreEnv* env = nullptr;
  std::string dir;  // the case's name: every key of the case lies under it
  std::string key(std::string_view leaf) const { return dir + "/" + std::string(leaf); }
  // The case's own object "{dir}/{dir}.bin", whose name no other case's request holds.
  std::string own() const { return dir + "/" + dir + ".bin"; }
  std::string own_piece() const { return dir + ".bin"; }
};

struct Case {
  std::string name;
  enum Needs { kAny, kProxy, kDotSegments, kMemory } needs = kAny;
  std::function<runtime::Task<Result<void>>(CaseCtx)> run;
};

// The table (conformance_cases.cpp).
const std::vector<Case>& conformance_cases();

// Store and case pairs that fail on this tree: a fault of the client they show, not a fault
// of the case. They run as a test entry of their own ("…_faults") so their turn to passing
// shows; once one passes, it moves back to the main entry (conformance_failing.cpp).
struct KnownFault {
  std::string store;  // "*": every store the case runs against
  std::string test_case;
  std::string why;
};
const std::vector<KnownFault>& known_faults();
bool is_known_fault(std::string_view store, std::string_view test_case);

}  // namespace kavri::objstore::testing
