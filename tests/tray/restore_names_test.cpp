// Every name and path Linux allows, through the real programs as root: written under the
// backup root on a loop-mounted file system while QBService and its change monitor watch it,
// stored by the test peer, in the service's catalogue after a restart, in the restore wizard's
// list as the tray shows it, and restored byte for byte to another folder and to its own
// place. A listing with a line that cannot be read still restores every other entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <memory>
#include <string>
#include <vector>

#include "PeerFileStore.h"
#include "TrayTestSupport.h"
#include "catalog/CFileItem.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "service/ServiceProgram.h"
#include "support/LoopMount.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "tray/CConnectProgDlg.h"
#include "tray/CResWizPropSheet.h"
#include "tray/CResWizSelectItemsPage.h"
#include "tray/CResWizSelectTargetFolderPage.h"
#include "tray/CResWizSelectTypePage.h"
#include "tray/CRestorePropPage.h"
#include "tray/TrayService.h"

using namespace qb::test;

namespace {

constexpr int kWaitMs = ServiceProgram::kTransferWaitMs;
// What every row of a step may take together: the steps of one test stay within its time.
constexpr int kAllRowsWaitMs = 60000;
constexpr int32_t kBackedUp = 2;

// A path of exactly length bytes under root (which ends with "/"): folders of 100 bytes,
// then a file whose name starts with label.
std::string PathOfLength(const std::string& root, size_t length, const std::string& label) {
  std::string path = root;
  for (int n = 0; length - path.size() > 160; ++n) {
    std::string folder = label + "-folder" + std::to_string(n) + "-";
    folder.resize(100, 'd');
    path += folder + "/";
  }
  std::string name = label + "-";
  name.resize(length - path.size() - 4, 'f');
  return path + name + ".txt";
}

struct NameRow {
  std::string label;
  std::string path;
  QString shown;  // how the wizard's list shows the name, when not as its UTF-8 text
  std::string data;
};

class RestoreNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the change monitor runs as root only";
    m_image = std::make_unique<LoopMount>(qb::platform::UnderRoot("/mnt"));
    const std::string why = m_image->Mount("ext4", uint64_t{64} << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    m_backupRoot = m_image->Path() + "/data/";
    ASSERT_TRUE(qb::platform::MakeDirs(m_backupRoot, 0755));
    m_restored = qb::platform::UnderRoot("/restored");
    ASSERT_TRUE(qb::platform::MakeDirs(m_restored, 0755));
    ASSERT_TRUE(m_program.Prepare(qb::platform::UnderRoot("")));
    ASSERT_TRUE(m_program.StoreValue("Settings", "BackupRoot", "sz:" + m_backupRoot));
    ASSERT_TRUE(m_program.StoreValue("Settings", "ExtraAttachMounts", "sz:" + m_image->Path()));
    ASSERT_TRUE(m_program.StoreValue("State", "JTWakeupMsNormal", "dword:000000c8"));
    ASSERT_TRUE(m_program.Start()) << m_program.Output();
  }

  void TearDown() override {
    m_page.reset();
    PublishServiceInterface(nullptr);
    m_service.reset();
    m_program.Stop();
  }

  // Writes each row's file, its folders made first.
  void Write(const std::vector<NameRow>& rows) {
    for (const NameRow& row : rows) {
      const std::string folder = row.path.substr(0, row.path.rfind('/') + 1);
      ASSERT_TRUE(qb::platform::MakeDirs(folder, 0755)) << row.label;
      ASSERT_TRUE(WriteTextFile(row.path, row.data)) << row.label;
    }
  }

  // Whether the peer holds a version of the row's file.
  bool Stored(const NameRow& row) {
    return !m_program.peers.storage->Versions(qb::peer::PeerWirePath(row.path)).empty();
  }

  // Runs the wizard for every file to its own place, from a listing taken while the files were
  // there (they are deleted before Finish), and expects each back byte for byte.
  void RestoreAllInPlace(const std::vector<NameRow>& rows) {
    RunWizard([&](CResWizPropSheet& wizard) {
      wizard.TypePage().AllFilesRadio().setChecked(true);
      wizard.next();
      wizard.TargetPage().OriginalRadio().setChecked(true);
      for (const NameRow& row : rows) EXPECT_TRUE(qb::platform::RemoveFile(row.path)) << row.label;
      wizard.accept();
    });
    auto restored = [&](const NameRow& row) { return ReadTextFile(row.path) == row.data; };
    WaitForAll(rows, restored);
    for (const NameRow& row : rows) EXPECT_TRUE(restored(row)) << row.label << ": not restored in its place";
  }

  // Waits until the service (started afresh) reaches the server, which a listing needs.
  bool WaitForListings() {
    return WaitUntil(
        [&] {
          const PipeReply reply = m_program.Ask({"13", "i:0"});
          return reply.exitCode == 0 && reply.First().size() == 3 && !reply.First()[2].empty();
        },
        kAllRowsWaitMs);
  }

  // The tray's end of the pipe, connected to the running service, and its Restore page.
  void ConnectTray() {
    CServiceInterfaceOptions options;
    options.client.retryIntervalMs = 20;
    m_service = std::make_unique<CQBServiceInterface>(&m_sink, options);
    m_service->SetNotifyWindow(m_sink.AddTarget(&m_window));
    ASSERT_TRUE(PumpUntil([&] { return m_service->IsConnected() == 1; }, 60000));
    PublishServiceInterface(m_service.get());
    m_page = std::make_unique<CRestorePropPage>(&m_mainWindow, m_sink);
  }

  // Runs the wizard from the Restore page with drive; message boxes are recorded.
  void RunWizard(const std::function<void(CResWizPropSheet&)>& drive) {
    DialogScript script([&](QDialog& dialog) {
      if (auto* wizard = dynamic_cast<CResWizPropSheet*>(&dialog)) {
        drive(*wizard);
      } else if (dynamic_cast<CConnectProgDlg*>(&dialog)) {
        PumpUntil([&] { return !dialog.isVisible(); }, kWaitMs);
      } else if (auto* box = dynamic_cast<QMessageBox*>(&dialog)) {
        m_boxes.push_back(box->text().toStdString());
        box->accept();
      }
    });
    m_page->OnBtnRestoreWizard();
    QCoreApplication::processEvents();
  }

  // Waits, within one bounded wait, until done holds for every row.
  static void WaitForAll(const std::vector<NameRow>& rows, const std::function<bool(const NameRow&)>& done) {
    WaitUntil(
        [&] {
          for (const NameRow& row : rows) {
            if (!done(row)) return false;
          }
          return true;
        },
        kAllRowsWaitMs);
  }

  // The row of path in the items page, or -1.
  static int RowOf(CResWizSelectItemsPage& items, const std::string& path) {
    for (int row = 0; row < items.GetModel().GetViewCount(); ++row) {
      if (items.GetModel().GetViewItem(row)->GetFullPath() == path) return row;
    }
    return -1;
  }

  std::unique_ptr<LoopMount> m_image;
  std::string m_backupRoot;
  std::string m_restored;
  ServiceProgram m_program;
  CQtUiSink m_sink;
  QObject m_window;
  MainWindowRecorder m_mainWindow;
  std::unique_ptr<CQBServiceInterface> m_service;
  std::unique_ptr<CRestorePropPage> m_page;
  std::vector<std::string> m_boxes;
};

TEST_F(RestoreNames, EveryNameComesBackByteForByte) {
  const std::string& root = m_backupRoot;
  std::vector<NameRow> rows = {
      {"line feed", root + "line\nbreak.txt", QString::fromUtf8("line\u240Abreak.txt")},
      {"carriage return", root + "carriage\rreturn.txt", QString::fromUtf8("carriage\u240Dreturn.txt")},
      {"tab", root + "tab\tstop.txt", QString::fromUtf8("tab\u2409stop.txt")},
      {"bar", root + "x|y.txt"},
      {"backslash", root + "back\\slash.txt"},
      {"quotes", root + "say \"hi\".txt"},
      {"wildcards", root + "star*question?less<more>colon:.txt"},
      {"percent", root + "100% done %7C.txt"},
      {"latin-1", root + "caf\xe9.txt", QString::fromUtf8("caf\uFFFD.txt")},
      {"multi-byte", root + "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt"},
      {"255-byte name", root + std::string(251, 'n') + ".txt"},
      {"spaces", root + "  spaced out  "},
      {"leading dash", root + "-rf.txt"},
      {"259", PathOfLength(root, 259, "len259")},
      {"260", PathOfLength(root, 260, "len260")},
      {"1024", PathOfLength(root, 1024, "len1024")},
      {"4000", PathOfLength(root, 4000, "len4000")},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].data = "the file of the row " + rows[i].label + "\n" + std::string(1000 + i, static_cast<char>('a' + i));
  }
  Write(rows);

  WaitForAll(rows, [&](const NameRow& row) { return Stored(row); });
  for (const NameRow& row : rows) EXPECT_TRUE(Stored(row)) << row.label << ": never stored by the peer";
  // The peer holds a version a moment before the service has taken the job's end.
  auto backedUp = [&](const NameRow& row) {
    const PipeReply reply = m_program.Ask({"6", "i:1", "s:" + row.path});
    return reply.exitCode == 0 && reply.First().size() == 5 && reply.First()[3] == std::to_string(kBackedUp);
  };
  WaitForAll(rows, backedUp);

  ASSERT_EQ(m_program.Stop(), 0);
  ASSERT_TRUE(m_program.Start()) << m_program.Output();
  ASSERT_TRUE(WaitForListings()) << m_program.Output();
  ConnectTray();
  for (const NameRow& row : rows) {
    EXPECT_EQ(m_service->GetFileStatus(row.path, nullptr), kBackedUp) << row.label << ": not in the catalogue";
  }

  // Each file by itself into another folder, chosen in the wizard's list.
  std::vector<bool> listed(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const NameRow& row = rows[i];
    RunWizard([&](CResWizPropSheet& wizard) {
      wizard.next();
      CResWizSelectItemsPage& items = wizard.ItemsPage();
      const int at = RowOf(items, row.path);
      listed[i] = at >= 0;
      if (at < 0) {
        wizard.reject();
        return;
      }
      const QString name = QString::fromStdString(row.path.substr(row.path.rfind('/') + 1));
      EXPECT_EQ(items.GetModel().data(items.GetModel().index(at, CResWizSelectItemsPage::kColName)).toString(),
                row.shown.isEmpty() ? name : row.shown)
          << row.label;
      items.GetList().selectRow(at);
      wizard.next();
      wizard.TargetPage().CustomRadio().setChecked(true);
      wizard.TargetPage().FolderEdit().setText(QString::fromStdString(m_restored));
      wizard.accept();
    });
    EXPECT_TRUE(listed[i]) << row.label << ": not in the wizard's list";
  }
  auto restoredElsewhere = [&](const NameRow& row) {
    return ReadTextFile(m_restored + "/" + row.path.substr(row.path.rfind('/') + 1)) == row.data;
  };
  WaitForAll(rows, restoredElsewhere);
  for (const NameRow& row : rows) EXPECT_TRUE(restoredElsewhere(row)) << row.label << ": not restored elsewhere";

  RestoreAllInPlace(rows);
  EXPECT_EQ(m_boxes, std::vector<std::string>());
}

TEST_F(RestoreNames, AListingWithALineItCannotReadStillRestoresEveryOtherEntry) {
  std::vector<NameRow> rows = {{"first", m_backupRoot + "first.txt"}, {"second", m_backupRoot + "sub/second.txt"}};
  for (NameRow& row : rows) row.data = "the file " + row.label + "\n";
  Write(rows);
  WaitForAll(rows, [&](const NameRow& row) { return Stored(row); });
  for (const NameRow& row : rows) ASSERT_TRUE(Stored(row)) << row.label;

  // The server's listing, with a line no catalogue holds among its entries.
  std::string listing = m_program.peers.storage->Listing("/", false);
  const size_t first = listing.find("first.txt|");
  ASSERT_NE(first, std::string::npos) << listing;
  listing.insert(first, "this line is no entry\r\n");
  m_program.peers.storage->SetListing(listing, 0);

  ASSERT_TRUE(WaitForListings()) << m_program.Output();
  ConnectTray();
  RunWizard([&](CResWizPropSheet& wizard) {
    wizard.next();
    CResWizSelectItemsPage& items = wizard.ItemsPage();
    for (const NameRow& row : rows) EXPECT_GE(RowOf(items, row.path), 0) << row.label;
    EXPECT_TRUE(items.GetUnreadableNote().isVisible());
    EXPECT_TRUE(items.GetUnreadableNote().text().endsWith(QStringLiteral(": 1")));
    wizard.reject();
  });
  RestoreAllInPlace(rows);
  EXPECT_EQ(m_boxes, std::vector<std::string>());
}

}  // namespace
