/*
 * Builds and parses the messages of the port. Writers store fields at fixed offsets, and readers
 * check the lengths before they touch a request or reply, so a refused one leaves the caller's
 * struct as it was. A large scope passes through two layers: WritePortScope makes the inputs, each
 * still to be framed by WritePortRequest, and ReadPortScope takes the kind and input that
 * ReadPortRequest gave.
 */
#include "platform/FilterPortEnvelope.h"

#include "platform/ByteOrder.h"

namespace qb::platform {

// input must not view out's own memory, which is cleared and overwritten before input is appended.
bool WritePortRequest(std::string& out, uint32_t kind, uint32_t outputLength, uint32_t outputAlignment,
                      std::string_view input) {
  out.clear();
  if (input.size() > kPortMaxInput) return false;
  out.resize(kPortRequestHeaderSize);
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  StoreLe32(p, kind);
  StoreLe32(p + 4, outputLength);
  StoreLe32(p + 8, outputAlignment);
  StoreLe32(p + 12, static_cast<uint32_t>(input.size()));
  out.append(input);
  return true;
}

std::string WritePortRequest(uint32_t kind, uint32_t outputLength, uint32_t outputAlignment,
                             std::string_view input) {
  std::string message;
  // The result can be dropped: a refused input leaves message empty, while an accepted one has at
  // least the 16 header bytes.
  WritePortRequest(message, kind, outputLength, outputAlignment, input);
  return message;
}

bool ReadPortRequest(std::string_view message, PortRequest& out) {
  if (message.size() < kPortRequestHeaderSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  const uint32_t inputLength = LoadLe32(p + 12);
  // The size check above keeps this subtraction from wrapping. A 20-byte message must state
  // exactly 4, so cut and overlong messages are both refused.
  if (inputLength > kPortMaxInput || inputLength != message.size() - kPortRequestHeaderSize) {
    return false;
  }
  out.kind = LoadLe32(p);
  out.outputLength = LoadLe32(p + 4);
  out.outputAlignment = LoadLe32(p + 8);
  out.input = message.substr(kPortRequestHeaderSize);
  return true;
}

void WritePortReplyHeader(uint8_t* message, int32_t status, uint32_t bytes) {
  // The cast keeps the bit pattern, so 0xC0000022 travels as the bytes 22 00 00 C0.
  StoreLe32(message, static_cast<uint32_t>(status));
  StoreLe32(message + 4, bytes);
}

bool ReadPortReply(std::string_view message, PortReply& out) {
  if (message.size() < kPortReplyHeaderSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  if (LoadLe32(p + 4) != message.size() - kPortReplyHeaderSize) return false;
  out.status = static_cast<int32_t>(LoadLe32(p));
  out.output = message.substr(kPortReplyHeaderSize);
  return true;
}

bool WritePortScope(const std::vector<std::string>& folders, std::vector<PortScopeRequest>& out) {
  out.clear();
  std::string all;
  for (const std::string& folder : folders) all.append(folder).push_back('\0');
  if (all.size() <= kPortMaxInput) {
    out.push_back({kPortScope, std::move(all)});
    return true;
  }
  // Whole folders to a part, each part as full as a request allows.
  const size_t room = kPortMaxInput - kPortScopePartHeaderSize;
  std::string part;
  for (const std::string& folder : folders) {
    // The 1 is for the closing zero byte, so the longest folder here has 65531 bytes. Parts
    // already made are cleared, so the caller gets no half scope.
    if (folder.size() + 1 > room || folder.find('\0') != std::string::npos) {
      out.clear();
      return false;
    }
    // With three folders of 30000 bytes, the first two fill part 0 (60002 bytes) and the third
    // goes into the closing kPortScope. A part closed here is not empty, since a folder alone
    // fits.
    if (part.size() + folder.size() + 1 > room) {
      std::string input(kPortScopePartHeaderSize, '\0');
      // The count of parts made so far is the number of this one: 0, 1, 2.
      StoreLe32(reinterpret_cast<uint8_t*>(input.data()), static_cast<uint32_t>(out.size()));
      out.push_back({kPortScopePart, input + part});
      part.clear();
    }
    part.append(folder).push_back('\0');
  }
  out.push_back({kPortScope, std::move(part)});
  return true;
}

bool ReadPortScope(uint32_t kind, std::string_view input, uint32_t& part, std::vector<std::string>& folders) {
  folders.clear();
  part = 0;
  if (kind == kPortScopePart) {
    if (input.size() < kPortScopePartHeaderSize) return false;
    part = LoadLe32(reinterpret_cast<const uint8_t*>(input.data()));
    input.remove_prefix(kPortScopePartHeaderSize);
  }
  size_t at = 0;
  while (at < input.size()) {
    size_t end = input.find('\0', at);
    // A last folder without its zero byte is taken up to the end of the input. Empty input gives
    // no folders and is still a success.
    if (end == std::string_view::npos) end = input.size();
    folders.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

void WritePortConnectAnswer(uint8_t* answer, int32_t status) {
  StoreLe32(answer, static_cast<uint32_t>(status));
}

int32_t ReadPortConnectAnswer(const uint8_t* answer) {
  return static_cast<int32_t>(LoadLe32(answer));
}

}  // namespace qb::platform
