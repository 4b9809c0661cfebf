// The restore wizard: what to restore (all files, one folder or one file), which item of the
// restore listing (skipped for all files) and where to put it (the original locations, a
// "Restored Files" folder on the desktop, or a folder the user picks). The pages only collect
// the choice; at Finish the Restore page that runs the wizard reads it and sends the one
// request, and a request the service refused keeps the wizard open. A page that needs a
// listing with older versions asks the Restore page through GetFileList. The wizard owns its
// three pages and sizes itself to each page it shows.
// GUI thread only.
#pragma once

#include <QWizard>
#include <functional>

class CRestorePropPage;
class CResWizSelectItemsPage;
class CResWizSelectTargetFolderPage;
class CResWizSelectTypePage;

class CResWizPropSheet : public QWizard {
 public:
  // Page ids, in the order the pages are added.
  static constexpr int kTypePage = 138;
  static constexpr int kItemsPage = 140;
  static constexpr int kTargetPage = 139;
  // What the type page chose.
  static constexpr int kRestoreAll = 0;
  static constexpr int kRestoreFile = 1;
  static constexpr int kRestoreFolder = 2;

  // runner: the Restore page that runs the wizard (may be null). restoreMode preselects all
  // files to their original locations.
  CResWizPropSheet(CRestorePropPage* runner, bool restoreMode, QWidget* parent = nullptr);
  ~CResWizPropSheet() override;

  CResWizSelectTypePage& TypePage() { return *m_typePage; }
  CResWizSelectItemsPage& ItemsPage() { return *m_itemsPage; }
  CResWizSelectTargetFolderPage& TargetPage() { return *m_targetPage; }

  int GetSelection() const { return m_nSelection; }
  void SetSelection(int selection) { m_nSelection = selection; }
  // Requests the listing again through the Restore page (0, or non-zero on failure); 1 when
  // the wizard has no such page.
  int GetFileList(int includeDeleted);
  // Sizes the wizard to page (dlgId is its id, for the trace), keeping its centre, never
  // smaller than its buttons need and whole on its screen.
  void SetWizardSize(int dlgId, QWizardPage* page);
  // What Finish does with the choice once the page took it, before the wizard closes; false
  // keeps it open.
  void SetFinish(std::function<bool()> finish) { m_finish = std::move(finish); }
  // While Finish waits for the service: every control is disabled and the wizard does not
  // close.
  void SetWaiting(bool waiting);
  void done(int result) override;

 private:
  void OnPageActivated(int id);

  CRestorePropPage* const m_runner;
  int m_nSelection = kRestoreAll;
  CResWizSelectTypePage* m_typePage;
  CResWizSelectItemsPage* m_itemsPage;
  CResWizSelectTargetFolderPage* m_targetPage;
  std::function<bool()> m_finish;
  bool m_waiting = false;
};
