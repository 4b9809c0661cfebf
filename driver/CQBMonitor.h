// The change monitor as a whole: the monitor-wide state with its values at load, the entry
// (registration with the filter manager, the port, the start of filtering), the unload and
// the system probe. It owns the record queue, the contexts and their tables, the callbacks,
// the port commands, the port and the filter manager. It starts in bypass mode: until a
// client sets a mode every operation passes untouched.
//
// Thread-safety: DriverEntry and FilterUnload are called by the owner, one after the other;
// everything else runs on the filter manager's event thread and the port thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/CDbgOut.h"
#include "driver/COperationCallbacks.h"
#include "driver/CPortCommands.h"
#include "driver/CSmrContexts.h"
#include "driver/CSmrQueue.h"
#include "driver/MonitorSettings.h"
#include "platform/FilterManager.h"
#include "platform/FilterPort.h"

namespace qb::driver {

// What the system probe answers here (the code of the newest systems).
constexpr int32_t kOsVersionCurrent = 7;

struct MonitorOptions {
  std::string portPath;       // default: MonitorPortPath()
  uint32_t portPeerUid = 0;   // the only uid the port admits
  std::function<int64_t()> now;  // system time (100 ns units since 1601); default the clock
  size_t recordPoolLimit = 0;    // see CSmrQueue
};

class CQBMonitor {
 public:
  CQBMonitor(std::unique_ptr<qb::platform::FilterSystem> system, MonitorOptions options);
  ~CQBMonitor();
  CQBMonitor(const CQBMonitor&) = delete;
  CQBMonitor& operator=(const CQBMonitor&) = delete;

  // Registers, opens the port and starts filtering: 0, or the errno value of the step that
  // failed, with every earlier step undone.
  int DriverEntry();
  // Empties the lazy-write cache, closes the port, unregisters and frees every record.
  // False when a thread did not stop in time: the monitor must then not be freed.
  bool FilterUnload();
  int32_t GetCurOSVersion();

  CDbgOut& DbgOut() { return m_dbg; }
  MonitorSettings& Settings() { return m_settings; }
  CSmrQueue& Queue() { return m_queue; }
  CSmrContexts& Contexts() { return m_contexts; }
  CPortCommands& Commands() { return m_commands; }
  qb::platform::FilterManager& Manager() { return m_manager; }

 private:
  MonitorOptions m_options;
  CDbgOut m_dbg;
  MonitorSettings m_settings;
  int32_t m_osVersionCode = 0;
  qb::platform::FilterManager m_manager;
  CSmrQueue m_queue;
  CSmrContexts m_contexts;
  COperationCallbacks m_callbacks;
  CPortCommands m_commands;
  std::unique_ptr<qb::platform::FilterPort> m_port;
  bool m_registered = false;
};

}  // namespace qb::driver
