// The user profiles of the machine with their folders: users of the password database
// that have a home folder (uid 0 and uid 1000 and above), their folders from the XDG
// user-dirs file of each home. Built once per object; not thread-safe while building, then
// read-only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Folder codes of CUserShellInfo::GetFolder.
enum ShellFolderCode : int {
  kFolderCookies = 10,
  kFolderAppData = 11,
  kFolderDesktop = 12,
  kFolderFavorites = 13,
  kFolderPersonal = 14,
  kFolderMyMusic = 15,
  kFolderMyPictures = 16,
  kFolderMyVideo = 17,
  kFolderCache = 18,
  kFolderLocalAppData = 19,
};

class CUserShellInfo {
 public:
  virtual ~CUserShellInfo() = default;

  const std::string& GetUserName() const { return m_strUserName; }
  // "S-1-22-1-" and the uid.
  const std::string& GetSid() const { return m_strSid; }
  // The file the folders were read from (the user's user-dirs.dirs).
  const std::string& GetHiveFile() const { return m_strHiveFile; }
  // The home folder, resolved, with a trailing "/".
  const std::string& GetProfilePath() const { return m_strProfilePath; }
  // The folder of code 10 to 19 with a trailing "/", or "" when the user has none; ""
  // for any other code.
  std::string GetFolder(int code) const;

 private:
  friend class CShellUserEnum;
  static constexpr int kFirstCode = kFolderCookies;
  static constexpr int kFolderCount = 10;

  std::string m_strUserName;
  std::string m_strSid;
  std::string m_strHiveFile;
  std::string m_strProfilePath;
  std::string m_Folders[kFolderCount];
};

class CShellUserEnum {
 public:
  // Enumerates at once. passwdFile names a file in the /etc/passwd format; empty means
  // $QB_ROOT/etc/passwd when QB_ROOT is set and that file exists, else the system database.
  explicit CShellUserEnum(const std::string& passwdFile = std::string());
  ~CShellUserEnum();
  CShellUserEnum(const CShellUserEnum&) = delete;
  CShellUserEnum& operator=(const CShellUserEnum&) = delete;

  // Fills the list afresh.
  void EnumUserData();

  size_t GetCount() const { return m_Users.size(); }
  const CUserShellInfo& GetAt(size_t index) const { return *m_Users[index]; }

 private:
  void ReadUserFolders(CUserShellInfo& info);

  std::string m_strPasswdFile;
  std::vector<std::unique_ptr<CUserShellInfo>> m_Users;
};
