/*
 * Fills the About box once, in the constructor, from the client's version constant and the service
 * interface. Nothing refreshes the labels afterwards, so a service that connects while the box is
 * open does not change it. The texts go into one column, which LayOutNotice places together with
 * the icon and the OK button.
 */
#include "tray/CAboutDlg.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>
#include <string>

#include "trace/Trace.h"
#include "tray/ClientVersion.h"
#include "tray/DialogParts.h"
#include "tray/TrayResources.h"
#include "tray/TrayService.h"
#include "tray/TrayStrings.h"
#include "tray/uiclient/CQBServiceInterface.h"

namespace {

// The acknowledgement is this much smaller than the dialog's font.
constexpr double kSmallFontScale = 0.8;

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent), m_version(new QLabel(this)), m_clientId(new QLabel(this)), m_email(new QLabel(this)) {
  setWindowTitle(QStringLiteral("About Quillet Backup"));
  std::string guid;
  std::string account;
  // Without a service interface both strings stay empty and the lines below still appear, just
  // without a value.
  if (CQBServiceInterface* service = GetServiceInterface()) {
    service->GetServiceGuid(guid);
    service->GetAccountName(account);
  }
  // The string table entries 165, 166 and 220 serve as printf formats here, so each must hold
  // exactly one string conversion; a different one would misread the argument. The arguments are
  // passed as UTF-8, which is what asprintf expects for %s.
  m_version->setText(QString::asprintf(QbString(165), VersionText().toUtf8().constData()));
  m_clientId->setText(QString::asprintf(QbString(166), guid.c_str()));
  m_email->setText(QString::asprintf(QbString(220), account.c_str()));
  // Lets the user select the id with the mouse to copy it.
  m_clientId->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_version->setObjectName(QStringLiteral("version"));
  m_clientId->setObjectName(QStringLiteral("clientId"));
  m_email->setObjectName(QStringLiteral("email"));

  auto* description = new QLabel(
      QStringLiteral("Quillet Backup keeps a copy of your files on its backup servers, continuously and "
                     "without being asked."),
      this);
  description->setWordWrap(true);
  auto* acknowledgement = new QLabel(
      QStringLiteral("This product uses the zlib compression library by Jean-loup Gailly and Mark Adler, and the "
                     "librsync library by Martin Pool, Andrew Tridgell, Donovan Baarda and others, under their "
                     "licences. It is built with Qt."),
      this);
  acknowledgement->setWordWrap(true);
  acknowledgement->setObjectName(QStringLiteral("acknowledgement"));
  QFont small = font();
  // Scaled from the dialog's own font, so it follows the user's font size: 10 points become 8.
  small.setPointSizeF(small.pointSizeF() * kSmallFontScale);
  acknowledgement->setFont(small);

  auto* texts = new QVBoxLayout;
  texts->addWidget(m_version);
  texts->addWidget(m_clientId);
  texts->addWidget(m_email);
  texts->addWidget(description);
  texts->addWidget(acknowledgement);

  LayOutNotice(*this, kIconApplication, texts, MakeButtonBox(*this, QDialogButtonBox::Ok), 440);
  tbdprintf(TB_INFO, "CAboutDlg::OnInitDialog() Displaying About Box\n");
}

QString CAboutDlg::VersionText() { return QString::fromLatin1(kClientVersion); }
