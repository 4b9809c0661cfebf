// What the package installs about this installation's set-up: the INI file
// "QuilletBackupSI1.dat" in $QB_ROOT/etc/quilletbackup/, section "SetupInfo", with "FKReq"
// (non-zero: the account needs a corporate federation key), "BIProgID" (the program id sent
// with the provisioning requests) and "ProvisioningSalt" (the 16 characters the provisioning
// server mixes into the account cookie). The file is only read.
//
// A CSetupInfo is a value; the process keeps one, read at start (LoadSetupInfo), and hands
// out copies (GetSetupInfo). Both functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>

class CSetupInfo {
 public:
  static constexpr char kFileName[] = "QuilletBackupSI1.dat";
  static constexpr char kSection[] = "SetupInfo";
  static constexpr char kDefaultProgramId[] = "QuilletBackupWalkin";
  // Longer program ids are cut to this many characters.
  static constexpr size_t kMaxProgramIdChars = 259;
  static constexpr size_t kSaltLength = 16;

  // The defaults: no federation key, the default program id, no salt.
  CSetupInfo() = default;

  // The file at path; what it lacks (or the whole file, when it cannot be read) keeps its
  // default. A salt that is not 16 printable ASCII characters is traced and left out.
  static CSetupInfo Read(const std::string& path);
  // $QB_ROOT/etc/quilletbackup/QuilletBackupSI1.dat.
  static std::string DefaultPath();

  // The FKReq integer: 0 when missing, negative or not a number.
  int IsFederationKeyRequired() const { return m_federationKeyRequired; }
  std::string GetProgramId() const { return m_programId; }
  // "" when the file has none.
  std::string GetProvisioningSalt() const { return m_salt; }

 private:
  int m_federationKeyRequired = 0;
  std::string m_programId = kDefaultProgramId;
  std::string m_salt;
};

// Reads the process's set-up information from CSetupInfo::DefaultPath() (again).
void LoadSetupInfo();
// A copy of the process's set-up information, read at the first call when no load came first.
CSetupInfo GetSetupInfo();
