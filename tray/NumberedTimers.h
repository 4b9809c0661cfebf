// The numbered timers of one window, as the tray program's windows use them: each id is a
// QTimer owned by the window, and every tick goes to the one handler given (the window's
// OnTimer), which tests may also call directly. GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <map>

class NumberedTimers {
 public:
  // owner parents the timers; onTimer gets the id of every tick.
  NumberedTimers(QObject* owner, std::function<void(int id)> onTimer);
  // Stops and frees the timers, so no tick reaches a handler that has gone.
  ~NumberedTimers();
  NumberedTimers(const NumberedTimers&) = delete;
  NumberedTimers& operator=(const NumberedTimers&) = delete;

  // Starts timer id with period ms, or restarts it with the new period.
  void SetTimer(int id, int ms);
  void KillTimer(int id);
  bool IsTimerActive(int id) const;
  // The period of a running timer, or -1.
  int TimerInterval(int id) const;

 private:
  QObject* const m_owner;
  const std::function<void(int)> m_onTimer;
  std::map<int, QPointer<QTimer>> m_timers;  // children of m_owner, freed here
};
