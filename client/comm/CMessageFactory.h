// Creates incoming messages by type for the messenger. Implementations are set up before
// any connection is made and are then used by read threads without further locking.
#pragma once

#include <cstdint>

namespace Brellix_CppComm {

class CMessage;

class CMessageFactory {
 public:
  virtual ~CMessageFactory() = default;
  // A new message with one reference, or nullptr for a type this factory does not create.
  // request is the waiting request the reply was matched to, or nullptr.
  virtual CMessage* CreateMessage(int32_t type, int32_t version, CMessage* request) = 0;
  // The type of the request that a message of this type answers, or -1.
  virtual int32_t GetRequestType(int32_t type) = 0;
};

}  // namespace Brellix_CppComm
