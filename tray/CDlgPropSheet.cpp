/*
 * Builds the five pages as tabs and turns Qt's change of current tab into activation calls on the
 * pages. A click and SetActivePage take the same path, through currentChanged to OnCurrentChanged.
 * m_nActive remembers the page shown before, because the signal carries only the new index.
 */
#include "tray/CDlgPropSheet.h"

#include <QTabBar>

#include "tray/CBackupSettingsPropPage.h"
#include "tray/CFilesPropPage.h"
#include "tray/COptionsPropPage.h"
#include "tray/CRestorePropPage.h"
#include "tray/CStatusPropPage.h"

CDlgPropSheet::CDlgPropSheet(QWidget* mainWindow, const UserSettings& settings, CSettingsChanges& changes,
                             CQtUiSink& sink)
    : QTabWidget(mainWindow),
      m_status(new CStatusPropPage(settings)),
      m_backupSettings(new CBackupSettingsPropPage(mainWindow, settings, changes)),
      m_files(new CFilesPropPage(sink)),
      m_options(new COptionsPropPage(mainWindow, settings)),
      m_restore(new CRestorePropPage(mainWindow, sink)) {
  setWindowTitle(QStringLiteral("QBDlgPropSheet"));
  // The order here gives the tab indexes and must stay that of PageIndex.
  for (QWidget* page : {static_cast<QWidget*>(m_status), static_cast<QWidget*>(m_backupSettings),
                        static_cast<QWidget*>(m_files), static_cast<QWidget*>(m_options),
                        static_cast<QWidget*>(m_restore)}) {
    addTab(page, page->windowTitle());
  }
  tabBar()->setAccessibleName(QStringLiteral("Control Center pages"));
  setCurrentIndex(kStatusPage);
  // Connected last, so adding the tabs and selecting the first one call no page.
  connect(this, &QTabWidget::currentChanged, this, &CDlgPropSheet::OnCurrentChanged);
}

void CDlgPropSheet::SetActivePage(int index) { setCurrentIndex(index); }

void CDlgPropSheet::SetRestoreMode(bool restoreMode) { tabBar()->setEnabled(!restoreMode); }

void CDlgPropSheet::OnCurrentChanged(int index) {
  if (index == m_nActive) return;
  // m_nActive still names the page being left; it must be tested before the next line overwrites
  // it.
  if (m_nActive == kFilesPage) m_files->OnKillActive();
  m_nActive = index;
  if (index == kFilesPage) m_files->OnSetActive();
  if (index == kRestorePage) m_restore->OnSetActive();
}
