// The pieces of Google's resumable upload protocol: the ranges a chunk and a status request
// say, the bytes a status answer names, and which session URIs may take the file's bytes.
#include "kavri/objstore/resumable.hpp"

#include <gtest/gtest.h>

namespace kavri::objstore::resumable {
namespace {

TEST(Resumable, RangesOfChunksAndStatusRequests) {
  EXPECT_EQ(chunk_range(0, 262144, std::nullopt), "bytes 0-262143/*");
  EXPECT_EQ(chunk_range(41943040, 123, 41943163), "bytes 41943040-41943162/41943163");
  EXPECT_EQ(status_range(std::nullopt), "bytes */*");
  EXPECT_EQ(status_range(7), "bytes */7");
}

TEST(Resumable, HeldBytesTable) {
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> cases[] = {
      {std::nullopt, 0},
      {"bytes=0-0", 1},
      {"bytes=0-1048575", 1048576},
      {"bytes=0-+7", 8},
      {"41943039", 41943040},
      {"bytes=0-18446744073709551614", 18446744073709551615u},
      {"bytes=0-", std::nullopt},
      {"bytes=0-+", std::nullopt},
      {"bytes=0-12x", std::nullopt},
      {"bytes=0-18446744073709551615", std::nullopt},  // one past it would not fit
      {"bytes=0-18446744073709551616", std::nullopt},
  };
  for (const auto& [range, held] : cases) EXPECT_EQ(held_bytes(range), held) << range.value_or("(none)");
}

// What a status answer's Range says, read as the parts of 1 MiB the session holds whole: a
// run from the first byte, nothing else believed.
TEST(Resumable, HeldPartsFromStatusAnswers) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    std::optional<std::string_view> range;
    std::optional<std::size_t> parts;  // nothing: refused
  };
  const Case cases[] = {
      {std::nullopt, 0},                    // a 308 with no Range: nothing held yet
      {"bytes=0-0", 0},                     // one byte: no whole part
      {"bytes=0-1048574", 0},               // a byte short of the first part
      {"bytes=0-1048575", 1},
      {"bytes=0-3670015", 3},               // three parts and a half
      {"bytes=0-5497558138880", std::nullopt},  // beyond what any file can be
      {"bytes=0-18446744073709551614", std::nullopt},
      {"bytes=0-18446744073709551615", std::nullopt},
      {"bytes=1048576-2097151", std::nullopt},  // not a run from the first byte
      {"bytes=0-1048575-2097151", std::nullopt},  // two ranges in one
      {"bytes=0-1048575,2097152-3145727", std::nullopt},
      {"bytes=0-+1048575", std::nullopt},
      {"bytes=0-", std::nullopt},
      {"bytes=0-12x", std::nullopt},
      {"bytes 0-1048575", std::nullopt},
      {"1048575", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto held = held_parts(c.range, kMiB);
    std::string label(c.range.value_or("(none)"));
    ASSERT_EQ(held.has_value(), c.parts.has_value()) << label;
    if (!held) {
      EXPECT_EQ(held.error().message, "the store sent the range " + label);
      continue;
    }
    ASSERT_EQ(held->size(), *c.parts) << label;
    for (std::size_t i = 0; i < held->size(); ++i) {
      const HeldPart& p = (*held)[i];
      ASSERT_TRUE(p.index == i && p.size == kMiB && p.token == std::to_string(i + 1)) << label << " part " << i;
    }
  }
  // As much as one object can hold, in parts of 1 GiB.
  EXPECT_EQ(held_parts("bytes=0-5497558138879", kMiB << 10).value().size(), 5120u);
  // A part size of 0 holds no parts, whatever the session holds.
  EXPECT_EQ(held_parts("bytes=0-1048575", 0).value().size(), 0u);
}

TEST(Resumable, SessionUrisOnlyOnTheUploadHost) {
  struct Case {
    const char* uri;
    const char* base;
    bool plain_http_allowed;
    bool on_host;
  };
  const Case cases[] = {
      {"https://storage.googleapis.com/upload/x?upload_id=1", "https://storage.googleapis.com", false, true},
      {"https://STORAGE.googleapis.com/upload", "https://storage.googleapis.com/upload/drive/v3/files", false, true},
      {"https://evil.example/upload", "https://storage.googleapis.com", false, false},
      {"https://storage.googleapis.com:8443/upload", "https://storage.googleapis.com", false, false},
      {"https://user@storage.googleapis.com/upload", "https://storage.googleapis.com", false, false},
      {"http://storage.googleapis.com/upload", "https://storage.googleapis.com", true, false},
      {"http://127.0.0.1:9000/upload", "http://127.0.0.1:9000/upload/drive/v3/files", false, true},
      {"http://127.0.0.1:9001/upload", "http://127.0.0.1:9000", false, false},
      {"http://gcs.lan:80/upload", "http://gcs.lan:80", false, false},
      {"http://gcs.lan:80/upload", "http://gcs.lan:80", true, true},
      {"no scheme", "https://storage.googleapis.com", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(session_on_host(c.uri, c.base, c.plain_http_allowed), c.on_host) << c.uri << " on " << c.base;
}

}  // namespace
}  // namespace kavri::objstore::resumable
