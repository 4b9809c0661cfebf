/*
 * Holds where a crash dump is written and where it is posted, and sends a dump that is marked as
 * pending. Each change of path or URL is handed on to the platform's crash handler, together with
 * the dump's ".pending" name when a URL is set. PostPendingDump sends the dump if that second file
 * exists, and removes the marker after a successful post. m_lock guards both strings.
 */
#include "common/CCrashDump.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/CWebPost.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Roots.h"
#include "trace/Trace.h"

namespace {

constexpr char kPendingSuffix[] = ".pending";

// A regular file of ours, reached without a link: nothing another user planted is posted.
bool IsOwnFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

CCrashDump::CCrashDump() {
  std::string name = qb::platform::ProgramName();
  const size_t dot = name.find_last_of('.');
  // Drops the last extension: "agent.bin" becomes "agent", while ".agent" stays whole because its
  // dot is at 0.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  std::lock_guard<std::mutex> hold(m_lock);
  m_dumpFile = qb::platform::TempFolder() + name + ".dmp";
  PublishPaths();
}

CCrashDump::~CCrashDump() = default;

void CCrashDump::SetDumpFile(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_dumpFile = path;
  PublishPaths();
}

void CCrashDump::SetPostUrl(const std::string& url) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_postUrl = url;
  PublishPaths();
}

std::string CCrashDump::GetDumpFile() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_dumpFile;
}

std::string CCrashDump::GetPostUrl() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_postUrl;
}

std::string CCrashDump::GetPendingFile() const { return GetDumpFile() + kPendingSuffix; }

// Called with m_lock held, so it reads the members directly; the getters would lock the same mutex
// again.
void CCrashDump::PublishPaths() {
  qb::platform::CrashHandler::SetPaths(m_dumpFile, m_postUrl.empty() ? std::string() : m_dumpFile + kPendingSuffix);
}

int CCrashDump::PostPendingDump() {
  const std::string dumpFile = GetDumpFile();
  const std::string postUrl = GetPostUrl();
  const std::string pending = dumpFile + kPendingSuffix;
  // A missing file fails the check too, so a result of 0 means either nothing to post or a
  // completed post.
  if (postUrl.empty() || !IsOwnFile(pending) || !IsOwnFile(dumpFile)) return 0;
  CWebPost post;
  post.SetURL(postUrl);
  post.AddField("filename", dumpFile.substr(dumpFile.find_last_of('/') + 1));
  post.AddField("cmdSend", "Send");
  tbdprintf(TB_ERROR, "****** ERROR ****  CRASHER  **** posting minidump file %s\n", dumpFile.c_str());
  std::string error;
  const int result = post.PostFile("filMyFile", "application/octet-stream", dumpFile, error);
  tbdprintf(TB_INFO, "CCrashDump::MyUnhandledExceptionFilter() ***** Minidump post completed err=%d\n", result);
  // On failure the marker stays, so a later call posts the dump again; the dump itself is not
  // removed in either case.
  if (result == 0) {
    qb::platform::RemoveFile(pending);
  } else {
    tbdprintf(TB_WARN, "CCrashDump::PostPendingDump: %s\n", error.c_str());
  }
  tbdCloseOutputFile(nullptr);
  return result;
}
