/*
 * Turns the accounts of a password database into a list of user profiles, each with its home and a
 * table of folders. EnumUserData, run by the constructor, filters the accounts and passes each new
 * profile to ReadUserFolders, which lays the values of the user's own user-dirs file over the
 * defaults in kFolderSources. Because users write that file themselves, a folder is stored only
 * when InsideHome finds it strictly below the resolved home. The home and the stored folders end
 * with a slash, and the prefix comparisons depend on it.
 */
#include "catalog/CShellUserEnum.h"

#include <cerrno>
#include <map>

#include "catalog/RuleText.h"
#include "common/FileHelpers.h"
#include "platform/FileAttributes.h"
#include "platform/Roots.h"
#include "platform/UserAccounts.h"
#include "trace/Trace.h"

using namespace qb::rules;

namespace {

constexpr const char* kUserDirsFile = ".config/user-dirs.dirs";
constexpr size_t kUserDirsMaxBytes = 65536;

// How each folder code is found: an XDG key of user-dirs.dirs with its default below the
// home, a fixed folder below the home, or nothing.
struct FolderSource {
  // Must lie within 10 to 19: ReadUserFolders turns it into an index of m_Folders without a check.
  int code;
  const char* traceName;
  const char* xdgKey;      // nullptr: a fixed folder
  const char* homeRelative;  // nullptr: the user has no such folder
};

constexpr FolderSource kFolderSources[] = {
    {kFolderCookies, "Cookies", nullptr, nullptr},
    {kFolderAppData, "AppData", nullptr, ".config"},
    {kFolderDesktop, "Desktop", "XDG_DESKTOP_DIR", "Desktop"},
    {kFolderFavorites, "Favorites", nullptr, nullptr},
    {kFolderPersonal, "MyDocuments", "XDG_DOCUMENTS_DIR", "Documents"},
    {kFolderMyMusic, "My Music", "XDG_MUSIC_DIR", "Music"},
    {kFolderMyPictures, "My Pictures", "XDG_PICTURES_DIR", "Pictures"},
    {kFolderMyVideo, "My Video", "XDG_VIDEOS_DIR", "Videos"},
    {kFolderCache, "Cache", nullptr, ".cache"},
    {kFolderLocalAppData, "Local AppData", nullptr, ".local/share"},
};

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The values of user-dirs.dirs: lines KEY="$HOME/folder" or KEY="/absolute/folder", with
// backslash escapes inside the quotes. Values of any other form are left out.
std::map<std::string, std::string> ParseUserDirs(const std::string& text, const std::string& home) {
  std::map<std::string, std::string> values;
  CRuleTextReader lines(text);
  std::string line;
  while (lines.ReadLine(line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string raw = Trim(line.substr(eq + 1));
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') continue;
    std::string value;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      // The bound keeps the closing quote out of an escape: in "a\" the backslash is the last
      // character inside the quotes, so it is taken as it stands.
      if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
      value += raw[i];
    }
    // Only $HOME alone or before a slash is expanded, so "$HOMES/x" falls to the next test and is
    // dropped as not absolute. The home comes without its trailing slash: /home/ann and
    // "$HOME/Music" give /home/ann/Music.
    if (StartsWith(value, "$HOME") && (value.size() == 5 || value[5] == '/')) {
      value = home + value.substr(5);
    } else if (value.empty() || value[0] != '/') {
      continue;
    }
    values[key] = value;
  }
  return values;
}

// The folder resolved, with a trailing "/", when it lies strictly inside the resolved home;
// else "".
std::string InsideHome(const std::string& folder, const std::string& resolvedHome) {
  std::string resolved;
  if (!qb::platform::ResolvePath(folder, resolved)) return std::string();
  resolved = WithSlash(resolved);
  // Both sides end with a slash, so for the home /home/ann/ a folder /home/anna/ does not pass as
  // a prefix match. The size test turns away the home itself.
  if (resolved.size() <= resolvedHome.size() || !StartsWith(resolved, resolvedHome)) {
    return std::string();
  }
  return resolved;
}

}  // namespace

std::string CUserShellInfo::GetFolder(int code) const {
  if (code < kFirstCode || code >= kFirstCode + kFolderCount) return std::string();
  return m_Folders[code - kFirstCode];
}

CShellUserEnum::CShellUserEnum(const std::string& passwdFile) : m_strPasswdFile(passwdFile) {
  EnumUserData();
}

CShellUserEnum::~CShellUserEnum() = default;

void CShellUserEnum::EnumUserData() {
  // Destroys the earlier profiles, so references obtained from GetAt do not outlive a new
  // enumeration. If the database cannot be listed, the list stays empty.
  m_Users.clear();
  const std::string passwdFile = m_strPasswdFile.empty() ? qb::platform::MachinePasswdFile() : m_strPasswdFile;
  std::vector<qb::platform::UserAccount> accounts;
  if (!qb::platform::ListUserAccounts(passwdFile, accounts)) {
    tbdprintf(TB_ERROR, "CShellUserEnum::EnumUserData() ERROR opening password database %s errno = %d\n",
              passwdFile.c_str(), errno);
    return;
  }
  for (const auto& account : accounts) {
    if (account.uid != 0 && account.uid < 1000) continue;
    if (account.home.empty() || account.home[0] != '/' || !IsDirectoryLong(account.home)) continue;
    std::string home;
    if (!qb::platform::ResolvePath(account.home, home)) continue;
    auto info = std::make_unique<CUserShellInfo>();
    info->m_strSid = "S-1-22-1-" + std::to_string(account.uid);
    tbdprintf(TB_INFO, "CShellUserEnum::EnumUserData() New Profile for %s\n", info->m_strSid.c_str());
    info->m_strProfilePath = WithSlash(home);
    info->m_strHiveFile = info->m_strProfilePath + kUserDirsFile;
    info->m_strUserName = account.name;
    tbdprintf(TB_INFO, "CShellUserEnum::EnumUserData() Profile path for %s is %s\n",
              info->m_strSid.c_str(), info->m_strProfilePath.c_str());
    tbdprintf(TB_INFO, "CShellUserEnum::EnumUserData() UserName for %s is %s\n",
              info->m_strSid.c_str(), info->m_strUserName.c_str());
    // Needs the profile path and user name filled in above: the path is the base of each folder,
    // and the name goes into the traces.
    ReadUserFolders(*info);
    m_Users.push_back(std::move(info));
  }
  tbdprintf(TB_INFO, "CShellUserEnum::EnumUserData() Profile Enumeration Complete\n");
}

void CShellUserEnum::ReadUserFolders(CUserShellInfo& info) {
  const std::string& home = info.m_strProfilePath;
  std::string text;
  // The file belongs to the user: read it without following any link the user may plant.
  if (!qb::platform::ReadFileBelowNoLinks(home, kUserDirsFile, text, kUserDirsMaxBytes)) {
    if (errno != ENOENT) {
      tbdprintf(TB_ERROR, "CShellUserEnum::EnumUserData() ERROR reading %s errno = %d\n",
                info.m_strHiveFile.c_str(), errno);
    }
    // With no text the map of values stays empty, and each folder falls back to its default below
    // the home.
    text.clear();
  }
  std::string homeNoSlash = home.substr(0, home.size() - 1);
  std::map<std::string, std::string> values = ParseUserDirs(text, homeNoSlash);
  tbdprintf(TB_INFO, "CShellUserEnum::EnumUserData()  Enumerating Shell Folders for user:%s\n",
            info.m_strUserName.c_str());
  for (const auto& source : kFolderSources) {
    std::string folder;
    if (source.homeRelative) {
      std::string wanted = home + source.homeRelative;
      if (source.xdgKey) {
        auto it = values.find(source.xdgKey);
        if (it != values.end()) wanted = it->second;
      }
      folder = InsideHome(wanted, home);
      // A value of "$HOME/" names the home itself; it yields no folder, but is not traced as an
      // error.
      if (folder.empty() && WithSlash(wanted) != home) {
        tbdprintf(TB_ERROR, "CShellUserEnum::EnumUserData() ERROR %s=%s is outside the home of %s\n",
                  source.traceName, wanted.c_str(), info.m_strUserName.c_str());
      }
    }
    // The table has one row for each code, so each slot is written; rows without a homeRelative
    // store "".
    info.m_Folders[source.code - CUserShellInfo::kFirstCode] = folder;
    tbdprintf(TB_INFO, "CShellUserEnum::EnumUserData() %s=%s\n", source.traceName, folder.c_str());
  }
}
