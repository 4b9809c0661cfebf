/*
 * Keeps each window's hooks as a linked list threaded through the hooks themselves, with the map
 * storing just the newest. An event enters at HookFilter::eventFilter, goes to the newest hook and
 * travels along m_next until a WindowProc returns true or the list ends in false. Hook and the
 * destructor leave a chain through Remove, which drops the window's map entry together with its
 * last hook.
 */
#include "tray/CSubclassWnd.h"

CSubclassWnd::~CSubclassWnd() { Hook(nullptr); }

bool CSubclassWnd::Hook(QObject* window) {
  // Leaving first keeps a hook in one chain at a time; hooking the same window again moves it to
  // the front.
  if (m_window) CSubclassWndMap::Get().Remove(this);
  if (window) CSubclassWndMap::Get().Add(window, this);
  return true;
}

bool CSubclassWnd::WindowProc(QEvent* event) { return m_next ? m_next->WindowProc(event) : false; }

CSubclassWndMap& CSubclassWndMap::Get() {
  static CSubclassWndMap map;
  return map;
}

void CSubclassWndMap::Add(QObject* window, CSubclassWnd* hook) {
  auto it = m_chains.find(window);
  if (it == m_chains.end()) {
    window->installEventFilter(&m_filter);
    QMetaObject::Connection destroyed =
        QObject::connect(window, &QObject::destroyed, &m_filter, [this, window] { RemoveAll(window); });
    it = m_chains.emplace(window, Chain{nullptr, destroyed}).first;
  }
  hook->m_next = it->second.newest;
  hook->m_window = window;
  it->second.newest = hook;
}

void CSubclassWndMap::Remove(CSubclassWnd* hook) {
  auto it = m_chains.find(hook->m_window);
  if (it == m_chains.end()) return;
  Chain& chain = it->second;
  if (chain.newest != hook) {
    for (CSubclassWnd* before = chain.newest; before; before = before->m_next) {
      if (before->m_next == hook) {
        before->m_next = hook->m_next;
        break;
      }
    }
  } else if (hook->m_next) {
    chain.newest = hook->m_next;
  } else {
    hook->m_window->removeEventFilter(&m_filter);
    QObject::disconnect(chain.destroyed);
    m_chains.erase(it);
  }
  hook->m_window = nullptr;
  hook->m_next = nullptr;
}

// Looks the window up afresh each round, since Remove erases the map entry along with the last
// hook.
void CSubclassWndMap::RemoveAll(QObject* window) {
  while (CSubclassWnd* newest = Lookup(window)) Remove(newest);
}

CSubclassWnd* CSubclassWndMap::Lookup(QObject* window) const {
  auto it = m_chains.find(window);
  return it == m_chains.end() ? nullptr : it->second.newest;
}

bool CSubclassWndMap::HookFilter::eventFilter(QObject* watched, QEvent* event) {
  CSubclassWnd* newest = m_map.Lookup(watched);
  return newest ? newest->WindowProc(event) : false;
}
