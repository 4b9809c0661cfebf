// The framing of a filter's communication port over a SOCK_SEQPACKET socket, one reader and
// one writer per message, used by both ends; and the statuses the port answers with.
// All integers are little-endian. Functions are thread-safe.
//
// On connect the server sends one 4-byte status: 0 accepted, else the refusal.
//
// Request, one message:
//   offset  size  field
//   0       4     kind                 kPortCommand, kPortAttach, kPortList, kPortScope,
//                                      kPortWaitCommand or kPortScopePart
//   4       4     output length        bytes the caller can take back
//   8       4     output alignment     the caller's buffer address modulo 4
//   12      4     input length         bytes that follow
//   16      n     input                a command block, a mount path, the scope's folders
//                                      (each ending with a zero byte; for kPortScopePart
//                                      after a 4-byte part number), or nothing
//
// Reply, one message:
//   0       4     status               signed
//   4       4     byte count           bytes that follow, at most the output length
//   8       n     output
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::platform {

constexpr uint32_t kPortCommand = 0;  // a command block for the filter
constexpr uint32_t kPortAttach = 1;   // attach the filter to the mount named in the input
constexpr uint32_t kPortList = 2;     // the attached mounts, each ending with a zero byte
// The folders whose changes the filter reports (a path is in them when one of them begins
// it); none: every change. A folder with "!" in front is left out of the others, unless one
// of them lies as deep in it. The names of a folder that several mounts show are those in
// them.
constexpr uint32_t kPortScope = 3;
// A command block as kPortCommand; a GetSmrLog that finds fewer records than one reply holds
// waits for more: it is answered once a reply's worth is queued, kPortGatherMs after the first
// record came, or kPortWaitMs after the request, with what there is then (maybe nothing).
constexpr uint32_t kPortWaitCommand = 4;
constexpr uint32_t kPortGatherMs = 20;
constexpr uint32_t kPortWaitMs = 250;
// A scope too large for one request goes in parts: each kPortScopePart carries its number
// (0 begins a scope anew, then 1, 2, ...) and some of the folders; the kPortScope that follows
// carries the last of them and sets the whole scope. A part out of order is refused, and
// parts not yet ended by a kPortScope are dropped when the client goes.
constexpr uint32_t kPortScopePart = 5;
constexpr size_t kPortScopePartHeaderSize = 4;

constexpr size_t kPortConnectAnswerSize = 4;
constexpr size_t kPortRequestHeaderSize = 16;
constexpr size_t kPortReplyHeaderSize = 8;
constexpr size_t kPortMaxInput = 65536;
// The most output one reply carries: forty 4872-byte records, so that the whole message
// stays within a local socket's default send buffer.
constexpr size_t kPortMaxOutput = 40 * 4872;

// Statuses (NTSTATUS values, as the filter's callers know them).
constexpr int32_t kStatusSuccess = 0;
constexpr int32_t kStatusDatatypeMisalignment = static_cast<int32_t>(0x80000002u);
constexpr int32_t kStatusNoMoreEntries = static_cast<int32_t>(0x8000001Au);
constexpr int32_t kStatusAlreadyAttached = static_cast<int32_t>(0x801F0012u);
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000Du);
constexpr int32_t kStatusAccessDenied = static_cast<int32_t>(0xC0000022u);
constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023u);
constexpr int32_t kStatusNotSupported = static_cast<int32_t>(0xC00000BBu);
constexpr int32_t kStatusConnectionCountLimit = static_cast<int32_t>(0xC0000236u);

struct PortRequest {
  uint32_t kind = kPortCommand;
  uint32_t outputLength = 0;
  uint32_t outputAlignment = 0;
  std::string_view input;  // a view into the message read
};

struct PortReply {
  int32_t status = kStatusSuccess;
  std::string_view output;  // a view into the message read
};

// The request as one message into out (its memory kept for the next one). Inputs longer
// than kPortMaxInput are not sent (out empty, false).
bool WritePortRequest(std::string& out, uint32_t kind, uint32_t outputLength, uint32_t outputAlignment,
                      std::string_view input);
// The same as a new string (empty for a refused input).
std::string WritePortRequest(uint32_t kind, uint32_t outputLength, uint32_t outputAlignment,
                             std::string_view input);
// False for a message shorter than the header, an input length other than the bytes that
// follow, or an input longer than kPortMaxInput.
bool ReadPortRequest(std::string_view message, PortRequest& out);

// Writes the reply header in front of output bytes already placed at
// message + kPortReplyHeaderSize.
void WritePortReplyHeader(uint8_t* message, int32_t status, uint32_t bytes);
// False for a message shorter than the header or a byte count other than the bytes that
// follow.
bool ReadPortReply(std::string_view message, PortReply& out);

// One request of a scope: its kind and its input.
struct PortScopeRequest {
  uint32_t kind = kPortScope;
  std::string input;
};
// The requests that carry folders as a scope: one kPortScope when they fit, else numbered
// kPortScopePart requests and a last kPortScope. False (out empty) when a folder alone does
// not fit a request or holds a zero byte.
bool WritePortScope(const std::vector<std::string>& folders, std::vector<PortScopeRequest>& out);
// The folders of a kPortScope input, or of a kPortScopePart input after its number (put in
// part). False for a part without its number.
bool ReadPortScope(uint32_t kind, std::string_view input, uint32_t& part, std::vector<std::string>& folders);

void WritePortConnectAnswer(uint8_t* answer, int32_t status);
int32_t ReadPortConnectAnswer(const uint8_t* answer);

}  // namespace qb::platform
