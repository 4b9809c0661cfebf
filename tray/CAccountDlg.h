// The account question of the first-run set-up ("Account Information"): an existing account,
// or a new one with the e-mail address and password confirmed (and a corporate federation
// key when the setup information asks for one). OK checks a new account's input and stays
// open with the error text when it does not hold; Cancel leaves the set-up (IsCancelled), and
// the owner asks again when the window is only closed. GUI thread only.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <string>

class CAccountDlg : public QDialog {
 public:
  // loginFailed: an earlier attempt failed, so the prompt says so and a new account is offered.
  explicit CAccountDlg(int loginFailed = 0, QWidget* parent = nullptr);
  // Wipes the password held.
  ~CAccountDlg() override;

  // The input as saved by OK.
  const std::string& GetEmail() const { return m_email; }
  const std::string& GetPassword() const { return m_password; }
  const std::string& GetFederationKey() const { return m_federationKey; }
  int GetCreateNew() const { return m_createNew; }
  int GetLoginFailed() const { return m_loginFailed; }
  // The user pressed Cancel (the window closed otherwise is no answer).
  bool IsCancelled() const { return m_cancelled; }

  // The rules of a new account, read from the edits; an existing account always passes.
  bool IsInputValid() const;
  // What the user is told when the input breaks them: that a confirmation does not match
  // its field, else what a new account needs; empty when it passes.
  QString InputProblem() const;
  // Enables the confirmation edits for a new account (emptying the password confirmation),
  // else disables and empties both.
  void UpdateConfirmFields();

  void accept() override;

 private:
  const int m_loginFailed;
  const bool m_federationKeyRequired;
  QLabel* m_prompt;
  QRadioButton* m_existing;
  QRadioButton* m_createNewRadio;
  QLineEdit* m_emailEdit;
  QLineEdit* m_emailConfirmEdit;
  QLineEdit* m_passwordEdit;
  QLineEdit* m_passwordConfirmEdit;
  QLineEdit* m_federationKeyEdit;
  QLabel* m_federationKeyLabel;
  std::string m_email;
  std::string m_password;
  std::string m_federationKey;
  int m_createNew = 0;
  bool m_cancelled = false;
};
