// The service's process-wide components for one test (ServiceHost), with a catalogue on a
// clock the test sets and a sink that records the shell refresh thread's notices.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "catalog/CFileList.h"
#include "catalog/CRuleMgr.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "platform/ShellNotify.h"
#include "platform/Volumes.h"
#include "service/CRegSettings.h"
#include "service/CShellUpdateThread.h"
#include "service/ServiceGlobals.h"
#include "ServiceHost.h"
#include "support/TempDir.h"
#include "catalog/FakeCatalogClock.h"

namespace qb::test {

// Why the scanner cannot walk the test's root ("" when it can): it walks local disks only.
inline std::string WhyRootIsNotOnALocalDisk() {
  qb::platform::MountInfo mount;
  if (!qb::platform::FindMountFor(qb::platform::Root(), mount)) return "the test root's mount is unknown";
  if (qb::platform::IsLocalDiskMount(mount)) return std::string();
  return "the test root lies on " + mount.fsType + ", not on a local disk, which the scanner walks only";
}

// Collects the paths handed to the file managers.
class RecordingSink : public qb::platform::ShellNoticeSink {
 public:
  RecordingSink() { qb::platform::SetShellNoticeSink(this); }
  ~RecordingSink() override { qb::platform::RemoveShellNoticeSink(this); }
  void OnPathsChanged(const std::vector<std::string>& paths) override {
    std::lock_guard<std::mutex> hold(m_lock);
    m_paths.insert(m_paths.end(), paths.begin(), paths.end());
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::move(m_paths);
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_paths;  // guarded by m_lock
};

class ServiceComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(m_host.Start(m_data, &m_clock, why)) << why;
  }

  void TearDown() override { m_host.Stop(); }

  CRegSettings& Settings() { return *g_regSettings.Get(); }
  CFileList& Catalogue() { return *g_fileList.Get(); }
  CRuleMgr& Rules() { return *g_ruleMgr.Get(); }

  // The paths refreshed since the last call: one turn of the shell refresh thread.
  std::vector<std::string> Refreshed() {
    g_shellUpdateThread.Get()->DoWork();
    return m_sink.Take();
  }

  // A file under the backup root (path relative to it) with its folders.
  std::string MakeFile(const std::string& relative, const std::string& text = "some text\n") {
    const std::string path = m_data + relative;
    qb::platform::MakeDirs(path.substr(0, path.find_last_of('/')), 0755);
    EXPECT_TRUE(WriteTextFile(path, text)) << path;
    return path;
  }

  bool Catalogued(const std::string& path) { return Catalogue().FindItem(path) != nullptr; }

  const std::string m_data = qb::platform::UnderRoot("/data/");  // the backup root
  ServiceHost m_host;
  FakeCatalogClock m_clock;
  RecordingSink m_sink;
};

}  // namespace qb::test
