// Result codes of the messaging layer's operations.
#pragma once

namespace Brellix_CppComm {

constexpr int kMsgOk = 0;
// No message or no reply within the time given.
constexpr int kMsgTimeout = 4;
// No message given, or the messenger has no stream or no factory.
constexpr int kMsgNoMessage = 7;
// Writing a message failed; the messenger has disconnected.
constexpr int kMsgWriteFailed = 8;
// A reply arrived but has the wrong type.
constexpr int kMsgWrongReplyType = 9;
// An incoming message type that the factory does not create.
constexpr int kMsgUnknownType = 10;
// A stream error, a failed connect, a failed read of an incoming message, or a length or
// count from the peer that cannot be right.
constexpr int kMsgStreamError = 11;

}  // namespace Brellix_CppComm
