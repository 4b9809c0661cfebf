// The job source's client state report to the storage server (a property bag sent at the
// interval ReportStatusToServerHours, or when asked) with the volume list, and the map of
// every user profile's folders, "ShellFolderMap.txt", uploaded once per run.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "catalog/CShellUserEnum.h"
#include "client/comm/CStreamBase.h"
#include "client/protocol/CPropertyBag.h"
#include "client/protocol/ResultCodes.h"
#include "common/CLineText.h"
#include "common/FileHelpers.h"
#include "platform/File.h"
#include "platform/SystemInfo.h"
#include "platform/Volumes.h"
#include "service/CJobSourceThread.h"
#include "service/CRegSettings.h"
#include "service/JobSourceTrace.h"
#include "service/ServiceGlobals.h"

using QuilletBackup_Client::CIntProperty;
using QuilletBackup_Client::CLongProperty;
using QuilletBackup_Client::CPropertyBag;
using QuilletBackup_Client::CStringListProperty;
using QuilletBackup_Client::CStringProperty;

namespace {

// Elapsed time is counted in whole hours: dividing by this drops the remainder, so 7199 seconds
// count as 1 hour.
constexpr int64_t kSecondsPerHour = 3600;
constexpr char kShellFolderMapName[] = "ShellFolderMap.txt";
// Read and write for the owner alone: the map lists the name, SID and profile folders of every
// user it finds.
constexpr mode_t kShellFolderMapMode = 0600;
constexpr size_t kMaxComputerName = 260;

// The result is cut at 255 characters, since snprintf keeps the last byte of the buffer for the
// terminator. Text of unbounded length, such as a mount point, is better joined with + as
// InitVolumeInformation does. Strings must be passed as c_str(), because the values go straight
// into a C variadic call.
std::string Printf(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

std::string LocalTimeText(int64_t when, const char* format) {
  const time_t time = static_cast<time_t>(when);
  tm local{};
  char text[64] = {};
  // The buffer starts zeroed, so a time that localtime_r cannot convert gives an empty string.
  if (localtime_r(&time, &local)) std::strftime(text, sizeof text, format, &local);
  return text;
}

// The drive type of a mount, or nullptr for the pseudo file systems that are left out.
const char* DriveType(const qb::platform::MountInfo& mount, bool& blockDevice, uint32_t& major, uint32_t& minor) {
  // Cleared first so that the early returns below leave it false. The caller may use major and
  // minor only when this comes back true, because only the block device test fills them.
  blockDevice = false;
  // The file system tests come before the block device test: a mounted disc usually has a block
  // device too and would otherwise be reported as DRIVE_FIXED. A tmpfs has none and would be left
  // out.
  if (mount.fsType == "iso9660" || mount.fsType == "udf") return "DRIVE_CDROM";
  if (qb::platform::IsRemoteFsType(mount.fsType)) return "DRIVE_REMOTE";
  if (mount.fsType == "tmpfs") return "DRIVE_RAMDISK";
  if (qb::platform::MountBlockDevice(mount, major, minor)) {
    blockDevice = true;
    return "DRIVE_FIXED";
  }
  return nullptr;
}

}  // namespace

void CJobSourceThread::CheckStatusReport() {
  // Outside the backing-up state nothing is stamped or posted, so a report that is due stays due
  // until a later check finds the client in that state.
  if (!m_pClient || m_pClient->GetState() != QuilletBackup_Client::csBackingUp) return;
  CRegSettings& settings = *g_regSettings.Get();
  const int64_t hours = (Now() - settings.m_LastReportStatusToServer.GetValue()) / kSecondsPerHour;
  if (hours >= settings.m_ReportStatusToServerHours.GetValue()) {
    // Stored before the upload is posted, so that the following checks within the interval do not
    // post another one.
    settings.m_LastReportStatusToServer.SetValue(Now());
    PostStatusUpload();
  }
  // Independent of the report interval: each check tries again until WriteShellFolderMap has set
  // the flag, except in restore mode.
  if (!m_bShellFolderMapDone && settings.m_InstallMode.GetValue() != kInstallModeRestore) WriteShellFolderMap();
}

// The bias is the minutes to add to local time to reach UTC, so its sign is the reverse of the one
// shown: 300 gives "(UTC-5:00)" and -330 gives "(UTC+5:30)". Zero is shown as "(UTC-0:00)".
std::string CJobSourceThread::FormatTimeZone(const std::string& standardName, const std::string& daylightName,
                                             int bias) {
  // The sign is printed on its own, so the division needs the absolute value: -330 % 60 would give
  // -30 and put a second minus sign into the text.
  const int minutes = std::abs(bias);
  return Printf("%s/%s (UTC%c%d:%2.2d)", standardName.c_str(), daylightName.c_str(), bias >= 0 ? '-' : '+',
                minutes / 60, minutes % 60);
}

void CJobSourceThread::UploadClientState() {
  // Held for the whole report, so that the restore count, the error list and the volume list do
  // not change under m_Lock between being counted, traced and sent.
  CTBCritSec hold(m_Lock);
  if (!m_pClient) return;
  CRegSettings& settings = *g_regSettings.Get();
  const int64_t now = Now();
  InitVolumeInformation();

  // Without a catalogue these zeros are what the report carries; it is still sent.
  int32_t files = 0, awaiting = 0, softPending = 0, everBackedUp = 0, neverBackedUp = 0;
  int64_t totalBytes = 0, backedUpBytes = 0, softPendingBytes = 0;
  if (CFileList* fileList = g_fileList.Get()) {
    fileList->GetStats(files, awaiting, softPending, everBackedUp, neverBackedUp, totalBytes, backedUpBytes,
                       softPendingBytes, false);
  }

  auto bag = std::make_unique<CPropertyBag>();
  // Every text fits the wire: a longer one (a deep path) is cut with a mark, so one line
  // never keeps the whole report back.
  auto text = [&](const char* name, const std::string& value) {
    bag->SetAt(name, std::make_unique<CStringProperty>(Brellix_CppComm::FitWireString(value)));
  };
  auto number = [&](const char* name, int32_t value) { bag->SetAt(name, std::make_unique<CIntProperty>(value)); };
  auto wide = [&](const char* name, int64_t value) { bag->SetAt(name, std::make_unique<CLongProperty>(value)); };
  auto list = [&](const char* name, const std::vector<std::string>& lines, const char* end) {
    auto property = std::make_unique<CStringListProperty>();
    const size_t endSize = std::strlen(end);
    for (const std::string& line : lines) {
      // The line is cut to the wire limit less the size of the ending, and the ending is added
      // after the cut. Done the other way round, a long line would lose its ending. For "\n" the
      // room kept is one byte.
      property->Add(Brellix_CppComm::FitWireString(line, Brellix_CppComm::kMaxWireString - endSize) + end);
    }
    bag->SetStringList(name, std::move(property));
  };

  const std::string guid = settings.m_InstallGUID.GetValue();
  const std::string os = GetOSDescription();
  CRuleMgr* rules = g_ruleMgr.Get();
  const std::string rulesVersion = std::to_string(rules ? rules->GetRulesVersion() : 0);
  text("GUID", guid);
  text("Client OS", os);
  text("ClientRulesVersion", rulesVersion);
  tbdprintf(JsInfo(), "**************** Uploading State: **************** \n");
  tbdprintf(JsInfo(), "   GUID         :%s\n", guid.c_str());
  tbdprintf(JsInfo(), "   OS           :%s\n", os.c_str());
  tbdprintf(JsInfo(), "   RulesVersion :%s\n", rulesVersion.c_str());

  std::string standardName, daylightName;
  int bias = 0;
  qb::platform::LocalTimeZone(standardName, daylightName, bias);
  const std::string timeZone = FormatTimeZone(standardName, daylightName, bias);
  qb::platform::MemoryStatus memory;
  // When the memory status cannot be read, the Mem properties are left out of the bag instead of
  // being sent as zeros.
  if (qb::platform::ReadMemoryStatus(memory)) {
    // The order must match names below, which pairs with this array by index, and the trace lines
    // that use fixed indexes.
    const int64_t kb[6] = {static_cast<int64_t>(memory.totalPhysical / 1024), static_cast<int64_t>(memory.availPhysical / 1024),
                           static_cast<int64_t>(memory.totalPaging / 1024),   static_cast<int64_t>(memory.availPaging / 1024),
                           static_cast<int64_t>(memory.totalVirtual / 1024),  static_cast<int64_t>(memory.availVirtual / 1024)};
    tbdprintf(JsInfo(), "   %ld percent memory in use\n", static_cast<long>(memory.loadPct));
    // The * takes the field width from the argument before the value, so 7 is the width and kb[0]
    // the number printed.
    tbdprintf(JsInfo(), "   %*" PRId64 " total Kbytes of physical memory.\n", 7, kb[0]);
    tbdprintf(JsInfo(), "   %*" PRId64 " free Kbytes of physical memory.\n", 7, kb[1]);
    tbdprintf(JsInfo(), "   %*" PRId64 " total Kbytes of paging file.\n", 7, kb[2]);
    tbdprintf(JsInfo(), "   %*" PRId64 " free Kbytes of paging file.\n", 7, kb[3]);
    tbdprintf(JsInfo(), "   %*" PRId64 " total Kbytes of virtual memory.\n", 7, kb[4]);
    tbdprintf(JsInfo(), "   %*" PRId64 " free Kbytes of virtual memory.\n", 7, kb[5]);
    text("MemPctInUse", Printf("%ld", static_cast<long>(memory.loadPct)));
    const char* names[6] = {"MemTotalPhysicalK", "MemFreePhysicalK", "MemTotalPagingFileK",
                            "MemFreePagingFileK", "MemTotalVirtualK", "MemFreeVirtualK"};
    for (int i = 0; i < 6; ++i) text(names[i], Printf("%" PRId64, kb[i]));
  }

  // The limit counts bytes, not characters.
  const std::string computer = qb::platform::ComputerName().substr(0, kMaxComputerName);
  text("ComputerName", computer);
  tbdprintf(JsInfo(), "   ComputerName :%s\n", computer.c_str());
  tbdprintf(JsInfo(), "   Time Zone    :%s\n", timeZone.c_str());
  text("UpdateTime", LocalTimeText(now, "%m/%d/%Y %H:%M"));
  text("TimeZone", timeZone);

  tbdprintf(JsInfo(), "   %d Total Files\n", files);
  tbdprintf(JsInfo(), "   %d Awaiting\n", awaiting);
  tbdprintf(JsInfo(), "   %d SoftPending\n", softPending);
  tbdprintf(JsInfo(), "   %d Ever Backed Up\n", everBackedUp);
  tbdprintf(JsInfo(), "   %d Never Backed Up\n", neverBackedUp);
  tbdprintf(JsInfo(), "   %" PRId64 " Total Bytes\n", totalBytes);
  tbdprintf(JsInfo(), "   %" PRId64 " BackedUp Bytes\n", backedUpBytes);
  tbdprintf(JsInfo(), "   %" PRId64 " SoftPending Bytes\n", softPendingBytes);
  tbdprintf(JsInfo(), "   %d RestoreFilesRemaining\n", m_nRestoreFilesRemaining);
  number("TotalFiles", files);
  number("FilesAwaiting", awaiting);
  number("FilesSoftPending", softPending);
  number("FilesEverBackedUp", everBackedUp);
  number("FilesNeverBackedUp", neverBackedUp);
  wide("TotalBytes", totalBytes);
  wide("BackedUpBytes", backedUpBytes);
  wide("SoftPendingBytes", softPendingBytes);
  number("RestoreFilesRemaining", m_nRestoreFilesRemaining);
  number("SuspendState", m_bSuspended.load());
  number("ThrottleInetPct", settings.m_InetUsagePct.GetValue());
  number("ThrottleCPUPct", settings.m_CpuUsagePct.GetValue());
  number("InstallMode", settings.m_InstallMode.GetValue());
  number("bScanEverything", settings.m_ScanEverything.GetValue());

  // Taken once, so that FileErrorCount and the entries of FileErrorList agree. Only this list gets
  // a line end added to each entry; the other two are sent with nothing appended.
  const std::vector<std::string> failed = FailedFileLines();
  number("FileErrorCount", static_cast<int32_t>(failed.size()));
  list("FileErrorList", failed, "\n");
  number("RecentErrorCount", static_cast<int32_t>(m_ErrorList.size()));
  list("RecentErrorList", m_ErrorList, "");
  list("VolumeInformationList", m_VolumeList, "");
  // The bag now belongs to the client. The lambdas above hold a reference to the moved pointer, so
  // no property can be added after this line.
  m_pClient->SetClientProperties(std::move(bag));
}

// Rebuilds the list from the current mounts each time, so a volume unmounted since the last report
// drops out. UploadClientState calls it under m_Lock before it puts m_VolumeList into the bag.
void CJobSourceThread::InitVolumeInformation() {
  m_VolumeList.clear();
  for (const qb::platform::MountInfo& mount : qb::platform::ListMounts()) {
    bool blockDevice = false;
    uint32_t major = 0, minor = 0;
    const char* type = DriveType(mount, blockDevice, major, minor);
    if (!type) continue;
    std::string line = "Drive " + mount.mountPoint + " type=" + type;
    if (blockDevice) {
      // Added straight after the type, so such a volume reads "type=DRIVE_FIXED(USB)".
      if (!qb::platform::IsFixedNonUsbDevice(major, minor)) line += "(USB)";
      qb::platform::VolumeStats stats;
      if (qb::platform::GetVolumeStats(mount.mountPoint, stats)) {
        // Shifting by 20 gives whole megabytes, rounded down: 1610612736 bytes are shown as
        // 1536MB, and anything under 1048576 bytes as 0MB.
        line += Printf(" Size=%lldMB free=%lldMB freeavail=%lldMB", static_cast<long long>(stats.totalBytes >> 20),
                       static_cast<long long>(stats.freeBytes >> 20), static_cast<long long>(stats.availBytes >> 20));
        // The serial is the low 32 bits of the file system id printed as a signed number, so it
        // can be negative: low bits of 0xffffffff give -1.
        line += " FileSystem=" + mount.fsType + " VolName=" + qb::platform::VolumeLabel(major, minor) +
                Printf(" VolSerial=%d", static_cast<int32_t>(static_cast<uint32_t>(stats.fsid)));
      } else {
        tbdprintf(JsError(), "CJobSourceThread::InitVolumeInformation() GetDiskFreeSpaceEx ERROR code=%d (0x%x)\n",
                  errno, errno);
      }
    }
    // A volume whose sizes could not be read is still listed, with its mount point and type alone.
    m_VolumeList.push_back(line);
  }
  tbdprintf(JsInfo(), "**************** Volume Information *******************\n");
  for (const std::string& line : m_VolumeList) tbdprintf(JsInfo(), "  %s\n", line.c_str());
  tbdprintf(JsInfo(), "**************** End Volume Information *******************\n");
}

// Builds the map as text without writing it: one OS line, then a block per user of "key|value"
// lines, each ended by CR LF. Both inputs are parameters, so the result does not depend on the job
// source's state.
std::string CJobSourceThread::ShellFolderMapText(const std::string& osDescription, const std::string& passwdFile) {
  struct Line {
    const char* key;
    int folder;  // a ShellFolderCode, or 0 for the fields below
  };
  // The order here is the order in the map. With the three lines written before them, these ten
  // rows make 13 lines per user; another folder needs only another row.
  static constexpr Line kFolderLines[] = {
      {"CookiesPath", kFolderCookies},       {"AppDataPath", kFolderAppData},       {"DesktopPath", kFolderDesktop},
      {"FavoritesPath", kFolderFavorites},   {"MyDocumentsPath", kFolderPersonal},  {"MyMusicPath", kFolderMyMusic},
      {"MyPicturesPath", kFolderMyPictures}, {"MyVideoPath", kFolderMyVideo},       {"TempInetPath", kFolderCache},
      {"LocalAppDataPath", kFolderLocalAppData},
  };
  CShellUserEnum users(passwdFile);
  std::string text = "OS=" + osDescription + "\r\n";
  for (size_t i = 0; i < users.GetCount(); ++i) {
    const CUserShellInfo& user = users.GetAt(i);
    text += "Username|" + user.GetUserName() + "\r\n";
    text += "SID|" + user.GetSid() + "\r\n";
    text += "ProfileImagePath|" + CLineText::Encode(user.GetProfilePath()) + "\r\n";
    for (const Line& line : kFolderLines) {
      text += std::string(line.key) + "|" + CLineText::Encode(user.GetFolder(line.folder)) + "\r\n";
    }
    // The empty line closes one user's block.
    text += "\r\n";
  }
  return text;
}

void CJobSourceThread::WriteShellFolderMap() {
  std::string path = g_regSettings.Get()->m_AppDataDir.GetValue();
  // The separator must be there before the name is added, or the name would run into the last
  // folder's name.
  AddTrailingBackslash(path);
  path += kShellFolderMapName;
  // A failed write returns with m_bShellFolderMapDone still unset, so the next CheckStatusReport
  // tries again, and nothing is uploaded.
  if (!qb::platform::WriteFileAtomic(path, ShellFolderMapText(GetOSDescription(), std::string()),
                                     kShellFolderMapMode)) {
    tbdprintf(JsWarn(), "CJobSourceThread::WriteShellFolderMap() cannot write %s\n", path.c_str());
    return;
  }
  // m_pClient is not tested here: CheckStatusReport has done so before calling, and any new caller
  // must do the same.
  m_pClient->UploadClientInfo(path);
  m_bShellFolderMapDone = 1;
}
