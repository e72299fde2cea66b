// Error classes: numbering, names, and the ordered classification table.
#include <gtest/gtest.h>

#include <string>

#include "kavri/core/error_class.hpp"

namespace kavri::core {
namespace {

TEST(ErrorClass, NumbersAndNames) {
  const char* names[] = {"HashMismatch", "BadManifest", "VersionMismatch", "BadCatalog", "BadSelection",
                         "OutOfRange", "InvalidName", "InvalidFrame", "Empty", "NameCollisions",
                         "FingerprintChanged", "Io", "CodeInUse", "PlanLimit", "AuthRequired", "SasRejected",
                         "ConnectionLost", "Timeout", "Quic", "PeerError", "PeerGone", "IncompleteTransfer",
                         "ControlStream", "Signal", "Eof", "RateLimited", "Unknown"};
  for (int i = 0; i < kErrorClassCount; ++i) {
    EXPECT_EQ(error_class_name(static_cast<ErrorClass>(i)), names[i]);
    EXPECT_EQ(is_transient(static_cast<ErrorClass>(i)), i >= 16 && i <= 25) << i;
  }
}

// Every row of the table, each inside other text and with capitals, gives its class.
TEST(ErrorClass, EveryRowMatchesAnywhereWhateverTheCase) {
  using C = ErrorClass;
  const std::pair<const char*, ErrorClass> rows[] = {
      {"hash mismatch", C::HashMismatch}, {"hash_mismatch", C::HashMismatch}, {"root hash", C::HashMismatch},
      {"root-hash", C::HashMismatch}, {"bad_manifest", C::BadManifest}, {"bad manifest", C::BadManifest},
      {"version mismatch", C::VersionMismatch}, {"version_mismatch", C::VersionMismatch},
      {"upgradeRequired", C::VersionMismatch}, {"bad_catalog", C::BadCatalog}, {"bad catalog", C::BadCatalog},
      {"bad_selection", C::BadSelection}, {"bad selection", C::BadSelection}, {"out of range", C::OutOfRange},
      {"invalid file name", C::InvalidName}, {"invalid frame", C::InvalidFrame}, {"no files to send", C::Empty},
      {"nothing selected", C::Empty}, {"too many name collisions", C::NameCollisions},
      {"fingerprint changed", C::FingerprintChanged}, {"io_error", C::Io}, {"io error", C::Io},
      {"code in use", C::CodeInUse}, {"plan limit", C::PlanLimit}, {"401 Unauthorized", C::AuthRequired},
      {"unauthorized", C::AuthRequired}, {"not authorized", C::AuthRequired}, {"not signed in", C::AuthRequired},
      {"session expired", C::AuthRequired}, {"security code", C::SasRejected},
      {"sas not confirmed", C::SasRejected}, {"sas was not confirmed", C::SasRejected},
      {"rate limit", C::RateLimited}, {"connection lost", C::ConnectionLost},
      {"connection closed", C::ConnectionLost}, {"connection reset", C::ConnectionLost},
      {"reset by peer", C::ConnectionLost}, {"aborted", C::ConnectionLost},
      {"closed before peer", C::ConnectionLost}, {"timed out", C::Timeout}, {"timeout", C::Timeout},
      {"quic", C::Quic}, {"no incoming", C::Quic}, {"broken pipe", C::ConnectionLost},
      {"incomplete transfer", C::IncompleteTransfer}, {"peer gone", C::PeerGone}, {"peer error", C::PeerError},
      {"control closed", C::ControlStream}, {"read select", C::ControlStream}, {"read resume", C::ControlStream},
      {"read hello", C::ControlStream}, {"read catalog", C::ControlStream}, {"send catalog", C::ControlStream},
      {"send hello", C::ControlStream}, {"send resume", C::ControlStream}, {"send select", C::ControlStream},
      {"signal", C::Signal}, {"eof", C::Eof},
  };
  EXPECT_EQ(std::size(rows), 58u);
  for (const auto& [text, cls] : rows) {
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(classify_error(std::string("x: ") + text + " (y)"), cls) << text;
    EXPECT_EQ(classify_error(upper), cls) << upper;
  }
}

TEST(ErrorClass, TableOrderDecidesNotPosition) {
  using C = ErrorClass;
  const std::pair<const char*, ErrorClass> cases[] = {
      {"read hello: connection lost", C::ConnectionLost},
      {"connection lost while read hello", C::ConnectionLost},
      {"quic handshake timed out", C::Timeout},
      {"root hash: cv read 3: early eof", C::HashMismatch},
      {"VERSION MISMATCH", C::VersionMismatch},
      {"UpgradeRequired", C::VersionMismatch},
      {"upgrade required", C::Unknown},
      {"RATE LIMIT exceeded, timeout", C::RateLimited},
      {"peer said: sas was not confirmed", C::SasRejected},
      {"write: Broken pipe", C::ConnectionLost},
      {"", C::Unknown},
      {"\xc3\x89\xc3\x89 \xd0\x9e\xd0\xa8\xd0\x98\xd0\x91\xd0\x9a\xd0\x90", C::Unknown},
      {"geoffrey", C::Eof},       // "eof" inside a word
      {"inuse", C::Unknown},      // "in use" needs its one space
      {"plugin used", C::CodeInUse},
      {"\xc3\x8d" "EOF", C::Eof}, // non-ASCII bytes are left alone, ASCII is lowered
  };
  for (const auto& [text, cls] : cases) {
    EXPECT_EQ(classify_error(text), cls) << text;
  }
}

}  // namespace
}  // namespace kavri::core
