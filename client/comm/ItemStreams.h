// Items: the raw data some messages carry after their body. Two framings exist on the wire:
// a length-prefixed item (int64 byte count n, then n bytes) and a block-framed item (blocks
// of int32 length L and L bytes, ending after a block of length 0 or after a block shorter
// than the block size both sides use). Implementations belong to one thread at a time.
#pragma once

#include <cstdint>

namespace Brellix_CppComm {

class CMessage;
class CStreamBase;

// Writes the item of an outgoing message after its body; non-zero on success.
class CItemStreamer {
 public:
  virtual ~CItemStreamer() = default;
  virtual int StreamItem(CStreamBase& stream) = 0;
};

// Reads the item of an incoming message (message may be nullptr); non-zero on success.
class CItemReceiver {
 public:
  virtual ~CItemReceiver() = default;
  virtual int ReceiveItem(CStreamBase& stream, CMessage* message, int64_t& bytes) = 0;
};

// Finds the receiver for the item of an incoming message, or none. With owns set on return
// the message deletes the receiver when it is destroyed.
class CReceiverCreator {
 public:
  virtual ~CReceiverCreator() = default;
  virtual CItemReceiver* CreateReceiver(int32_t type, int32_t version, const char* itemName,
                                        int& owns, CMessage* request) = 0;
};

// Reads the int64 count of a length-prefixed item: 0, or kMsgStreamError for a count below 0
// or above maxLength (checked before anything is allocated for it), or the read's failure.
int ReadItemLength(CStreamBase& stream, int64_t maxLength, int64_t& length);

// An input stream over a block-framed item.
class CBlockInstream {
 public:
  CBlockInstream(CStreamBase* stream, int32_t blockSize) : m_stream(stream), m_blockSize(blockSize) {}

  // Places up to size bytes of the item at the start of buffer (offset is not used) and
  // answers their count, 0 at the end of the item, or a negative stream error (-kMsgStreamError
  // for a negative block length).
  int Read(void* buffer, int offset, int size);
  bool IsEnded() const { return m_ended; }

 private:
  CStreamBase* m_stream;
  int32_t m_blockSize;
  int64_t m_position = 0;  // inside the current block, counted from its length field
  int32_t m_blockLength = 0;
  bool m_ended = false;
};

}  // namespace Brellix_CppComm
