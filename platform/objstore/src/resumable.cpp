/*
 * Builds and reads the range headers of a resumable upload session and checks that a session URL
 * belongs to the configured store. A caller sends a piece under chunk_range or asks for progress
 * with status_range; held_parts then turns the range the store reports into the list of whole
 * parts that need no resending. The functions are pure and share no state.
 */
#include "kavri/objstore/resumable.hpp"

#include <utility>

#include <fmt/format.h>

#include "kavri/runtime/text.hpp"

namespace kavri::objstore::resumable {

namespace {

// The scheme and the authority of a URL in lower case; empty when it has none, or a user part.
std::pair<std::string, std::string> origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = runtime::ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority keeps its port, so "h" and "h:443" count as different.
  std::string authority = runtime::ascii_lower(rest.substr(0, rest.find_first_of("/?#")));
  if (authority.find('@') != std::string::npos) return {};
  return {scheme, authority};
}

bool loopback_authority(std::string_view authority) {
  return authority.starts_with("127.") || authority.starts_with("[::1]") || authority.starts_with("localhost");
}

}  // namespace

// The end is inclusive: offset 0, length 5 and total 5 give "bytes 0-4/5". The length must be at
// least 1, since the end is computed as offset + length - 1.
std::string chunk_range(std::uint64_t offset, std::uint64_t length, std::optional<std::uint64_t> total) {
  return fmt::format("bytes {}-{}/{}", offset, offset + length - 1, total ? std::to_string(*total) : "*");
}

std::string status_range(std::optional<std::uint64_t> total) {
  return fmt::format("bytes */{}", total ? std::to_string(*total) : "*");
}

// No range means nothing is held. "bytes=0-99" gives 100, as the last position is inclusive.
std::optional<std::uint64_t> held_bytes(std::optional<std::string_view> range) {
  if (!range) return 0;
  auto dash = range->rfind('-');
  auto last = runtime::decimal_count(dash == std::string_view::npos ? *range : range->substr(dash + 1));
  // Adding one to the largest value would wrap to 0.
  if (!last || *last == UINT64_MAX) return std::nullopt;
  return *last + 1;
}

// Bytes past the last full part are left out: 10 held with a part size of 4 gives two parts, with
// indexes 0 and 1 and tokens "1" and "2".
std::vector<HeldPart> whole_parts(std::uint64_t held, std::uint64_t part_size) {
  std::vector<HeldPart> out;
  if (part_size == 0) return out;
  const std::uint64_t count = held / part_size;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) out.push_back({static_cast<std::size_t>(i), part_size, std::to_string(i + 1)});
  return out;
}

Result<std::vector<HeldPart>> held_parts(std::optional<std::string_view> range, std::uint64_t part_size) {
  if (!range) return whole_parts(0, part_size);
  constexpr std::string_view kFromFirst = "bytes=0-";
  std::string_view last = range->starts_with(kFromFirst) ? range->substr(kFromFirst.size()) : std::string_view();
  // Digits alone: no sign, no second range after the first.
  bool digits = !last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos;
  auto held = digits ? held_bytes(*range) : std::nullopt;
  // The bound is applied before whole_parts reserves memory in proportion to the count.
  if (!held || *held > kMaxSessionBytes) return fail("the store sent the range {}", *range);
  return whole_parts(*held, part_size);
}

bool session_on_host(std::string_view uri, std::string_view base, bool plain_http_allowed) {
  auto [scheme, authority] = origin_of(uri);
  auto [base_scheme, base_authority] = origin_of(base);
  if (scheme.empty() || authority.empty() || authority != base_authority) return false;
  if (scheme == "https") return true;
  return scheme == base_scheme && (plain_http_allowed || loopback_authority(base_authority));
}

}  // namespace kavri::objstore::resumable
