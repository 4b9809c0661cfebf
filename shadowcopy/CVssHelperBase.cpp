/*
 * Makes one snapshot of one file through CSnapshotStore and records its ids in State values, so
 * that a later run can remove what a crashed one left. CreateShadowCopy works once per object: it
 * first deletes such leftovers, then MakeSnapshot stores the new ids and takes the snapshot. A
 * failure, ReleaseShadowCopy or the destructor leads to Cleanup, which deletes the snapshot and
 * empties the ids. What cannot be deleted goes to the orphan list, which the next pass of
 * CleanUpOrphans works through.
 */
#include "shadowcopy/CVssHelperBase.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/FileHelpers.h"
#include "trace/Trace.h"

using qb::platform::GuidBytes;
using qb::platform::GuidToBracedString;

namespace {

constexpr char kStateKey[] = "State";
constexpr char kSettingsKey[] = "Settings";
constexpr char kCreate[] = "CreateShadowCopy() ";
constexpr char kCleanup[] = "Cleanup()";

// The braced text as a GUID; the zero GUID when it does not parse.
GuidBytes StringToGuid(const std::string& text) {
  GuidBytes guid{};
  if (!qb::platform::ParseBracedGuid(text, guid)) guid = GuidBytes{};
  return guid;
}

}  // namespace

CVssHelperBase::CVssHelperBase(const Build& build)
    : m_build(build),
      m_regSnapshotSetId(kStateKey, "VSSSnapshotSetID", "", 0, CRegItemBase::Hive::LocalMachine),
      m_regSnapshotId(kStateKey, "VSSSnapshotID", "", 0, CRegItemBase::Hive::LocalMachine),
      m_regOrphans(kStateKey, "VSSOrphanedSnapshots", "", 0, CRegItemBase::Hive::LocalMachine),
      m_regReservePct(kSettingsKey, "FreeSpaceReservePct", qb::platform::FreeSpaceReserve().percent, 1,
                      CRegItemBase::Hive::LocalMachine),
      m_regReserveMB(kSettingsKey, "FreeSpaceReserveMB", qb::platform::FreeSpaceReserve().megabytes, 1,
                     CRegItemBase::Hive::LocalMachine) {}

CVssHelperBase::~CVssHelperBase() {
  // Runs while the callback is still set, so the cleanup's traces reach it.
  if (m_bSetStarted) Cleanup();
  tbdSetOutputCallback(nullptr);
}

void CVssHelperBase::SetTraceCallback(TraceCallback callback) { tbdSetOutputCallback(callback); }

// Formats twice, first to measure and then to write. The first pass uses up its argument list,
// hence the copy; a formatting error (negative n) gives an empty text.
void CVssHelperBase::Trace(int level, const char* method, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size plus one counts the terminating null, which falls on the string's own: for "ab", n is
  // 2 and the buffer 3.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  tbdprintf(TbCode(level, 0), "%s::%s%s\n", m_build.className, method, text.c_str());
}

// On success *shadowPath points into m_szShadowPath, so it is good only until Cleanup clears that
// string or the object ends. On failure it is left untouched. A null path is handled as an empty
// one.
int CVssHelperBase::CreateShadowCopy(const char* path, const char** shadowPath) {
  if (m_bUsed) {
    Trace(TB_ERROR, kCreate, "Called on already used instance!");
    return kVssHelperAlreadyUsed;
  }
  // Set before any work, so a failed attempt uses up the object too.
  m_bUsed = true;
  try {
    std::string folder;
    std::string name;
    SplitPath(path ? path : "", folder, name);
    Trace(TB_INFO, kCreate, "origPath=%s ", path ? path : "");
    m_bInProgress = true;
    // Cleanup does nothing without this flag, so it is set before anything can fail.
    m_bSetStarted = true;
    // Must come before MakeSnapshot, which overwrites the recorded ids of a crashed run.
    CleanUpOrphans(kCreate);
    std::string message;
    int status = MakeSnapshot(folder, name, message);
    if (status == 0) {
      if (shadowPath) *shadowPath = m_szShadowPath.c_str();
      return kVssHelperOk;
    }
    Trace(TB_ERROR, kCreate,
          m_build.xpTexts ? "STEP FAILED sc=%d(0x%x) calling Cleanup() "
                          : "STEP FAILED sc=%d(0x%x)- calling Cleanup() ",
          status, static_cast<unsigned>(status));
    Trace(TB_ERROR, kCreate, "     ErrorMessage: %s ", message.c_str());
  } catch (...) {
    Trace(TB_ERROR, kCreate, "EXCEPTION CAUGHT - calling Cleanup() ");
  }
  Cleanup();
  return kVssHelperFailed;
}

// Returns 0, -1 when no volume is found, or an errno value, with message filled on each of these
// failures. It deletes nothing itself; the caller's Cleanup does.
int CVssHelperBase::MakeSnapshot(const std::string& folder, const std::string& name,
                                 std::string& message) {
  Trace(TB_INFO, kCreate, "calling StartSnapshotSet() ");
  m_SnapshotSetId = qb::platform::NewGuid();
  m_regSnapshotSetId.SetValue(GuidToBracedString(m_SnapshotSetId));
  Trace(TB_INFO, kCreate, "SnapshotSetID =%s ", m_regSnapshotSetId.GetValue().c_str());

  Trace(TB_INFO, kCreate, "calling GetVolumePathName()");
  std::string resolvedFolder;
  std::string volume;
  if (int err = CSnapshotStore::FindVolume(folder, resolvedFolder, volume)) {
    Trace(TB_ERROR, kCreate, "GetVolumePathName() FAILED error=%d", err);
    message = std::string("no volume for ") + folder + ": " + std::strerror(err);
    return -1;
  }
  // Cleanup deletes only when this is set; a failure before this point has made nothing on disk.
  m_volume = volume;
  Trace(TB_INFO, kCreate, "VolumePathName SUCCESS = %s", volume.c_str());

  Trace(TB_INFO, kCreate, "adding VolumePathName to SnapshotSet...");
  m_SnapshotId = qb::platform::NewGuid();
  // The orphan pass tests the snapshot id alone, so both ids are stored before CreateSet makes the
  // first folder. A crash after that leaves a set that can be found again.
  m_regSnapshotId.SetValue(GuidToBracedString(m_SnapshotId));
  Trace(TB_INFO, kCreate, "SnspshotID = %s...", m_regSnapshotId.GetValue().c_str());

  Trace(TB_INFO, kCreate, "calling PrepareForBackup() ");
  if (int err = CSnapshotStore::CreateSet(volume, m_SnapshotSetId)) {
    Trace(TB_ERROR, kCreate, "PrepareForBackupResults status FAILED hr=0x%x",
          static_cast<unsigned>(err));
    message = std::string("snapshot folder on ") + volume + ": " + std::strerror(err);
    return err;
  }

  Trace(TB_INFO, kCreate, "calling DoSnapshotSet()...");
  CSnapshotStore::Options options;
  options.subvolumeSnapshots = m_build.subvolumeSnapshots;
  options.reserve.percent = m_regReservePct.GetValue();
  options.reserve.megabytes = m_regReserveMB.GetValue();
  CSnapshotStore::Snapshot snapshot;
  int err = CSnapshotStore::TakeSnapshot(volume, m_SnapshotSetId, m_SnapshotId, resolvedFolder,
                                         name, options, snapshot);
  // These errors may be set although the snapshot succeeded: they tell why an earlier method was
  // passed over.
  if (snapshot.reflinkError != 0) {
    Trace(TB_INFO, kCreate, "no reflink err=%d", snapshot.reflinkError);
  }
  if (snapshot.subvolumeError != 0) {
    Trace(TB_INFO, kCreate, "no subvolume snapshot err=%d", snapshot.subvolumeError);
  }
  if (err) {
    Trace(TB_ERROR, kCreate, "DoSnapshotSetResults FAILED hr=0x%x", static_cast<unsigned>(err));
    message = std::string("snapshot of ") + name + ": " +
              (err == ENOSPC ? "a copy of " + qb::platform::DescribeRefusal(snapshot.copyBytes, snapshot.room,
                                                                              options.reserve) +
                                   " on " + volume
                             : std::string(std::strerror(err)));
    return err;
  }
  // In CleanupSteps this decides a trace line only. The deletion runs without it, since a failed
  // TakeSnapshot can leave a folder behind.
  m_bSnapshotCreated = true;
  Trace(TB_INFO, kCreate, "snapshot made by %s", CSnapshotStore::MethodName(snapshot.method));

  std::string sourceFolder;
  std::string fileName;
  SplitPath(snapshot.shadowPath, sourceFolder, fileName);
  Trace(TB_INFO, kCreate, "Shadow Copy Soucrce Path: %s", sourceFolder.c_str());
  // PATH_MAX counts the terminating null, so a path of exactly that many bytes is already too
  // long. The snapshot exists by now and is removed by the caller's Cleanup.
  if (snapshot.shadowPath.size() >= PATH_MAX) {
    message = "the path inside the snapshot is too long";
    return ENAMETOOLONG;
  }
  m_szShadowPath = snapshot.shadowPath;
  m_bInProgress = false;
  return 0;
}

void CVssHelperBase::CleanUpOrphans() {
  // Once a set is started, the recorded ids may be those of this object's live snapshot, which the
  // pass would delete.
  if (!m_bSetStarted) CleanUpOrphans("CleanUpOrphans() ");
}

void CVssHelperBase::CleanUpOrphans(const char* method) {
  std::vector<Orphan> orphans = LoadOrphans();
  const std::string recorded = m_regSnapshotId.GetValue();
  // Two characters or fewer, such as "{}", cannot hold an id.
  if (recorded.size() > 2) {
    Trace(TB_INFO, method, "DETECTED ORPHANED SHAPSHOT... ");
    orphans.push_back({StringToGuid(m_regSnapshotSetId.GetValue()), StringToGuid(recorded)});
    // Listed before the values are emptied, so a crash in between forgets nothing.
    StoreOrphans(orphans);
    // Emptied first because it is the value tested above. A crash before this leaves the snapshot
    // both listed and recorded, which does no harm: deleting it a second time finds nothing and
    // succeeds.
    m_regSnapshotId.SetValue("");
    m_regSnapshotSetId.SetValue("");
  }
  if (orphans.empty()) return;
  std::vector<Orphan> kept;
  for (const Orphan& orphan : orphans) {
    if (!DeleteOrphan(orphan, method)) kept.push_back(orphan);
  }
  // Written only after the whole pass, so a crash during it leaves the full list to be tried
  // again.
  StoreOrphans(kept);
}

// True when the entry can leave the list. A set that FindSet does not find counts as deleted.
bool CVssHelperBase::DeleteOrphan(const Orphan& orphan, const char* method) {
  const std::string setText = GuidToBracedString(orphan.set);
  const std::string snapText = GuidToBracedString(orphan.snapshot);
  std::string volume;
  int found = CSnapshotStore::FindSet(orphan.set, volume);

  Trace(TB_INFO, method, "calling DeleteSnapshots() ID=%s", snapText.c_str());
  int err = found == 0 ? CSnapshotStore::DeleteSnapshot(volume, orphan.set, orphan.snapshot) : 0;
  if (err) {
    Trace(TB_INFO, method, "DeleteSnapshots() FAILED hr=%x", static_cast<unsigned>(err));
    // The set is not tried after this, so the entry stays whole for the next pass.
    return false;
  }
  Trace(TB_INFO, method, "DeleteSnapshots() SUCCESS ");

  Trace(TB_INFO, method,
        m_build.xpTexts ? "calling DeleteSnapshots() (set) ID=%s"
                        : "calling DeleteSnapshots()(set) ID=%s",
        setText.c_str());
  err = found == 0 ? CSnapshotStore::DeleteSet(volume, orphan.set) : 0;
  if (err) {
    Trace(TB_INFO, method,
          m_build.xpTexts ? "DeleteSnapshots() (set) FAILED hr=%x"
                          : "DeleteSnapshots() (set)FAILED hr=%x",
          static_cast<unsigned>(err));
    return false;
  }
  Trace(TB_INFO, method,
        m_build.xpTexts ? "DeleteSnapshots() (set) SUCCESS " : "DeleteSnapshots()(set) SUCCESS ");
  return true;
}

// The path is not needed, as the object holds one snapshot and knows it by its ids. The result is
// 0 even when the deletion failed, since the snapshot is then listed as an orphan.
int CVssHelperBase::ReleaseShadowCopy(const char* /*shadowPath*/) {
  Trace(TB_INFO, "ReleaseShadowCopy()", " - calling Cleanup() ");
  Cleanup();
  return 0;
}

// Also runs from the destructor, so exceptions of the steps are caught here.
void CVssHelperBase::Cleanup() {
  try {
    CleanupSteps();
  } catch (...) {
    Trace(TB_ERROR, kCleanup, " EXCEPTION CAUGHT");
    // Later calls then skip the steps; ids still recorded are left to the next orphan pass.
    m_bSetStarted = false;
  }
  Trace(TB_INFO, kCleanup, " DONE.");
}

void CVssHelperBase::CleanupSteps() {
  Trace(TB_INFO, kCleanup, "%s", "");
  if (!m_bSetStarted) {
    Trace(TB_INFO, kCleanup, " called w/ m_pBackupComponents == NULL");
    return;
  }
  // The two cases differ in their trace only; the deletion below is the same.
  if (m_bInProgress) {
    Trace(TB_INFO, kCleanup, " calling AbortBackup() ");
  } else {
    Trace(TB_INFO, kCleanup, " calling BackupComplete() ");
  }
  if (!m_volume.empty()) {
    if (m_bSnapshotCreated) Trace(TB_INFO, kCleanup, " calling DeleteSnapshots() ");
    // Deleting what is not there gives 0, so a set that was only partly made passes as well.
    int err = CSnapshotStore::DeleteSnapshot(m_volume, m_SnapshotSetId, m_SnapshotId);
    if (err == 0) err = CSnapshotStore::DeleteSet(m_volume, m_SnapshotSetId);
    if (err) {
      // Kept as an orphan, so the next call tries again.
      Trace(TB_ERROR, kCleanup, " DeleteSnapshots() FAILED err=%d; kept for the next call", err);
      // Stored before the ids are emptied below, so the snapshot is on record throughout.
      std::vector<Orphan> orphans = LoadOrphans();
      orphans.push_back({m_SnapshotSetId, m_SnapshotId});
      StoreOrphans(orphans);
    }
  }
  m_regSnapshotSetId.SetValue("");
  m_regSnapshotId.SetValue("");
  m_bSetStarted = false;
  m_volume.clear();
  m_szShadowPath.clear();
}

// Reads "{set}/{snapshot}" entries separated by ";". An entry without a slash or with an id that
// does not parse is skipped, and the rest are still read.
std::vector<CVssHelperBase::Orphan> CVssHelperBase::LoadOrphans() const {
  std::vector<Orphan> orphans;
  const std::string text = m_regOrphans.GetValue();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const size_t slash = entry.find('/');
    Orphan orphan;
    if (slash != std::string::npos &&
        qb::platform::ParseBracedGuid(entry.substr(0, slash), orphan.set) &&
        qb::platform::ParseBracedGuid(entry.substr(slash + 1), orphan.snapshot)) {
      orphans.push_back(orphan);
    }
    // A braced GUID has 38 characters, so an entry has 77: the first ";" is at index 77 and the
    // second entry starts at 78. After the last entry, start passes the size and the loop ends.
    start = end + 1;
  }
  return orphans;
}

// Writes the format LoadOrphans reads. New orphans are appended, so the oldest stand in front and
// are dropped first: with three above the limit, first is 3 and entries 0 to 2 go. The caller's
// list is not shortened, so CleanUpOrphans still tries the dropped ones in its current pass.
void CVssHelperBase::StoreOrphans(const std::vector<Orphan>& orphans) {
  size_t first = 0;
  if (orphans.size() > kMaxOrphans) {
    first = orphans.size() - kMaxOrphans;
    for (size_t i = 0; i < first; ++i) {
      Trace(TB_ERROR, kCreate, "orphaned snapshot %s of set %s given up",
            GuidToBracedString(orphans[i].snapshot).c_str(),
            GuidToBracedString(orphans[i].set).c_str());
    }
  }
  std::string text;
  for (size_t i = first; i < orphans.size(); ++i) {
    if (!text.empty()) text += ';';
    text += GuidToBracedString(orphans[i].set) + "/" + GuidToBracedString(orphans[i].snapshot);
  }
  m_regOrphans.SetValue(text);
}
