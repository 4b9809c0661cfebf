// Asks for the account password again when the service could not log in with the one it
// holds. The password is typed without being shown; OK takes it as it is, and nothing is
// taken after a close. GUI thread only.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <string>

class CAskPasswordDlg : public QDialog {
 public:
  explicit CAskPasswordDlg(QWidget* parent = nullptr);
  // Wipes the password held.
  ~CAskPasswordDlg() override;

  // The password as OK saved it.
  const std::string& GetPassword() const { return m_password; }

  void accept() override;

 private:
  QLineEdit* m_edit;
  std::string m_password;
};
