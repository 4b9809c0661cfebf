/*
 * Exercises the list of files the service could not back up, from the parsing of one log line to
 * the buttons that act on the list. A dialog test writes the error log, builds a CLockedFilesDlg
 * over it and, where buttons are pressed, drives them from a DialogScript while DialogHost::Exec
 * runs the dialog. The log has to be written first, because the rows are already there once the
 * dialog is constructed. What was sent is read back from the scripted service, and what is shown
 * from the dialog's model.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <QItemSelectionModel>
#include <QMessageBox>
#include <QPushButton>
#include <string>
#include <vector>

#include "TrayTestSupport.h"
#include "platform/File.h"
#include "platform/Roots.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tray/CLockedFilesDlg.h"
#include "tray/ServiceAdmin.h"
#include "tray/TrayService.h"

using namespace qb::test;

namespace {

// Sent once for each removed file, with the path as its first item, which is what SentPaths
// collects.
constexpr int kDontBackThisUp = 9;
constexpr int kRetryBackupErrors = 37;

// A line as the service writes it.
std::string Line(const std::string& path, int osError, const std::string& codeName = "CopyForBackupFailed") {
  // Line("/data/a.txt", 32) gives "1700000000|/data/a.txt|32|CopyForBackupFailed|32" and a line
  // end. The third field stays 32 whatever the arguments; the last one follows osError and decides
  // the text of the OS error column.
  return "1700000000|" + path + "|32|" + codeName + "|" + std::to_string(osError) + "\r\n";
}

// A path may itself hold "|", so a full line gives its time from the front and its last three
// fields from the back, and what remains is the path: "5|/data/a|b.txt|17|X|32" yields
// "/data/a|b.txt". A line with fewer fields is read from the front, and what is missing stays
// empty or 0.
TEST(FailedFileLine, SplitFromBothEnds) {
  struct Case {
    const char* line;
    int64_t time;
    const char* path;
    int32_t code;
    const char* codeName;
    int32_t osError;
  } cases[] = {
      {"1|/data/a.txt|17|X|32", 1, "/data/a.txt", 17, "X", 32},
      {"5|/data/a|b.txt|17|X|32", 5, "/data/a|b.txt", 17, "X", 32},    // a "|" in the name
      {"5|/a||b/|c.txt|39|DiskFull|112", 5, "/a||b/|c.txt", 39, "DiskFull", 112},
      {"1|/data/a.txt|17", 1, "/data/a.txt", 17, "", 0},               // a short line: what it has
      {"1|/data/a.txt", 1, "/data/a.txt", 0, "", 0},
      {"junk", 0, "", 0, "", 0},
      {"1||17|X|32", 1, "", 17, "X", 32},                              // an empty path stays empty
      {"5|/d/line%0Aend %7C 100%25.txt|8|BadPath|36", 5, "/d/line\nend | 100%.txt", 8, "BadPath", 36},
      {"5|/d/100% %41.txt|8|BadPath|36", 5, "/d/100% %41.txt", 8, "BadPath", 36},  // as written before
  };
  for (const Case& c : cases) {
    // In these cases %0A, %7C and %25 are decoded to a newline, "|" and "%", while "%41" and a "%"
    // before a space come through unchanged.
    const FailedFileLine parsed = CLockedFilesDlg::ParseLine(c.line);
    EXPECT_EQ(parsed.time, c.time) << c.line;
    EXPECT_EQ(parsed.path, c.path) << c.line;
    EXPECT_EQ(parsed.code, c.code) << c.line;
    EXPECT_EQ(parsed.codeName, c.codeName) << c.line;
    EXPECT_EQ(parsed.osError, c.osError) << c.line;
  }
}

TEST(FailedFileLine, OsErrorsAreNamedByTheirErrnoMeaning) {
  const std::pair<int32_t, const char*> cases[] = {
      {EIO, "Input/output error (EIO)"},
      {EACCES, "Permission denied (EACCES)"},
      {EAGAIN, "Resource temporarily unavailable (EAGAIN)"},
      {ENOSPC, "No space left on device (ENOSPC)"},
      {EBUSY, "Device or resource busy (EBUSY)"},
      {0, "Unknown"},
      {-5, "Unknown"},
      {4095, "Unknown"},
  };
  // Zero, a negative number and a number without an errno meaning share the answer "Unknown", so a
  // damaged or short line still gets a text for its column.
  for (const auto& [code, name] : cases) EXPECT_EQ(CLockedFilesDlg::OsErrorName(code), name) << code;
}

class LockedFilesTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // The admin answer is pinned because the dialog enables its retry button by it; TearDown takes
    // the override back so that it does not reach the next test.
    SetServiceAdminForTest(true);
    ASSERT_TRUE(qb::platform::MakeDirs(qb::platform::ProductDataDir()));
  }
  void TearDown() override {
    SetServiceAdminForTest(std::nullopt);
    ServiceFixture::TearDown();
  }

  // A failed ASSERT in a helper leaves only the helper. The test that called WriteLog runs on,
  // with the failure recorded.
  static void WriteLog(const std::string& text) { ASSERT_TRUE(WriteTextFile(CLockedFilesDlg::ErrorLogPath(), text)); }
  static bool LogExists() { return access(CLockedFilesDlg::ErrorLogPath().c_str(), F_OK) == 0; }
  static void WriteThreeFiles() {
    // Rows come out in reverse order of the lines: row 0 is c.bin, row 1 is "b c.doc" and row 2 is
    // a.txt. The row numbers in the tests below rely on this.
    WriteLog(Line("/data/a.txt", 32) + Line("/home/u/b c.doc", 33) + Line("/srv/x|y/c.bin", 112, "DiskFull"));
  }

  std::vector<std::string> SentPaths(int32_t type) {
    std::vector<std::string> paths;
    for (const ReceivedMessage& message : fake.Received(type)) {
      paths.push_back(message.items.empty() ? "" : std::get<std::string>(message.items[0]));
    }
    return paths;
  }

  static QString Text(CLockedFilesDlg& dialog, int row, int column) {
    return dialog.GetModel().item(row, column)->text();
  }
  static void Select(CLockedFilesDlg& dialog, std::initializer_list<int> rows) {
    for (int row : rows) {
      dialog.GetList().selectionModel()->select(dialog.GetModel().index(row, 0),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
  }
  static QPushButton* Button(QDialog& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
  }
  // Answers the question box with answer and records every box's text.
  static void Answer(QDialog& box, int answer, std::vector<QString>& texts) {
    // The cast holds only for a message box, so callers first turn away their own dialog by
    // comparing addresses. The text is taken before the click, which ends the box.
    texts.push_back(static_cast<QMessageBox&>(box).text());
    ClickMessageBoxButton(box, answer);
  }
};

TEST_F(LockedFilesTest, ListsTheLastLineFirstWithItsNames) {
  // Five lines give three rows: the blank one and "y" are dropped, "xy" becomes row 0, a.txt row 1
  // and old.txt row 2.
  WriteLog(Line("/data/old.txt", 5) + "1|/data/a.txt|17|X|32\r\n" + "\r\n" + "y\n" + "xy\n");
  CLockedFilesDlg dialog;
  ASSERT_EQ(dialog.GetModel().rowCount(), 3) << "lines shorter than 2 characters are skipped";
  EXPECT_EQ(Text(dialog, 0, CLockedFilesDlg::kColFile), QStringLiteral("")) << "a line of one field";
  EXPECT_EQ(Text(dialog, 0, CLockedFilesDlg::kColOsError), QStringLiteral("Unknown"));
  EXPECT_EQ(Text(dialog, 1, CLockedFilesDlg::kColFile), QStringLiteral("a.txt"));
  EXPECT_EQ(Text(dialog, 1, CLockedFilesDlg::kColLocation), QStringLiteral("/data/"));
  EXPECT_EQ(Text(dialog, 1, CLockedFilesDlg::kColOsError), QStringLiteral("Broken pipe (EPIPE)"));
  EXPECT_EQ(Text(dialog, 1, CLockedFilesDlg::kColQbError), QStringLiteral("X"));
  EXPECT_EQ(Text(dialog, 2, CLockedFilesDlg::kColOsError), QStringLiteral("Input/output error (EIO)"));
  EXPECT_EQ(dialog.GetModel().headerData(3, Qt::Horizontal).toString(), QStringLiteral("QB Error"));
  for (int column : {CLockedFilesDlg::kColOsError, CLockedFilesDlg::kColQbError}) {
    for (int row = 0; row < dialog.GetModel().rowCount(); ++row) {
      EXPECT_GT(dialog.GetList().columnWidth(column),
                dialog.GetList().fontMetrics().horizontalAdvance(Text(dialog, row, column)))
          << "column " << column << " row " << row << " shows its whole text";
    }
  }
}

TEST_F(LockedFilesTest, AnEmptyFileKeepsTheDialogOpenAndAMissingOneClosesIt) {
  WriteThreeFiles();
  CLockedFilesDlg filled;
  DialogScript show([](QDialog& shown) {
    EXPECT_TRUE(shown.isVisible());
    CheckWindow(shown, QStringLiteral("locked_files"));
  });
  DialogHost::Exec(filled);

  WriteLog("");
  CLockedFilesDlg empty;
  bool stayedOpen = false;
  DialogScript open([&](QDialog& shown) { stayedOpen = shown.isVisible(); });
  DialogHost::Exec(empty);
  EXPECT_TRUE(stayedOpen);
  EXPECT_EQ(empty.GetModel().rowCount(), 0);

  ASSERT_TRUE(qb::platform::RemoveFile(CLockedFilesDlg::ErrorLogPath()));
  TraceCapture trace;
  CLockedFilesDlg missing;
  // A missing log is an error code to the caller, unlike an empty one, which gives a dialog with
  // no rows. Exec still returns Accepted, so a caller cannot tell the early close from an ordinary
  // one by the result.
  EXPECT_EQ(missing.LoadErrorLog(), CLockedFilesDlg::kErrorLogUnreadable);
  bool visible = true;
  DialogScript closed([&](QDialog& shown) { visible = shown.isVisible(); });
  EXPECT_EQ(DialogHost::Exec(missing), QDialog::Accepted);
  EXPECT_FALSE(visible) << "closed as soon as it opened";
  EXPECT_TRUE(trace.Contains("CLockedFilesDlg::LoadErrorLog() FAILED to open error log file !"));
}

TEST_F(LockedFilesTest, RemovingTwoOfThreeKeepsTheFileAndTheThirdDeletesIt) {
  WriteThreeFiles();
  CLockedFilesDlg dialog;
  std::vector<QString> questions;
  DialogScript script([&](QDialog& shown) {
    if (&shown != &dialog) return Answer(shown, QMessageBox::Ok, questions);
    Select(dialog, {0, 2});  // c.bin and a.txt
    Button(shown, "removeSelected")->click();
    EXPECT_TRUE(shown.isVisible()) << "the dialog stays";
    ASSERT_TRUE(fake.WaitFor(kDontBackThisUp, 2));
    // Messages go out in row order, not in the order of the log: c.bin is row 0 and a.txt row 2.
    EXPECT_EQ(SentPaths(kDontBackThisUp), (std::vector<std::string>{"/srv/x|y/c.bin", "/data/a.txt"}));
    ASSERT_EQ(dialog.GetModel().rowCount(), 1);
    EXPECT_EQ(Text(dialog, 0, CLockedFilesDlg::kColFile), QStringLiteral("b c.doc"));
    EXPECT_TRUE(LogExists());

    // The remaining file has moved up to row 0, so the selection is made anew. The wait is for 3
    // because the count includes the two messages sent before.
    Select(dialog, {0});
    Button(shown, "removeSelected")->click();
    ASSERT_TRUE(fake.WaitFor(kDontBackThisUp, 3));
    EXPECT_EQ(SentPaths(kDontBackThisUp).back(), "/home/u/b c.doc");
    EXPECT_FALSE(LogExists()) << "the emptied list deletes the file";
  });
  DialogHost::Exec(dialog);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0], QStringLiteral("Are you sure you want to remove the selected files from your backup?"));
}

TEST_F(LockedFilesTest, RemoveAllSendsEachRowsOwnPath) {
  // The middle path is not UTF-8: it is shown as well as it can be and sent as it was written.
  WriteLog(Line("/data/a.txt", 32) + Line("/home/u/b\xff c.doc", 33) + Line("/srv/x|y/c.bin", 112, "DiskFull"));
  CLockedFilesDlg dialog;
  std::vector<QString> questions;
  DialogScript script([&](QDialog& shown) {
    // No question has been recorded when the first box opens, so it gets Cancel; the second finds
    // one recorded and gets Ok.
    if (&shown != &dialog) return Answer(shown, questions.empty() ? QMessageBox::Cancel : QMessageBox::Ok, questions);
    Button(shown, "removeAll")->click();  // cancelled
    EXPECT_EQ(dialog.GetModel().rowCount(), 3);
    Button(shown, "removeAll")->click();
    EXPECT_EQ(dialog.GetModel().rowCount(), 0);
  });
  DialogHost::Exec(dialog);
  ASSERT_TRUE(fake.WaitFor(kDontBackThisUp, 3));
  // The byte \xff has to arrive unchanged, so the path sent cannot be taken from the text shown,
  // where the conversion to QString would have replaced it.
  EXPECT_EQ(SentPaths(kDontBackThisUp), (std::vector<std::string>{"/srv/x|y/c.bin", "/home/u/b\xff c.doc", "/data/a.txt"}));
  EXPECT_FALSE(LogExists());
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0], QStringLiteral("Are you sure you want to remove all of the files listed from your backup?"));
}

TEST_F(LockedFilesTest, RetrySendsOneRequestAndCloses) {
  WriteThreeFiles();
  CLockedFilesDlg dialog;
  DialogScript script([](QDialog& shown) { Button(shown, "retry")->click(); });
  EXPECT_EQ(DialogHost::Exec(dialog), QDialog::Accepted);
  ASSERT_TRUE(fake.WaitFor(kRetryBackupErrors, 1));
  EXPECT_EQ(fake.Count(kDontBackThisUp), 0u);
  EXPECT_TRUE(LogExists()) << "the service rewrites it";

  // The override has to change before the second dialog is built, since its buttons are checked
  // right after construction.
  SetServiceAdminForTest(false);
  CLockedFilesDlg notAdmin;
  EXPECT_FALSE(Button(notAdmin, "retry")->isEnabled()) << "retrying every failed file is for admins";
  EXPECT_TRUE(Button(notAdmin, "removeSelected")->isEnabled());
}

TEST_F(LockedFilesTest, WhileTheServiceIsUnreachableNothingIsSentOrRemoved) {
  WriteThreeFiles();
  Disconnect();
  CLockedFilesDlg dialog;
  std::vector<QString> boxes;
  bool stillOpen = false;
  DialogScript script([&](QDialog& shown) {
    if (&shown != &dialog) return Answer(shown, QMessageBox::Ok, boxes);
    Select(dialog, {1});
    Button(shown, "removeSelected")->click();
    Button(shown, "removeAll")->click();
    Button(shown, "retry")->click();
    stillOpen = shown.isVisible();
  });
  DialogHost::Exec(dialog);
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(dialog.GetModel().rowCount(), 3);
  EXPECT_TRUE(LogExists());
  const QString unreachable = QString::fromUtf8(kServiceUnreachableText);
  // Five boxes for three clicks: both removals ask first and then report the failure, while retry
  // has no question and reports at once.
  EXPECT_EQ(boxes, (std::vector<QString>{QStringLiteral("Are you sure you want to remove the selected files from your backup?"),
                                         unreachable,
                                         QStringLiteral("Are you sure you want to remove all of the files listed from your backup?"),
                                         unreachable, unreachable}));
  // The service is brought back before counting, so a message held over from the time without a
  // connection would have a chance to show up.
  ASSERT_TRUE(fake.Restart());
  ASSERT_TRUE(PumpUntil([&] { return service->IsConnected() == 1; }));
  EXPECT_EQ(fake.Count(kDontBackThisUp), 0u);
  EXPECT_EQ(fake.Count(kRetryBackupErrors), 0u);
}

TEST_F(LockedFilesTest, AFileTheTrayMayNotDeleteIsTracedAtInfo) {
  WriteLog(Line("/data/a.txt", 32));
  CLockedFilesDlg dialog;
  // The file is replaced by something unlink cannot remove, as a file of the service's that
  // this user may not delete would be.
  ASSERT_TRUE(qb::platform::RemoveFile(CLockedFilesDlg::ErrorLogPath()));
  // unlink fails on a directory, whoever runs the test, so this reproduces the refusal without
  // depending on file permissions.
  ASSERT_EQ(mkdir(CLockedFilesDlg::ErrorLogPath().c_str(), 0700), 0);
  TraceCapture trace;
  std::vector<QString> boxes;
  DialogScript script([&](QDialog& shown) {
    if (&shown != &dialog) return Answer(shown, QMessageBox::Ok, boxes);
    Button(shown, "removeAll")->click();
  });
  DialogHost::Exec(dialog);
  EXPECT_EQ(dialog.GetModel().rowCount(), 0);
  const std::vector<std::string> lines = trace.Matching("CLockedFilesDlg::DeleteErrorLog() cannot delete");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
  EXPECT_EQ(boxes.size(), 1u) << "no error box: the service's file is its own";
}

}  // namespace
