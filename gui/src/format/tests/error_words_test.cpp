/*
 * Checks which failure texts are given words and that the raw text survives for the tooltip. A
 * table drives the key lookup through network phrases, server errors and texts that must stay as
 * they are. A separate test goes through the translated words in several languages.
 */
#include "format/error_words.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace kavri::gui {
namespace {

// An empty `key` means that the text is to be shown unchanged.
struct WordsCase {
  const char* raw;
  std::optional<std::string_view> key;
};

class ServiceWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(ServiceWordsTest, NamesTheKindOfFailure) {
  EXPECT_EQ(service_error_words_key(GetParam().raw), GetParam().key) << GetParam().raw;
}

// "599:" is both the shortest text with a status and the top of the range, and "600:" is just past
// it. "50: short" has no colon in fourth place, so it carries no status.
INSTANTIATE_TEST_SUITE_P(
    Texts, ServiceWordsTest,
    ::testing::Values(WordsCase{"network: connect to 127.0.0.1:9: connection refused", "error.service_unreachable"},
                      WordsCase{"network: timeout", "error.service_unreachable"},
                      WordsCase{"status: resolve api.example: Temporary failure in name resolution",
                                "error.service_unreachable"},
                      WordsCase{"Connection Reset by peer", "error.service_unreachable"},
                      WordsCase{"502: upstream unavailable", "error.service_unavailable"},
                      WordsCase{"503: the service is down for maintenance", "error.service_unavailable"},
                      WordsCase{"599:", "error.service_unavailable"},
                      // What the service says of the request itself stays as it is.
                      WordsCase{"404: no such folder", std::nullopt},
                      WordsCase{"409: a file of that name exists", std::nullopt},
                      WordsCase{"storage quota exceeded (1.0 GB of 1.0 GB used)", std::nullopt},
                      WordsCase{"600: not a status", std::nullopt}, WordsCase{"50: short", std::nullopt},
                      WordsCase{"", std::nullopt}));

TEST(ServiceWords, ShowTheWordsInTheLanguageAndKeepTheRawTextForTheTooltip) {
  for (const char* lang : {"de", "ru", "en"}) {
    // The language is set first, so that the call and the tr below look up the same words.
    resolve_ui_language(lang);
    const ErrorWords w = service_error_words("502: upstream unavailable");
    EXPECT_EQ(w.shown, tr("error.service_unavailable")) << lang;
    EXPECT_NE(w.shown, "error.service_unavailable") << lang << ": the key has a text";
    // ASSERT rather than EXPECT, because the next line dereferences the detail.
    ASSERT_TRUE(w.detail);
    EXPECT_EQ(*w.detail, "502: upstream unavailable");
  }
  const ErrorWords plain = service_error_words("404: no such folder");
  EXPECT_EQ(plain.shown, "404: no such folder");
  EXPECT_FALSE(plain.detail);
}

}  // namespace
}  // namespace kavri::gui
