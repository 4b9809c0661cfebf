#include "platform/FilterPortEnvelope.h"

#include "platform/ByteOrder.h"

namespace qb::platform {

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
  WritePortRequest(message, kind, outputLength, outputAlignment, input);
  return message;
}

bool ReadPortRequest(std::string_view message, PortRequest& out) {
  if (message.size() < kPortRequestHeaderSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  const uint32_t inputLength = LoadLe32(p + 12);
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

void WritePortConnectAnswer(uint8_t* answer, int32_t status) {
  StoreLe32(answer, static_cast<uint32_t>(status));
}

int32_t ReadPortConnectAnswer(const uint8_t* answer) {
  return static_cast<int32_t>(LoadLe32(answer));
}

}  // namespace qb::platform
