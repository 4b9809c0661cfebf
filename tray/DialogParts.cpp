/*
 * Builds the common parts of dialogs as Qt widgets that belong to the parent passed in, so callers
 * need not delete them. LayOutNotice joins an icon from MakeIconLabel with the caller's texts and
 * buttons, while MakePicture hands out its painting class as a plain QWidget.
 */
#include "tray/DialogParts.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "tray/CTransBmp.h"
#include "tray/TrayResources.h"
#include "tray/TrayStrings.h"

namespace {

class Picture : public QWidget {
 public:
  Picture(int bitmapId, QWidget* parent) : QWidget(parent) {
    m_bitmap.LoadBitmap(bitmapId);
    // The size is fixed once from the loaded bitmap, so a layout can neither stretch the picture
    // nor crop it.
    setFixedSize(m_bitmap.GetWidth(), m_bitmap.GetHeight());
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    m_bitmap.DrawTrans(painter, 0, 0);
  }

 private:
  CTransBmp m_bitmap;
};

}  // namespace

void SetBoldFont(const QWidget& source, std::initializer_list<QWidget*> targets) {
  QFont bold = source.font();
  bold.setWeight(QFont::Bold);
  for (QWidget* target : targets) target->setFont(bold);
}

QLabel* MakeIconLabel(int iconId, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(LoadQbIcon(iconId).pixmap(32, 32));
  label->setAccessibleName(QbText(130));
  label->setAlignment(Qt::AlignTop);
  return label;
}

QWidget* MakePicture(int bitmapId, QWidget* parent) { return new Picture(bitmapId, parent); }

QDialogButtonBox* MakeButtonBox(QDialog& dialog, QDialogButtonBox::StandardButtons buttons) {
  auto* box = new QDialogButtonBox(buttons, &dialog);
  QObject::connect(box, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  return box;
}

void LayOutNotice(QDialog& dialog, int iconId, QLayout* texts, QWidget* buttons, int minimumWidth) {
  auto* top = new QHBoxLayout;
  top->addWidget(MakeIconLabel(iconId, &dialog));
  // Stretch 1 gives the texts the spare width, so the icon keeps its own size when the dialog
  // grows.
  top->addLayout(texts, 1);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addLayout(top);
  if (buttons) layout->addWidget(buttons);
  dialog.setMinimumWidth(minimumWidth);
}

// Qt keeps override cursors on a stack, so nested objects are fine as long as each push here meets
// its one pop in the destructor.
WaitCursor::WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }
