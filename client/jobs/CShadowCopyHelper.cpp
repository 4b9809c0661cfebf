/*
 * Loads a snapshot library at run time, obtains its helper object through two exported functions
 * and has it make the snapshot of one file. An atomic flag admits one record at a time, while the
 * folder and version settings sit behind a mutex and are read at each creation. Creation returns
 * at the first stage that fails, and the release code checks which pointers were obtained, so it
 * also serves a record that got only part of the way.
 */
#include "client/jobs/CShadowCopyHelper.h"

#include <atomic>
#include <mutex>

#include "platform/Process.h"
#include "trace/Trace.h"

namespace QuilletBackup_Client {

namespace {

std::atomic<bool> g_busy{false};

std::mutex g_settingsLock;
std::string g_libraryFolder;  // guarded by g_settingsLock; "" means the program's folder
int g_majorVersion = 0;       // guarded by g_settingsLock

// This system's major version as the libraries know it; the newer library fits every Linux.
constexpr int kProbedMajorVersion = 6;

}  // namespace

void CShadowCopyHelper::SetLibraryFolder(const std::string& folder) {
  std::lock_guard lock(g_settingsLock);
  g_libraryFolder = folder;
  // Library names are appended directly, so "/opt/snap" must become "/opt/snap/". An empty folder
  // stays empty because that selects the program's folder.
  if (!g_libraryFolder.empty() && g_libraryFolder.back() != '/') g_libraryFolder += '/';
}

std::string CShadowCopyHelper::GetLibraryFolder() {
  std::lock_guard lock(g_settingsLock);
  return g_libraryFolder.empty() ? qb::platform::ProgramDir() : g_libraryFolder;
}

void CShadowCopyHelper::SetMajorVersion(int major) {
  std::lock_guard lock(g_settingsLock);
  g_majorVersion = major;
}

bool CShadowCopyHelper::IsBusy() { return g_busy.load(); }

CShadowCopyHelper::~CShadowCopyHelper() {
  ReleaseShadowCopy();
  // Cleared last, so that no other record can begin while this one is still releasing its snapshot
  // and library.
  if (m_ownsBusyFlag) g_busy.store(false);
}

int CShadowCopyHelper::CreateShadowCopy(const std::string& path) {
  bool expected = false;
  // Test and set are one atomic step, so two threads cannot both pass. The loser returns before
  // m_ownsBusyFlag is set, and its destructor therefore leaves the winner's flag alone.
  if (!g_busy.compare_exchange_strong(expected, true)) return kShadowCopyBusy;
  m_ownsBusyFlag = true;
  if (m_module.IsOpen()) return kShadowCopyBusy;

  int major = 0;
  {
    // The inner block ends the lock before GetLibraryFolder takes the same mutex, which is not
    // recursive; holding it across that call would deadlock.
    std::lock_guard lock(g_settingsLock);
    major = g_majorVersion != 0 ? g_majorVersion : kProbedMajorVersion;
  }
  const std::string folder = GetLibraryFolder();
  std::string library;
  if (major == 5) {
    tbdprintf(TbCode(TB_INFO, 0), "CShadowCopyHelper::CreateShadowCopy() OS=XP Loading DLL...\n");
    library = folder + "libSnapLib5.so";
  } else if (major == 6) {
    tbdprintf(TbCode(TB_INFO, 0), "CShadowCopyHelper::CreateShadowCopy() OS=Vista Loading DLL...\n");
    library = folder + "libSnapLib6.so";
  } else {
    return kShadowCopyUnknownOs;
  }

  if (int err = m_module.Open(library)) {
    tbdprintf(TbCode(TB_ERROR, 0),
              "CShadowCopyHelper::CreateShadowCopy() ERROR DLL Load OS err=%d path=%s (%s)\n", err,
              library.c_str(), m_module.ErrorText().c_str());
    return kShadowCopyLoadFailed;
  }
  tbdprintf(TbCode(TB_INFO, 0),
            "CShadowCopyHelper::CreateShadowCopy() DLL Loaded SUCCESS - Getting Proc Addresses...\n");
  m_create = reinterpret_cast<GetVssHelperFunction>(m_module.FindSymbol(kGetVssHelperExport));
  m_release =
      reinterpret_cast<ReleaseVssHelperFunction>(m_module.FindSymbol(kReleaseVssHelperExport));
  if (!m_create || !m_release) {
    tbdprintf(TbCode(TB_ERROR, 0), "CShadowCopyHelper::CreateShadowCopy() ERROR GetProcAddress()\n");
    return kShadowCopyNoExports;
  }
  m_vss = m_create();
  if (!m_vss) {
    tbdprintf(TbCode(TB_ERROR, 0), "CShadowCopyHelper::CreateShadowCopy() ERROR GetHelper\n");
    return kShadowCopyNoHelper;
  }
  // Set before the snapshot is requested, so that lines the library traces while making it reach
  // the log.
  m_vss->SetTraceCallback(&CShadowCopyHelper::LogCallback);
  return m_vss->CreateShadowCopy(path.c_str(), &m_shadowPath);
}

std::string CShadowCopyHelper::GetShadowPath() const {
  return m_shadowPath ? std::string(m_shadowPath) : std::string();
}

int CShadowCopyHelper::ReleaseShadowCopy() {
  tbdprintf(TbCode(TB_INFO, 0), "CShadowCopyHelper::ReleaseShadowCopy()\n");
  // The helper object and m_release both depend on code in the library, so the module is closed
  // only after the last call into it.
  if (m_vss) m_vss->ReleaseShadowCopy(m_shadowPath);
  if (m_release) {
    tbdprintf(TbCode(TB_INFO, 0), "CShadowCopyHelper::ReleaseShadowCopy() calling ReleaseHelper() \n");
    m_release(m_vss);
  }
  // With the pointers cleared, a second call, such as the destructor's after an explicit release,
  // skips both library calls.
  m_vss = nullptr;
  m_shadowPath = nullptr;
  m_create = nullptr;
  m_release = nullptr;
  m_module.Close();
  return 0;
}

void CShadowCopyHelper::LogCallback(int level, const char* text) {
  // The text is passed as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  tbdprintf(TbCode(level, 0), "%s", text ? text : "");
}

}  // namespace QuilletBackup_Client
