#include "kavri/turn/error.hpp"

#include <array>

namespace kavri::turn {

namespace {

struct KindInfo {
  const char* name;
  const char* text;
};

// Plain kinds in declaration order, with their display texts.
constexpr std::array<KindInfo, 73> kPlain{{
    {"ErrRelayAddressInvalid", "relay address invalid"},
    {"ErrNoAvailableConns", "no available conns"},
    {"ErrConnUnset", "conn unset"},
    {"ErrListenerUnset", "listener unset"},
    {"ErrListeningAddressInvalid", "listening address invalid"},
    {"ErrRelayAddressGeneratorUnset", "relay address generator unset"},
    {"ErrMaxRetriesExceeded", "max retries exceeded"},
    {"ErrMaxPortNotZero", "max port not zero"},
    {"ErrMinPortNotZero", "min port not zero"},
    {"ErrMaxPortLessThanMinPort", "max port less than min port"},
    {"ErrNilConn", "nil conn"},
    {"ErrTodo", "todo"},
    {"ErrAlreadyListening", "already listening"},
    {"ErrFailedToClose", "failed to close"},
    {"ErrFailedToRetransmitTransaction", "failed to retransmit transaction"},
    {"ErrAllRetransmissionsFailed", "all retransmissions failed"},
    {"ErrChannelBindNotFound", "no binding found for channel"},
    {"ErrStunserverAddressNotSet", "STUN server address not set"},
    {"ErrOneAllocateOnly", "only one Allocate() caller is allowed"},
    {"ErrAlreadyAllocated", "already allocated"},
    {"ErrNonStunmessage", "non-STUN message from STUN server"},
    {"ErrFailedToDecodeStun", "failed to decode stun"},
    {"ErrUnexpectedStunrequestMessage", "unexpected STUN request message"},
    {"ErrInvalidChannelNumber", "channel number not in [0x4000, 0x7FFF]"},
    {"ErrBadChannelDataLength", "channelData length != len(Data)"},
    {"ErrUnexpectedEof", "unexpected EOF"},
    {"ErrInvalidRequestedFamilyValue", "invalid requested family value"},
    {"ErrPeerAddressFamilyMismatch", "peer address family mismatch"},
    {"ErrFakeErr", "fake err"},
    {"ErrTryAgain", "try again"},
    {"ErrClosed", "closed"},
    {"ErrUdpaddrCast", "UDP address cast"},
    {"ErrAlreadyClosed", "already closed"},
    {"ErrDoubleLock", "double lock"},
    {"ErrTransactionClosed", "transaction closed"},
    {"ErrWaitForResultOnNonResultTransaction", "wait_for_result called on non-result transaction"},
    {"ErrFailedToBuildRefreshRequest", "failed to build refresh request"},
    {"ErrFailedToRefreshAllocation", "failed to refresh allocation"},
    {"ErrFailedToGetLifetime", "failed to get lifetime"},
    {"ErrShortBuffer", "too short buffer"},
    {"ErrUnexpectedResponse", "unexpected response type"},
    {"ErrAllocatePacketConnMustBeSet", "allocate packet conn must be set"},
    {"ErrAllocateConnMustBeSet", "allocate conn must be set"},
    {"ErrLeveledLoggerMustBeSet", "leveled logger must be set"},
    {"ErrSameChannelDifferentPeer", "same channel different peer"},
    {"ErrNilFiveTuple", "nil five tuple"},
    {"ErrNilFiveTupleSrcAddr", "nil five tuple src addr"},
    {"ErrNilFiveTupleDstAddr", "nil five tuple dst addr"},
    {"ErrNilTurnSocket", "nil TURN socket"},
    {"ErrLifetimeZero", "lifetime zero"},
    {"ErrDupeFiveTuple", "dupe five tuple"},
    {"ErrFailedToCastUdpaddr", "failed to cast UDP address"},
    {"ErrFailedToGenerateNonce", "failed to generate nonce"},
    {"ErrFailedToSendError", "failed to send error"},
    {"ErrDuplicatedNonce", "duplicated nonce"},
    {"ErrNoSuchUser", "no such user"},
    {"ErrUnexpectedClass", "unexpected class"},
    {"ErrUnexpectedMethod", "unexpected method"},
    {"ErrFailedToHandle", "failed to handle"},
    {"ErrUnhandledStunpacket", "unhandled STUN packet"},
    {"ErrUnableToHandleChannelData", "unable to handle channel data"},
    {"ErrFailedToCreateStunpacket", "failed to create STUN packet"},
    {"ErrFailedToCreateChannelData", "failed to create channel data"},
    {"ErrRelayAlreadyAllocatedForFiveTuple", "relay already allocated for five tuple"},
    {"ErrRequestedTransportMustBeUdp", "requested transport must be udp"},
    {"ErrNoDontFragmentSupport", "no dont fragment support"},
    {"ErrRequestWithReservationTokenAndEvenPort", "request with reservation token and even port"},
    {"ErrRequestWithReservationTokenAndReqAddressFamily", "request with reservation token and req address family"},
    {"ErrNoAllocationFound", "no allocation found"},
    {"ErrNoPermission", "no permission"},
    {"ErrShortWrite", "short write"},
    {"ErrNoSuchChannelBind", "no such channel bind"},
    {"ErrFailedWriteSocket", "failed write socket"},
}};

constexpr std::array<const char*, 6> kWrapping{"ParseInt", "ParseIp", "Io", "Util", "Stun", "Other"};

}  // namespace

std::string_view kind_name(TurnErrorKind k) {
  auto i = static_cast<std::size_t>(k);
  if (i < kPlain.size()) return kPlain[i].name;
  return kWrapping[i - kPlain.size()];
}

std::string TurnError::display() const {
  switch (kind_) {
    case TurnErrorKind::ParseInt: return fmt::format("parse int: {}", payload_);
    case TurnErrorKind::ParseIp: return fmt::format("parse addr: {}", payload_);
    case TurnErrorKind::Io: return fmt::format("io error: {}", payload_);
    case TurnErrorKind::Util:
    case TurnErrorKind::Stun:
    case TurnErrorKind::Other: return payload_;
    default: return kPlain[static_cast<std::size_t>(kind_)].text;
  }
}

std::string TurnError::debug() const {
  auto i = static_cast<std::size_t>(kind_);
  if (i < kPlain.size()) return kPlain[i].name;
  return fmt::format("{}(\"{}\")", kind_name(kind_), payload_);
}

}  // namespace kavri::turn
