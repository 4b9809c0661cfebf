/*
 * Asks the storage server about the job's file over repeated calls of Step, and compares the
 * version it lists with the one the job has. The first Step builds the request and later ones
 * drive it until a reply is there. KeepLatest then reduces the listed version to four fields,
 * which the comparisons read and the job file carries. A zero in them stands for a value that is
 * not known.
 */
#include "client/jobs/CServerFileStatus.h"

#include <cinttypes>

#include "client/comm/CMessenger.h"
#include "client/comm/CommResults.h"
#include "client/comm/MessageTypes.h"
#include "client/jobs/CBackupJob.h"
#include "client/jobs/CJobFile.h"
#include "client/jobs/CJobStorage.h"
#include "client/protocol/CFileVersion.h"
#include "client/protocol/CGetFileStatus.h"
#include "client/protocol/CTicketMessage.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

using Brellix_CppComm::CMessage;

CServerFileStatus::CServerFileStatus(CBackupJob& job, const char* className) : m_job(job), m_className(className) {}

const CGetFileStatusResponse* CServerFileStatus::Step(int32_t requestType, const char* step, bool& more) {
  more = false;
  if (m_request.IsEmpty()) {
    m_request.Attach(&m_storage->GetMessenger());
    m_request.SetWaitMs(m_storage->GetRequestWaitMs());
    const bool willBackup = requestType == mtWillBackup;
    const std::string& path = m_job.GetPath();
    CRefPtr<CGetFileStatus> request(willBackup ? new CWillBackup(m_storage->GetBrokerTicket(), path)
                                               : new CGetFileStatus(m_storage->GetBrokerTicket(), path));
    // The callback reads the broker ticket when it runs, so the message is not tied to the ticket
    // it was built with.
    m_request.Set(request.get(), willBackup ? mtWillBackupResponse : mtGetFileStatusResponse, [this](CMessage* m) {
      static_cast<CTicketMessage*>(m)->SetTicket(m_storage->GetBrokerTicket());
    });
  }
  more = m_request.Step();
  if (more) {
    const int last = m_request.GetResult();
    // Its traces name the job's class, which held this code before.
    tbdprintf(TB_INFO, "%s::%s, sender not done, last code: %d (%s)\n", m_className, step, last,
              Brellix_CppComm::MsgResultText(last));
    // A request whose connection ended goes again at the next step, on the next connection;
    // whoever ended the connection has reported it.
    const bool lost = last == Brellix_CppComm::kMsgConnectionLost;
    // Three cases: a lost connection leaves the request as it is; a timeout resets it only once it
    // was sent and has waited kWaitsBeforeResend times; any other result resets it at once. Only a
    // reset also reports the storage as unavailable.
    if (!lost && (last != Brellix_CppComm::kMsgTimeout ||
                  (m_request.IsSent() && m_request.GetWaitCount() >= kWaitsBeforeResend))) {
      m_request.Reset();
      m_storage->OnStorageUnavailable();
    }
    // The step is still going on, so a try that will be repeated does not stay behind as the job's
    // error.
    m_job.SetCode(rcOk);
    return nullptr;
  }
  CMessage* reply = m_request.GetExpectedReply();
  // The request can end without the expected reply; null with more set tells the caller to step
  // again.
  if (!reply) more = true;
  // WillBackupResponse has the body of GetFileStatusResponse.
  return static_cast<CGetFileStatusResponse*>(reply);
}

void CServerFileStatus::KeepLatest(const CFileVersion* latest) {
  if (!latest) {
    m_size = m_lwTime = 0;
    m_hashType = 0;
    m_crc = 0;
    return;
  }
  m_size = latest->m_size;
  m_lwTime = latest->m_lastWriteTime;
  m_hashType = latest->m_dataHashType;
  m_crc = HashToCrc(latest->m_dataHash);
}

bool CServerFileStatus::IsLatest(int64_t size, int64_t lastWriteTime, uint32_t uploadCrc) const {
  // Stricter than HasLatest: one missing value is enough to refuse a match, so an empty file or a
  // CRC of 0 never counts as a duplicate.
  if (m_size == 0 || m_lwTime == 0 || m_crc == 0) {
    tbdprintf(TB_WARN, "%s::IsDupVersion, don't have server info.\n", m_className);
    return false;
  }
  if (size != m_size || lastWriteTime != m_lwTime || m_hashType != kHashTypeCrc32 || uploadCrc != m_crc) return false;
  tbdprintf(TB_INFO,
            "%s::IsDupVersion csize: %" PRId64 " cmtime: %" PRId64 " chash: %x ssize: %" PRId64 " smtime: %" PRId64
            " shash: %x\n",
            m_className, size, lastWriteTime, uploadCrc, m_size, m_lwTime, m_crc);
  return true;
}

bool CServerFileStatus::ListsOtherThan(int64_t size, int64_t lastWriteTime, uint32_t uploadCrc) const {
  if (!HasLatest()) return false;
  // A hash of another type, or none, is no evidence of a difference. With equal size and time and
  // such a hash, this method and IsLatest both return false, so neither is the negation of the
  // other.
  const bool otherCrc = m_hashType == kHashTypeCrc32 && m_crc != 0 && uploadCrc != m_crc;
  return size != m_size || lastWriteTime != m_lwTime || otherCrc;
}

void CServerFileStatus::WriteLines(CJobFileWriter& file) const {
  file.WriteInt64("serversize", m_size);
  file.WriteInt64("serverlwtime", m_lwTime);
  file.WriteInt("serverhashtype", m_hashType);
  file.WriteHex("serverhash", m_crc);
}

bool CServerFileStatus::ReadLines(CJobFileReader& file) {
  // The order must stay that of WriteLines. Reading stops at the first line that fails, and fields
  // read before it keep their new values.
  return file.ReadInt64(m_size) && file.ReadInt64(m_lwTime) && file.ReadInt(m_hashType) && file.ReadHex(m_crc);
}

}  // namespace QuilletBackup_Client
