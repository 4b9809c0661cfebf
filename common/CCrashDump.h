// The crash handler of a program, one per process, built at start and destroyed at the end
// (which puts the earlier signal actions back). When the process dies of a fault or an abort,
// a crash report is written to the dump file (0600) from the signal handler; when a post URL
// was set at that moment, a ".pending" file beside it says that the report waits to be
// posted. Nothing is posted from the dying process: PostPendingDump, called at the next start,
// posts it as a multipart form. Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "platform/CrashHandler.h"

class CCrashDump {
 public:
  // Installs the handler; the dump file is the temporary-files folder + the program's name
  // without extension + ".dmp"; no post URL.
  CCrashDump();
  ~CCrashDump();
  CCrashDump(const CCrashDump&) = delete;
  CCrashDump& operator=(const CCrashDump&) = delete;

  void SetDumpFile(const std::string& path);
  // Where reports are posted; "" posts nothing.
  void SetPostUrl(const std::string& url);
  std::string GetDumpFile() const;
  std::string GetPostUrl() const;
  // The file whose presence says the dump file waits to be posted.
  std::string GetPendingFile() const;

  // Posts the report that a crash left waiting, with the fields "filename" (the dump file's
  // name) and "cmdSend" = "Send" and the file under "filMyFile". Blocks for the post. Returns
  // 0 when nothing waits or the post went through (the report then no longer waits), else
  // the post's error (CWebPost::PostFile).
  int PostPendingDump();

 private:
  void PublishPaths();  // m_lock is held

  qb::platform::CrashHandler m_handler;
  mutable std::mutex m_lock;
  std::string m_dumpFile;  // guarded by m_lock
  std::string m_postUrl;   // guarded by m_lock
};
