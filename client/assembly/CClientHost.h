// What the program that embeds the backup-client library gives it: identity, settings and
// throttling values, and where the servers' news is handed back. The library reads no
// setting of its own. Implementations must answer from any thread at any time, and
// OnServerMessage must return without waiting for the library's threads. What the jobs ask
// of it (usage percentages, tuning values, free-space reserve, snapshot delay) is CJobHost's.
#pragma once

#include <cstdint>
#include <string>

#include "client/jobs/CJobHost.h"

namespace QuilletBackup_Client {

class CAccountInfo;

class CClientHost : public CJobHost {
 public:
  virtual std::string GetInstallGUID() = 0;
  // The account secret in clear; it never goes to a trace.
  virtual std::string GetAccountSecret() = 0;
  virtual std::string GetBrokerHost() = 0;
  virtual int32_t GetBrokerPort() = 0;
  virtual int32_t GetVersion() = 0;
  // Non-zero: connections are made over TLS.
  virtual int32_t IsEnabled() = 0;
  // The folder for the library's own files, ending in "/".
  virtual std::string GetCommDataPath() = 0;
  virtual std::string GetOSDescription() = 0;
  virtual int32_t GetRulesVersion() = 0;
  // A server command (anything but "PING"); id is the message id its ClientAck must carry.
  virtual void OnServerMessage(int32_t messageId, const std::string& command) = 0;
  // The account record after an authorisation or ticket result, and the connection state.
  // The record stays the caller's; its rules file must be taken during the call.
  virtual void OnAccountInfo(CAccountInfo* info, int32_t state) = 0;
  // The broker told the client to end the program: the client has stopped its connection
  // and saved its jobs; the host ends itself in order with exitCode. Called on the state
  // machine's thread, which ends after the call; the host must not wait for it here.
  virtual void OnExitService(int32_t exitCode) = 0;
  // A PEM file of CA certificates trusted besides the system store for the server
  // connections; "" for none.
  virtual std::string GetCaFile() { return {}; }
};

}  // namespace QuilletBackup_Client
