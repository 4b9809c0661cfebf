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
// The connection ended before the reply came: it can no longer come on it.
constexpr int kMsgConnectionLost = 12;

// A few words for result in a trace line ("timed out", "connection lost").
inline const char* MsgResultText(int result) {
  switch (result) {
    case kMsgOk: return "ok";
    case kMsgTimeout: return "timed out";
    case kMsgNoMessage: return "no message";
    case kMsgWriteFailed: return "write failed";
    case kMsgWrongReplyType: return "wrong reply type";
    case kMsgUnknownType: return "unknown type";
    case kMsgStreamError: return "stream error";
    case kMsgConnectionLost: return "connection lost";
    default: return "unknown";
  }
}

}  // namespace Brellix_CppComm
