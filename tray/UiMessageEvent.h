// User-interface messages of the service interface as Qt events.
// UiMessageEvent: one message, its event type registered once per message name, its integer
// and its payload, which the event owns (freed with it unless a handler takes it).
// CQtUiSink: the service interface's sink in the tray program. It lives on the GUI thread;
// Post may be called from any thread: the event is queued to the sink and handed to its
// target on the GUI thread only while the target still lives.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tray/uiclient/IUiSink.h"

class UiMessageEvent : public QEvent {
 public:
  UiMessageEvent(const char* name, intptr_t wParam, std::unique_ptr<UiPayload> payload);

  // The event type of a message name, registered at its first use. Thread-safe.
  static QEvent::Type TypeOf(const char* name);

  const std::string& GetName() const { return m_name; }
  intptr_t GetWParam() const { return m_wParam; }
  UiPayload* GetPayload() const { return m_payload.get(); }
  std::unique_ptr<UiPayload> TakePayload() { return std::move(m_payload); }

 private:
  friend class CQtUiSink;
  std::string m_name;
  intptr_t m_wParam;
  std::unique_ptr<UiPayload> m_payload;
  QPointer<QObject> m_target;  // set by the sink
};

class CQtUiSink : public QObject, public IUiSink {
 public:
  CQtUiSink() = default;

  // GUI thread: a target id for the service interface. The id stays safe to use after the
  // object has gone; messages for it are then dropped.
  UiTarget AddTarget(QObject* target);

  void Post(UiTarget target, const char* name, intptr_t wParam, std::unique_ptr<UiPayload> payload) override;
  bool IsAlive(UiTarget target) override;
  int MessageNumber(const char* name) override { return UiMessageEvent::TypeOf(name); }

 protected:
  bool event(QEvent* event) override;

 private:
  std::mutex m_lock;
  std::map<UiTarget, QPointer<QObject>> m_targets;  // guarded by m_lock
  UiTarget m_nextTarget = 1;                        // guarded by m_lock
};
