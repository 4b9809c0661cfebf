// The extension's one status-query thread: it asks the service for the status of each path
// handed to it, one at a time, so that no file-manager thread ever waits on the service, and
// hands every answer back to the main context. While emblems depend on the service
// (CShellRefresh::HasNotedPaths) and nothing was asked for kWatchIntervalMs, it asks once
// more, so that a service that stops answering, or answers again, is noticed without the file
// manager asking.
//
// CStatusQuery is reference counted because it crosses threads: posting takes a reference
// for the queue, answering takes one for the main context. Its GObject references are owned
// and let go on the main context only. A query that leaves the queue unasked (stop, overflow)
// is answered with status 0, as not answered by the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/CBaseRefCountObj.h"
#include "common/CBaseWorkerThread.h"

class CStatusQuery : public CBaseRefCountObj {
 public:
  explicit CStatusQuery(std::string path) : m_path(std::move(path)) {}

  const std::string& GetPath() const { return m_path; }
  // Any thread, first call only: the answer goes to the main context, where it is delivered
  // unless the query was cancelled by then. answered: the service gave it (else it is 0).
  void Answer(int32_t status, int32_t flags, bool answered);
  // Main context: nothing will be delivered; what the query holds is let go now. Repeated
  // calls, and calls after the delivery, do nothing.
  void Cancel();
  bool IsCancelled() const { return m_cancelled.load(); }

 protected:
  // Main context, at most once, never after Cancel.
  virtual void OnAnswer(int32_t status, int32_t flags, bool answered) = 0;
  // Main context, exactly once: after OnAnswer or at Cancel.
  virtual void OnDone() = 0;

 private:
  void Deliver(int32_t status, int32_t flags, bool answered);

  const std::string m_path;
  std::atomic<bool> m_answered{false};
  std::atomic<bool> m_cancelled{false};
  bool m_done = false;  // main context only
};

class CStatusQueryThread : public CBaseWorkerThread {
 public:
  static constexpr int kWatchIntervalMs = 4000;

  CStatusQueryThread();
  ~CStatusQueryThread() override;

  // Queues the query with a reference of its own; the queue's result code.
  int Post(CStatusQuery* query);

 protected:
  int DoWork() override;
  int OnMessage(CWorkerThreadMessage* message) override;
};
