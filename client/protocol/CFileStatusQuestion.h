// One GetFileStatus asked without waiting for its answer: the path and form asked under, and
// once answered the result with the versions the server holds (newest first). While it waits,
// the storage connection keeps its request here; whoever asked takes the answer (or gives up
// on it) through the same connection. Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/comm/CMessage.h"
#include "client/protocol/CFileVersion.h"

namespace QuilletBackup_Client {

class CFileStatusQuestion {
 public:
  CFileStatusQuestion(std::string path, bool earlierForm) : m_path(std::move(path)), m_earlierForm(earlierForm) {}
  CFileStatusQuestion(const CFileStatusQuestion&) = delete;
  CFileStatusQuestion& operator=(const CFileStatusQuestion&) = delete;

  const std::string& GetPath() const { return m_path; }
  bool IsEarlierForm() const { return m_earlierForm; }
  bool IsAnswered() const { return m_answered; }
  // 0 or a result code, once answered.
  int32_t GetCode() const { return m_code; }
  const std::vector<CFileVersion>& GetVersions() const { return m_versions; }

  // The answer; the request in flight, if any, is forgotten.
  void Answer(int32_t code, std::vector<CFileVersion> versions = {});

  // The storage connection's side: the request sent, on the connection numbered connection,
  // at sentMs (monotonic).
  void SetPending(CRefPtr<Brellix_CppComm::CMessage> request, uint32_t connection, uint64_t sentMs);
  Brellix_CppComm::CMessage* GetRequest() const { return m_request.get(); }
  uint32_t GetConnection() const { return m_connection; }
  uint64_t GetSentMs() const { return m_sentMs; }

 private:
  const std::string m_path;
  const bool m_earlierForm;
  bool m_answered = false;
  int32_t m_code = 0;
  std::vector<CFileVersion> m_versions;
  CRefPtr<Brellix_CppComm::CMessage> m_request;
  uint32_t m_connection = 0;
  uint64_t m_sentMs = 0;
};

}  // namespace QuilletBackup_Client
