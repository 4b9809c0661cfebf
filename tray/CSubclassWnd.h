// Hooks on a window's events, several per window, without the window's class knowing.
// CSubclassWnd is one hook: while it is hooked to a window it sees every event of that window
// first, in its WindowProc, and passes it on down the window's chain (the default), the
// window's own handling coming last. CSubclassWndMap, one per process, keeps each window's
// chain: the newest hook first, each hook pointing at the next older one. One event filter is
// installed on a window while it has at least one hook; when the window is destroyed every
// hook of it is unhooked before anything else sees it go.
// GUI thread only: the map is process-wide and unguarded.
#pragma once

#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <unordered_map>

class CSubclassWnd {
 public:
  CSubclassWnd() = default;
  // Unhooks when hooked.
  virtual ~CSubclassWnd();
  CSubclassWnd(const CSubclassWnd&) = delete;
  CSubclassWnd& operator=(const CSubclassWnd&) = delete;

  // Adds this hook to window's chain (after leaving the chain it was in), or with nullptr
  // leaves its chain. True.
  bool Hook(QObject* window);
  QObject* GetHookedWindow() const { return m_window; }

  // Sees an event of the hooked window: true ends its handling, false lets it go on. The
  // default passes it to the next hook, or, after the last, to the window itself (false).
  virtual bool WindowProc(QEvent* event);

 private:
  friend class CSubclassWndMap;
  QObject* m_window = nullptr;
  CSubclassWnd* m_next = nullptr;  // the next older hook of the same window
};

class CSubclassWndMap {
 public:
  // The process's map, made on first use.
  static CSubclassWndMap& Get();

  // Makes hook the newest of window's chain; the first hook installs the event filter.
  void Add(QObject* window, CSubclassWnd* hook);
  // Takes hook out of its window's chain; the last one removes the event filter.
  void Remove(CSubclassWnd* hook);
  // Unhooks every hook of window.
  void RemoveAll(QObject* window);
  // The newest hook of window, or nullptr.
  CSubclassWnd* Lookup(QObject* window) const;

 private:
  // Installed on hooked windows: hands each event to the newest hook.
  class HookFilter : public QObject {
   public:
    explicit HookFilter(CSubclassWndMap& map) : m_map(map) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

   private:
    CSubclassWndMap& m_map;
  };
  struct Chain {
    CSubclassWnd* newest;
    QMetaObject::Connection destroyed;
  };

  CSubclassWndMap() : m_filter(*this) {}

  HookFilter m_filter;
  std::unordered_map<QObject*, Chain> m_chains;
};
