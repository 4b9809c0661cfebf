/*
 * Posts each message to the sink itself, not to its target, so that the target is first used in
 * event() on the sink's own thread, where it cannot vanish between the check and the delivery.
 */
#include "tray/UiMessageEvent.h"

#include <QCoreApplication>

UiMessageEvent::UiMessageEvent(const char* name, intptr_t wParam, std::unique_ptr<UiPayload> payload)
    : QEvent(TypeOf(name)), m_name(name), m_wParam(wParam), m_payload(std::move(payload)) {}

QEvent::Type UiMessageEvent::TypeOf(const char* name) {
  static std::mutex lock;
  static std::map<std::string, QEvent::Type> types;  // guarded by lock
  // Held over both search and registration, so two threads cannot register two types for one name.
  std::lock_guard<std::mutex> hold(lock);
  auto it = types.find(name);
  if (it == types.end()) it = types.emplace(name, static_cast<QEvent::Type>(QEvent::registerEventType())).first;
  return it->second;
}

UiTarget CQtUiSink::AddTarget(QObject* target) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Drops entries of destroyed objects; their ids are not given out again, as the counter only
  // grows.
  std::erase_if(m_targets, [](const auto& entry) { return entry.second.isNull(); });
  const UiTarget id = m_nextTarget++;
  m_targets.emplace(id, QPointer<QObject>(target));
  return id;
}

void CQtUiSink::Post(UiTarget target, const char* name, intptr_t wParam, std::unique_ptr<UiPayload> payload) {
  auto event = std::make_unique<UiMessageEvent>(name, wParam, std::move(payload));
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_targets.find(target);
    // For an unknown id, the event and its payload are freed here.
    if (it == m_targets.end()) return;
    event->m_target = it->second;
  }
  // Qt's queue owns the event from here on.
  QCoreApplication::postEvent(this, event.release());
}

bool CQtUiSink::IsAlive(UiTarget target) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto it = m_targets.find(target);
  return it != m_targets.end() && !it->second.isNull();
}

bool CQtUiSink::event(QEvent* event) {
  auto* message = dynamic_cast<UiMessageEvent*>(event);
  if (!message) return QObject::event(event);
  // On the GUI thread: the target either lives now or is gone for good.
  if (QObject* target = message->m_target.data()) QCoreApplication::sendEvent(target, message);
  return true;
}
