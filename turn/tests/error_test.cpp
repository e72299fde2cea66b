#include "kavri/turn/error.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kavri::turn {
namespace {

TEST(TurnErrorTest, DisplayTexts) {
  struct Case {
    TurnError e;
    const char* text;
  };
  const Case cases[] = {
      {TurnErrorKind::ErrOneAllocateOnly, "only one Allocate() caller is allowed"},
      {TurnErrorKind::ErrAlreadyClosed, "already closed"},
      {TurnErrorKind::ErrChannelBindNotFound, "no binding found for channel"},
      {TurnErrorKind::ErrTransactionClosed, "transaction closed"},
      {TurnErrorKind::ErrWaitForResultOnNonResultTransaction, "wait_for_result called on non-result transaction"},
      {TurnErrorKind::ErrAllRetransmissionsFailed, "all retransmissions failed"},
      {TurnErrorKind::ErrUnexpectedStunrequestMessage, "unexpected STUN request message"},
      {TurnErrorKind::ErrTryAgain, "try again"},
      {TurnErrorKind::ErrUnexpectedResponse, "unexpected response type"},
      {TurnErrorKind::ErrShortBuffer, "too short buffer"},
      {TurnErrorKind::ErrNonStunmessage, "non-STUN message from STUN server"},
      {TurnErrorKind::ErrInvalidChannelNumber, "channel number not in [0x4000, 0x7FFF]"},
      {TurnErrorKind::ErrBadChannelDataLength, "channelData length != len(Data)"},
      {TurnErrorKind::ErrUnexpectedEof, "unexpected EOF"},
      {TurnError::io("broken pipe"), "io error: broken pipe"},
      {TurnError::parse_ip("invalid socket address syntax"), "parse addr: invalid socket address syntax"},
      {TurnError::parse_int("invalid digit"), "parse int: invalid digit"},
      {TurnError::stun("attribute not found"), "attribute not found"},
      {TurnError::util("no route to host"), "no route to host"},
      {TurnError::other(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text) << c.e.debug();
}

TEST(TurnErrorTest, DebugFormsAndEquality) {
  TurnError exhausted(TurnErrorKind::ErrAllRetransmissionsFailed);
  EXPECT_EQ(exhausted.debug(), "ErrAllRetransmissionsFailed");
  EXPECT_EQ(exhausted.debug().size(), 27u);
  EXPECT_EQ(TurnError::stun("attribute not found").debug(), "Stun(\"attribute not found\")");
  EXPECT_EQ(kind_name(TurnErrorKind::ErrFailedWriteSocket), "ErrFailedWriteSocket");
  EXPECT_EQ(kind_name(TurnErrorKind::Other), "Other");
  EXPECT_EQ(static_cast<std::size_t>(TurnErrorKind::Other) + 1, kTurnErrorKindCount);
  EXPECT_EQ(TurnError(TurnErrorKind::ErrUnexpectedResponse), TurnError(TurnErrorKind::ErrUnexpectedResponse));
  EXPECT_NE(TurnError::other("a"), TurnError::other("b"));
  EXPECT_NE(TurnError::stun("a"), TurnError::util("a"));
  // Every kind has a distinct name and a non-empty display text.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kTurnErrorKindCount - 6; ++i) {
    auto k = static_cast<TurnErrorKind>(i);
    names.insert(kind_name(k));
    EXPECT_FALSE(TurnError(k).display().empty()) << kind_name(k);
  }
  EXPECT_EQ(names.size(), kTurnErrorKindCount - 6);
}

}  // namespace
}  // namespace kavri::turn
