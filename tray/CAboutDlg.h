// The About box: the client's version, this installation's client id (the service's GUID)
// and the account's e-mail address, both empty while the service is not connected, and the
// acknowledgement of the libraries the product uses. GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>

class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

  // "1.00.00.077".
  static QString VersionText();

 private:
  QLabel* m_version;
  QLabel* m_clientId;
  QLabel* m_email;
};
