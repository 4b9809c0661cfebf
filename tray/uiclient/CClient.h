// The client end of the service pipe, as the service interface uses it. Implementations say
// which operations are thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "common/ipc/CBusMsg.h"
#include "common/ipc/CCommListener.h"

class CClient {
 public:
  virtual ~CClient() = default;
  // Starts connecting with listener (not owned); 1 when started or already running, 0 on
  // failure. A running client keeps its first listener.
  virtual int Start(CCommListener* listener) = 0;
  // Non-zero when the message was written. The caller keeps its reference.
  virtual int SendMessage(const CBusMsg* message) = 0;
  // Hands the message to the client's own thread, which sends it after those queued before:
  // the caller never waits for the service. Non-zero when queued (a connection is open and
  // the queue has room). Takes a reference of its own; the caller keeps its reference.
  virtual int QueueMessage(const CBusMsg* message) = 0;
  virtual int IsRunning() = 0;
  // Stops within timeoutMs and tells the listener the connection is closed.
  virtual void Stop(uint32_t timeoutMs) = 0;
  // The client id, item 0 of every message sent.
  virtual std::string GetName() const = 0;
};
