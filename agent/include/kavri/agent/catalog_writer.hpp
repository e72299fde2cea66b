// The Catalog body as the sender writes it, the feature words each side announces, the
// process-wide web-seed table the catalog carries, and the task that re-sends the whole
// catalog to a receiver on a fresh unidirectional stream whenever the live catalog changes.
// Also the receiver-side helpers applied to what a sender sent: the Hello-to-catalog match,
// the clipping of untrusted text and the rendering of a peer's ProtoError.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kavri/agent/catalog.hpp>
#include <kavri/core/proto.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/transport/peer_conn.hpp>

namespace kavri::agent {

inline constexpr const char* kSenderFeatures[] = {"redial", "st-invite"};
inline constexpr const char* kReceiverFeatures[] = {"redial", "zstd", "lz4", "cv", "cvlayer", "fec", "st-invite",
                                                    "fec-paths"};

// `words` without those in `disabled`, order kept, whole words compared bytewise.
std::vector<std::string> drop_disabled_features(const std::vector<std::string>& words,
                                                const std::vector<std::string>& disabled);
// The same against the signalling server's last disabledCaps.
std::vector<std::string> drop_disabled_features(const std::vector<std::string>& words);
std::vector<std::string> sender_features();
std::vector<std::string> local_features();

// Stores the map when it holds at least one pair, else empties the table.
void set_webseed_map(std::optional<std::map<std::string, std::string>> map);
// The web-seed URL of a file name in the current map, if any.
std::optional<std::string> webseed_url_for(std::string_view name);

// The Catalog body: files in order, features, empty folders and web seeds when present.
core::Bytes catalog_json(std::string_view transfer_id, const std::vector<core::FileManifest>& files,
                         const std::vector<std::string>& empty_dirs);

// Re-sends the whole catalog on a new unidirectional stream after every change, until the
// connection closes or a stream cannot be opened. With `sent_version` (the catalog's version
// read before the catalog that went out was taken), a change made since is sent at once.
runtime::Task<void> catalog_task(std::string transfer_id, transport::PeerConnPtr conn, LiveCatalogPtr cat,
                                 std::optional<std::uint64_t> sent_version = std::nullopt);

// Whether the Hello's manifest announces the file the catalog offered (`catalogued` as the
// catalog sent it; a pending entry matches on name, relPath and size).
bool same_catalog_entry(const core::FileManifest& hello, const core::FileManifest& catalogued);
// A copy without control, zero-width and bidirectional marks, at most `n` characters (whole
// code points). Bytes that are not UTF-8 come out as U+FFFD, so the copy is always UTF-8.
std::string clip_name_chars(std::string_view text, std::size_t n);
// "peer error: {code} {message}", or "peer error" when the body does not decode.
std::string parse_peer_error(core::ByteView body);

}  // namespace kavri::agent
