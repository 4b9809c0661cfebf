/*
 * Wires the monitor's parts to the filter manager and the port, and takes them down again. File
 * events come in on the manager's thread and pass through the operation callbacks into the
 * contexts and the record queue; commands come in on the port's thread and draw the queued records
 * out. Both threads share the queue, the contexts and the settings held here. Loading registers
 * the callbacks, opens the port and only then starts filtering; unloading waits for both threads
 * to stop before it frees the records they use.
 */
#include "driver/CQBMonitor.h"

#include <sys/utsname.h>

#include <cstdio>

#include "driver/ChangeRecord.h"
#include "platform/Clock.h"

namespace qb::driver {

namespace {
// Runs in the first member initializer, so the queue and the callbacks are built with the
// completed clock and not with an empty function.
MonitorOptions Complete(MonitorOptions options) {
  if (options.portPath.empty()) options.portPath = MonitorPortPath();
  if (!options.now) options.now = qb::platform::SystemTimeNow;
  return options;
}
}  // namespace

CQBMonitor::CQBMonitor(std::unique_ptr<qb::platform::FilterSystem> system, MonitorOptions options)
    : m_options(Complete(std::move(options))),
      m_manager(std::move(system)),
      m_queue(m_dbg, m_options.now, m_options.recordPoolLimit),
      m_contexts(m_manager, m_settings, m_dbg),
      m_callbacks(m_manager, m_settings, m_contexts, m_queue, m_dbg, m_options.now),
      m_commands(m_settings, m_contexts, m_queue, m_dbg) {}

// m_registered is set only at the end of a successful DriverEntry and cleared by a finished
// unload, so neither a failed entry nor an earlier unload is undone a second time.
CQBMonitor::~CQBMonitor() {
  if (m_registered) FilterUnload();
}

int CQBMonitor::DriverEntry() {
  m_dbg.SetFlags(0xFF);
  m_dbg.Print(kDbgAlways, "###QBMonitor: DriverEntry() called ");
  GetCurOSVersion();

  qb::platform::FilterRegistration registration;
  registration.operations = m_callbacks.Operations();
  // The downcast relies on every context set on an open being an SmrContext, as
  // CreateNewSmrContext makes them.
  registration.contextCleanup = [this](qb::platform::FilterContext& context) {
    m_contexts.ContextCleanupCallback(static_cast<SmrContext&>(context));
  };
  registration.eventsLost = [this] { m_queue.MarkRecordsLost(); };
  m_contexts.SetLossHandler([this] { m_queue.MarkRecordsLost(); });
  // A connected reader that has fallen behind gets time to catch up before the queue's limit
  // drops everything it has not read yet.
  registration.backlogged = [this] {
    // The port is made after this registration and is null until then, hence the first test.
    return m_port && m_port->IsClientConnected() && m_queue.RecordsAllocated() >= kBackloggedRecords;
  };
  registration.error = [this](const std::string& text) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: %s", text.c_str());
  };
  int status = m_manager.RegisterFilter(std::move(registration));
  if (status != 0) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: DriverEntry() FltRegisterFilter FAILED stat=%d ", status);
    m_manager.UnregisterFilter();
    return status;
  }

  qb::platform::FilterPortCallbacks port;
  port.connect = [this] { m_commands.R3Connect(); };
  port.disconnect = [this] { m_commands.R3Disconnect(); };
  port.message = [this](std::string_view input, uint8_t* output, uint32_t outputLength,
                        uint32_t outputAlignment, uint32_t& bytes) {
    return m_commands.R3Message(input, output, outputLength, outputAlignment, bytes);
  };
  port.replied = [this](bool sent) { m_queue.Replied(sent); };
  port.attach = [this](const std::string& path) { return m_manager.AttachVolume(path); };
  port.list = [this] { return m_manager.ListVolumes(); };
  port.scope = [this](std::vector<std::string> folders) {
    m_manager.SetScope(std::move(folders));
    return qb::platform::kStatusSuccess;
  };
  port.hold = [this](std::string_view input, uint32_t waitedMs) { return m_commands.HoldMs(input, waitedMs); };
  // The port is given a pointer to the queue's event. m_port is declared after m_queue, so it is
  // destroyed first and the event outlives it.
  port.arrived = &m_queue.Arrived();
  m_port = std::make_unique<qb::platform::FilterPort>(m_options.portPath, m_options.portPeerUid, std::move(port));
  status = m_port->Open();
  if (status != 0) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: DriverEntry FltCreateCommunicationPort FAILED stat=%d ", status);
    m_port.reset();
    m_manager.UnregisterFilter();
    return status;
  }

  // Comes last, so that the first event already finds the port and its handlers in place.
  status = m_manager.StartFiltering();
  if (status != 0) {
    m_port->Close();
    m_port.reset();
    m_manager.UnregisterFilter();
    m_queue.EmptyOutputBufferList();
    return status;
  }
  m_registered = true;
  return 0;
}

bool CQBMonitor::FilterUnload() {
  m_dbg.Print(kDbgVerbose, "###QBMonitor: FilterUnload() ");
  // Raised and not lowered again, so the lazy-write cache stays closed: on a first unload the
  // cleanup below takes the count from 1 to 2 and back to 1, and AddSmrToLazyWriteCache refuses
  // contexts at any count but 0.
  m_settings.ShutdownCount.fetch_add(1);
  m_dbg.Print(kDbgVerbose, "###QBMonitor: FilterUnload() Calling CleanupLazyWriteCache()...");
  m_contexts.CleanupLazyWriteCache();
  m_dbg.Print(kDbgVerbose, "###QBMonitor: FilterUnload() Calling FltCloseCommunicationPort()...");
  if (m_port && !m_port->Close()) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: FilterUnload() port thread did not stop, left running");
    return false;
  }
  m_dbg.Print(kDbgVerbose, "###QBMonitor: FilterUnload() Calling FltUnregisterFilter()...");
  if (!m_manager.UnregisterFilter()) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: FilterUnload() event thread did not stop, left running");
    return false;
  }
  m_registered = false;
  m_dbg.Print(kDbgVerbose, "###QBMonitor: FilterUnload() Calling EmptyOutputBufferList()...");
  // Records of a reply that was not confirmed go back to the queue first, or the emptying below
  // would miss them. Both threads have stopped by now.
  m_queue.Replied(false);
  m_queue.EmptyOutputBufferList();
  m_dbg.Print(kDbgVerbose, "###QBMonitor: FilterUnload() Calling ExDeleteNPagedLookasideList()...");
  return true;
}

// The kernel release goes to the trace only: 6.8 for a release of 6.8.0, 0.0 when uname fails. The
// answer is kOsVersionCurrent either way; not being 0, it also marks the probe as done, so later
// calls return at once.
int32_t CQBMonitor::GetCurOSVersion() {
  if (m_osVersionCode != 0) return m_osVersionCode;
  int major = 0;
  int minor = 0;
  utsname name{};
  if (::uname(&name) == 0) std::sscanf(name.release, "%d.%d", &major, &minor);
  m_dbg.Print(kDbgVerbose, "###QBMonitor: GetCurOSVersion() Linux kernel %d.%d", major, minor);
  m_osVersionCode = kOsVersionCurrent;
  return m_osVersionCode;
}

}  // namespace qb::driver
