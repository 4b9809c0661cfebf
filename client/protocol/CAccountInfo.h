// What an authorisation or ticket reply says about the account. A plain record; the broker
// owns the one it fills, and whoever holds a record uses it from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QuilletBackup_Client {

class CAccountInfo {
 public:
  // Copies every field except the server-message list, which stays as it was.
  void CopyFrom(const CAccountInfo& other);

  int32_t m_result = 0;                // result code of the request
  int32_t m_kept1 = 0;                 // a one-byte reply field the client does not use
  int32_t m_restartFromBeginning = 0;  // the server asks for the backup to start over
  int32_t m_kept2 = 1;
  int64_t m_kept3 = 0;
  int32_t m_kept4 = 1;
  int32_t m_reauthField = 0;           // read by the host during its forced re-authorisation
  int32_t m_kept5 = 0;
  int32_t m_kept6 = 0;
  int32_t m_kept7 = 0;                 // a one-byte reply field the client does not use
  int32_t m_firstIntervalBound = 0;    // seconds, for the catalogue's retry policy
  int32_t m_secondIntervalBound = 0;   // seconds, as above
  int32_t m_kept8 = 0;
  int32_t m_newClientVersion = 0;      // 0: no newer client program
  std::string m_updateAddress;         // where the newer program is downloaded from
  int32_t m_updateValue = 0;           // handed to the update download
  int32_t m_rulesVersion = 0;          // revision of the rules that came with the reply; 0 none
  std::string m_rulesFile;             // the downloaded rules file, until the host takes it
  std::vector<std::string> m_serverMessages;  // the reply's server messages, split at ";"
};

}  // namespace QuilletBackup_Client
