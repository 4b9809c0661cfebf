/*
 * Parses the delta stream with a state machine whose whole progress sits in members, so a command
 * may be split at any byte between two Feed calls. Feed consumes bytes, StartCommand picks the
 * next state from an opcode, and FinishParameters acts once the last parameter byte is in. Literal
 * bytes are counted and skipped, while copies go to the handler. Both advance m_newLength, which
 * is how a copy learns its place in the new file.
 */
#include "client/jobs/CDeltaCommandReader.h"

#include <algorithm>

namespace QuilletBackup_Client {

namespace {

constexpr uint32_t kDeltaMagic = 0x72730236;
constexpr uint8_t kOpEnd = 0x00;
constexpr uint8_t kOpLastImmediateLiteral = 0x40;
constexpr uint8_t kOpFirstLiteralN = 0x41;
constexpr uint8_t kOpLastLiteralN = 0x44;
constexpr uint8_t kOpFirstCopy = 0x45;
constexpr uint8_t kOpLastCopy = 0x54;

}  // namespace

bool CDeltaCommandReader::StartCommand(uint8_t opcode) {
  if (opcode == kOpEnd) {
    m_state = State::kEnded;
    return true;
  }
  if (opcode <= kOpLastImmediateLiteral) {
    m_literalLeft = opcode;
    m_literalBytes += opcode;
    m_newLength += opcode;
    m_state = State::kLiteral;
    return true;
  }
  if (opcode <= kOpLastLiteralN) {
    m_copy = false;
    m_sizes[0] = 1 << (opcode - kOpFirstLiteralN);
    m_sizes[1] = 0;
  } else if (opcode <= kOpLastCopy) {
    // The offset from 0x45 is two base-4 digits, each an exponent of two. Opcode 0x4A gives 5, so
    // 5 / 4 = 1 and 5 % 4 = 1: a 2-byte position and a 2-byte length.
    const int kind = opcode - kOpFirstCopy;
    m_copy = true;
    m_sizes[0] = 1 << (kind / 4);
    m_sizes[1] = 1 << (kind % 4);
  } else {
    return false;
  }
  m_parameter = 0;
  m_parameterBytes = 0;
  m_values[0] = m_values[1] = 0;
  m_state = State::kParameters;
  return true;
}

void CDeltaCommandReader::FinishParameters() {
  if (m_copy) {
    // The handler must run before the addition, because the copied bytes land at the length
    // reached so far.
    m_onCopy(m_values[0], m_values[1], m_newLength);
    m_newLength += m_values[1];
    m_state = State::kOpcode;
    return;
  }
  m_literalLeft = m_values[0];
  m_literalBytes += m_values[0];
  m_newLength += m_values[0];
  m_state = m_literalLeft != 0 ? State::kLiteral : State::kOpcode;
}

bool CDeltaCommandReader::Feed(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    switch (m_state) {
      case State::kMagic:
        m_magic = m_magic << 8 | data[i++];
        if (++m_magicBytes == 4) m_state = m_magic == kDeltaMagic ? State::kOpcode : State::kMalformed;
        break;
      case State::kOpcode:
        if (!StartCommand(data[i++])) m_state = State::kMalformed;
        break;
      case State::kParameters:
        m_values[m_parameter] = m_values[m_parameter] << 8 | data[i++];
        if (++m_parameterBytes == m_sizes[m_parameter]) {
          m_parameterBytes = 0;
          ++m_parameter;
          if (m_parameter == 2 || m_sizes[m_parameter] == 0) FinishParameters();
        }
        break;
      case State::kLiteral: {
        // The minimum is taken in 64 bits, so a literal longer than size_t can hold is not cut
        // before the comparison.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(m_literalLeft, size - i));
        i += n;
        m_literalLeft -= n;
        if (m_literalLeft == 0) m_state = State::kOpcode;
        break;
      }
      case State::kEnded:
        // Nothing follows the end command.
        m_state = State::kMalformed;
        return false;
      case State::kMalformed:
        return false;
    }
  }
  return m_state != State::kMalformed;
}

}  // namespace QuilletBackup_Client
