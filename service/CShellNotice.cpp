/*
 * Sends one message per changed path to those connections whose user id may read it. The
 * constructor and destructor register and remove the object as the platform's sink. One lock
 * covers the server pointer and a whole batch, so a detach cannot return while OnPathsChanged is
 * still sending through the old server.
 */
#include "service/CShellNotice.h"

#include <unistd.h>

#include <map>

#include "common/CArchive.h"
#include "common/ipc/BusMsgTypes.h"
#include "common/ipc/CServer.h"
#include "platform/UserAccess.h"
#include "trace/Trace.h"

CShellNotice::CShellNotice() { qb::platform::SetShellNoticeSink(this); }

CShellNotice::~CShellNotice() { qb::platform::RemoveShellNoticeSink(this); }

void CShellNotice::AttachServer(CServer* server) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_server = server;
}

void CShellNotice::OnPathsChanged(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_server) return;
  const std::vector<CRefPtr<CConnection>> clients = m_server->GetConnections();
  if (clients.empty()) return;
  for (const std::string& path : paths) {
    CRefPtr<CBusMsg> notice(new CBusMsg(MSG_SHELL_NOTICE));
    notice->AddString(kServiceSenderId);
    notice->AddString(path);
    CArchiveWriter size;
    notice->Serialize(size);
    if (size.Size() > kBusMsgMaxBytes) {
      tbdprintf(TbCode(TB_WARN, 0), "CShellNotice: path too long for a notice: %.200s...\n", path.c_str());
      continue;
    }
    std::map<uint32_t, bool> mayRead;  // by uid, for this path
    for (const auto& client : clients) {
      const uint32_t uid = client->GetPeer().uid;
      auto known = mayRead.find(uid);
      if (known == mayRead.end()) {
        // The answer is kept per uid, so two connections of one user cost one access check for
        // this path, not two.
        known = mayRead.emplace(uid, qb::platform::MayAccessAs(uid, path, R_OK)).first;
      }
      if (known->second) m_server->SendToConnection(client.get(), notice.get());
    }
  }
}
