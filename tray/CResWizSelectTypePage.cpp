/*
 * Records what kind of restore the user wants and steers the wizard by it. The radio buttons
 * decide the next page at once, while the stored selection is set when Next is pressed and then
 * handed to the sheet. If older versions are asked for, Next first fetches a new listing, and the
 * item page must have it before the wizard may go on.
 */
#include "tray/CResWizSelectTypePage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QVBoxLayout>

#include "trace/Trace.h"
#include "tray/CResWizPropSheet.h"
#include "tray/CRestorePropPage.h"
#include "tray/CResWizSelectItemsPage.h"
#include "tray/DialogHost.h"
#include "tray/DialogParts.h"
#include "tray/TrayStrings.h"
#include "tray/uiclient/CQBServiceInterface.h"

CResWizSelectTypePage::CResWizSelectTypePage(CResWizPropSheet& sheet, bool restoreMode)
    : m_sheet(sheet),
      m_allFiles(new QRadioButton(QStringLiteral("Restore All Files"), this)),
      m_singleFile(new QRadioButton(QStringLiteral("Restore Single File"), this)),
      m_singleFolder(new QRadioButton(QStringLiteral("Restore Single Folder"), this)),
      m_olderVersions(new QCheckBox(QStringLiteral("Include older versions of files (may take an extra few minutes)"), this)) {
  setWindowTitle(QStringLiteral("Select Restore Type"));
  auto* heading = new QLabel(QStringLiteral("Please choose what you would like to restore:"), this);
  SetBoldFont(*heading, {heading, m_allFiles, m_singleFile, m_singleFolder});
  (restoreMode ? m_allFiles : m_singleFile)->setChecked(true);

  auto* older = new QHBoxLayout;
  older->addSpacing(24);
  older->addWidget(m_olderVersions);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addSpacing(8);
  layout->addWidget(m_allFiles);
  layout->addWidget(m_singleFile);
  layout->addLayout(older);
  layout->addWidget(m_singleFolder);
  layout->addStretch();

  for (QRadioButton* radio : {m_allFiles, m_singleFile, m_singleFolder}) {
    connect(radio, &QRadioButton::toggled, this, &CResWizSelectTypePage::UpdateControls);
  }
  UpdateControls();
}

void CResWizSelectTypePage::OnSetActive() { m_sheet.SetWizardSize(CResWizPropSheet::kTypePage, this); }

// Leaving the single file choice also clears the tick, so coming back to it starts without older
// versions.
void CResWizSelectTypePage::UpdateControls() {
  const bool single = m_singleFile->isChecked();
  m_olderVersions->setEnabled(single);
  if (!single) m_olderVersions->setChecked(false);
}

// Reads the buttons and not the stored selection, because QWizard also asks for the next page
// before validatePage has run.
int CResWizSelectTypePage::nextId() const {
  return m_allFiles->isChecked() ? CResWizPropSheet::kTargetPage : CResWizPropSheet::kItemsPage;
}

bool CResWizSelectTypePage::validatePage() {
  m_nSelection = m_allFiles->isChecked()    ? CResWizPropSheet::kRestoreAll
                 : m_singleFile->isChecked() ? CResWizPropSheet::kRestoreFile
                                             : CResWizPropSheet::kRestoreFolder;
  m_bIncludeOlder = m_singleFile->isChecked() && m_olderVersions->isChecked() ? 1 : 0;
  if (m_bIncludeOlder) {
    // A cancelled fetch gives 0 but leaves no listing, so the result and the list are both tested
    // below; an error alone gets a message.
    const int result = m_sheet.GetFileList(1);
    if (result != 0) {
      tbdprintf(TB_INFO, "CResWizSelectTypePage::OnWizardNext - NOT putting up wizard - %s\n",
                result == kRestoreListUnreadable ? "LISTING UNREADABLE" : "SERVER CONNECT ERROR");
      CRestorePropPage::ShowListingError(this, result);
    }
    // Without the listing there is nothing to choose from: the wizard closes.
    if (result != 0 || !m_sheet.ItemsPage().GetFileList()) {
      // Queued, so that the wizard closes after this call has returned to QWizard's own handling
      // of Next, not in the middle of it.
      QMetaObject::invokeMethod(&m_sheet, &QWizard::reject, Qt::QueuedConnection);
      return false;
    }
  }
  m_sheet.SetSelection(m_nSelection);
  return true;
}
