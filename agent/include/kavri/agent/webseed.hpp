// Web seeds: the address policy a seed URL from a peer's catalog must pass before the receiver
// fetches anything from it, and the chunk chaining values of the sender's mirrored files,
// which the sender hands its receivers (in a CvLayer) so that every chunk pulled from a seed
// is verified before it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kavri/core/integrity.hpp"
#include "kavri/core/proto.hpp"
#include "kavri/runtime/result.hpp"

namespace kavri::agent {

using IpAddress = boost::asio::ip::address;

// Loopback, link-local, multicast, the shared address space, the unspecified and broadcast
// addresses (and "this network", 0.0.0.0/8); IPv6 ::, ::1, ff00::/8, fe80::/10; an IPv6
// address that carries an IPv4 one (::ffff:a.b.c.d, ::a.b.c.d, 64:ff9b::a.b.c.d) as that
// IPv4 address. Private ranges (10/8, 172.16/12, 192.168/16, fc00::/7) are allowed.
bool is_disallowed_address(const IpAddress& a);
// True when no address of the list is disallowed (also for an empty list).
bool all_addresses_allowed(std::span<const IpAddress> addrs);
// KAVRI_WEBSEED_ALLOW_LOCAL is "1" or "true" in any letter case (no trimming).
bool webseed_allow_local();

// A seed URL's parts: scheme in lower case, host as written (an IPv6 literal without its
// brackets), port (the URL's own, else 80 for http and 443 for https).
struct SeedUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool ipv6_literal = false;
};
// "web-seed: unparseable url", "web-seed: scheme not allowed", "web-seed: url has no host".
Result<SeedUrl> parse_seed_url(std::string_view url);

// Host name resolution; the system's resolver by default.
using SeedResolver = std::function<Result<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
Result<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);

// A seed URL offered in a catalog may be used: with the switch on always; else it parses, is
// http or https with a host, and that host resolves to at least one address, none disallowed.
// Blocking (resolves): run on the blocking pool.
bool webseed_url_acceptable(const std::string& url, const SeedResolver& resolve = system_resolve);

struct ResolvedSeed {
  SeedUrl url;
  std::vector<IpAddress> addresses;
};
// The seed's addresses for the pulls, which then connect to nothing else: "web-seed: cannot
// resolve {host}: {error}", "web-seed: {host} resolves to a disallowed address", or one of
// parse_seed_url's texts. Blocking.
Result<ResolvedSeed> resolve_webseed(const std::string& url, const SeedResolver& resolve = system_resolve);
// The HTTP client's "connect to" pin for the seed's requests: HOST:PORT:ADDRESS:PORT with the
// first resolved address.
std::string seed_connect_to(const ResolvedSeed& seed);

// "{scheme}://{host}:{port}" of a URL (the key of the session's given-up seeds), or the text
// itself when it does not parse.
std::string seed_origin_key(std::string_view url);

// KAVRI_WEBSEED_PULL_SECS: none (unset, invalid): the default below; 0: no limit; n: n s.
struct PullSecs {
  bool is_default = true;
  std::uint64_t secs = 0;  // 0: no limit
};
PullSecs webseed_pull_secs();
// The pull deadline for a pull list of `chunks` chunks: none, or the time from the start.
std::optional<std::chrono::milliseconds> webseed_pull_limit(PullSecs s, std::uint64_t chunks);

// The chaining values of one mirrored file, in chunk order, for the chunk size the catalog
// gives a file of its size; `root` is the file's BLAKE3 hash built from them.
struct SeedValues {
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::vector<core::ChainingValue> cvs;
  core::Hash32 root{};
};
using SeedValuesPtr = std::shared_ptr<const std::vector<core::ChainingValue>>;
// Reads and hashes the file at `path`; fails for a file that cannot be read or changes size,
// and for a file of fewer than two chunks (chunk verification needs two). Blocking.
Result<SeedValues> compute_seed_values(const std::filesystem::path& path);
// Replaces the process-wide values (catalog path → values); none clears them.
void set_seed_values(std::optional<std::map<std::string, std::shared_ptr<const SeedValues>>> values);
// The values to send with a file: only for a file whose catalog path has a web seed and values that
// describe exactly this manifest (size, chunk size and count, root hash).
SeedValuesPtr seed_values_for(const core::FileManifest& m);

}  // namespace kavri::agent
