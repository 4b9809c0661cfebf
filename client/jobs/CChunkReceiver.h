// Takes the chunk items of one download. Reference counted, so that the storage connection
// can read an item into it on the connection's read thread without holding the queue lock
// while the job that owns it may end.
#pragma once

#include <cstdint>

#include "common/CBaseRefCountObj.h"

namespace Brellix_CppComm {
class CMessage;
class CStreamBase;
}  // namespace Brellix_CppComm

namespace QuilletBackup_Client {

class CChunkReceiver : public CBaseRefCountObj {
 public:
  // Reads the chunk item of message from stream, counting its bytes; non-zero on success.
  virtual int ReceiveChunk(Brellix_CppComm::CStreamBase& stream, Brellix_CppComm::CMessage* message,
                           int64_t& bytes) = 0;
};

}  // namespace QuilletBackup_Client
