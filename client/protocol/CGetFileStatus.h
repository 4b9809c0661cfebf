// Asking the server about one file: GetFileStatus (1015) and WillBackup (1033), with their
// replies GetFileStatusResponse (1016) and WillBackupResponse (1034). Both pairs share one
// layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/protocol/CFileVersion.h"
#include "client/protocol/CTicketMessage.h"

namespace QuilletBackup_Client {

// GetFileStatus, 1015, version 2. After the header:
//   string ticket | string path
// The path goes out in its form, or in its earlier form (CLineText::EncodeEarlierForm).
class CGetFileStatus : public CTicketMessage {
 public:
  CGetFileStatus(std::string ticket, std::string path, bool earlierForm = false)
      : CTicketMessage(std::move(ticket), 2), m_path(std::move(path)), m_earlierForm(earlierForm) {}
  int Write(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;
  const std::string& GetPath() const { return m_path; }

 private:
  std::string m_path;
  bool m_earlierForm;
};

// WillBackup, 1033, version 2: the body of GetFileStatus.
class CWillBackup : public CGetFileStatus {
 public:
  using CGetFileStatus::CGetFileStatus;
  int32_t GetType() const override;
};

// GetFileStatusResponse, 1016, version 2. After the header:
//   int32 result; only when it is 0: byte has versions | byte kept | int32 count |
//   int32 kept | count version records, each:
//     string owner | int64 size | int64 version | int32 attributes | int32 data hash type |
//     (type 0: int64 n, n bytes) | int64 last-write time | int32 source hash type |
//     (type 0: int64 n, n bytes)
// A failure part-way through the records discards the whole list.
class CGetFileStatusResponse : public Brellix_CppComm::CMessage {
 public:
  CGetFileStatusResponse() : CMessage(2) {}
  int Read(Brellix_CppComm::CStreamBase& stream) override;
  int32_t GetType() const override;

  int32_t GetResult() const { return m_result; }
  // The list read, still owned by the reply; nullptr once detached or when none came.
  CFileVersionList* GetVersionList() const { return m_versions.get(); }
  std::unique_ptr<CFileVersionList> DetachVersionList() { return std::move(m_versions); }

 private:
  int32_t m_result = 1;
  std::unique_ptr<CFileVersionList> m_versions;
};

// WillBackupResponse, 1034, version 2: the body of GetFileStatusResponse.
class CWillBackupResponse : public CGetFileStatusResponse {
 public:
  int32_t GetType() const override;
};

}  // namespace QuilletBackup_Client
