// Its traces keep the name CRuleMgr, which held this code before the user rules had a file
// of their own.
#include "catalog/CUserRules.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "catalog/RuleText.h"
#include "common/CLineText.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/FileAttributes.h"
#include "trace/Trace.h"

using namespace qb::rules;

namespace {

// Indexed by ListId, so the order must match that enum: Load takes the index of the matching key
// as the list to fill, and Save writes each list under the key at its index.
constexpr const char* kKeys[CUserRules::kListCount] = {
    "UserIncludeFile", "UserExcludeFile", "UserIncludePath",
    "UserExcludePath", "UserIncludeType", "UserExcludeType"};
constexpr const char kBom[] = "\xEF\xBB\xBF";
// Each line starts with a semicolon, which Load skips, and ends with a line end, so a freshly
// created file is not taken for one cut short.
constexpr const char kHeader[] = ";Quillet Backup\r\n; Custom User Rules\r\n;\r\n;\r\n";
constexpr mode_t kFileMode = 0600;

// Removes the entries for which drop holds, tracing each; true when one was removed.
template <class Pred>
bool RemoveEntries(std::vector<std::string>& list, const char* traceFormat, Pred drop) {
  bool removed = false;
  for (auto it = list.begin(); it != list.end();) {
    if (drop(*it)) {
      // Traced before the erase, which destroys the entry. The format must hold exactly one %s.
      tbdprintf(RuleMgrInfo(), traceFormat, it->c_str());
      it = list.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

bool Holds(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

constexpr const char* kBadCharacters = "%s() ERROR : %s not added - holds a zero byte!\n";

// Text that no path holds. (A line break is written escaped, CLineText.)
bool HasBadCharacter(const std::string& entry) { return entry.find('\0') != std::string::npos; }

// Shortest entry of each list: three characters for files and folders, one for a type
// (which is an extension with its dot).
size_t MinLength(int id) { return id == CUserRules::kIncludeType || id == CUserRules::kExcludeType ? 1 : 3; }

// An entry is refused when too short, or when no path can hold it. The trace names the
// argument the caller gave.
bool Refuse(const std::string& entry, size_t minLength, const std::string& argument, const char* op,
            const char* tooShort) {
  if (entry.size() < minLength) {
    // tooShort is a format with one %s. For types the entry tested is the extension while the
    // trace shows what the caller passed, which may be a whole path.
    tbdprintf(TB_ERROR, tooShort, argument.c_str());
    return true;
  }
  if (HasBadCharacter(entry)) {
    tbdprintf(TB_ERROR, kBadCharacters, op, argument.c_str());
    return true;
  }
  return false;
}

// What an add would refuse is refused on loading too.
bool Loadable(int id, const std::string& entry) {
  if (entry.size() < MinLength(id) || HasBadCharacter(entry)) return false;
  // The minimum length for a type is a single character, which does not prove an extension, so
  // ExtensionOf must find one as well.
  if (id == CUserRules::kIncludeType || id == CUserRules::kExcludeType) return !ExtensionOf(entry).empty();
  return true;
}

}  // namespace

int CUserRules::Load() {
  // Only a file that does not exist is created. Any other failure to get the attributes goes on to
  // the read below, so an existing file that cannot be examined is not replaced by an empty one.
  if (GetFileAttributesLong(m_strPath) == qb::platform::kInvalidAttributes && errno == ENOENT) {
    std::string data = std::string(kBom) + kHeader;
    if (!qb::platform::WriteFileAtomic(m_strPath, data, kFileMode)) return -1;
    tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadUserRules() creating new custom rules file...%s\n",
              m_strPath.c_str());
    return 0;
  }
  std::string text;
  if (!qb::platform::ReadFileToString(m_strPath, text)) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadUserRules() ERROR opening custom rules file!\n");
    return -2;
  }
  // Taken before the byte order mark and a cut last line are removed, so that a damaged file can
  // be copied exactly as it was read.
  const std::string original = text;
  if (StartsWith(text, kBom)) text.erase(0, 3);
  // Every line this class writes ends with a line end: a file cut short ends inside its last
  // line, whose value may still look valid (a folder's parent), so that line is not used.
  bool damaged = false;
  if (!text.empty() && text.back() != '\n') {
    const size_t lastEnd = text.find_last_of('\n');
    tbdprintf(TB_ERROR, "CRuleMgr::LoadUserRules() ERROR the file ends inside a line, not used: %s\n",
              text.substr(lastEnd == std::string::npos ? 0 : lastEnd + 1).c_str());
    // Keeps everything up to and including the last line end. Without any line end the whole text
    // is one unfinished line and is dropped.
    text.erase(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    damaged = true;
  }
  // Damage always asks for a rewrite, but a rewrite alone is no damage: a folder that merely lacks
  // its trailing slash is corrected in the file without a copy being kept.
  bool rewrite = damaged;
  CRuleTextReader lines(text);
  std::string raw;
  size_t lineNumber = 0;
  int skipped = 0;
  // The raw line is kept beside the trimmed one because file entries are cut from it further down,
  // with their trailing blanks.
  while (lines.ReadRawLine(raw)) {
    ++lineNumber;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    size_t eq = line.find('=');
    const bool known = eq != std::string::npos &&
                       std::find(std::begin(kKeys), std::end(kKeys), Trim(line.substr(0, eq))) != std::end(kKeys);
    if (!known) {
      tbdprintf(TB_ERROR, "CRuleMgr::LoadUserRules() ERROR line %zu not understood: %s\n", lineNumber, line.c_str());
      ++skipped;
      damaged = rewrite = true;
      continue;
    }
    std::string name = eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? line : Trim(line.substr(eq + 1));
    tbdprintf(RuleMgrInfo(), "CRuleMgr::LoadUserRules() valname=%s val=%s\n", name.c_str(),
              value.c_str());
    if (value.empty()) {
      tbdprintf(TB_ERROR, "CRuleMgr::LoadUserRules() ERROR valname=%s val=%s val too short !!\n",
                name.c_str(), value.c_str());
      ++skipped;
      damaged = rewrite = true;
      continue;
    }
    // Keys are matched whole: "UserIncludePathX" is no key.
    for (int id = 0; id < kListCount; ++id) {
      if (name != kKeys[id]) continue;
      std::string written = value;
      // File names may end in blanks, which a trim would move onto another file.
      if (id == kIncludeFile || id == kExcludeFile) written = TrimLeft(raw.substr(raw.find('=') + 1));
      // The file holds entries in CLineText's form: a line break as it stands is damage.
      std::string entry = CLineText::Decode(written);
      // The line break is looked for in the written form, before decoding, because a decoded entry
      // may rightly hold one. Length and zero bytes are checked on the decoded entry, the form the
      // lists hold.
      if (HasLineBreak(written) || !Loadable(id, entry)) {
        tbdprintf(TB_ERROR, "CRuleMgr::LoadUserRules() ERROR line %zu valname=%s val=%s refused !!\n", lineNumber,
                  name.c_str(), value.c_str());
        ++skipped;
        damaged = rewrite = true;
        // Leaves only the loop over the keys; reading goes on with the next line.
        break;
      }
      // AddPath compares folders by prefix and expects the slash, so /data is stored as /data/.
      // Loadable has already ensured at least three characters, so back() has one to read.
      if ((id == kIncludePath || id == kExcludePath) && entry.back() != '/') {
        entry += '/';
        rewrite = true;
      }
      // Entries are appended as they come: neither duplicates nor contradictions between the lists
      // are resolved here, unlike in the add methods.
      m_Lists[id].push_back(entry);
    }
  }
  if (skipped > 0) {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadUserRules() %d lines could not be read and were skipped\n", skipped);
  }
  // The copy has to come before Save, which replaces the file with only the entries that could be
  // read.
  if (damaged) KeepDamagedCopy(original);
  if (rewrite) Save();
  return 0;
}

void CUserRules::KeepDamagedCopy(const std::string& original) const {
  const std::string copy = m_strPath + kDamagedSuffix;
  if (qb::platform::WriteFileAtomic(copy, original, kFileMode)) {
    tbdprintf(TB_WARN, "CRuleMgr::LoadUserRules() WARNING the user rules file %s is damaged; what could be read is "
              "kept, the file as found is copied to %s\n", m_strPath.c_str(), copy.c_str());
  } else {
    tbdprintf(TB_ERROR, "CRuleMgr::LoadUserRules() ERROR the user rules file %s is damaged and no copy could be "
              "kept: %s\n", m_strPath.c_str(), std::strerror(errno));
  }
}

int CUserRules::Save() const {
  // The file is rebuilt from the lists alone, so comments a user typed into it are not carried
  // over. A folder /data/ in the include list becomes the line UserIncludePath=/data/, and a blank
  // line closes each list.
  std::string data = std::string(kBom) + kHeader;
  for (int id = 0; id < kListCount; ++id) {
    for (const auto& entry : m_Lists[id]) data += std::string(kKeys[id]) + "=" + CLineText::Encode(entry) + "\r\n";
    data += "\r\n";
  }
  if (!qb::platform::WriteFileAtomic(m_strPath, data, kFileMode)) {
    tbdprintf(TB_ERROR, "CRuleMgr::SaveUserRules() Error opening file err=%d\n", errno);
    return -5;
  }
  tbdprintf(RuleMgrInfo(), "CRuleMgr::SaveUserRules() writing...%s\n", m_strPath.c_str());
  return 0;
}

int CUserRules::SaveAfterChange() {
  Save();
  return 0;
}

int CUserRules::AddFile(const std::string& path, bool include) {
  const char* op = include ? "CRuleMgr::AddUserIncludeFile" : "CRuleMgr::AddUserExcludeFile";
  tbdprintf(RuleMgrInfo(), include ? "CRuleMgr::AddUserIncludeFile() ADDING %s\n"
                                   : "CRuleMgr::AddUserExcludeFile() ADDING %s\n",
            path.c_str());
  if (Refuse(path, MinLength(kIncludeFile), path, op,
             include ? "CRuleMgr::AddUserIncludeFile() ERROR : %s not added - too short!\n"
                     : "CRuleMgr::AddUserExcludeFile() ERROR : %s not added - too short!\n")) {
    return -23;
  }
  auto& mine = m_Lists[include ? kIncludeFile : kExcludeFile];
  auto& other = m_Lists[include ? kExcludeFile : kIncludeFile];
  // Only an entry with exactly the same text counts as contradicting; folder and type rules that
  // also cover this file stay. Unlike AddPath, the new entry is added even when the opposite one
  // was just removed.
  bool changed = RemoveEntries(other,
                               include ? "CRuleMgr::AddUserIncludeFile() removing UserExcludeFile %s"
                                       : "CRuleMgr::AddUserExcludeFile() removing UserIncludeFile %s",
                               [&](const std::string& e) { return e == path; });
  if (!Holds(mine, path)) {
    mine.push_back(path);
    changed = true;
  }
  // Adding an entry that is already there, with nothing to remove, does not write the file.
  return changed ? SaveAfterChange() : 0;
}

int CUserRules::AddType(const std::string& pathOrName, bool include) {
  const char* op = include ? "CRuleMgr::AddUserIncludeType" : "CRuleMgr::AddUserExcludeType";
  tbdprintf(RuleMgrInfo(), include ? "CRuleMgr::AddUserIncludeType() ADDING %s\n"
                                   : "CRuleMgr::AddUserExcludeType() ADDING %s\n",
            pathOrName.c_str());
  // A whole path may be given, since only its extension becomes the rule.
  const std::string ext = ExtensionOf(pathOrName);
  if (Refuse(ext, MinLength(kIncludeType), pathOrName, op,
             include ? "CRuleMgr::AddUserIncludeType() ERROR : %s not added - too short!\n"
                     : "CRuleMgr::AddUserExcludeType() ERROR : %s not added - too short!\n")) {
    return -23;
  }
  auto& mine = m_Lists[include ? kIncludeType : kExcludeType];
  auto sameType = [&](const std::string& e) { return EqualsNoCase(e, ext); };
  bool changed = RemoveEntries(m_Lists[include ? kExcludeType : kIncludeType],
                               include ? "CRuleMgr::AddUserIncludeType() REMOVING UserExcludeType %s"
                                       : "CRuleMgr::AddUserExcludeType() REMOVING UserIncludeType %s",
                               sameType);
  // A type rule also overrides single files of that type: excluding .txt takes /a/Notes.TXT out of
  // the included files. The |= makes sure the removal runs even when changed is already true,
  // which a short-circuiting || would not.
  changed |= RemoveEntries(m_Lists[include ? kExcludeFile : kIncludeFile],
                           include ? "CRuleMgr::AddUserIncludeType() REMOVING UserExcludeFile %s"
                                   : "CRuleMgr::AddUserExcludeType() REMOVING UserIncludeFile %s",
                           [&](const std::string& e) { return EqualsNoCase(ExtensionOf(e), ext); });
  // Types are compared without case, so with .TXT in the list .txt is not added and the first
  // spelling stays.
  if (std::none_of(mine.begin(), mine.end(), sameType)) {
    mine.push_back(ext);
    changed = true;
  }
  return changed ? SaveAfterChange() : 0;
}

int CUserRules::AddPath(const std::string& folder, bool include) {
  const char* op = include ? "CRuleMgr::AddUserIncludePath" : "CRuleMgr::AddUserExcludePath";
  tbdprintf(RuleMgrInfo(), include ? "CRuleMgr::AddUserIncludePath() ADDING UserIncludePath %s\n"
                                   : "CRuleMgr::AddUserExcludePath() ADDING %s\n",
            folder.c_str());
  // The length is checked before a slash is appended: /a has two characters and is refused, while
  // /a/ is accepted.
  if (Refuse(folder, MinLength(kIncludePath), folder, op,
             include ? "CRuleMgr::AddUserIncludePath() ERROR : %s not added - too short!\n"
                     : "CRuleMgr::AddUserExcludePath() ERROR : %s not added - too short!\n")) {
    return -23;
  }
  std::string p = folder;
  if (p.back() != '/') p += '/';
  // The slash at the end of p keeps siblings apart: for /data/ it matches /data/ and /data/tmp/,
  // but not /database/.
  auto atOrBelow = [&](const std::string& e) { return StartsWith(e, p); };
  auto below = [&](const std::string& e) { return e.size() > p.size() && StartsWith(e, p); };

  // The opposite folder list: when it held this very folder, only that choice is undone.
  bool wasOpposite = Holds(m_Lists[include ? kExcludePath : kIncludePath], p);
  bool changed = RemoveEntries(m_Lists[include ? kExcludePath : kIncludePath],
                               include ? "CRuleMgr::AddUserIncludePath() removing UserExcludePath %s"
                                       : "CRuleMgr::AddUserExcludePath() REMOVING UserIncludePath %s",
                               atOrBelow);
  // With /data/ and /data/tmp/ excluded, including /data removes both and adds nothing. With only
  // /data/tmp/ excluded, that entry is removed and /data/ is still added below. File entries are
  // left alone on this early return.
  if (wasOpposite) {
    tbdprintf(RuleMgrInfo(),
              include ? "CRuleMgr::AddUserIncludePath() NOT ADDING include path- only removed exclude path.\n"
                      : "CRuleMgr::AddUserExcludePath() NOT ADDING exclude path- only removed include path.\n");
    return SaveAfterChange();
  }
  changed |= RemoveEntries(m_Lists[include ? kExcludeFile : kIncludeFile],
                           include ? "CRuleMgr::AddUserIncludePath() removing UserExcludeFile %s"
                                   : "CRuleMgr::AddUserExcludePath() REMOVING UserIncludeFile %s",
                           below);
  auto& mine = m_Lists[include ? kIncludePath : kExcludePath];
  // A count of one means p is listed once with no folder below it, so there is nothing to tidy.
  // With /data/ and /data/x/ listed the count is two, and the list is rebuilt below.
  bool already = Holds(mine, p) && std::count_if(mine.begin(), mine.end(), atOrBelow) == 1;
  if (already) return changed ? SaveAfterChange() : 0;
  // Folders below p are covered by it and go; p itself goes too if present, so the push_back
  // cannot leave it twice. An entry for a parent of p is not touched.
  RemoveEntries(mine,
                include ? "CRuleMgr::AddUserIncludePath() removing child UserIncludePath %s"
                        : "CRuleMgr::AddUserExcludePath() REMOVING UserExcludePath %s",
                atOrBelow);
  mine.push_back(p);
  return SaveAfterChange();
}
