// The storage page state and the rules over it.
#include "s3_tab/s3_state.hpp"

#include <malloc.h>

#include <algorithm>
#include <locale>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <kavri/runtime/text.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

// Decodes UTF-8 (invalid bytes pass as themselves), lower-cases each code point with the
// C.UTF-8 case table and encodes it again.
std::string lower_name(std::string_view s) {
  // The facet is looked up once, on the first call, and shared by later ones. The inner static
  // locale has to live as long as the facet is used, because the reference from use_facet is valid
  // only while some locale holds it.
  static const std::ctype<wchar_t>* facet = [] () -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      // Without that locale the null result is kept for good: ASCII letters are still lowered
      // below, other code points are written back unchanged.
      return nullptr;
    }
  }();
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c0 = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // stray continuation byte such as 0x89 matches no form and gets 0.
    std::size_t len = c0 < 0x80 ? 1 : (c0 >> 5) == 0x6 ? 2 : (c0 >> 4) == 0xE ? 3 : (c0 >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text counts as invalid, which keeps s[i + k] below in
    // range.
    bool ok = len != 0 && i + len <= s.size();
    char32_t cp = 0;
    if (ok) {
      cp = len == 1 ? c0 : len == 2 ? (c0 & 0x1F) : len == 3 ? (c0 & 0x0F) : (c0 & 0x07);
      for (std::size_t k = 1; k < len && ok; ++k) {
        const auto ck = static_cast<unsigned char>(s[i + k]);
        if ((ck & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (ck & 0x3F);
      }
    }
    // Only one byte is consumed here, so a broken sequence cannot swallow what follows it: in 0xC3
    // 'A' the 0xC3 is kept and the 'A' still becomes 'a'.
    if (!ok) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(c0 >= 'A' && c0 <= 'Z' ? c0 + 32 : c0));
      ++i;
      continue;
    }
    // For example C3 89 decodes to 0xC9, lowers to 0xE9 and is written as C3 A9. The branches
    // below go by the value of the lowered code point, not by len, since the two cases of a letter
    // may need different numbers of bytes.
    char32_t low = facet != nullptr ? static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(cp))) : cp;
    if (low < 0x80) {
      out.push_back(static_cast<char>(low));
    } else if (low < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (low >> 6)));
      out.push_back(static_cast<char>(0x80 | (low & 0x3F)));
    } else if (low < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (low >> 12)));
      out.push_back(static_cast<char>(0x80 | ((low >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (low & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (low >> 18)));
      out.push_back(static_cast<char>(0x80 | ((low >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((low >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (low & 0x3F)));
    }
    i += len;
  }
  return out;
}

S3TabState new_s3_tab(std::filesystem::path save_dir) {
  auto [tx, rx] = runtime::unbounded_channel<S3Event>();
  S3TabState st(std::move(tx), std::move(rx));
  st.ifaces = nat::list_interfaces();
  st.save_dir = std::move(save_dir);
  return st;
}

void reset_transfer_state(S3TabState& st) {
  // Tasks hand back the epoch they were started with, so after this step an event from the old
  // connection carries a smaller number than the state. The busy flags below are cleared without
  // waiting for those tasks.
  st.epoch += 1;
  st.backend.reset();
  st.connected_id.reset();
  st.connecting_id.reset();
  st.sidebar_collapsed = false;
  st.op_busy = false;
  st.checking_destination = false;
  st.connecting = false;
  st.listing_busy = false;
  st.speedtest_busy = false;
  st.autotune_busy = false;
  st.pending_upload.reset();
  st.pending_download.reset();
  st.listing.clear();
  st.prefix.clear();
}

std::optional<ActiveBackend> active_backend(const S3TabState& st) {
  if (!st.connected_id || st.connecting) return std::nullopt;
  if (!st.selected_id || *st.selected_id != *st.connected_id) return std::nullopt;
  if (st.connecting_id || !st.backend) return std::nullopt;
  s3::StorageBackend copy = *st.backend;
  // A Drive backend's copy gets a client from clone_drive_session in place of the one copied along
  // with the backend.
  if (const auto* drive = st.backend->drive()) copy.client = s3::gdrive::clone_drive_session(*drive);
  return ActiveBackend{std::move(copy), *st.connected_id, st.epoch};
}

std::vector<std::string> multiconnect_addrs(const S3TabState& st) {
  std::vector<std::string> out;
  if (!st.multiconnect) return out;
  for (const std::string& text : st.selected_ifaces) {
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(text, ec);
    // One text that does not parse is skipped and the rest still count. The parsed address is
    // written out again, so "0:0:0:0:0:0:0:1" comes back as "::1".
    if (ec) continue;
    out.push_back(addr.to_string());
  }
  return out;
}

std::string join_under(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  const auto end = folder.find_last_not_of('/');
  // Only trailing slashes go; inner ones stay, so "a//b/" and "c" give "a//b/c".
  const std::string_view base = end == std::string_view::npos ? std::string_view() : folder.substr(0, end + 1);
  return fmt::format("{}/{}", base, name);
}

std::vector<std::size_t> shown_entries(const std::vector<ObjectEntry>& listing, std::string_view search,
                                       std::uint8_t sort_column, bool ascending) {
  const std::string q = lower_name(runtime::trim_unicode_space(search));
  // The lowered name is kept beside the index, so it is computed once per entry and not in each
  // comparison of the sort.
  struct Row {
    std::size_t index;
    std::string lower;
  };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    std::string lower = lower_name(listing[i].name);
    if (q.empty() || lower.find(q) != std::string::npos) rows.push_back({i, std::move(lower)});
  }
  auto within = [&](const Row& a, const Row& b) {
    const ObjectEntry& x = listing[a.index];
    const ObjectEntry& y = listing[b.index];
    if (sort_column == 1) {
      if (x.size != y.size) return x.size < y.size;
      return a.lower < b.lower;
    }
    if (a.lower != b.lower) return a.lower < b.lower;
    return x.size < y.size;
  };
  // The folder test stands outside the direction, so folders lead either way. Descending swaps the
  // arguments and does not negate the result: a negated "less" would be true for two equal rows,
  // which breaks the strict ordering std::stable_sort requires.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const bool da = listing[a.index].is_dir, db = listing[b.index].is_dir;
    if (da != db) return da;
    return ascending ? within(a, b) : within(b, a);
  });
  std::vector<std::size_t> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(r.index);
  return out;
}

void click_sort(S3TabState& st, std::uint8_t column) {
  if (column == st.sort_column) {
    st.sort_ascending = !st.sort_ascending;
  } else {
    st.sort_column = column;
    st.sort_ascending = column == 0;
  }
}

bool listing_order(const ObjectEntry& a, const ObjectEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return lower_name(a.name) < lower_name(b.name);
}

// Names that differ only in case, such as "A" and "a", compare equal and keep the order they
// arrived in.
void sort_listing(std::vector<ObjectEntry>& entries) { std::stable_sort(entries.begin(), entries.end(), listing_order); }

std::string integration_label(const S3TabState& st) {
  if (st.connected_id) {
    for (const Profile& p : st.profiles) {
      if (p.id == *st.connected_id) return p.name;
    }
  }
  return "S3";
}

std::uint64_t KeptBytes::bytes() const {
  if (file) return file->bytes();
  if (folder) return folder->bytes();
  return 0;
}

void KeptBytes::discard() const {
  if (file) file->discard();
  if (folder) folder->discard();
}

void end_transfer(S3TabState& st, std::uint64_t job, bool cancelled, ErrorWords words) {
  auto it = std::find_if(st.transfers.begin(), st.transfers.end(), [&](const S3Transfer& t) { return t.job == job; });
  // A job that has no row any more is ignored, so ending the same transfer twice adds only one
  // entry to `ended`.
  if (it == st.transfers.end()) return;
  it->task.abort();
  EndedTransfer e;
  e.job = it->job;
  e.label = it->label;
  e.integration = it->integration;
  e.integration_id = it->integration_id;
  e.request = std::move(it->request);
  e.folder = std::move(it->folder);
  e.upload = it->upload;
  e.cancelled = cancelled;
  e.failure = std::move(words);
  e.kept = std::move(it->kept);
  // Everything needed must be out of the row by now, as erase invalidates `it`. Moving `kept`
  // hands its holders on, so the temporary files outlive the row.
  st.transfers.erase(it);
  st.ended.push_back(std::move(e));
}

void give_memory_back_when_idle(const S3TabState& st, const runtime::Executor& ex) {
  if (!st.transfers.empty()) return;
  (void)runtime::spawn(ex, []() -> runtime::Task<void> {
    // The enclosing coroutine lambda captures nothing: its closure is a temporary that may be gone
    // when the task runs, and a capture read here would then dangle.
    auto trim = [] { ::malloc_trim(0); };
    co_await runtime::spawn_blocking(std::move(trim));
  }());
}

bool can_retry(const S3TabState& st, const EndedTransfer& e) {
  return st.connected_id && *st.connected_id == e.integration_id && !st.connecting;
}

void say_failure(S3TabState& st, const ErrorWords& words) {
  st.error_line = words.shown;
  if (words.detail) {
    // The line is stored with its raw text, so that error_line_detail can tell whether the two
    // still belong together.
    st.error_detail.emplace(words.shown, *words.detail);
  } else {
    st.error_detail.reset();
  }
}

const std::string* error_line_detail(const S3TabState& st) {
  if (!st.error_line || !st.error_detail || st.error_detail->first != *st.error_line) return nullptr;
  // Points into the state, so it is valid only until error_detail is next changed.
  return &st.error_detail->second;
}

}  // namespace kavri::gui
