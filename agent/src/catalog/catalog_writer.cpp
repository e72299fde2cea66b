// Catalog body, feature words, web-seed table and catalog updates to a receiver.
#include "kavri/agent/catalog_writer.hpp"
#include "kavri/agent/catalog_path.hpp"

#include <algorithm>
#include <memory>
#include <shared_mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/crypto.h>

#include <kavri/agent/send_stream.hpp>
#include <kavri/core/manifest.hpp>
#include <kavri/runtime/text.hpp>
#include <kavri/signal/session.hpp>
#include <kavri/transport/frame.hpp>

namespace kavri::agent {

namespace {

// Guards g_seeds: lookups share the lock, and set_webseed_map takes it alone.
std::shared_mutex g_seed_mu;
std::optional<std::map<std::string, std::string>> g_seeds;

std::vector<std::string> words_of(std::span<const char* const> list) { return {list.begin(), list.end()}; }

// Decodes one character at s[i]: a code point, or U+FFFD standing for the longest valid start
// of a sequence there (at least one byte) when the bytes are not UTF-8.
std::size_t next_char(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t valid_prefix = 0;
  const std::size_t len = runtime::decode_utf8(s, i, cp, valid_prefix);
  if (len != 0) return len;
  cp = 0xFFFD;
  // At least one byte is always consumed, or clip_name_chars would loop forever on a bad byte.
  return std::max<std::size_t>(valid_prefix, 1);
}

bool dropped_char(char32_t c) {
  // These are control characters, zero-width characters, marks that change the text direction and
  // the byte order mark. They are invisible, but can break, hide or reorder the text shown around
  // them.
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

std::vector<std::string> drop_disabled_features(const std::vector<std::string>& words,
                                                const std::vector<std::string>& disabled) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (std::find(disabled.begin(), disabled.end(), w) == disabled.end()) out.push_back(w);
  }
  return out;
}

std::vector<std::string> drop_disabled_features(const std::vector<std::string>& words) {
  return drop_disabled_features(words, signal::disabled_caps());
}

std::vector<std::string> sender_features() { return drop_disabled_features(words_of(kSenderFeatures)); }
std::vector<std::string> local_features() { return drop_disabled_features(words_of(kReceiverFeatures)); }

std::string catalog_path(std::string_view name, std::string_view rel_path) {
  // A file from a folder is known by its relative path and a single file by its name. The web-seed
  // lookup uses the same rule, so the keys of that table must follow it.
  return std::string(rel_path.empty() ? name : rel_path);
}

std::string catalog_path(const core::FileManifest& m) { return catalog_path(m.name, m.rel_path); }

void set_webseed_map(std::optional<std::map<std::string, std::string>> map) {
  std::unique_lock lk(g_seed_mu);
  // An empty map is stored as no map, so a table that is set always has at least one entry.
  if (map && !map->empty()) {
    g_seeds = std::move(map);
  } else {
    g_seeds.reset();
  }
}

// The web-seed table is keyed by catalog path (catalog_path.hpp).
std::optional<std::string> webseed_url_for(std::string_view path) {
  std::shared_lock lk(g_seed_mu);
  if (!g_seeds) return std::nullopt;
  auto it = g_seeds->find(std::string(path));
  if (it == g_seeds->end()) return std::nullopt;
  return it->second;
}

core::Bytes catalog_json(std::string_view transfer_id, const std::vector<core::FileManifest>& files,
                         const std::vector<std::string>& empty_dirs) {
  core::Catalog c;
  c.transfer_id = std::string(transfer_id);
  c.files = files;
  for (auto& f : c.files) {
    if (!f.root_hash) f.root_hash = core::Hash32{};  // the catalog writes zero digits while pending
  }
  c.features = sender_features();
  c.empty_dirs = empty_dirs;
  // The web-seed list is either left empty or has one string per file in file order, with an empty
  // string for a file that has no address.
  bool seeds = false;
  {
    std::shared_lock lk(g_seed_mu);
    seeds = g_seeds.has_value() && !g_seeds->empty() && !files.empty();
  }
  if (seeds) {
    for (const auto& f : files) {
      std::shared_lock lk(g_seed_mu);
      std::string url;
      // The lock is released between files, so the table may have been replaced or cleared since
      // the test above and has to be checked again. An empty string is then added, which keeps the
      // list in step with the files.
      if (g_seeds) {
        auto it = g_seeds->find(catalog_path(f));
        if (it != g_seeds->end()) url = it->second;
      }
      c.web_seeds.push_back(std::move(url));
    }
  }
  return core::serialize_catalog(c);
}

runtime::Task<void> catalog_task(std::string transfer_id, transport::PeerConnPtr conn, LiveCatalogPtr cat,
                                 std::optional<std::uint64_t> sent_version) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto rx = cat->subscribe();
  // Subscribing comes before this comparison, so a bump is caught on either side of it. If version
  // 3 was sent and the catalog is now at 5, the first update goes out without waiting.
  bool missed = sent_version && cat->version() != *sent_version;
  while (true) {
    if (!missed) {
      // Whichever finishes first ends the wait; index 0 means that the connection closed.
      auto r = co_await (conn->closed() || rx.changed());
      if (r.index() == 0) co_return;
      if (!std::get<1>(r)) co_return;  // the notifier is gone
    }
    missed = false;
    auto stream = co_await conn->open_uni();
    if (!stream) co_return;
    // The body is built after the stream has opened, so it shows the catalog as it is then. Each
    // update carries the whole catalog on a stream of its own.
    auto body = catalog_json(transfer_id, live_catalog_manifests(*cat), live_catalog_empty_dirs(*cat));
    SendHalfWriter w(**stream);
    auto wrote = co_await transport::write_frame(w, transport::type_of(transport::FrameType::Catalog), body);
    // The stream is finished only after a complete write. A failed write does not end the task; it
    // goes back to waiting, where a closed connection ends it.
    if (wrote) (void)co_await (*stream)->finish();
  }
}

bool same_catalog_entry(const core::FileManifest& m, const core::FileManifest& c) {
  if (core::validate_manifest(m)) return false;
  // While `c` is pending its hash is only a placeholder, so name, path and size decide. Once it is
  // ready, the chunk layout and the root hash must match too.
  if (c.pending) return m.name == c.name && m.rel_path == c.rel_path && m.size == c.size;
  if (m.name != c.name || m.rel_path != c.rel_path || m.size != c.size || m.chunk_size != c.chunk_size ||
      m.chunk_count != c.chunk_count) {
    return false;
  }
  if (!m.root_hash || !c.root_hash) return false;
  // CRYPTO_memcmp takes the same time wherever the hashes differ.
  return CRYPTO_memcmp(m.root_hash->data(), c.root_hash->data(), 32) == 0;
}

std::string clip_name_chars(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t copied = 0;
  // The limit counts the characters kept, not bytes, and dropped ones do not use it up: "a\nbc"
  // with a limit of 2 gives "ab". Bytes that are not UTF-8 come out as U+FFFD and do count.
  for (std::size_t i = 0; i < text.size() && copied < n;) {
    char32_t cp;
    std::size_t len = next_char(text, i, cp);
    if (!dropped_char(cp)) {
      runtime::append_utf8(out, cp);
      ++copied;
    }
    i += len;
  }
  return out;
}

std::string parse_peer_error(core::ByteView body) {
  auto e = core::deserialize_proto_error(body);
  if (!e) return "peer error";
  // Both texts come from the peer, so each is filtered and cut to a fixed length before it goes
  // into the message.
  return fmt::format("peer error: {} {}", clip_name_chars(e->code, 64), clip_name_chars(e->message, 256));
}

}  // namespace kavri::agent
