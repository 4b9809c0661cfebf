// Reads the commands of an rsync delta stream as it is produced, piece by piece: the magic
// (72 73 02 36), then commands until the end command 00. A literal command 01..40 carries
// its length in the opcode, 41..44 in a big-endian parameter of 1, 2, 4 or 8 bytes, followed
// by the literal bytes; a copy command 45..54 carries a basis position and a length, each a
// big-endian parameter of 1, 2, 4 or 8 bytes (the opcode's offset from 45 picks the two
// sizes, four by four). Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace QuilletBackup_Client {

class CDeltaCommandReader {
 public:
  // Called for every copy command: the basis position and length, and where the copied bytes
  // land in the new file.
  using CopyHandler = std::function<void(uint64_t position, uint64_t length, uint64_t newOffset)>;

  explicit CDeltaCommandReader(CopyHandler onCopy) : m_onCopy(std::move(onCopy)) {}

  // Takes the next bytes of the stream; false once the stream is malformed.
  bool Feed(const uint8_t* data, size_t size);

  bool IsEnded() const { return m_state == State::kEnded; }
  bool IsMalformed() const { return m_state == State::kMalformed; }
  uint64_t LiteralBytes() const { return m_literalBytes; }
  // Bytes of the new file described so far.
  uint64_t NewLength() const { return m_newLength; }

 private:
  enum class State { kMagic, kOpcode, kParameters, kLiteral, kEnded, kMalformed };

  // Starts the command of opcode; false for a reserved one.
  bool StartCommand(uint8_t opcode);
  void FinishParameters();

  CopyHandler m_onCopy;
  State m_state = State::kMagic;
  uint32_t m_magic = 0;
  int m_magicBytes = 0;
  bool m_copy = false;
  int m_sizes[2] = {0, 0};  // parameter sizes in bytes; the second is 0 for a literal
  int m_parameter = 0;      // which parameter is being read
  int m_parameterBytes = 0;
  uint64_t m_values[2] = {0, 0};
  uint64_t m_literalLeft = 0;
  uint64_t m_literalBytes = 0;
  uint64_t m_newLength = 0;
};

}  // namespace QuilletBackup_Client
