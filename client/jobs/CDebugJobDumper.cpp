/*
 * Turns a job's state into one line of text and traces it, with the path on a second line. Dump
 * calls Describe, which reads the values through the job's getters one by one and formats them
 * with a local helper that sizes its string to fit.
 */
#include "client/jobs/CDebugJobDumper.h"

#include <array>
#include <cstdarg>
#include <cstdio>

#include "client/jobs/CBackupJob.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The limit is one more than the size because vsnprintf also writes a terminator: 5 characters
  // get a limit of 6, the last byte landing on the string's own null.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}
}  // namespace

const char* CDebugJobDumper::TypeName(int type) {
  static constexpr std::array<const char*, 4> kNames = {"FullBackup", "Deltas", "Restore",
                                                        "ClientInfo"};
  if (type < 0 || static_cast<size_t>(type) >= kNames.size()) return "???";
  return kNames[static_cast<size_t>(type)];
}

std::string CDebugJobDumper::Describe(CBackupJob& job) {
  const std::string id = GuidToString(job.GetId());
  const std::string xfer = job.GetXferId();
  const std::string state = job.GetStateName();
  return Printf("jobid: %s type: %s xferid: %s priority: %d state: %s statepct: %d res: %s n: %lld of m: %lld",
                id.c_str(), TypeName(job.GetType()), xfer.c_str(), job.GetPriority(), state.c_str(),
                job.GetStatePct(), CJobResultName(job.GetResult()),
                static_cast<long long>(job.GetBytesTransferred()),
                static_cast<long long>(job.GetBytesToTransfer()));
}

void CDebugJobDumper::Dump(CBackupJob& job) {
  tbdprintf(TB_INFO, "  %s\n", Describe(job).c_str());
  tbdprintf(TB_INFO, "    path: %s\n", job.GetPath().c_str());
}

}  // namespace QuilletBackup_Client
