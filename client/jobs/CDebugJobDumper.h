// Writes a job's state to the trace: ids, type, priority, state, result and transfer counts.
#pragma once

#include <string>

namespace QuilletBackup_Client {

class CBackupJob;

class CJobDumper {
 public:
  virtual ~CJobDumper() = default;
  virtual void Dump(CBackupJob& job) = 0;
};

class CDebugJobDumper : public CJobDumper {
 public:
  // Two INFO lines: the job's description (indented) and its path.
  void Dump(CBackupJob& job) override;

  // "jobid: ... type: ... xferid: ... priority: ... state: ... statepct: ... res: ... n: ... of m: ..."
  static std::string Describe(CBackupJob& job);
  // The type names of job dumps: "FullBackup", "Deltas", "Restore", "ClientInfo", else "???".
  static const char* TypeName(int type);
};

}  // namespace QuilletBackup_Client
