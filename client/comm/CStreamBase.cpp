/*
 * Turns integers and strings into big-endian wire bytes and hands each to the derived stream's
 * WriteBytes, whose result the caller gets; also shortens texts too long for the wire.
 */
#include "client/comm/CStreamBase.h"

#include <cstring>

namespace Brellix_CppComm {

std::string FitWireString(const std::string& text, size_t limit) {
  const size_t mark = sizeof kWireCutMark - 1;
  if (text.size() <= limit) return text;
  if (limit <= mark) return std::string(kWireCutMark, limit);
  auto continuation = [&text](size_t at) { return at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80; };
  // With the limit 4096 the mark takes 5 bytes, the head 2045 and the tail 2046. Head only moves
  // back and tail only forward off continuation bytes, so the result never exceeds limit.
  size_t head = (limit - mark) / 2;
  while (head > 0 && continuation(head)) --head;
  // The tail takes the room the head left.
  size_t tail = text.size() - (limit - mark - head);
  while (continuation(tail)) ++tail;
  return text.substr(0, head) + kWireCutMark + text.substr(tail);
}

int CStreamBase::WriteByte(int32_t value) {
  const uint8_t byte = static_cast<uint8_t>(value);
  return WriteBytes(1, &byte);
}

int CStreamBase::WriteInt32(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return WriteBytes(sizeof b, b);
}

int CStreamBase::WriteInt64(int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return WriteBytes(sizeof b, b);
}

int CStreamBase::WriteString(const std::string& text) {
  // Keeps the text inside frame and its size within the 16-bit prefix; 300 bytes give the prefix
  // 1, 44.
  if (text.size() > kMaxWireString) return kStringTooLong;
  uint8_t frame[2 + kMaxWireString];
  frame[0] = static_cast<uint8_t>(text.size() >> 8);
  frame[1] = static_cast<uint8_t>(text.size());
  std::memcpy(frame + 2, text.data(), text.size());
  return WriteBytes(2 + text.size(), frame);
}

}  // namespace Brellix_CppComm
