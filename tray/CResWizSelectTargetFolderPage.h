// The restore wizard's last page: where the restored files go. The original locations (an
// empty target), the "Restored Files" folder on the user's desktop, or a folder the user types
// or browses to, which must be an existing folder given by an absolute path without ".."
// components that the user may open and write into (the page says why it refuses one that
// exists). GUI thread only.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWizardPage>
#include <string>

class CResWizPropSheet;

class CResWizSelectTargetFolderPage : public QWizardPage {
 public:
  CResWizSelectTargetFolderPage(CResWizPropSheet& sheet, bool restoreMode);

  void OnSetActive();
  // The folder edit and Browse are enabled only for a custom folder.
  void UpdateControls();
  // Browse: the chosen folder (with a trailing "/") goes into the edit.
  void OnBrowse();
  // Finish: the target folder; a custom folder that is no usable folder keeps the page.
  bool validatePage() override;
  int nextId() const override { return -1; }

  // After Finish: "" for the original locations, else a folder ending with "/".
  const std::string& GetTargetFolder() const { return m_strTargetFolder; }
  // The desktop's "Restored Files" folder, ending with "/".
  static std::string RestoredFilesFolder();

  QRadioButton& DesktopRadio() { return *m_desktop; }
  QRadioButton& CustomRadio() { return *m_custom; }
  QRadioButton& OriginalRadio() { return *m_original; }
  QLineEdit& FolderEdit() { return *m_folder; }
  QPushButton& BrowseButton() { return *m_browse; }

 private:
  CResWizPropSheet& m_sheet;
  std::string m_strTargetFolder;
  QRadioButton* m_desktop;
  QRadioButton* m_custom;
  QLineEdit* m_folder;
  QPushButton* m_browse;
  QRadioButton* m_original;
};
