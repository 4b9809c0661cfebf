/*
 * Keeps one QTimer per id, created at the first SetTimer and reused after KillTimer, which only
 * stops it.
 */
#include "tray/NumberedTimers.h"

NumberedTimers::NumberedTimers(QObject* owner, std::function<void(int id)> onTimer)
    : m_owner(owner), m_onTimer(std::move(onTimer)) {}

NumberedTimers::~NumberedTimers() {
  // A QPointer turns null when the owner has already deleted its child timer, so nothing is freed
  // twice.
  for (auto& entry : m_timers) delete entry.second.data();
}

void NumberedTimers::SetTimer(int id, int ms) {
  QPointer<QTimer>& timer = m_timers[id];
  if (!timer) {
    timer = new QTimer(m_owner);
    QObject::connect(timer, &QTimer::timeout, m_owner, [this, id] { m_onTimer(id); });
  }
  timer->start(ms);
}

void NumberedTimers::KillTimer(int id) {
  // Looks up with find, since operator[] would add an empty entry for an unknown id.
  auto it = m_timers.find(id);
  if (it != m_timers.end() && it->second) it->second->stop();
}

bool NumberedTimers::IsTimerActive(int id) const {
  auto it = m_timers.find(id);
  return it != m_timers.end() && it->second && it->second->isActive();
}

int NumberedTimers::TimerInterval(int id) const { return IsTimerActive(id) ? m_timers.at(id)->interval() : -1; }
