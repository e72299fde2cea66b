// The one error type of the TURN client, its transactions and its relay connection:
// 79 kinds, each with a name (its debug form) and a display text. Five kinds wrap an
// error of another layer (STUN codec, network, operating system, parsers), `Other`
// carries a text. Two failure texts embed a kind's name, so names are part of behaviour.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kavri/runtime/result.hpp"

namespace kavri::turn {

enum class TurnErrorKind : std::uint8_t {
  ErrRelayAddressInvalid,
  ErrNoAvailableConns,
  ErrConnUnset,
  ErrListenerUnset,
  ErrListeningAddressInvalid,
  ErrRelayAddressGeneratorUnset,
  ErrMaxRetriesExceeded,
  ErrMaxPortNotZero,
  ErrMinPortNotZero,
  ErrMaxPortLessThanMinPort,
  ErrNilConn,
  ErrTodo,
  ErrAlreadyListening,
  ErrFailedToClose,
  ErrFailedToRetransmitTransaction,
  ErrAllRetransmissionsFailed,
  ErrChannelBindNotFound,
  ErrStunserverAddressNotSet,
  ErrOneAllocateOnly,
  ErrAlreadyAllocated,
  ErrNonStunmessage,
  ErrFailedToDecodeStun,
  ErrUnexpectedStunrequestMessage,
  ErrInvalidChannelNumber,
  ErrBadChannelDataLength,
  ErrUnexpectedEof,
  ErrInvalidRequestedFamilyValue,
  ErrPeerAddressFamilyMismatch,
  ErrFakeErr,
  ErrTryAgain,
  ErrClosed,
  ErrUdpaddrCast,
  ErrAlreadyClosed,
  ErrDoubleLock,
  ErrTransactionClosed,
  ErrWaitForResultOnNonResultTransaction,
  ErrFailedToBuildRefreshRequest,
  ErrFailedToRefreshAllocation,
  ErrFailedToGetLifetime,
  ErrShortBuffer,
  ErrUnexpectedResponse,
  ErrAllocatePacketConnMustBeSet,
  ErrAllocateConnMustBeSet,
  ErrLeveledLoggerMustBeSet,
  ErrSameChannelDifferentPeer,
  ErrNilFiveTuple,
  ErrNilFiveTupleSrcAddr,
  ErrNilFiveTupleDstAddr,
  ErrNilTurnSocket,
  ErrLifetimeZero,
  ErrDupeFiveTuple,
  ErrFailedToCastUdpaddr,
  ErrFailedToGenerateNonce,
  ErrFailedToSendError,
  ErrDuplicatedNonce,
  ErrNoSuchUser,
  ErrUnexpectedClass,
  ErrUnexpectedMethod,
  ErrFailedToHandle,
  ErrUnhandledStunpacket,
  ErrUnableToHandleChannelData,
  ErrFailedToCreateStunpacket,
  ErrFailedToCreateChannelData,
  ErrRelayAlreadyAllocatedForFiveTuple,
  ErrRequestedTransportMustBeUdp,
  ErrNoDontFragmentSupport,
  ErrRequestWithReservationTokenAndEvenPort,
  ErrRequestWithReservationTokenAndReqAddressFamily,
  ErrNoAllocationFound,
  ErrNoPermission,
  ErrShortWrite,
  ErrNoSuchChannelBind,
  ErrFailedWriteSocket,
  ParseInt,
  ParseIp,
  Io,
  Util,
  Stun,
  Other,
};

inline constexpr std::size_t kTurnErrorKindCount = 79;

// The kind's name exactly as declared ("ErrAllRetransmissionsFailed").
std::string_view kind_name(TurnErrorKind k);

class TurnError {
 public:
  TurnError(TurnErrorKind kind) : kind_(kind) {}  // NOLINT: kinds convert implicitly
  TurnError(TurnErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  static TurnError stun(std::string text) { return {TurnErrorKind::Stun, std::move(text)}; }
  static TurnError util(std::string text) { return {TurnErrorKind::Util, std::move(text)}; }
  static TurnError io(std::string text) { return {TurnErrorKind::Io, std::move(text)}; }
  static TurnError parse_ip(std::string text) { return {TurnErrorKind::ParseIp, std::move(text)}; }
  static TurnError parse_int(std::string text) { return {TurnErrorKind::ParseInt, std::move(text)}; }
  static TurnError other(std::string text) { return {TurnErrorKind::Other, std::move(text)}; }

  TurnErrorKind kind() const { return kind_; }
  // The wrapped error's text, or the text of `Other`; empty for the plain kinds.
  const std::string& payload() const { return payload_; }

  // Display text: "try again", "io error: {}", "parse addr: {}", the wrapped text alone for
  // Stun and Util, the text itself for Other.
  std::string display() const;
  // Debug form: the name, followed for wrapping kinds by the wrapped value in parentheses.
  std::string debug() const;
  // As a project error, for callers above the TURN client.
  Error to_error() const { return Error(display()); }

  bool operator==(const TurnError&) const = default;

 private:
  TurnErrorKind kind_;
  std::string payload_;
};

template <class T = void>
using TurnResult = std::expected<T, TurnError>;

inline std::unexpected<TurnError> turn_fail(TurnError e) { return std::unexpected<TurnError>(std::move(e)); }

}  // namespace kavri::turn
