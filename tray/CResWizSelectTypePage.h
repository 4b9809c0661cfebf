// The restore wizard's first page: restore all files, one file (optionally choosing among its
// older versions, which asks the service for a listing with them) or one folder. Next goes to
// the item list, or for all files straight to the target page. A failed or cancelled listing
// of older versions closes the wizard. GUI thread only.
#pragma once

#include <QCheckBox>
#include <QRadioButton>
#include <QWizardPage>

class CResWizPropSheet;

class CResWizSelectTypePage : public QWizardPage {
 public:
  CResWizSelectTypePage(CResWizPropSheet& sheet, bool restoreMode);

  void OnSetActive();
  // The older-versions box is enabled (and kept) only for a single file.
  void UpdateControls();
  // Next: stores the choice in the sheet; with older versions asked for, fetches the listing
  // again first.
  bool validatePage() override;
  int nextId() const override;

  int GetSelection() const { return m_nSelection; }
  int GetIncludeOlderVersions() const { return m_bIncludeOlder; }
  QRadioButton& AllFilesRadio() { return *m_allFiles; }
  QRadioButton& SingleFileRadio() { return *m_singleFile; }
  QRadioButton& SingleFolderRadio() { return *m_singleFolder; }
  QCheckBox& OlderVersionsCheck() { return *m_olderVersions; }

 private:
  CResWizPropSheet& m_sheet;
  int m_nSelection = 0;
  int m_bIncludeOlder = 0;
  QRadioButton* m_allFiles;
  QRadioButton* m_singleFile;
  QRadioButton* m_singleFolder;
  QCheckBox* m_olderVersions;
};
