// The extension's life in its host: at load it opens its log, checks that the host is the
// file manager and starts the status-query thread; at unload it stops the thread and lets go
// of the service interface (goodbye, stop). Init and exit run on the main context; the query
// thread may be fetched from any thread between them.
#pragma once

#include <string>

class CStatusQueryThread;

class CQBShellExtApp {
 public:
  // False refuses the load: the host is not "nautilus".
  static bool InitInstance();
  static void ExitInstance();
  // Whether exePath names the file manager (the stem of its file name is "nautilus").
  static bool IsFileManagerHost(const std::string& exePath);
  // The running query thread, or nullptr outside init and exit.
  static CStatusQueryThread* GetQueryThread();
  // The log file: $XDG_STATE_HOME/quilletbackup/QBShellExt.log.
  static std::string LogFilePath();
};
