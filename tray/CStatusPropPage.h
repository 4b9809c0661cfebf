// The Control Center's Status page: how many files are backed up and still waiting, the
// storage used, the share of the bytes backed up, the program's state (active, suspended until
// a time, a software upgrade required, the backup servers out of reach, the backup service not
// running or not answering, with what to do about it, or still looking for files in its first
// walk of the disks, with how far it is) and the file being backed up with its progress. The
// main window hands it every backup-statistics reply (SetBackupStats), the upgrade flag
// (SetUpgradeRequired) and what it knows of the service (SetServiceState); the page reads
// bSuspended and ResumeTime from the program's settings record. It paints everything but the two progress bars itself, into one off-screen pixmap,
// and repaints only when a shown value changed. GUI thread only.
#pragma once

#include <QFont>
#include <QPen>
#include <QProgressBar>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <string>

#include "tray/CTransBmp.h"
#include "tray/TrayService.h"
#include "tray/uiclient/ServiceStats.h"
#include "tray/uiclient/UserSettings.h"

class CStatusPropPage : public QWidget {
 public:
  // settings: the program's settings record, which outlives the page.
  explicit CStatusPropPage(const UserSettings& settings, QWidget* parent = nullptr);

  // One backup-statistics reply.
  void SetBackupStats(const BackupStats& stats);
  void SetUpgradeRequired(int required);
  // While the service cannot be reached or does not answer the page shows no counts, only
  // that; with the servers out of reach it shows the counts and says so.
  void SetServiceState(ServiceState state);
  ServiceState GetServiceState() const { return m_serviceState; }

  // The texts as the page paints them.
  QString FilesBackedUpText() const;
  QString FilesAwaitingText() const;
  // Under the count of files awaiting backup, why some of them are not due yet (a changed file
  // waits its delay, a file restored to another folder a day); empty when none waits.
  QString AwaitingWhyText() const;
  // Below a megabyte in bytes or kilobytes ("26 bytes", "20.0 kB"), then "%.3f MB", and
  // "%.3f GB" from 100,000,000 bytes backed up on.
  QString StorageText() const;
  // "%d%% of the bytes backed up".
  QString OverallText() const;
  // "Copying File:", "Preparing File:", "Uploading File:", or "No File in Progress:" without a
  // current file.
  QString CurrentFileLabel() const;
  // The current file's percentage; empty without a current file.
  QString CurrentPercentText() const;
  // The current file's path, shortened in the middle to the width of its place, or "None".
  QString CurrentFileText() const;
  bool HasCurrentFile() const;
  QString StateText() const;
  // What the user can do about the state; empty when nothing is to be done.
  QString HintText() const;
  // Whether the state shows in red (upgrade required, suspended, no service or no servers).
  bool StateIsAlert() const;
  // Whether AwaitingWhyText fits its place whole.
  bool AwaitingWhyFits() const;
  // Whether the state and the hint fit their places whole.
  bool StateTextFits() const;
  // Whether the service is still looking for the files to back up for the first time: the
  // counts and the overall progress are not final.
  bool IsFirstScan() const;
  int GetOverallPercent() const { return m_nOverallPercent; }
  int GetCurrentPercent() const { return m_nCurrentPercent; }
  // How many characters of the current file's path fit its place.
  int LongestFileText() const;

  QProgressBar& OverallBar() { return *m_overallBar; }
  QProgressBar& CurrentBar() { return *m_currentBar; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // The places of the painted texts.
  enum Place {
    kHeading, kBackedUpLabel, kBackedUp, kAwaitingLabel, kAwaiting, kAwaitingWhy, kStorageLabel, kStorage,
    kOverall, kStateLabel, kState, kHint, kCurrentLabel, kCurrentFile, kCurrentState, kCurrentPercent,
    kPicture, kPlaceCount
  };

  QWidget* MakePlace(Place place, int height);
  void DrawPlace(QPainter& painter, Place place, const QString& text, bool right, bool clip) const;
  // Draws text word-wrapped in place.
  void DrawWrapped(QPainter& painter, Place place, const QString& text) const;
  bool Fits(Place place, const QFont& font, const QString& text) const;
  // The counts are the service's own: it answers.
  bool ShowsCounts() const;
  void UpdateBars();

  const UserSettings& m_settings;
  int32_t m_nFilesAwaiting = 0;
  int32_t m_nFilesBackedUp = 0;
  int32_t m_nPendingWaiting = 0;
  int32_t m_nCompleted = 0;
  int64_t m_nTotalBytes = 0;
  int64_t m_nBytesBackedUp = 0;
  int64_t m_nWaitingBytes = 0;
  int32_t m_nCurrentState = 0;
  int32_t m_nCurrentPercent = 0;
  std::string m_strCurrentPath;
  int32_t m_nFiles = 0;
  int32_t m_nOverallPercent = 0;
  int32_t m_nScanState = 0;
  int32_t m_nScanFiles = 0;
  std::string m_strScanFolder;
  std::string m_strSnapshotWaitFile;  // a file that waits for snapshots, "" for none
  int32_t m_nSnapshotWaitSecs = 0;    // until snapshots may be used
  int32_t m_nMinIntervalSecs = 0;     // the servers' between two backups of a file; 0 not known
  int m_bUpgradeRequired = 0;
  ServiceState m_serviceState = ServiceState::kRunning;
  QFont m_largeFont;
  QFont m_smallFont;
  QPen m_borderPen;
  CTransBmp m_bitmap;
  QWidget* m_places[kPlaceCount] = {};
  QProgressBar* m_overallBar;
  QProgressBar* m_currentBar;
};
