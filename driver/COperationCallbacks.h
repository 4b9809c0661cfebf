// The monitor's pre- and post-operation callbacks: they decide which operations become
// change records and with which values, keeping what they learn of each open in its context.
// Records: 1 at a creation, 2 when a stream write claims a cached context, when a written
// open closes after its stream was written, or at a counted end-of-file change, 3 at a
// rename, 4 at the close of an open that set delete disposition and did not create the file,
// 5 when basic information sets a file's last-write time (unless the open created the file a
// moment ago: its creation says it all).
//
// Thread-safety: the callbacks run on the filter manager's event thread; the monitor-wide
// words they read are atomics that the port thread may change at any time.
#pragma once

#include <cstdint>
#include <functional>

#include "driver/CDbgOut.h"
#include "driver/CSmrContexts.h"
#include "driver/CSmrQueue.h"
#include "driver/MonitorSettings.h"
#include "platform/FilterManager.h"

namespace qb::driver {

// Completion contexts a pre-operation hands to its post-operation.
constexpr uintptr_t kCompletionNone = 0;
constexpr uintptr_t kCompletionDirectoryCreate = 1;
constexpr uintptr_t kCompletionRename = 2;
constexpr uintptr_t kCompletionDeleteSet = 3;
constexpr uintptr_t kCompletionDeleteCleared = 4;
constexpr uintptr_t kCompletionHardLink = 5;
constexpr uintptr_t kCompletionStreamWrite = 7;

class COperationCallbacks {
 public:
  COperationCallbacks(qb::platform::FilterManager& manager, MonitorSettings& settings,
                      CSmrContexts& contexts, CSmrQueue& queue, CDbgOut& dbg,
                      std::function<int64_t()> now);
  COperationCallbacks(const COperationCallbacks&) = delete;
  COperationCallbacks& operator=(const COperationCallbacks&) = delete;

  // The operations table for the filter manager's registration.
  std::vector<qb::platform::FilterOperation> Operations();

  qb::platform::PreOpStatus CreatePreOp(qb::platform::FilterCallbackData& data, uintptr_t& completion);
  void CreatePostOp(qb::platform::FilterCallbackData& data, uintptr_t completion);
  qb::platform::PreOpStatus WritePreOp(qb::platform::FilterCallbackData& data, uintptr_t& completion);
  void WritePostOp(qb::platform::FilterCallbackData& data, uintptr_t completion);
  qb::platform::PreOpStatus ClosePreOp(qb::platform::FilterCallbackData& data, uintptr_t& completion);
  qb::platform::PreOpStatus SetInfoPreOp(qb::platform::FilterCallbackData& data, uintptr_t& completion);
  void SetInfoPostOp(qb::platform::FilterCallbackData& data, uintptr_t completion);

  // True when the requester's process id is in the ignore list (which a 0 ends).
  bool IsProcessIgnored(const qb::platform::FilterCallbackData& data) const;

 private:
  bool Bypassed() const { return m_settings.OpMode.load() == kOpModeBypass; }
  bool IsCountedWrite(const SmrContext& context, int64_t now) const;
  // The open created the file well within the service's settling time of a creation: the
  // service takes the new file's size and times once its creation has settled.
  bool CreatedMomentsAgo(const SmrContext& context) const;

  qb::platform::FilterManager& m_manager;
  MonitorSettings& m_settings;
  CSmrContexts& m_contexts;
  CSmrQueue& m_queue;
  CDbgOut& m_dbg;
  const std::function<int64_t()> m_now;
};

}  // namespace qb::driver
