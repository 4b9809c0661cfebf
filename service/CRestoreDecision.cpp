/*
 * Settles in three steps what a restore gets: the listing's history yields an entry, the server's
 * answer yields the record with that entry's size and time, and the path's recorded versions
 * decide whether the uid may have it. Ask must have put a question into the Lookup before the
 * server step reads it. The Lookup carries the state between calls, so after kVersionsPending the
 * decision can be called again with the same one.
 */
#include "service/CRestoreDecision.h"

#include <sys/stat.h>

#include <algorithm>

#include "client/protocol/ResultCodes.h"
#include "common/CLineText.h"
#include "platform/FileAttributes.h"

using QuilletBackup_Client::CFileStatusQuestion;
using QuilletBackup_Client::CFileVersion;
using QuilletBackup_Client::CRestoreVersion;

// With history times 300, 200, 200, a request for 300 gives entry 0; one for 200 finds entry 1,
// then meets entry 2 and gives kSharedTime; one for 0 gives entry 0 with no test for a shared
// time. On either refusal listed stays at its defaults.
int32_t CRestoreDecision::ListedRestoreVersion(const CFileItem& item, CRestoreVersion& listed) {
  listed = CRestoreVersion{};
  const int64_t lastWriteTime = item.GetRestoreLastWriteTime();
  // No time asked for means the newest.
  int32_t entry = lastWriteTime == 0 ? 0 : -1;
  for (int32_t i = 0; entry < 0 && i < item.GetHistoryCount(); ++i) {
    if (item.GetHistory(i).m_nModTime == lastWriteTime) entry = i;
  }
  if (entry < 0) return -1;
  // A time two versions share names neither for certain.
  for (int32_t i = 0; lastWriteTime != 0 && i < item.GetHistoryCount(); ++i) {
    if (i != entry && item.GetHistory(i).m_nModTime == lastWriteTime) return kSharedTime;
  }
  const CFileItemHistoryEntry listedEntry = item.GetHistory(entry);
  listed.size = listedEntry.m_nSize;
  listed.lastWriteTime = listedEntry.m_nModTime;
  return entry;
}

void CRestoreDecision::Ask(Lookup& lookup, bool earlierForm) {
  lookup.question = std::make_unique<CFileStatusQuestion>(lookup.path, earlierForm);
  m_facts.AskFileVersions(*lookup.question);
}

int32_t CRestoreDecision::DecideRestoreVersion(Lookup& lookup, int32_t entry, int32_t uid, bool& earlierForm,
                                               std::vector<CFileItemHistoryEntry>& judged, const char*& reason) {
  using namespace QuilletBackup_Client;
  reason = nullptr;
  // A refused entry returns before the question is touched, so the lookup may hold none here.
  if (entry < 0) {
    reason = entry == kSharedTime ? kSameTime : kNotListed;
    return rcUnknownVersion;
  }
  const int32_t code = FindServerVersion(lookup, earlierForm);
  if (code == rcUnknownVersion || code == rcBadPath) {
    reason = code == rcBadPath ? kFormTooLong : lookup.numberShared ? kNumberShared : kNotOnServer;
  } else if (code == rcOk) {
    // The code stays rcOk even when the right is refused, so a caller must test reason as well
    // before it restores.
    reason = WhyNotVersion(lookup.version, m_facts.RecordedVersionsOf(lookup.path), uid, judged);
  }
  return code;
}

int32_t CRestoreDecision::FindServerVersion(Lookup& lookup, bool& earlierForm) {
  using namespace QuilletBackup_Client;
  for (;;) {
    // Bound afresh on each pass, as Ask at the loop's end destroys the question it refers to and
    // puts a new one in its place.
    const CFileStatusQuestion& question = *lookup.question;
    if (!question.IsAnswered()) return kVersionsPending;
    const int32_t asked = question.GetCode();
    if (asked == rcBadPath) {
      // A form the wire cannot carry was not asked for.
      lookup.code = rcBadPath;
    } else if (asked == rcOk) {
      const std::vector<CFileVersion>& records = question.GetVersions();
      for (const CFileVersion& record : records) {
        if (lookup.version.IsListedAs(record.m_size, record.m_lastWriteTime)) {
          // The server serves the first version it holds under a number: a number another
          // version holds too does not name this one for certain.
          const bool shared = std::any_of(records.begin(), records.end(), [&](const CFileVersion& other) {
            return &other != &record && other.m_version == record.m_version &&
                   (other.m_size != record.m_size || other.m_lastWriteTime != record.m_lastWriteTime ||
                    other.m_sourceHashType != record.m_sourceHashType || other.m_sourceHash != record.m_sourceHash);
          });
          if (shared) {
            lookup.numberShared = true;
            return rcUnknownVersion;
          }
          // Overwritten only on success, so that a pass under the earlier form still compares with
          // the listed size and time.
          lookup.version = CRestoreVersion::Of(record);
          earlierForm = question.IsEarlierForm();
          return rcOk;
        }
      }
    } else if (asked != rcFileNotFound) {
      // Not found goes on to the earlier form, like a list without a match; another failure ends
      // the search, so that it is not taken for absence.
      return asked;
    }
    if (question.IsEarlierForm() || !CLineText::HasEarlierForm(lookup.path)) return lookup.code;
    Ask(lookup, true);
  }
}

const char* CRestoreDecision::WhyNotVersion(const CRestoreVersion& version,
                                            const std::vector<CFileItemHistoryEntry>& recorded, int32_t uid,
                                            std::vector<CFileItemHistoryEntry>& judged) {
  judged.clear();
  auto ofVersion = [&](bool numbered) {
    for (const CFileItemHistoryEntry& entry : recorded) {
      if (version.IsListedAs(entry.m_nSize, entry.m_nModTime) &&
          (numbered ? entry.m_nVersion == version.number : entry.m_nVersion == 0)) {
        judged.push_back(entry);
      }
    }
  };
  // This machine's records of that very version; else, of records kept without a number,
  // every one of its size and time.
  ofVersion(true);
  if (judged.empty()) ofVersion(false);
  if (uid < 0) return kNotYourFile;
  if (m_facts.IsAdmin(uid)) return nullptr;
  if (judged.empty()) return kNoRecord;
  // What this machine recorded when it backed the version up, never what the server or the
  // disk say now.
  for (const CFileItemHistoryEntry& entry : judged) {
    if (entry.m_nOwnerUid == uid) continue;
    uint32_t mode = 0;
    if (!qb::platform::ModeOfAttributes(static_cast<uint32_t>(entry.m_nAttributes), mode)) return kNoRecord;
    // Tested before group and reach, so mode 0600 is a plain refusal even where those were not
    // recorded.
    if ((mode & (S_IRGRP | S_IROTH)) == 0) return kNotYourFile;
    if (entry.m_nOwnerGid < 0 || entry.m_nOthersReach < 0) return kNoRecord;
    // Every judged record must pass. With mode 0640 and reach 1, a member of the owner's group
    // passes on S_IRGRP, while another user needs S_IROTH and is refused; with 0604 the member is
    // refused although others may read.
    const uint32_t readBit = m_facts.IsInGroup(uid, entry.m_nOwnerGid) ? S_IRGRP : S_IROTH;
    if (entry.m_nOthersReach != 1 || (mode & readBit) == 0) return kNotYourFile;
  }
  return nullptr;
}
