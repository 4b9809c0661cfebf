// A job whose steps a test scripts, and the factory that reads it back from its file.
// The script is a list of tokens separated by ",", one per step:
//   "+"    a step that asks for another
//   "g"    waits for the gate (at most 10 s, then logs "<path>:gate-timed-out"), then asks
//          for another step
//   "!"    throws
//   "<n>"  a last step with code n: CompletedOk for 0, Failed otherwise
//   "t<n>" returns code n without asking for more and without ending (ticket results)
// Every step, restart and re-attachment is recorded in the log as "<path>:<step>",
// "<path>:restart" or "<path>:attached"; an Abort or Cancel that comes while a step runs
// (which must never happen) as "<path>:called-during-step".
#pragma once

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobFactory.h"
#include "client/jobs/CJobFile.h"
#include "platform/Sync.h"

namespace qb::test {

using namespace QuilletBackup_Client;

class CTestJobLog {
 public:
  static CTestJobLog& Get() {
    static CTestJobLog log;
    return log;
  }
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_entries.push_back(entry);
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_entries;
  }
  bool Has(const std::string& entry) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& e : m_entries) {
      if (e == entry) return true;
    }
    return false;
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_entries.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_entries;
};

class CTestJob : public CBackupJob {
 public:
  static constexpr const char* kTypeWord = "testjob";

  CTestJob() = default;
  CTestJob(const std::string& path, int32_t priority, int32_t type, const std::string& script)
      : CBackupJob(path, priority, type), m_script(script) {
    Publish();
  }

  // Opened by a test to let "g" steps pass; a manual-reset event.
  static qb::platform::Event& Gate() {
    static qb::platform::Event gate(true);
    return gate;
  }

  void SetRestartable(bool on) { m_restartable = on; }
  void SetChunkWait(int32_t ms) { m_chunkWait = ms; }
  void SetTargetPath(const std::string& path) { m_target = path; }
  // What the job reports as its progress: n of m, and the bytes sent of those to send.
  void SetProgress(int64_t done, int64_t total, int64_t sent, int64_t toSend) {
    CBackupJob::SetProgress(done, total);
    SetTransferProgress(sent, toSend, 0);
  }
  CJobBackupClient* GetAttachedClient() const { return m_client; }

  int32_t GetChunkWaitMS() override { return m_chunkWait; }
  int32_t DoWork(bool& more) override {
    InStep stepping(m_inStep);
    more = false;
    if (GetResult() == jrCancelled) return 0;
    if (GetResult() == jrNotStarted) SetResult(jrRunning);
    std::vector<std::string> steps = Steps();
    if (m_pos >= static_cast<int32_t>(steps.size())) {
      SetResult(jrCompletedOk);
      return 0;
    }
    const std::string step = steps[static_cast<size_t>(m_pos)];
    CTestJobLog::Get().Add(GetPath() + ":" + std::to_string(m_pos));
    ++m_pos;
    Publish();
    if (step == "!") throw std::runtime_error("scripted failure");
    if (step == "g" && !Gate().Wait(10000)) CTestJobLog::Get().Add(GetPath() + ":gate-timed-out");
    if (step == "+" || step == "g") {
      more = true;
      return 0;
    }
    if (step[0] == 't') {
      SetCode(std::atoi(step.c_str() + 1));
      return GetCode();
    }
    const int32_t code = std::atoi(step.c_str());
    SetCode(code);
    SetResult(code == 0 ? jrCompletedOk : jrFailed);
    return code;
  }
  bool IsRestartable() override { return m_restartable; }
  void Stop() override {
    const int32_t r = GetResult();
    if (r == jrNotStarted || r == jrRunning) SetResult(jrStopped);
  }
  int32_t ReStart() override {
    CTestJobLog::Get().Add(GetPath() + ":restart");
    SetResult(jrRunning);
    return 0;
  }
  void Cancel() override {
    NotDuringStep();
    SetResult(jrCancelled);
  }
  void Abort() override {
    NotDuringStep();
    SetResult(jrAborted);
  }
  bool IsRestore() override { return GetType() == jtRestore; }
  bool IsBackup() override { return GetType() == jtFullBackup || GetType() == jtDeltasBackup; }
  bool Deserialize(CJobFileReader& file, int32_t version) override {
    if (!CBackupJob::Deserialize(file, version)) return false;
    int32_t restartable = 0;
    if (!file.ReadString(m_script) || !file.ReadInt(m_pos) || !file.ReadInt(restartable) ||
        !file.ReadInt(m_chunkWait)) {
      return false;
    }
    m_restartable = restartable != 0;
    Publish();
    return true;
  }
  void Serialize(CJobFileWriter& file) override {
    file.WriteHeader(GetTypeName(), 1);
    CBackupJob::Serialize(file);
    file.WriteString("script", m_script);
    file.WriteInt("pos", m_pos);
    file.WriteInt("restartable", m_restartable ? 1 : 0);
    file.WriteInt("wait", m_chunkWait);
  }
  void OnDeSerialized(CJobBackupClient* client) override {
    m_client = client;
    CTestJobLog::Get().Add(GetPath() + ":attached");
  }
  void OnWorkFilesUntrusted() override { CTestJobLog::Get().Add(GetPath() + ":untrusted"); }
  bool UsesFile(const std::string&) override { return false; }
  std::string GetTargetPath() override { return m_target; }
  std::string GetTypeName() override { return kTypeWord; }

 private:
  struct InStep {
    explicit InStep(std::atomic<bool>& flag) : m_flag(flag) { m_flag.store(true); }
    ~InStep() { m_flag.store(false); }
    std::atomic<bool>& m_flag;
  };
  void NotDuringStep() {
    if (m_inStep.load()) CTestJobLog::Get().Add(GetPath() + ":called-during-step");
  }

  // The step reached is the job's state; the transfer id is made from the path.
  void Publish() {
    SetStateInfo(m_pos, "step" + std::to_string(m_pos), 0);
    SetXferId("X-" + GetPath());
  }

  std::vector<std::string> Steps() const {
    std::vector<std::string> steps;
    std::stringstream in(m_script);
    std::string step;
    while (std::getline(in, step, ',')) {
      if (!step.empty()) steps.push_back(step);
    }
    return steps;
  }

  std::string m_script;
  int32_t m_pos = 0;
  bool m_restartable = true;
  int32_t m_chunkWait = 0;
  std::string m_target;
  CJobBackupClient* m_client = nullptr;
  std::atomic<bool> m_inStep{false};
};

// Makes CTestJob for its type word; hands out a marker as the backup client.
class CTestFactory : public CJobFactory {
 public:
  std::unique_ptr<CBackupJob> CreateJob(const std::string& typeWord) override {
    if (::strcasecmp(typeWord.c_str(), CTestJob::kTypeWord) != 0) return nullptr;
    return std::make_unique<CTestJob>();
  }
  CJobBackupClient* GetClient() override { return reinterpret_cast<CJobBackupClient*>(&m_marker); }

 private:
  int m_marker = 0;
};

}  // namespace qb::test
