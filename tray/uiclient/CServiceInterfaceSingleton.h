// The file-manager extension's one service interface per process, created by the first
// handler that needs it and destroyed when the extension is unloaded. A host that must not
// talk to the service blocks it before the first handler. Thread-safe.
#pragma once

#include <memory>

#include "tray/uiclient/CQBServiceInterface.h"

class CServiceInterfaceSingleton {
 public:
  // Creates and starts the interface (no notify window) on the first call, unless blocked;
  // counts the users.
  static void AddRef();
  // At unload: goodbye, and the interface goes once its last holder lets go of it.
  static void Release();
  static void SetBlocked(bool blocked);
  // The interface, or nullptr before the first AddRef, after Release and in a blocked host.
  static std::shared_ptr<CQBServiceInterface> Get();
  static int GetUserCount();
};
