/*
 * Asks for the account and keeps the answer in plain members that the owner reads after the dialog
 * has closed. The constructor picks the prompt and the preselected radio button from two facts
 * fixed for the dialog's life: whether a login failed and whether a federation key is required.
 * UpdateConfirmFields then follows the radio buttons, and accept copies the edits into the members
 * only once InputProblem finds nothing to report. Until then the getters return empty values.
 */
#include "tray/CAccountDlg.h"

#include <QDialogButtonBox>
#include <QPushButton>

#include <QFormLayout>
#include <QVBoxLayout>

#include "common/SecretSeal.h"
#include "tray/CSetupInfo.h"
#include "tray/DialogHost.h"
#include "tray/DialogParts.h"
#include "tray/TrayStrings.h"

namespace {

constexpr int kMinPasswordChars = 6;
constexpr int kMinFederationKeyChars = 3;
// The first "@" must have at least this many characters before it.
constexpr int kMinCharsBeforeAt = 2;

QLineEdit* MakeEdit(QWidget* parent, const char* name, bool password) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  if (password) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

}  // namespace

CAccountDlg::CAccountDlg(int loginFailed, QWidget* parent)
    : QDialog(parent),
      m_loginFailed(loginFailed),
      m_federationKeyRequired(GetSetupInfo().IsFederationKeyRequired() != 0),
      m_prompt(new QLabel(QStringLiteral("Please enter the email address and password for your Quillet Backup account."), this)),
      m_existing(new QRadioButton(QStringLiteral("I have an existing Quillet Backup Account"), this)),
      m_createNewRadio(new QRadioButton(QStringLiteral("Create a new Quillet Backup Account"), this)),
      m_emailEdit(MakeEdit(this, "email", false)),
      m_emailConfirmEdit(MakeEdit(this, "emailConfirm", false)),
      m_passwordEdit(MakeEdit(this, "password", true)),
      m_passwordConfirmEdit(MakeEdit(this, "passwordConfirm", true)),
      m_federationKeyEdit(MakeEdit(this, "federationKey", false)),
      m_federationKeyLabel(new QLabel(QStringLiteral("Corporate Federation Key:"), this)) {
  // The rows added by text get a label with its buddy set by QFormLayout. This label is made by
  // hand so that it can be hidden with its edit, and therefore needs its buddy set here.
  m_federationKeyLabel->setBuddy(m_federationKeyEdit);
  setWindowTitle(QStringLiteral("Account Information"));
  m_prompt->setObjectName(QStringLiteral("prompt"));
  m_prompt->setWordWrap(true);
  m_existing->setObjectName(QStringLiteral("existing"));
  m_createNewRadio->setObjectName(QStringLiteral("createNew"));
  SetBoldFont(*m_prompt, {m_prompt, m_existing, m_createNewRadio});

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("E-mail Address:"), m_emailEdit);
  form->addRow(QStringLiteral("Confirm E-mail Address:"), m_emailConfirmEdit);
  form->addRow(QStringLiteral("Password:"), m_passwordEdit);
  form->addRow(QStringLiteral("Confirm Password:"), m_passwordConfirmEdit);
  form->addRow(m_federationKeyLabel, m_federationKeyEdit);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_prompt);
  layout->addWidget(m_existing);
  layout->addWidget(m_createNewRadio);
  layout->addLayout(form);
  QDialogButtonBox* buttons = MakeButtonBox(*this, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  // Recorded from the button's click, not from reject(), because Escape and the window's close
  // button also end in reject() and must not count as Cancel.
  QObject::connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, [this] { m_cancelled = true; });
  layout->addWidget(buttons);
  setMinimumWidth(460);

  if (m_federationKeyRequired) {
    m_prompt->setText(QbText(212));
    m_createNewRadio->setChecked(true);
  } else {
    m_federationKeyLabel->hide();
    m_federationKeyEdit->hide();
  }
  // Comes after the federation block because its prompt replaces the one set there. A new account
  // is preselected after a failed login or when a key is required; otherwise the existing account
  // is.
  if (m_loginFailed) {
    m_prompt->setText(QbText(m_federationKeyRequired ? 214 : 154));
    m_createNewRadio->setChecked(true);
  } else if (!m_federationKeyRequired) {
    m_existing->setChecked(true);
  }
  // Called by hand because setChecked does not emit clicked, the signal the connections below
  // listen to.
  UpdateConfirmFields();
  QObject::connect(m_existing, &QRadioButton::clicked, this, [this] { UpdateConfirmFields(); });
  QObject::connect(m_createNewRadio, &QRadioButton::clicked, this, [this] { UpdateConfirmFields(); });
  m_emailEdit->setFocus();
}

CAccountDlg::~CAccountDlg() { WipeSecret(m_password); }

void CAccountDlg::UpdateConfirmFields() {
  const bool createNew = m_createNewRadio->isChecked();
  m_emailConfirmEdit->setEnabled(createNew);
  m_passwordConfirmEdit->setEnabled(createNew);
  // Emptied on every call, so even a click on the radio button already chosen means typing the
  // password confirmation again. The e-mail confirmation survives as long as a new account is
  // chosen.
  m_passwordConfirmEdit->clear();
  if (!createNew) m_emailConfirmEdit->clear();
}

bool CAccountDlg::IsInputValid() const { return InputProblem().isEmpty(); }

QString CAccountDlg::InputProblem() const {
  if (!m_createNewRadio->isChecked()) return {};
  const QString email = m_emailEdit->text();
  const QString password = m_passwordEdit->text();
  // "ab@x" has its first "@" at index 2 and passes; "a@x" gives 1 and a text without "@" gives -1,
  // and both fail.
  const bool emailValid = email.indexOf(QLatin1Char('@')) >= kMinCharsBeforeAt;
  // A mismatch is reported only for a field that is valid by itself. A five-character password
  // with a wrong confirmation therefore gets the general message below, not the mismatch one.
  // E-mail addresses are compared without regard to case, passwords exactly.
  if (emailValid && email.compare(m_emailConfirmEdit->text(), Qt::CaseInsensitive) != 0) {
    return QStringLiteral("The e-mail address and its confirmation do not match.");
  }
  if (password.size() >= kMinPasswordChars && password != m_passwordConfirmEdit->text()) {
    return QStringLiteral("The password and its confirmation do not match.");
  }
  const bool valid = emailValid && password.size() >= kMinPasswordChars &&
                     (!m_federationKeyRequired || m_federationKeyEdit->text().size() >= kMinFederationKeyChars);
  return valid ? QString() : QbText(m_federationKeyRequired ? 213 : 203);
}

void CAccountDlg::accept() {
  // Returning without QDialog::accept() keeps the window open. Only the password edits are
  // emptied; the addresses and the federation key stay for correction.
  if (const QString problem = InputProblem(); !problem.isEmpty()) {
    DialogHost::MessageBox(this, problem, QMessageBox::Critical);
    m_passwordEdit->clear();
    m_passwordConfirmEdit->clear();
    return;
  }
  m_email = m_emailEdit->text().toStdString();
  // Wiped before the assignment, which by itself need not clear the characters in the old buffer.
  WipeSecret(m_password);
  m_password = m_passwordEdit->text().toStdString();
  m_federationKey = m_federationKeyEdit->text().toStdString();
  m_createNew = m_createNewRadio->isChecked() ? 1 : 0;
  QDialog::accept();
}
