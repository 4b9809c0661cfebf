// The service's shell notice sink: for each path whose backup state changed, pipe message 47
// (MSG_SHELL_NOTICE: "Service", path) to every client of the pipe server that said hello and
// whose user may read the path, so the file-manager extension draws that path's emblem again
// (the tray program drops it). No user hears of a path that user cannot read.
//
// It installs itself as the platform's sink while it exists. The pipe front end attaches its
// server once the server runs and detaches it before stopping it; meanwhile notices go
// nowhere. Thread-safe: detaching waits for a batch being sent.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/ShellNotify.h"

class CServer;

class CShellNotice : public qb::platform::ShellNoticeSink {
 public:
  CShellNotice();
  ~CShellNotice() override;
  CShellNotice(const CShellNotice&) = delete;
  CShellNotice& operator=(const CShellNotice&) = delete;

  // The server whose clients hear the notices (not owned); nullptr detaches it.
  void AttachServer(CServer* server);
  void DetachServer() { AttachServer(nullptr); }

  void OnPathsChanged(const std::vector<std::string>& paths) override;

 private:
  std::mutex m_lock;            // held while a batch is sent
  CServer* m_server = nullptr;  // guarded by m_lock
};
