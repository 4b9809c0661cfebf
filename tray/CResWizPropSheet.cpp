#include "tray/CResWizPropSheet.h"

#include <QLayout>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <algorithm>

#include "trace/Trace.h"
#include "tray/CRestorePropPage.h"
#include "tray/CResWizSelectItemsPage.h"
#include "tray/CResWizSelectTargetFolderPage.h"
#include "tray/CResWizSelectTypePage.h"

CResWizPropSheet::CResWizPropSheet(CRestorePropPage* runner, bool restoreMode, QWidget* parent)
    : QWizard(parent),
      m_runner(runner),
      m_typePage(new CResWizSelectTypePage(*this, restoreMode)),
      m_itemsPage(new CResWizSelectItemsPage(*this)),
      m_targetPage(new CResWizSelectTargetFolderPage(*this, restoreMode)) {
  setWindowTitle(QStringLiteral("WizardCaption"));
  setWizardStyle(QWizard::ClassicStyle);
  setOption(QWizard::NoBackButtonOnStartPage);
  setOption(QWizard::HaveHelpButton, false);
  setPage(kTypePage, m_typePage);
  setPage(kItemsPage, m_itemsPage);
  setPage(kTargetPage, m_targetPage);
  setStartId(kTypePage);
  connect(this, &QWizard::currentIdChanged, this, &CResWizPropSheet::OnPageActivated);
}

CResWizPropSheet::~CResWizPropSheet() = default;

int CResWizPropSheet::GetFileList(int includeDeleted) { return m_runner ? m_runner->GetFileList(includeDeleted) : 1; }

void CResWizPropSheet::OnPageActivated(int id) {
  QWizardPage* shown = page(id);
  if (!shown) return;
  // The caption of the page, as the title of the wizard.
  setWindowTitle(shown->windowTitle());
  if (shown == m_typePage) m_typePage->OnSetActive();
  if (shown == m_itemsPage) m_itemsPage->OnSetActive();
  if (shown == m_targetPage) m_targetPage->OnSetActive();
}

void CResWizPropSheet::SetWizardSize(int dlgId, QWizardPage* page) {
  const QSize own = page->sizeHint();
  tbdprintf(TB_INFO, "SetWizardSize() nDlgID=%d cx=%d cy=%d\n", dlgId, own.width(), own.height());
  // Every page gets the room of the largest, so the wizard keeps one size and place.
  QSize wanted = own;
  for (const int id : pageIds()) wanted = wanted.expandedTo(this->page(id)->sizeHint());
  // Once the wizard has laid the page out (and shown itself, for the first page).
  QPointer<QWizardPage> shown(page);
  QMetaObject::invokeMethod(
      this,
      [this, shown, wanted] {
        if (!shown || currentPage() != shown) return;
        if (layout()) layout()->activate();
        // What the wizard adds around a page: frame, title and buttons; never less than its
        // layout needs to show them.
        const QSize around = size() - shown->size();
        QRect placed(QPoint(0, 0), (wanted + around).expandedTo(minimumSizeHint()).expandedTo(minimumSize()));
        placed.moveCenter(geometry().center());
        // Whole on its screen: grown about a centre near the screen's edge, the buttons would
        // lie beyond it.
        if (const QScreen* on = screen()) {
          const QRect room = on->availableGeometry();
          placed.setSize(placed.size().boundedTo(room.size()));
          placed.moveLeft(std::clamp(placed.left(), room.left(), room.left() + room.width() - placed.width()));
          placed.moveTop(std::clamp(placed.top(), room.top(), room.top() + room.height() - placed.height()));
        }
        setGeometry(placed);
      },
      Qt::QueuedConnection);
}

void CResWizPropSheet::SetWaiting(bool waiting) {
  m_waiting = waiting;
  setEnabled(!waiting);
  if (waiting) {
    setCursor(Qt::BusyCursor);
  } else {
    unsetCursor();
  }
}

void CResWizPropSheet::done(int result) {
  if (m_waiting) return;
  if (result != QDialog::Accepted) {
    QWizard::done(result);
    return;
  }
  // As the wizard's own Finish: the page's choice must hold; then it goes out.
  if (!validateCurrentPage() || (m_finish && !m_finish())) return;
  QDialog::done(result);
}
