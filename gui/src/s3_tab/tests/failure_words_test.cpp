// Storage failures in words by their kind, the raw text kept for the tooltip.
#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "s3_tab/failure_words.hpp"

namespace kavri::gui {
namespace {

// Checks that storage_failure_words turns an error's kind into a sentence in the current interface
// language and keeps the raw text as detail. A table is run through in English and Polish, then
// two errors whose raw text is itself the message are checked.
TEST(FailureWords, EachKindInTheUsersLanguageWithTheRawTextBehind) {
  struct Case {
    ErrorKind kind;
    const char* raw;
    bool testing;
    const char* en;
    const char* pl;
  };
  // The two kNoAnswer rows differ in the testing flag: the same kind reads as a server that did
  // not answer during a test, and as one that stopped answering otherwise.
  const Case cases[] = {
      {ErrorKind::kUnreachable, "get big300.bin bytes 0-16777215: connect: Couldn't connect to server", false,
       "Cannot reach the server. Check the endpoint and the network.", "Nie można połączyć się z serwerem. Sprawdź punkt końcowy i sieć."},
      {ErrorKind::kNoAnswer, "list: no answer within 20 s", true, "The server accepted the connection but did not answer.",
       "Serwer przyjął połączenie, ale nie odpowiedział."},
      {ErrorKind::kNoAnswer, "put a: stalled: no data for 60 s", false, "The server stopped answering.", "Serwer przestał odpowiadać."},
      {ErrorKind::kDenied, "list: 403 SignatureDoesNotMatch", false, "The server refused the keys. Check the access key and the secret.",
       "Serwer odrzucił klucze. Sprawdź klucz dostępu i klucz tajny."},
      {ErrorKind::kNotFound, "list: 404 NoSuchBucket: The specified bucket does not exist", false,
       "The bucket or container does not exist.", "Zasobnik lub kontener nie istnieje."},
      {ErrorKind::kNoSpace, "write /home/ann/big.bin: No space left on device", false, "The disk is full.", "Dysk jest pełny."},
      {ErrorKind::kClosed, "get a: Connection reset by peer", false, "The connection to the server was lost.",
       "Połączenie z serwerem zostało przerwane."},
  };
  for (const Case& c : cases) {
    for (const char* lang : {"en", "pl"}) {
      // The language is shared state, so it is set before the words are asked for.
      resolve_ui_language(lang);
      const ErrorWords w = storage_failure_words(Error(c.kind, c.raw), c.testing);
      // lang is wrapped in std::string because comparing two char pointers would compare
      // addresses.
      EXPECT_EQ(w.shown, std::string(lang) == "en" ? c.en : c.pl) << c.raw;
      EXPECT_EQ(w.detail, c.raw);
    }
  }
  // The loop's last turn left Polish set, and the setting outlives it.
  resolve_ui_language("en");
  // A failure of no known kind is its own text, with nothing behind it.
  const ErrorWords other = storage_failure_words(Error(ErrorKind::kOther, "A bucket name is required."));
  EXPECT_EQ(other.shown, "A bucket name is required.");
  EXPECT_FALSE(other.detail);
  // A missing object (not a bucket) keeps its own text.
  EXPECT_EQ(storage_failure_words(Error(ErrorKind::kNotFound, "head a.txt: 404")).shown, "head a.txt: 404");
}

}  // namespace
}  // namespace kavri::gui
