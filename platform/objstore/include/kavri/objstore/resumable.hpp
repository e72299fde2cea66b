// Google's resumable upload sessions, as Cloud Storage's JSON API and Drive speak them: the
// service names a session URI when the upload starts, the bytes go to it in PUTs that say
// their place with Content-Range, and a status request (an empty PUT with "bytes */total")
// is answered 308 with a Range header naming the bytes the session holds. What the texts of
// a refusal say stays with each caller; the protocol's own pieces are here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/objstore/store.hpp"
#include "kavri/runtime/result.hpp"

namespace kavri::objstore::resumable {

// "bytes {first}-{last}/{total}" of `length` bytes (at least one) from `offset`; "/*" while
// the total is not known yet.
std::string chunk_range(std::uint64_t offset, std::uint64_t length, std::optional<std::uint64_t> total);

// "bytes */{total}" ("bytes */*" while the total is not known): the status request's range.
std::string status_range(std::optional<std::uint64_t> total);

// The bytes a status answer says the session holds: its Range header's last byte plus one
// ("bytes=0-1048575" holds 1 MiB), none held without the header. Nothing for a header whose
// text after the last "-" is not a byte number (an optional "+", then digits, below 2^64 - 1).
std::optional<std::uint64_t> held_bytes(std::optional<std::string_view> range);

// The most one session can hold: the largest object the services take (5 TiB). A status
// answer naming more is not believed, so that it cannot make the reader list parts without end.
inline constexpr std::uint64_t kMaxSessionBytes = std::uint64_t{5} << 40;

// The parts of `part_size` bytes a run of `held` bytes from the first byte holds whole, as
// PartSink::held_parts lists them (tokens "1", "2", ...); none for a part size of 0.
std::vector<HeldPart> whole_parts(std::uint64_t held, std::uint64_t part_size);

// The parts a status answer's Range header says the session holds: none without the header,
// else exactly "bytes=0-{last}" (the session's bytes are always a run from the first) of at
// most kMaxSessionBytes. Any other text fails with "the store sent the range {text}".
Result<std::vector<HeldPart>> held_parts(std::optional<std::string_view> range, std::uint64_t part_size);

// Whether a session URI the service named may take the file's bytes: the same host and port
// as `base` (compared without case, no user part), over https, or over the base's own plain
// http where the base is on loopback or the caller allows it.
bool session_on_host(std::string_view uri, std::string_view base, bool plain_http_allowed);

}  // namespace kavri::objstore::resumable
