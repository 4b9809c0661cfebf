/*
 * Decides which files and folders are backed up, by weighing the user's own lists, the excluded
 * system folders and the DIR rule sets read from a rules file. Init has to run before the queries:
 * it lists the machine's users, derives the excluded folders from them, loads the system rules
 * (with an embedded template to fall back on), then the user rules and the mount points. Rules are
 * parsed into a fresh object that replaces the one in force only after a successful parse, so a
 * bad file leaves the old rules working. PassesRules then answers for one file, while
 * IsUnderIncludePath and GetScanRoots say where to look. The state is shared under m_lock, which
 * methods take again while they hold it, so it must be a lock that one thread can take more than
 * once.
 */
#include "catalog/CRuleMgr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "catalog/RuleText.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "platform/FileHead.h"
#include "platform/Roots.h"
#include "platform/Volumes.h"
#include "resources/EmbeddedResource.h"
#include "trace/Trace.h"

using namespace qb::rules;
using qb::platform::kAttrDirectory;
using qb::platform::kAttrHidden;
using qb::platform::kAttrSystem;

namespace {

// IsExecutableFile reads the head of each file into one shared buffer of this size, and looks at
// no more than the first four bytes of it.
constexpr size_t kSectorBufSize = 2048;
constexpr std::align_val_t kPageAlign{4096};
constexpr const char* kTemplateType = "BIN";
constexpr int kTemplateId = 4;
// Owner read and write only. The same mode is used for the template and for a good text that Init
// puts back.
constexpr mode_t kRulesFileMode = 0600;
// Internal result of the parser: the file's revision is older than the template's.
constexpr int kOutdatedRevision = 1;
// The file ends inside a block, or has no SYSTEM block: it was cut short.
constexpr int kIncompleteFile = -250;

// Folders of the machine that are never backed up.
constexpr const char* kSystemFolders[] = {"/proc/", "/sys/", "/dev/", "/run/", "/boot/"};

// Shell folder ids of the tokens that name one machine-wide folder.
constexpr int kIdProgramFiles = 38;
constexpr int kIdCommonAppData = 35;
// A token that begins a DIR value and stands for one folder id. It is matched as a prefix, so what
// follows the name is the path below that folder.
struct CsidlToken {
  const char* name;
  int id;
};
// EnumSpecialFolders stops at the first name that begins the value. A name that is itself the
// beginning of another would have to stand after it; none is so now.
constexpr CsidlToken kCsidlTokens[] = {
    {"PROGRAM_FILES", kIdProgramFiles}, {"COMMON_APPDATA", kIdCommonAppData},
    {"COMMON_DESKTOP", 25},            {"COMMON_DOCUMENTS", 46},
    {"COMMON_FAVORITES", 31},          {"COMMON_MUSIC", 53},
    {"COMMON_PICTURES", 54},           {"COMMON_VIDEO", 55},
};

// A token that stands for one folder of each user. Unlike CsidlToken it is compared with the whole
// text before the first "/".
struct UserToken {
  const char* name;
  int code;
};
// EnumSpecialFolders uses code 0 for an unknown token, so a folder code listed here must not be 0.
constexpr UserToken kUserTokens[] = {
    {"EACHUSER_COOKIES", kFolderCookies},     {"EACHUSER_APPDATA", kFolderAppData},
    {"EACHUSER_DESKTOP", kFolderDesktop},     {"EACHUSER_FAVORITES", kFolderFavorites},
    {"EACHUSER_MYDOCUMENTS", kFolderPersonal}, {"EACHUSER_MYMUSIC", kFolderMyMusic},
    {"EACHUSER_MYPICTURES", kFolderMyPictures}, {"EACHUSER_MYVIDEO", kFolderMyVideo},
    {"EACHUSER_TEMPINET", kFolderCache},      {"EACHUSER_LOCAL_APPDATA", kFolderLocalAppData},
};

// The machine's folders of a shell folder id; most machine-wide folders do not exist here.
std::vector<std::string> ShellFolders(int id) {
  using qb::platform::UnderRoot;
  // Two folders for one id: a single DIR block for PROGRAM_FILES becomes two rule sets with the
  // same contents.
  if (id == kIdProgramFiles) return {UnderRoot("/usr/"), UnderRoot("/opt/")};
  if (id == kIdCommonAppData) return {qb::platform::CommonAppDataDir()};
  return {};
}

// Folders are compared as plain prefixes, and the closing slash keeps them apart: "/data/" does
// not begin "/database/", while "/data" would.
std::string WithSlash(std::string path) {
  AddTrailingBackslash(path);
  return path;
}

bool Exists(const std::string& path) { return GetFileAttributesLong(path) != qb::platform::kInvalidAttributes; }

// Compares whole entries, ignoring case; an entry has no wildcards here.
bool ContainsNoCase(const std::vector<std::string>& list, const std::string& value) {
  for (const auto& entry : list) {
    if (EqualsNoCase(entry, value)) return true;
  }
  return false;
}

// Text that does not start with a number gives 0, and so does an empty line. ParseRules relies on
// this to recognise a missing revision.
int ParseInt(const std::string& text) {
  int value = 0;
  std::sscanf(text.c_str(), "%d", &value);
  return value;
}

}  // namespace

// SetSettings comes first because the user list is built from the passwd path it stores. No rules
// are loaded here; that is Init's work.
CRuleMgr::CRuleMgr(const CRuleSettings& settings) {
  SetSettings(settings);
  m_pUsers = std::make_unique<CShellUserEnum>(m_Settings.passwdFile);
  // Neither allocation throws. If both fail the pointer stays null, and IsExecutableFile then
  // takes no file for a program.
  m_pSectorBuf = static_cast<unsigned char*>(::operator new(kSectorBufSize, kPageAlign, std::nothrow));
  if (m_pSectorBuf) {
    // Remembers how the buffer was allocated: the destructor must free it with the matching form
    // of delete, and ReadFileHead is told whether the buffer is aligned.
    m_bSectorBufAligned = 1;
  } else {
    m_pSectorBuf = new (std::nothrow) unsigned char[kSectorBufSize];
  }
}

CRuleMgr::~CRuleMgr() {
  {
    CTBCritSec lock(m_lock);
    // Saves before ClearRules empties the lists. Without the test, a run that could not read the
    // user's file would replace it with an empty one.
    if (m_bUserRulesLoaded) SaveUserRules();
    ClearRules();
  }
  if (m_bSectorBufAligned) {
    ::operator delete(m_pSectorBuf, kPageAlign);
  } else {
    delete[] m_pSectorBuf;
  }
}

// The data folder is settled first because both default paths are built from it: "/var/x" becomes
// "/var/x/", and the system rules then lie at "/var/x/SystemRules.dat". Nothing is read from the
// new paths until the next load.
void CRuleMgr::SetSettings(const CRuleSettings& settings) {
  CTBCritSec lock(m_lock);
  m_Settings = settings;
  if (m_Settings.appDataDir.empty()) m_Settings.appDataDir = qb::platform::ProductDataDir();
  AddTrailingBackslash(m_Settings.appDataDir);
  if (m_Settings.defaultRulesPath.empty()) {
    m_Settings.defaultRulesPath = m_Settings.appDataDir + "SystemRules.dat";
  }
  if (m_Settings.customRulesPath.empty()) {
    m_Settings.customRulesPath = m_Settings.appDataDir + "UserRules.dat";
  }
  m_UserRules.SetPath(m_Settings.customRulesPath);
  SetBackupRoot(settings.backupRoot);
}

// A root of two characters or fewer, such as "/", is stored as it stands, and the size() > 2 tests
// elsewhere treat it as no backup root at all.
void CRuleMgr::SetBackupRoot(const std::string& backupRoot) {
  CTBCritSec lock(m_lock);
  // A folder covers what lies below it, never a sibling that shares its name's beginning.
  m_Settings.backupRoot = backupRoot.size() > 2 ? WithSlash(backupRoot) : backupRoot;
}

void CRuleMgr::SetScanEverything(int scanEverything) {
  CTBCritSec lock(m_lock);
  m_Settings.scanEverything = scanEverything;
}

// The order matters: the user list is needed both for the excluded folders and for the EACHUSER_
// tokens met while the rules are parsed. Returns 0 even when a load fails; the failures are logged
// and the fallbacks below take over.
int CRuleMgr::Init() {
  CTBCritSec lock(m_lock);
  m_pUsers = std::make_unique<CShellUserEnum>(m_Settings.passwdFile);
  LoadSystemPathExcludes();
  const std::string path = m_Settings.defaultRulesPath;
  if (!Exists(path)) WriteDefaultRulesFile();
  int rc = LoadRulesFromFile(path);
  if (rc != 0) {
    // This text is set only by a successful load and emptied by ClearRules, so text here means
    // that m_System still holds the rules parsed from it.
    if (!m_strRulesText.empty()) {
      // A damaged file arrived while good rules were in force: keep them, and put their
      // text back so the next start loads them too.
      tbdprintf(TB_ERROR, "CRuleMgr::Init() ERROR %d loading %s, keeping rules revision %d\n", rc,
                path.c_str(), m_System.revision);
      qb::platform::WriteFileAtomic(path, m_strRulesText, kRulesFileMode);
    } else {
      tbdprintf(TB_ERROR, "CRuleMgr::Init() ERROR %d loading %s, rewriting it from the template\n",
                rc, path.c_str());
      WriteDefaultRulesFile();
      // Parses the embedded bytes directly rather than the file just written, so rules are in
      // force even when the disk cannot be written.
      LoadBuiltInRules();
    }
  }
  // A failure here is not final: the flag stays unset if the user rules were not loaded before,
  // and the next AddUserRule tries again.
  LoadUserRules();
  LoadDriveRoots();
  return 0;
}

int32_t CRuleMgr::GetUnreadableRuleCount() const {
  CTBCritSec lock(m_lock);
  return m_System.unreadable;
}

// Counts one for each skipped part, not for each line: a DIR block of twenty lines adds one,
// reported at the line that opens it.
void CRuleMgr::SkipUnreadable(CSystemRules& out, size_t lineNumber, const std::string& what) {
  ++out.unreadable;
  tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR line %zu cannot be read, skipped: %s\n", lineNumber,
            what.c_str());
}

int32_t CRuleMgr::GetRuleRevision() const {
  CTBCritSec lock(m_lock);
  return m_System.revision;
}

// The settings and the user list stay. A new CUserRules has no path, so it is set again at once,
// and the cleared flag makes the next added rule load the user's file first instead of starting
// from an empty list.
void CRuleMgr::ClearRules() {
  CTBCritSec lock(m_lock);
  m_System = CSystemRules();
  m_strRulesText.clear();
  m_UserRules = CUserRules();
  m_UserRules.SetPath(m_Settings.customRulesPath);
  m_bUserRulesLoaded = false;
  m_SystemPathExcludes.clear();
  m_TempFolders.clear();
  m_RecycleFolders.clear();
  m_DriveRoots.clear();
  m_OtherMounts.clear();
}

// Replaces the system rules file with the embedded template. Returns -2 when there is no template
// and -1 when the file cannot be written.
int CRuleMgr::WriteDefaultRulesFile() {
  CTBCritSec lock(m_lock);
  std::string_view bytes = EmbeddedResourceBytes(kTemplateType, kTemplateId);
  if (bytes.empty()) return -2;
  if (!qb::platform::WriteFileAtomic(m_Settings.defaultRulesPath, bytes, kRulesFileMode)) {
    tbdprintf(TB_ERROR, "CRuleMgr::WriteDefaultRulesFile() ERROR creating %s errno=%d\n",
              m_Settings.defaultRulesPath.c_str(), errno);
    return -1;
  }
  return 0;
}

int CRuleMgr::LoadRulesFromFile(const std::string& path) {
  CTBCritSec lock(m_lock);
  return LoadRulesFile(path, true);
}

// The caller holds the lock. mayRewrite ends the recursion: an outdated file is replaced and read
// again with false, and if that second reading is outdated too, the embedded rules are used
// without another rewrite.
int CRuleMgr::LoadRulesFile(const std::string& path, bool mayRewrite) {
  if (!Exists(path)) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR - No rules file!!  Creating from resource...\n");
    // The result is not needed: if no file came of it, the read below fails with -9.
    WriteDefaultRulesFile();
  }
  std::string text;
  if (!qb::platform::ReadFileToString(path, text)) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR opening rules file!\n");
    return -9;
  }
  tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadRulesFromFile() FileLenggh=%lld\n",
            static_cast<long long>(text.size()));
  CRuleTextReader file(text);
  // Parsing fills this object, not m_System, so an error halfway leaves the rules in force as they
  // were.
  CSystemRules fresh;
  int rc = ParseRules(file, fresh);
  if (rc == kOutdatedRevision) {
    // Older than the template: the template replaces it, and is loaded once more at most.
    if (mayRewrite && WriteDefaultRulesFile() == 0 && LoadRulesFile(path, false) == 0) return 0;
    return LoadBuiltInRules();
  }
  if (rc != 0) return rc;
  m_System = std::move(fresh);
  // The reader was built over this text, so it is moved only once parsing is over.
  m_strRulesText = std::move(text);
  return 0;
}

int CRuleMgr::LoadBuiltInRules() {
  std::string_view bytes = EmbeddedResourceBytes(kTemplateType, kTemplateId);
  if (bytes.empty()) return -2;
  CRuleTextReader file(bytes);
  CSystemRules fresh;
  int rc = ParseRules(file, fresh);
  // A template older than its own required revision would give the positive kOutdatedRevision. It
  // is turned into a negative error, since no newer text is left to fall back on.
  if (rc != 0) return rc < 0 ? rc : kIncompleteFile;
  m_System = std::move(fresh);
  m_strRulesText.assign(bytes);
  return 0;
}

// Skips empty lines and those that start with ";". After a 1 the line has at least one character,
// so callers may look at line[0]; at the end of the text it is empty, which callers that ignore
// the result rely on.
int CRuleMgr::GetNextValidLine(CRuleTextReader& file, std::string& line) {
  while (file.ReadLine(line)) {
    if (!line.empty() && line[0] != ';') return 1;
  }
  line.clear();
  tbdprintf(RuleMgrInfo(), "CRuleMgr::GetNextValidLine() reached EOF\n");
  return 0;
}

// Returns 1 at the closing ">" and 0 when the text ends first. Entries read before that end are
// already in the list. Every other line is an entry, even one that starts with "<".
int CRuleMgr::ReadTypeList(CRuleTextReader& file, std::vector<std::string>& list) {
  std::string line;
  while (GetNextValidLine(file, line)) {
    if (line[0] == '>') return 1;
    list.push_back(line);
  }
  return 0;
}

// Reads the lists of a DIR block after its DEFAULT_ACTION, up to the ">" that closes the block
// itself. Each list consumes its own ">", so one seen here belongs to the block. Returns 0 there,
// or a negative code.
int CRuleMgr::ReadDirRuleContents(CRuleTextReader& file, CDirRuleSet* set) {
  std::string line;
  while (GetNextValidLine(file, line)) {
    if (line[0] != '<') {
      if (line[0] == '>') return 0;
      tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR LOADING DIR!!!\n");
      return -242;
    }
    if (!set) {
      tbdprintf(TB_ERROR, "CRuleMgr::ReadDirRuleContents() ERROR Loading dir NULL pSet!!!\n");
      return -249;
    }
    std::string name = Trim(std::string_view(line).substr(1));
    std::vector<std::string>* list = EqualsNoCase(name, "EXCLUDE_TYPES")   ? &set->ExcludeTypes()
                                     : EqualsNoCase(name, "INCLUDE_TYPES") ? &set->IncludeTypes()
                                                                           : nullptr;
    if (!list) {
      tbdprintf(TB_ERROR, "CRuleMgr::ReadDirRuleContents() ERROR Loading dir str=%s!!!\n", line.c_str());
      return -248;
    }
    // The text ended inside the list; the break leads to kIncompleteFile.
    if (!ReadTypeList(file, *list)) break;
  }
  return kIncompleteFile;
}

// Reads in a fixed order: the header, the SYSTEM block, then DIR blocks. Returns 0,
// kOutdatedRevision or a negative code. On anything but 0 the contents of out are partial, so
// callers drop it.
int CRuleMgr::ParseRules(CRuleTextReader& file, CSystemRules& out) {
  std::string line;
  bool versionSeen = false;
  bool endedAtRevision = false;
  // The loop ends at RULES_REVISION, so the format version must stand before it; one that comes
  // later is not seen and the file is refused below. Blocks of other names are passed over.
  for (bool headerDone = false; !headerDone;) {
    if (!GetNextValidLine(file, line)) {
      tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR LOOKING FOR VERSION!\n");
      return -239;
    }
    if (line[0] != '<') continue;
    std::string name = Trim(std::string_view(line).substr(1));
    if (EqualsNoCase(name, "RULES_FORMAT_VERSION")) {
      GetNextValidLine(file, line);
      int version = ParseInt(line);
      if (version > kFormatVersion) {
        tbdprintf(TB_ERROR,
                  "CRuleMgr::LoadRulesFromFile() ERROR UNSUPPORTED FORMAT VERSION have %d only support %d\n",
                  version, kFormatVersion);
        return -234;
      }
      out.formatVersion = version;
      versionSeen = true;
      // Takes the line that closes the version block.
      GetNextValidLine(file, line);
      tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadRulesFromFile() Loading rules format version %d\n", version);
    } else if (EqualsNoCase(name, "RULES_REVISION")) {
      GetNextValidLine(file, line);
      out.revision = ParseInt(line);
      tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadRulesFromFile() Loading rules revision %d\n", out.revision);
      // A complete file has at least the closing line after the revision number. If nothing
      // follows, the file was cut off there.
      endedAtRevision = GetNextValidLine(file, line) == 0;
      headerDone = true;
    }
  }
  if (out.revision == 0 || !versionSeen || endedAtRevision) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR m_nRuleRevision=%d bVersionOkay=%d\n",
              out.revision, versionSeen ? 1 : 0);
    return -236;
  }
  // Decided before any block is read, as the rules of an older file are to be replaced anyway.
  if (out.revision < kTemplateRevision) return kOutdatedRevision;

  // Lines before SYSTEM are passed over. Inside it, lists are read until its ">", and after that
  // each "<" opens a DIR block.
  enum { kBeforeSystem, kInSystem, kDirBlocks } state = kBeforeSystem;
  while (GetNextValidLine(file, line)) {
    if (state == kBeforeSystem) {
      if (line[0] == '<' && EqualsNoCase(Trim(std::string_view(line).substr(1)), "SYSTEM")) {
        state = kInSystem;
      }
    } else if (state == kInSystem) {
      if (line[0] == '<') {
        std::string name = Trim(std::string_view(line).substr(1));
        std::vector<std::string>* list = EqualsNoCase(name, "EXCLUDE_TYPES")       ? &out.excludeTypes
                                         : EqualsNoCase(name, "NO_COMPRESS_TYPES") ? &out.noCompressTypes
                                         : EqualsNoCase(name, "VOLUME_SHADOW_COPY_TYPES")
                                             ? &out.shadowCopyTypes
                                         : EqualsNoCase(name, "NON_MZ_TYPES") ? &out.nonMzTypes
                                                                              : nullptr;
        // A list of another name is read and dropped.
        std::vector<std::string> unknown;
        if (!list) {
          tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR Loading SYSTEM!!!\n");
          SkipUnreadable(out, file.LineNumber(), line);
        }
        // An unknown list has to be consumed up to its ">", or that line would be taken for the
        // end of the SYSTEM block and the lists after it would be lost.
        if (!ReadTypeList(file, list ? *list : unknown)) return kIncompleteFile;
      } else if (line[0] == '>') {
        state = kDirBlocks;
      } else {
        tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR Loading SYSTEM!!!\n");
        SkipUnreadable(out, file.LineNumber(), line);
      }
    } else if (line[0] == '<') {
      // The DIR block is taken whole, up to its closing line, then read: a block that cannot
      // be read is skipped.
      const size_t first = file.LineNumber();
      std::string block;
      std::string inner;
      // Counts open blocks to find the matching end: the DIR line makes 1, "<DEFAULT_ACTION" 2,
      // its ">" 1, "<EXCLUDE_TYPES" 2, its ">" 1, and the last ">" 0. A bad block therefore costs
      // only itself, and reading goes on after it.
      for (int depth = 1; depth > 0;) {
        if (!GetNextValidLine(file, inner)) {
          tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR the file ends inside the block %s\n",
                    line.c_str());
          return kIncompleteFile;
        }
        if (inner[0] == '<') ++depth;
        if (inner[0] == '>') --depth;
        block += inner + "\n";
      }
      CRuleTextReader contents(block);
      CSystemRules read;
      // The block counts as read only if ReadDirBlock succeeds and nothing is left over. It fills
      // an object of its own, so a failure halfway adds no rule set to out.
      if (ReadDirBlock(contents, line, read) != 0 || GetNextValidLine(contents, inner)) {
        SkipUnreadable(out, first, line);
        continue;
      }
      for (CDirRuleSet& set : read.dirRuleSets) out.dirRuleSets.push_back(std::move(set));
    }
  }
  // Covers both a file without a SYSTEM block and one that ends inside it. A file with no DIR
  // block at all is accepted.
  if (state != kDirBlocks) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR the file ends before the SYSTEM block is closed\n");
    return kIncompleteFile;
  }
  if (out.unreadable > 0) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() %d parts could not be read and were skipped\n",
              out.unreadable);
  }
  return 0;
}

// Reads one DIR block: opening is its first line, and file holds the lines after it. One block can
// add several rule sets to out, one for each folder its token stands for, or none.
int CRuleMgr::ReadDirBlock(CRuleTextReader& file, const std::string& opening, CSystemRules& out) {
  size_t eq = opening.find('=');
  // In "<DIR=x" the "=" is at 4 and the name is the three characters from 1. Below 2 there is no
  // room for a name, as in "<=x".
  if (eq == std::string::npos || eq < 2) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR - file format looking for DIR= (no =) str=%s\n",
              opening.c_str());
    return -243;
  }
  if (!EqualsNoCase(Trim(std::string_view(opening).substr(1, eq - 1)), "DIR")) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR - file format looking for DIR str=%s\n",
              opening.c_str());
    return -244;
  }
  // The file separates folders with "\"; here they are "/".
  std::string value = Trim(std::string_view(opening).substr(eq + 1));
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> folders;
  EnumSpecialFolders(folders, value);

  // A block whose token names no folder here is still read whole, then dropped.
  CDirRuleSet first;
  if (!folders.empty()) first.SetDir(folders[0], nullptr);
  std::string line;
  // DEFAULT_ACTION must be the first entry of the block. At the end of the text the line is empty,
  // which the test below checks before it takes a substring.
  GetNextValidLine(file, line);
  if (line.empty() || !EqualsNoCase(Trim(std::string_view(line).substr(1)), "DEFAULT_ACTION")) {
    tbdprintf(TB_ERROR,
              "CRuleMgr::LoadRulesFromFile() ERROR - file format looking for DEFAULT_ACTION str=%s\n",
              line.c_str());
    return -245;
  }
  GetNextValidLine(file, line);
  int32_t action;
  if (EqualsNoCase(line, "include")) {
    action = kRuleInclude;
  } else if (EqualsNoCase(line, "exclude")) {
    action = kRuleExclude;
  } else {
    tbdprintf(TB_ERROR,
              "CRuleMgr::LoadRulesFromFile() ERROR - file format looking for DEFAULT_ACTION type str=%s\n",
              line.c_str());
    return -246;
  }
  first.SetDefaultAction(action);
  // Takes the ">" that closes DEFAULT_ACTION; left unread, it would look to ReadDirRuleContents
  // like the end of the whole block.
  GetNextValidLine(file, line);
  int rc = ReadDirRuleContents(file, &first);
  if (rc != 0) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadRulesFromFile() ERROR - file format reading contents of %s\n",
              value.c_str());
    return rc;
  }
  if (folders.empty()) return 0;
  // Pushes a copy, so that the pointer to first given to SetDir below stays valid while the vector
  // grows and moves its elements.
  out.dirRuleSets.push_back(first);
  for (size_t i = 1; i < folders.size(); ++i) {
    CDirRuleSet set;
    set.SetDir(folders[i], &first);
    out.dirRuleSets.push_back(std::move(set));
  }
  return 0;
}

// Turns a DIR value, already written with "/", into the folders it covers here. A machine-wide
// token gives the folders of its id, an EACHUSER_ token one folder per user, and any other value
// itself. The result is empty for an unknown user token or a folder that this machine does not
// have.
void CRuleMgr::EnumSpecialFolders(std::vector<std::string>& folders, const std::string& pattern) {
  CTBCritSec lock(m_lock);
  folders.clear();
  for (const auto& token : kCsidlTokens) {
    if (!StartsWithNoCase(pattern, token.name)) continue;
    for (const auto& folder : ShellFolders(token.id)) {
      std::string path = SubstituteCsidlToken(token.name, folder, pattern);
      // Drops an empty result and a bare "/", which would make the rule apply to the whole
      // machine.
      if (path.size() > 1) folders.push_back(path);
    }
    return;
  }
  if (StartsWithNoCase(pattern, "EACHUSER_")) {
    // "EACHUSER_DESKTOP/Old" splits into the token "EACHUSER_DESKTOP" and the rest "Old". The rest
    // loses its slash because it is appended directly to the user's folder.
    size_t slash = pattern.find('/');
    std::string token = pattern.substr(0, slash);
    std::string rest = slash == std::string::npos ? std::string() : pattern.substr(slash + 1);
    int code = 0;
    for (const auto& t : kUserTokens) {
      if (EqualsNoCase(token, t.name)) code = t.code;
    }
    if (code == 0) {
      tbdprintf(TB_ERROR, "CRuleMgr::EnumSpecialFolders() UNKNOWN_TOKEN %s\n", token.c_str());
      return;
    }
    for (size_t i = 0; m_pUsers && i < m_pUsers->GetCount(); ++i) {
      const CUserShellInfo& user = m_pUsers->GetAt(i);
      std::string folder = user.GetFolder(code);
      // A user without such a folder is left out, and so is a path too short to be one.
      if (folder.size() < 4) {
        tbdprintf(RuleMgrInfo(), "CRuleMgr::EnumSpecialFolders() Empty Shell User Path for user:%s token:%s\n",
                  user.GetUserName().c_str(), token.c_str());
        continue;
      }
      std::string path = WithSlash(folder + rest);
      folders.push_back(path);
      tbdprintf(RuleMgrInfo(), "CRuleMgr::EnumSpecialFolders() Adding Shell User Path for user:%s token:%s\n",
                user.GetUserName().c_str(), path.c_str());
    }
    return;
  }
  folders.push_back(pattern);
}

// Puts folder in place of the token at the start of pattern. With "PROGRAM_FILES/Foo" and "/usr/",
// the rest is "/Foo", the folder loses its slash to avoid a double one, and the result is
// "/usr/Foo/". The pattern must begin with the token; an empty folder gives an empty string.
std::string CRuleMgr::SubstituteCsidlToken(const std::string& token, const std::string& folder,
                                           const std::string& pattern) {
  if (folder.empty()) return std::string();
  std::string rest = pattern.substr(token.size());
  std::string path = folder;
  RemoveTrailingBackslash(path);
  if (rest.empty()) path += '/';
  path = WithSlash(path + rest);
  tbdprintf(RuleMgrInfo(), "CRuleMgr::SubstituteCsidlToken() Setting %s to %s\n", pattern.c_str(),
            path.c_str());
  return path;
}

// Rebuilds the folder lists that IsExcludedPath and GetExcludedFolders use. Takes no lock and
// needs m_pUsers, so it relies on Init for both.
void CRuleMgr::LoadSystemPathExcludes() {
  m_SystemPathExcludes.clear();
  m_RecycleFolders.clear();
  for (size_t i = 0; i < m_pUsers->GetCount(); ++i) {
    const CUserShellInfo& user = m_pUsers->GetAt(i);
    std::string tempInet = user.GetFolder(kFolderCache);
    // The entries are used as prefixes, so a very short one would exclude far too much: "/" begins
    // every absolute path.
    if (tempInet.size() > 3) {
      tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadSystemPathExcludes() Adding TempInet path=%s\n", tempInet.c_str());
      m_SystemPathExcludes.push_back(tempInet);
    }
    std::string cookies = user.GetFolder(kFolderCookies);
    if (cookies.size() > 3) {
      tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadSystemPathExcludes() Adding Cookies path=%s\n", cookies.c_str());
      m_SystemPathExcludes.push_back(cookies);
    }
    std::string localAppData = user.GetFolder(kFolderLocalAppData);
    if (localAppData.size() >= 4) m_RecycleFolders.push_back(localAppData + "Trash/");
  }

  m_strCurrentTempPath = qb::platform::TempFolder();
  tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadSystemPathExcludes() CurrentUserTempPath=%s\n",
            m_strCurrentTempPath.c_str());
  if (m_strCurrentTempPath.size() < 4) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadSystemPathExcludes() ERROR CurrentUserTempPath=%s\n",
              m_strCurrentTempPath.c_str());
  } else {
    m_SystemPathExcludes.push_back(m_strCurrentTempPath);
  }
  m_TempFolders = {m_strCurrentTempPath, qb::platform::UnderRoot("/tmp/"),
                   qb::platform::UnderRoot("/var/tmp/")};

  for (const char* folder : kSystemFolders) {
    std::string path = qb::platform::UnderRoot(folder);
    tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadSystemPathExcludes() WindowsFolder=%s\n", path.c_str());
    m_SystemPathExcludes.push_back(path);
  }

  const std::string& appData = m_Settings.appDataDir;
  if (appData.size() >= 4) {
    tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadSystemPathExcludes() AppDatadir=%s\n", appData.c_str());
    m_SystemPathExcludes.push_back(appData);
    const std::string& root = m_Settings.backupRoot;
    // Only reported, not resolved: IsExcludedPath makes no exception for a backup root inside the
    // data folder.
    if (root.size() > 2 && StartsWith(root, appData)) {
      tbdprintf(TB_ERROR,
                "CRuleMgr::LoadSystemPathExcludes() ERROR BackupRoot=%s lies in the data folder, which is never "
                "backed up\n",
                root.c_str());
    }
  } else {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadSystemPathExcludes() ERROR AppDatadir=%s\n", appData.c_str());
  }
}

// Sorts the mount points into fixed disks and all others. The others are kept as well because a
// USB or network mount can lie below a fixed one. If the mount table cannot be read, both lists
// stay empty and no path counts as lying on a fixed drive.
void CRuleMgr::LoadDriveRoots() {
  m_DriveRoots.clear();
  m_OtherMounts.clear();
  std::string text;
  if (!qb::platform::ReadFileToString(m_Settings.mountInfoPath, text)) {
    tbdprintf(TB_ERROR, "CRuleMgr::Init() ERROR reading %s errno=%d\n", m_Settings.mountInfoPath.c_str(),
              errno);
    return;
  }
  for (const auto& mount : qb::platform::ParseMountInfo(text)) {
    bool fixed = !qb::platform::IsRemoteFsType(mount.fsType) &&
                 qb::platform::IsFixedNonUsbDevice(mount.devMajor, mount.devMinor, m_Settings.sysfsRoot);
    (fixed ? m_DriveRoots : m_OtherMounts).push_back(mount.mountPoint);
  }
}

// The longest mount point that begins the path decides. With "/" on a fixed disk and a USB disk at
// /mnt/usb, the path /mnt/usb/a matches both, and the longer one makes it not fixed.
bool CRuleMgr::IsOnFixedDrive(const std::string& path) const {
  const std::string p = WithSlash(path);
  size_t best = 0;
  bool fixed = false;
  for (const auto* list : {&m_DriveRoots, &m_OtherMounts}) {
    for (const auto& mount : *list) {
      // On equal length the later match is taken. m_OtherMounts is searched second, so a mount
      // point found in both lists counts as not fixed.
      if (StartsWith(p, mount) && mount.size() >= best) {
        best = mount.size();
        fixed = list == &m_DriveRoots;
      }
    }
  }
  return fixed;
}

bool CRuleMgr::IsInRecycleBin(const std::string& path) const {
  // A volume's trash folder is ".Trash-" and the owner's uid.
  for (size_t at = path.find("/.Trash-"); at != std::string::npos; at = path.find("/.Trash-", at + 1)) {
    // The searched text has 8 characters, so at least one must stand between it and the next
    // slash. In "/data/.Trash-1000/x" the match is at 5 and the slash at 17, beyond 13; in
    // "/data/.Trash-/x" the slash is at 13 and the folder does not count.
    size_t end = path.find('/', at + 1);
    if (end != std::string::npos && end > at + 8) return true;
  }
  for (const auto& trash : m_RecycleFolders) {
    if (StartsWith(path, trash)) return true;
  }
  return false;
}

int CRuleMgr::EnsureUserRulesLoaded() {
  // Never save over a user rules file whose entries were not read.
  return m_bUserRulesLoaded ? 0 : LoadUserRules();
}

// Common path of the six AddUser methods; add is the CUserRules method that takes the entry, and
// operation serves only the log. While the user's file cannot be read the entry is refused with
// the load's code.
int CRuleMgr::AddUserRule(const char* operation, const std::string& argument,
                          int (CUserRules::*add)(const std::string&)) {
  CTBCritSec lock(m_lock);
  if (const int rc = EnsureUserRulesLoaded(); rc != 0) {
    tbdprintf(TB_ERROR, "%s() ERROR : %s not added - user rules not loaded!\n", operation, argument.c_str());
    return rc;
  }
  return (m_UserRules.*add)(argument);
}

// On failure the rules held before, and the flag, stay as they were.
int CRuleMgr::LoadUserRules() {
  CTBCritSec lock(m_lock);
  CUserRules fresh;
  fresh.SetPath(m_Settings.customRulesPath);
  int rc = fresh.Load();
  if (rc == 0) {
    m_UserRules = std::move(fresh);
    m_bUserRulesLoaded = true;
  }
  return rc;
}

// Writes whatever is held in memory, so the user rules should have been loaded first; the
// destructor tests m_bUserRulesLoaded before it calls this.
int CRuleMgr::SaveUserRules() {
  CTBCritSec lock(m_lock);
  return m_UserRules.Save();
}

int CRuleMgr::AddUserIncludeFile(const std::string& path) {
  return AddUserRule("CRuleMgr::AddUserIncludeFile", path, &CUserRules::AddIncludeFile);
}

int CRuleMgr::AddUserExcludeFile(const std::string& path) {
  return AddUserRule("CRuleMgr::AddUserExcludeFile", path, &CUserRules::AddExcludeFile);
}

int CRuleMgr::AddUserIncludePath(const std::string& folder) {
  return AddUserRule("CRuleMgr::AddUserIncludePath", folder, &CUserRules::AddIncludePath);
}

int CRuleMgr::AddUserExcludePath(const std::string& folder) {
  return AddUserRule("CRuleMgr::AddUserExcludePath", folder, &CUserRules::AddExcludePath);
}

int CRuleMgr::AddUserIncludeType(const std::string& pathOrName) {
  return AddUserRule("CRuleMgr::AddUserIncludeType", pathOrName, &CUserRules::AddIncludeType);
}

int CRuleMgr::AddUserExcludeType(const std::string& pathOrName) {
  return AddUserRule("CRuleMgr::AddUserExcludeType", pathOrName, &CUserRules::AddExcludeType);
}

// Returns 1 when the file is to be backed up. The first test that decides wins: the user's
// included files and types, the user's exclusions, attributes, excluded folders, excluded types,
// the user's include folders, the backup root, and last the DIR rule sets. attributes spares a
// disk lookup when the caller already has them. asProgram is set only together with a 0, when
// being a program is what kept the file out.
int CRuleMgr::PassesRules(const std::string& path, std::optional<uint32_t> attributes, bool* asProgram) {
  CTBCritSec lock(m_lock);
  if (asProgram) *asProgram = false;
  // Reads the head of the file, so it is called only once the cheaper tests have passed and a
  // folder covers the file.
  auto program = [&] {
    if (!IsExecutableFile(path)) return false;
    if (asProgram) *asProgram = true;
    return true;
  };
  if (IsUserIncludedFile(path)) return 1;
  if (IsUserExcluded(path)) return 0;
  const uint32_t attrs = attributes ? *attributes : GetFileAttributesLong(path);
  // Any one of the three attributes keeps the file out. When the attributes cannot be read, the
  // decision is left to the tests below.
  if (attrs != qb::platform::kInvalidAttributes && (attrs & (kAttrHidden | kAttrSystem | kAttrDirectory)) != 0) return 0;
  const std::string folder = FolderOf(path);
  if (IsDirExcluded(folder)) return 0;
  if (IsExcludedType(path)) return 0;

  bool includeApplies = false;
  size_t includeLength = 0;
  for (const auto& entry : m_UserRules.List(CUserRules::kIncludePath)) {
    if (!StartsWith(path, entry)) continue;
    includeLength = entry.size();
    includeApplies = true;
    if (program()) return 0;
    // A file directly in an include folder passes at once. A deeper one only leaves the entry's
    // length for the DIR rules: for an entry of 13 characters "/home/a/docs/", the file
    // "/home/a/docs/x" passes here, while "/home/a/docs/sub/x" goes on with includeLength 13.
    if (folder.size() == entry.size()) return 1;
  }
  const std::string& backupRoot = m_Settings.backupRoot;
  // Below the backup root the DIR rules are not asked: everything that got this far passes, except
  // programs.
  if (backupRoot.size() > 2 && StartsWith(path, backupRoot)) return program() ? 0 : 1;

  const auto& sets = m_System.dirRuleSets;
  // Goes from the last set to the first, so a later block in the rules file overrides an earlier
  // one.
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
    size_t length = 0;
    // The length is weighed against the include folder's. With an include of 13 characters, an
    // exclusion of length 6 is passed over and the search goes on, while one of length 20 returns
    // 0.
    int32_t result = it->Match(path, length, *this);
    if (result == kRuleInclude) return 1;
    // A user include folder beats the exclusion of any folder that holds it.
    if (result == kRuleExclude && !(includeApplies && includeLength >= length)) return 0;
  }
  // No set decided, so the file is backed up.
  return 1;
}

int CRuleMgr::IsDirExcluded(const std::string& folder) {
  CTBCritSec lock(m_lock);
  // The slash is needed for the second test: without it IsInUserExcludePath would take the last
  // part for a file name and judge the parent folder.
  return IsExcludedPath(folder) || IsInUserExcludePath(WithSlash(folder)) ? 1 : 0;
}

// Tests a folder against the exclusions that do not come from the user. Paths that are shorter
// than four characters with their slash, such as "/a/", are not excluded.
int CRuleMgr::IsExcludedPath(const std::string& path) {
  CTBCritSec lock(m_lock);
  const std::string p = WithSlash(path);
  if (p.size() < 4) return 0;
  // The attributes are those of the object itself, never of a link's target. Only a hidden
  // name can be hidden, so other objects need not be examined.
  std::string object = p;
  // With a slash at the end, the system would follow a link and report its target.
  RemoveTrailingBackslash(object);
  const uint32_t attrs =
      qb::platform::HiddenByName(object) ? GetFileAttributesLong(object) : qb::platform::kInvalidAttributes;
  // A folder needs both attributes to be excluded here, whereas PassesRules refuses a file that
  // has either.
  if (attrs != qb::platform::kInvalidAttributes && (attrs & kAttrHidden) != 0 && (attrs & kAttrSystem) != 0) {
    tbdprintf(RuleMgrInfo(), "CRuleMgr::IsExcludedPath() %s excluded as HIDDEN+SYSTEM\n", p.c_str());
    return 1;
  }
  if (IsInRecycleBin(p)) {
    tbdprintf(RuleMgrInfo(), "CRuleMgr::IsExcludedPath() %s excluded as RECYCLER\n", p.c_str());
    return 1;
  }
  for (const auto& temp : m_TempFolders) {
    if (StartsWith(p, temp) && !IsTakenByBackupRoot(p, temp)) {
      tbdprintf(RuleMgrInfo(), "CRuleMgr::IsExcludedPath() %s excluded as TEMP\n", p.c_str());
      return 1;
    }
  }
  for (const auto& entry : m_SystemPathExcludes) {
    // The data folder stays excluded even when the backup root lies in it; every other entry gives
    // way to the backup root. An empty entry would be a prefix of every path, so it is passed
    // over.
    if (!entry.empty() && StartsWith(p, entry) && (entry == m_Settings.appDataDir || !IsTakenByBackupRoot(p, entry))) {
      tbdprintf(RuleMgrInfo(), "CRuleMgr::IsExcludedPath() %s excluded because %s is in system exclude list\n",
                p.c_str(), entry.c_str());
      return 1;
    }
  }
  return 0;
}

// True when the backup root lies inside the excluded folder and path lies below that root. With
// the root "/tmp/work/" and "/tmp/" excluded, "/tmp/work/a/" is taken and "/tmp/other/" is not.
// With the root "/home/", an excluded folder below it stays excluded, since the root does not
// begin with it.
bool CRuleMgr::IsTakenByBackupRoot(const std::string& path, const std::string& excluded) const {
  const std::string& root = m_Settings.backupRoot;
  return root.size() > 2 && StartsWith(path, root) && StartsWith(root, excluded);
}

int CRuleMgr::IsExcludedType(const std::string& path) {
  CTBCritSec lock(m_lock);
  const std::string ext = ExtensionOf(path);
  const std::string name = FileNameOf(path);
  for (const auto& entry : m_System.excludeTypes) {
    if (TypeEntryMatches(entry, ext, name)) return 1;
  }
  return 0;
}

// Listed files must match exactly, case included, while types are compared without regard to case.
int CRuleMgr::IsUserIncludedFile(const std::string& path) {
  CTBCritSec lock(m_lock);
  for (const auto& entry : m_UserRules.List(CUserRules::kIncludeFile)) {
    if (entry == path) return 1;
  }
  return ContainsNoCase(m_UserRules.List(CUserRules::kIncludeType), ExtensionOf(path)) ? 1 : 0;
}

int CRuleMgr::IsUserExcluded(const std::string& path) {
  CTBCritSec lock(m_lock);
  for (const auto& entry : m_UserRules.List(CUserRules::kExcludeFile)) {
    if (entry == path) return 1;
  }
  if (ContainsNoCase(m_UserRules.List(CUserRules::kExcludeType), ExtensionOf(path))) return 1;
  return IsInUserExcludePath(path);
}

// Accepts a folder with its closing slash, or a file, which is judged by its folder. The longer
// entry wins: with "/home/a/" excluded (8) and "/home/a/docs/" included (13), a file in docs is
// not excluded. On equal length the exclusion holds.
int CRuleMgr::IsInUserExcludePath(const std::string& path) {
  CTBCritSec lock(m_lock);
  const std::string folder = !path.empty() && path.back() == '/' ? path : FolderOf(path);
  size_t includeLength = 0;
  bool includeFound = FindUserIncludePath(folder, includeLength) != 0;
  size_t excludeLength = 0;
  bool excludeFound = false;
  for (const auto& entry : m_UserRules.List(CUserRules::kExcludePath)) {
    if (StartsWith(folder, entry)) {
      // Each match overwrites the one before, so the length that counts is that of the last
      // matching entry in list order.
      excludeLength = entry.size();
      excludeFound = true;
    }
  }
  if (includeFound && excludeLength < includeLength) return 0;
  return excludeFound ? 1 : 0;
}

// Stops at the first matching entry. length is written only when 1 is returned, so callers set it
// beforehand.
int CRuleMgr::FindUserIncludePath(const std::string& folder, size_t& length) {
  CTBCritSec lock(m_lock);
  for (const auto& entry : m_UserRules.List(CUserRules::kIncludePath)) {
    if (StartsWith(folder, entry)) {
      length = entry.size();
      return 1;
    }
  }
  return 0;
}

// Recognises programs by their first bytes, "MZ" or ELF, not by name. Types listed as non-MZ are
// not read at all. A file that cannot be read or is too short gives 0. The lock is held across the
// read because the buffer is shared.
int CRuleMgr::IsExecutableFile(const std::string& path) {
  CTBCritSec lock(m_lock);
  if (ContainsNoCase(m_System.nonMzTypes, ExtensionOf(path)) || !m_pSectorBuf) return 0;
  ssize_t n = qb::platform::ReadFileHead(path, m_pSectorBuf, kSectorBufSize, m_bSectorBufAligned != 0);
  if (n > 1 && m_pSectorBuf[0] == 'M' && m_pSectorBuf[1] == 'Z') return 1;
  // The length test keeps bytes left in the buffer by an earlier file out of the comparison. The
  // string is written in two parts because "E" is a hex digit and would otherwise become part of
  // the \x escape.
  return n >= 4 && std::memcmp(m_pSectorBuf, "\x7f" "ELF", 4) == 0 ? 1 : 0;
}

// Files are compressed unless their type is listed; shadow copying below works the other way round
// and needs a listed type.
int CRuleMgr::FileGetsCompressed(const std::string& path) {
  CTBCritSec lock(m_lock);
  if (!ContainsNoCase(m_System.noCompressTypes, ExtensionOf(path))) return 1;
  tbdprintf(RuleMgrInfo(), "CRuleMgr::FileGetsCompressed returning FALSE for %s\n", path.c_str());
  return 0;
}

int CRuleMgr::FileGetsVOlumeShadowCopied(const std::string& path) {
  CTBCritSec lock(m_lock);
  if (!ContainsNoCase(m_System.shadowCopyTypes, ExtensionOf(path))) return 0;
  tbdprintf(RuleMgrInfo(), "CRuleMgr::FileGetsVOlumeShadowCopied returning TRUE for %s\n", path.c_str());
  return 1;
}

// Says whether path lies where files are looked for at all; exclusions are not considered here.
// Scanning everything extends this to fixed drives only, so USB and network mounts still need an
// include folder of their own.
int CRuleMgr::IsUnderIncludePath(const std::string& path) {
  CTBCritSec lock(m_lock);
  const std::string& backupRoot = m_Settings.backupRoot;
  if (backupRoot.size() > 2 && StartsWith(path, backupRoot)) return 1;
  for (const auto& entry : m_UserRules.List(CUserRules::kIncludePath)) {
    if (StartsWith(path, entry)) return 1;
  }
  return m_Settings.scanEverything != 0 && IsOnFixedDrive(path) ? 1 : 0;
}

// The backup root comes first, then the user's include folders as listed. Roots that repeat or lie
// inside one another are not merged.
void CRuleMgr::GetScanRoots(std::vector<std::string>& roots) {
  CTBCritSec lock(m_lock);
  roots.clear();
  if (m_Settings.backupRoot.size() > 2) roots.push_back(m_Settings.backupRoot);
  const auto& includes = m_UserRules.List(CUserRules::kIncludePath);
  roots.insert(roots.end(), includes.begin(), includes.end());
}

void CRuleMgr::GetIncludePrefixes(std::vector<std::string>& prefixes) {
  {
    CTBCritSec lock(m_lock);
    if (m_Settings.scanEverything != 0) {
      // "/" begins every absolute path, so further prefixes would add nothing.
      prefixes.assign(1, "/");
      return;
    }
  }
  GetScanRoots(prefixes);
}

// Lists the excluded folders as they are, without weighing the backup root or include folders
// against them, so PassesRules can still accept files inside one of them.
void CRuleMgr::GetExcludedFolders(std::vector<std::string>& folders) {
  CTBCritSec lock(m_lock);
  folders.clear();
  const std::vector<std::string>* lists[] = {&m_TempFolders, &m_SystemPathExcludes, &m_RecycleFolders,
                                             &m_UserRules.List(CUserRules::kExcludePath)};
  for (const std::vector<std::string>* list : lists) {
    for (const std::string& folder : *list) {
      // Leaves out "/" and anything that is not an absolute path.
      if (folder.size() < 2 || folder[0] != '/') continue;
      std::string withSlash = WithSlash(folder);
      // Compared after the slash is added, so "/tmp" and "/tmp/" count as one folder; the first
      // one found keeps its place.
      if (std::find(folders.begin(), folders.end(), withSlash) == folders.end()) folders.push_back(std::move(withSlash));
    }
  }
}

void CRuleMgr::GetUserDesktopPaths(std::vector<std::string>& paths) {
  CTBCritSec lock(m_lock);
  paths.clear();
  for (size_t i = 0; i < m_pUsers->GetCount(); ++i) {
    std::string desktop = m_pUsers->GetAt(i).GetFolder(kFolderDesktop);
    if (!desktop.empty()) paths.push_back(desktop);
  }
}

void CRuleMgr::GetUserHomePaths(std::vector<std::string>& paths) {
  CTBCritSec lock(m_lock);
  paths.clear();
  for (size_t i = 0; i < m_pUsers->GetCount(); ++i) {
    const std::string& home = m_pUsers->GetAt(i).GetProfilePath();
    // Leaves out users whose home is missing or "/", which would otherwise stand for the whole
    // machine.
    if (home.size() > 1) paths.push_back(home);
  }
}

// Returns a copy made under the lock, so the caller can go through it while the rules are loaded
// again.
std::vector<std::string> CRuleMgr::GetList(RuleList list) const {
  CTBCritSec lock(m_lock);
  switch (list) {
    case kListExcludeTypes: return m_System.excludeTypes;
    case kListNoCompressTypes: return m_System.noCompressTypes;
    case kListShadowCopyTypes: return m_System.shadowCopyTypes;
    case kListNonMzTypes: return m_System.nonMzTypes;
    case kListSystemPathExcludes: return m_SystemPathExcludes;
    case kListDriveRoots: return m_DriveRoots;
    case kListUserIncludeFile: return m_UserRules.List(CUserRules::kIncludeFile);
    case kListUserExcludeFile: return m_UserRules.List(CUserRules::kExcludeFile);
    case kListUserIncludePath: return m_UserRules.List(CUserRules::kIncludePath);
    case kListUserExcludePath: return m_UserRules.List(CUserRules::kExcludePath);
    case kListUserIncludeType: return m_UserRules.List(CUserRules::kIncludeType);
    case kListUserExcludeType: return m_UserRules.List(CUserRules::kExcludeType);
  }
  // Reached only with a value that is none of the enumerators above.
  return {};
}

std::vector<CDirRuleSet> CRuleMgr::GetDirRuleSets() const {
  CTBCritSec lock(m_lock);
  // Reversed, so the sets come in the order in which PassesRules tries them: the last block of the
  // file first.
  return {m_System.dirRuleSets.rbegin(), m_System.dirRuleSets.rend()};
}
