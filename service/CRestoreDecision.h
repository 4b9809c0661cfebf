// Which stored version the restore of one file means, and whether its requester may have it:
// the listing's entry of the last-write time asked for, the server's record of that entry
// (under the path's form, else its earlier form) and the requester's right by what this
// machine recorded when it backed the version up. What it needs from outside (the server, the
// catalogue, the accounts) it asks through IRestoreFacts, so that it also runs on tables.
// Not thread-safe: the job source's thread decides, one file at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalog/CFileItem.h"
#include "client/protocol/CFileStatusQuestion.h"
#include "client/protocol/CRestoreVersion.h"

// What a restore decision asks outside itself. The job source answers with the backup client,
// the catalogue and the password database.
class IRestoreFacts {
 public:
  virtual ~IRestoreFacts() = default;
  // Sends question, just made, to the server; its answer may come later.
  virtual void AskFileVersions(QuilletBackup_Client::CFileStatusQuestion& question) = 0;
  // The versions of path that this machine recorded (the catalogue's).
  virtual std::vector<CFileItemHistoryEntry> RecordedVersionsOf(const std::string& path) = 0;
  // Whether uid is an administrator of the service: root, the service's own user or a member
  // of its group.
  virtual bool IsAdmin(int32_t uid) = 0;
  // Whether the account uid has gid among its groups.
  virtual bool IsInGroup(int32_t uid, int32_t gid) = 0;
};

class CRestoreDecision {
 public:
  // A file's versions as asked of the server for its restore: the version asked about (its
  // number and source CRC once the server's list names it), the forms' outcome so far and the
  // question in flight (none when the item's path or entry is refused before any is asked).
  struct Lookup {
    std::string path;
    QuilletBackup_Client::CRestoreVersion version;
    int32_t code = 0;
    // The version listed shares its number with another the server holds.
    bool numberShared = false;
    std::unique_ptr<QuilletBackup_Client::CFileStatusQuestion> question;
  };

  // ListedRestoreVersion: the listing shows more than one version of the time asked for.
  static constexpr int32_t kSharedTime = -2;
  // DecideRestoreVersion and FindServerVersion: the server's answer is awaited.
  static constexpr int32_t kVersionsPending = -1;

  // The refusals of a version its requester may not have, or that cannot be had.
  static constexpr char kNotYourFile[] = "not your file";
  static constexpr char kNoRecord[] = "no record of who could read this version; an administrator can restore it";
  static constexpr char kNotListed[] = "the version asked for is not in the listing";
  static constexpr char kSameTime[] =
      "more than one version has the time asked for, and a request by its time cannot tell them apart: none is "
      "restored in its place; the newest version, or the folder that holds the file, can be restored";
  static constexpr char kNotOnServer[] = "the server no longer holds the version listed";
  static constexpr char kNumberShared[] =
      "the server holds another version under this version's number, so it cannot tell them apart";
  static constexpr char kFormTooLong[] =
      "the server holds it only under a form of its name longer than its protocol carries";

  // facts is not owned and must outlive this.
  explicit CRestoreDecision(IRestoreFacts& facts) : m_facts(facts) {}

  // The listing's entry of the version the item's restore asks for (0 for the newest), with
  // its listed size and last-write time in listed; -1 when the listing shows no version of the
  // time asked for, kSharedTime when it shows more than one.
  static int32_t ListedRestoreVersion(const CFileItem& item, QuilletBackup_Client::CRestoreVersion& listed);
  // Asks lookup's version of the server under the path's form, or its earlier form
  // (CLineText), in a question of its own.
  void Ask(Lookup& lookup, bool earlierForm);
  // Which version of the server's the restore of lookup's item means, and why not, once the
  // path and target are accepted: entry is the listing's (ListedRestoreVersion). 0 with
  // reason nullptr when the requester uid may have it, lookup.version then naming it, and
  // earlierForm telling whether it is held under the path's earlier form (CLineText); 0 with
  // reason when the requester may not; UnknownVersion or BadPath with reason when no version
  // listed on the server is certainly the one asked for; the failure that kept the server
  // from answering (reason nullptr); or kVersionsPending while an answer is awaited. judged
  // receives this machine's records that decided the requester's right.
  int32_t DecideRestoreVersion(Lookup& lookup, int32_t entry, int32_t uid, bool& earlierForm,
                               std::vector<CFileItemHistoryEntry>& judged, const char*& reason);
  // The server's record of the version lookup asks about: the newest of its size and
  // last-write time under the path's form or, failing that, its earlier form, which
  // earlierForm then tells; lookup.version takes its number and source CRC. 0,
  // UnknownVersion when the server holds none such or holds another under its number
  // (numberShared), BadPath when it was not found and a form was too long to ask under, the
  // failure that kept the server from answering, or kVersionsPending while an answer is
  // awaited.
  int32_t FindServerVersion(Lookup& lookup, bool& earlierForm);
  // Why the requester uid may not have the version, or nullptr when it may. An
  // administrator may have any. A user may have a version only by what this machine recorded
  // when it backed that version up (recorded: the catalogue's versions of its path): one it
  // owned, or one it could read then, every folder above it searchable by any user and the
  // class of its mode that applies to the user (its group's when the user is in the version's
  // group, else the others') letting it read. A version recorded otherwise is "not your file";
  // one of which this machine has no such record is refused with a reason the user can act
  // on, whatever the listing or the disk say now. judged receives the records that decided.
  const char* WhyNotVersion(const QuilletBackup_Client::CRestoreVersion& version,
                            const std::vector<CFileItemHistoryEntry>& recorded, int32_t uid,
                            std::vector<CFileItemHistoryEntry>& judged);

 private:
  IRestoreFacts& m_facts;
};
