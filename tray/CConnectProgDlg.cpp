/*
 * Runs a busy box whose time-out starts with the first showing. PostOk and the timer do not close
 * it directly: they queue accept or reject for the event loop. Both of these, like Cancel, pass
 * through done, which stops the timer. The owner then tells a time-out from a Cancel by
 * IsTimedOut.
 */
#include "tray/CConnectProgDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QMetaObject>
#include <QVBoxLayout>

#include "trace/Trace.h"
#include "tray/DialogParts.h"

CConnectProgDlg::CConnectProgDlg(QWidget* parent, int timeoutMs)
    : QDialog(parent), m_timeoutMs(timeoutMs), m_bar(new QProgressBar(this)), m_timers(this, [this](int id) { OnTimer(id); }) {
  setWindowTitle(QStringLiteral("Connecting to server..."));
  auto* text = new QLabel(QStringLiteral("Connecting to Quillet Backup Server..."), this);
  m_bar->setRange(0, 0);  // busy: the bar runs without a position
  m_bar->setTextVisible(false);
  m_bar->setAccessibleName(QStringLiteral("Connecting"));
  QDialogButtonBox* buttons = MakeButtonBox(*this, QDialogButtonBox::Cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text);
  layout->addWidget(m_bar);
  layout->addWidget(buttons);
  setMinimumWidth(320);
}

void CConnectProgDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog hidden and shown again gets another show event; the flag keeps that from starting the
  // time-out afresh.
  if (m_started) return;
  m_started = true;
  m_timers.SetTimer(kTimeoutTimer, m_timeoutMs);
  tbdprintf(TB_INFO, "CConnectProgDlg::OnInitDialog() : Starting timer %d ms\n", m_timeoutMs);
}

void CConnectProgDlg::OnTimer(int id) {
  if (id != kTimeoutTimer) return;
  m_timers.KillTimer(kTimeoutTimer);
  tbdprintf(TB_INFO, "CConnectProgDlg::OnTimer() : %d ms TIMEOUT - BAILING\n", m_timeoutMs);
  // Set ahead of the queued reject, so the owner already finds it when the dialog returns.
  m_timedOut = 1;
  QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

void CConnectProgDlg::PostOk() { QMetaObject::invokeMethod(this, &QDialog::accept, Qt::QueuedConnection); }

void CConnectProgDlg::done(int result) {
  m_timers.KillTimer(kTimeoutTimer);
  QDialog::done(result);
}
