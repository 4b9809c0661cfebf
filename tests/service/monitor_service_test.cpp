// The service's change path with the real monitor program, as root, on a loop-mounted ext4
// that holds the backup root: files written there reach the catalogue, and an editor's save
// (a new file renamed over the old one) is one modification. The settling clock is the test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MonitorTestSupport.h"
#include "ServiceComponents.h"
#include "service/CTestOptions.h"
#include "service/QBMMgr.h"
#include "support/LoopMount.h"
#include "support/WaitUntil.h"

using qb::test::LoopMount;
using qb::test::ServiceComponents;
using qb::test::TestClock;
using qb::test::WaitUntil;

namespace {

constexpr int kWaitMs = 20000;
using Paths = std::vector<std::string>;

class MonitorService : public ServiceComponents {
 protected:
  void SetUp() override {
    ServiceComponents::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the monitor runs as root only";
    // Not under the test root's temporary folder, which the rules never back up.
    m_image = std::make_unique<LoopMount>(qb::platform::UnderRoot("/mnt"));
    const std::string why = m_image->Mount("ext4");
    if (!why.empty()) GTEST_SKIP() << why;
    CTestOptions::Instance().Set(kTestNoTrace, 1);
    m_root = m_image->Path() + "/data/";
    ASSERT_TRUE(qb::platform::MakeDirs(m_root, 0755));
    Settings().m_BackupRoot.SetValue(m_root);
    Rules().SetBackupRoot(m_root);
    Settings().m_ExtraAttachMounts.SetValue(m_image->Path());

    QBMMgrOptions options;
    options.driver.programPath = QB_MONITOR_PROGRAM;
    options.driver.mountInfoPath = qb::platform::UnderRoot("/mountinfo");  // none: only the image
    options.clock = m_clock.Function();
    options.settleIntervalMs = 0;
    m_manager = std::make_unique<QBMMgr>(options);
    ASSERT_EQ(m_manager->Enable(1), 0);
  }

  void TearDown() override {
    m_manager.reset();
    ServiceComponents::TearDown();
    m_image.reset();
  }

  void Turn(uint64_t ms) {
    m_clock.Advance(ms);
    m_manager->GetCache().DoWork();
  }

  // Waits until a creation of path is pending: every change made before it has been taken.
  bool CreationPending(const std::string& path) {
    return WaitUntil(
        [&] {
          const Paths creations = m_manager->GetCache().GetPending().creations;
          return std::find(creations.begin(), creations.end(), path) != creations.end();
        },
        kWaitMs);
  }

  static bool Contains(const Paths& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = m_root + name;
    EXPECT_TRUE(qb::test::WriteTextFile(path, text)) << path;
    return path;
  }

  std::unique_ptr<LoopMount> m_image;
  std::string m_root;
  TestClock m_clock;
  std::unique_ptr<QBMMgr> m_manager;
};

TEST_F(MonitorService, ANewFileUnderTheBackupRootIsInTheCatalogueFourSecondsLater) {
  const std::string path = Write("new.doc", "written while the monitor watches\n");
  ASSERT_TRUE(CreationPending(path));
  Turn(3000);
  EXPECT_FALSE(Catalogued(path));
  Turn(1000);
  ASSERT_TRUE(Catalogued(path));
  EXPECT_EQ(Catalogue().FindItem(path)->GetStatus(), kFilePending);
  EXPECT_EQ(Catalogue().FindItem(path)->GetSize(), 34);
}

TEST_F(MonitorService, AnEditorsSaveThroughATemporaryFileIsOneModification) {
  const std::string path = Write("report.doc", "first version\n");
  ASSERT_TRUE(CreationPending(path));
  Turn(4000);
  CRefPtr<CFileItem> item = Catalogue().FindItem(path);
  ASSERT_TRUE(item);
  Catalogue().UpdateBackupStatus(item.get(), kFileBackedUp, 0, 0, 0);
  Refreshed();

  // The editor writes the new version beside the old one and renames it over it.
  const std::string temporary = Write(".goutputstream-QB1234", "second version, longer\n");
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
  const std::string sentinel = Write("sentinel.doc", "after the save\n");
  ASSERT_TRUE(CreationPending(sentinel));
  const CDrvEvtCache::PendingView pending = m_manager->GetCache().GetPending();
  EXPECT_EQ(std::count(pending.modified.begin(), pending.modified.end(), path), 1);
  EXPECT_EQ(std::count(pending.deletions.begin(), pending.deletions.end(), path), 0);

  Turn(1000);
  EXPECT_EQ(item->GetStatus(), kFilePending);
  EXPECT_EQ(item->GetSize(), 23);
  EXPECT_TRUE(Contains(Refreshed(), path));
  // Whatever settles later leaves the item as it is: never deleted, never replaced.
  for (int i = 0; i < 5; ++i) Turn(1000);
  EXPECT_EQ(item->GetDeletedFlags(), 0);
  EXPECT_EQ(item->GetStatus(), kFilePending);
  EXPECT_EQ(Catalogue().FindItem(path).get(), item.get());
}

}  // namespace
