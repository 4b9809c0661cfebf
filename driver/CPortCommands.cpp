/*
 * Serves the client end of the monitor's port: it tracks whether a client is connected and carries
 * out its command messages. R3Message checks the size and command number, then changes the shared
 * settings that the operation callbacks read, or fills the output buffer with queued records or
 * the version. HoldMs looks at the same input but only asks the queue how long a log request may
 * wait.
 */
#include "driver/CPortCommands.h"

#include <algorithm>

#include "platform/Clock.h"

#include "platform/ByteOrder.h"
#include "platform/FilterPortEnvelope.h"

namespace qb::driver {

using namespace qb::platform;

CPortCommands::CPortCommands(MonitorSettings& settings, CSmrContexts& contexts, CSmrQueue& queue, CDbgOut& dbg)
    : m_settings(settings), m_contexts(contexts), m_queue(queue), m_dbg(dbg) {}

void CPortCommands::R3Connect() {
  m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Connect() ");
  m_goneAtMs.store(0);
  // exchange returns the former state, so a second connect without a disconnect is logged but
  // still leaves the client connected.
  if (m_clientPort.exchange(true)) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: R3Connect() *** ERROR *** Called with existing ClientPort value !!!");
  }
}

void CPortCommands::R3Disconnect() {
  m_clientPort.store(false);
  // A stamp of 0 means that no client has gone, so a clock reading of 0 is stored as 1.
  m_goneAtMs.store(std::max<uint64_t>(1, qb::platform::MonotonicMs()));
  m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Disconnect() ");
}

bool CPortCommands::ClientGoneFor(uint64_t ms) const {
  // Loaded once, because R3Connect may clear it between the test and the subtraction. Gone at 5000
  // and now 8000 gives true for 3000 and false for 3001.
  const uint64_t goneAt = m_goneAtMs.load();
  return goneAt != 0 && qb::platform::MonotonicMs() - goneAt >= ms;
}

uint32_t CPortCommands::HoldMs(std::string_view input, uint32_t waitedMs) {
  if (input.size() < kDrvCommandSize) return 0;
  if (ReadDrvCommand(reinterpret_cast<const uint8_t*>(input.data())).Command != kCmdGetSmrLog) return 0;
  return m_queue.HoldMs(waitedMs);
}

int32_t CPortCommands::R3Message(std::string_view input, uint8_t* output, uint32_t outputLength,
                                 uint32_t outputAlignment, uint32_t& bytes) {
  bytes = 0;
  if (input.size() < kDrvCommandSize) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: R3Message() ERROR - NULL or too small input buffer ");
    return kStatusInvalidParameter;
  }
  const DrvCommand command = ReadDrvCommand(reinterpret_cast<const uint8_t*>(input.data()));
  // This bound relies on kCmdGetKVVersion being the highest command number; a command added above
  // it would be refused here.
  if (command.Command > kCmdGetKVVersion) {
    m_dbg.Print(kDbgErrors, "###QBMonitor: R3Message() ERROR - Unknown command ");
    return kStatusInvalidParameter;
  }
  switch (command.Command) {
    case kCmdGetSmrLog: {
      if (outputLength == 0) return kStatusInvalidParameter;
      if (outputAlignment % 4 != 0) return kStatusDatatypeMisalignment;
      const int32_t status = m_queue.GetQueuedSmrs(output, outputLength, bytes);
      if (status != kStatusNoMoreEntries) {
        m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Message() GetSmrLog status=%d", status);
      }
      return status;
    }
    case kCmdSetDbgOutFlags:
      // Printed before the change, so the old flags decide whether this line appears.
      m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Message() SetDbgOutFlags %8.8X", command.Value);
      m_dbg.SetFlags(command.Value);
      break;
    case kCmdSetOpModeBypass:
      m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Message() SetOpModeBypass ");
      // The mode is stored before the cache is emptied, so that callbacks entered from then on
      // return before they can add to it.
      m_settings.OpMode.store(kOpModeBypass);
      m_settings.ShutdownCount.fetch_add(1);
      m_contexts.CleanupLazyWriteCache();
      m_settings.ShutdownCount.fetch_sub(1);
      break;
    case kCmdSetOpModeNoLog:
      m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Message() SetOpModeNoLog ");
      m_settings.OpMode.store(kOpModeNoLog);
      break;
    case kCmdSetOpModeDropLog:
      m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Message() SetOpModeDropLog ");
      m_settings.OpMode.store(kOpModeDropLog);
      break;
    case kCmdSetOpModeNormal:
      m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Message() SetOpModeNormal ");
      m_settings.OpMode.store(kOpModeNormal);
      break;
    case kCmdSetProcessIgnoreList:
      // Each id is stored separately, and the first 0 ends the list for its reader.
      for (size_t i = 0; i < kDrvCommandPids; ++i) m_settings.ProcessIgnoreList[i].store(command.ProcessIds[i]);
      m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Message() SetProcessIgnoreList ");
      break;
    case kCmdSetWriteReportInterval:
      // Milliseconds become 100 ns units: 5000 gives 50000000. The value is widened first because
      // the product outgrows 32 bits from 429497 ms on.
      m_settings.WriteReportInterval.store(int64_t{command.Value} * 10000);
      m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Message() SetWriteReportInterval=%dms ", command.Value);
      break;
    case kCmdGetKVVersion:
      m_dbg.Print(kDbgVerbose, "###QBMonitor: R3Message() GetKVVersion");
      if (outputLength < kMonitorVersionSize) {
        m_dbg.Print(kDbgErrors, "###QBMonitor: R3Message() GetKVVersion ERROR OutputBuffer too small ");
        return kStatusInvalidParameter;
      }
      if (outputAlignment % 4 != 0) return kStatusDatatypeMisalignment;
      // Major version in bytes 0 and 1, minor in 2 and 3, low byte first.
      StoreLe16(output, kMonitorVersionMajor);
      StoreLe16(output + 2, kMonitorVersionMinor);
      bytes = kMonitorVersionSize;
      break;
  }
  return kStatusSuccess;
}

}  // namespace qb::driver
