// Where the service interface delivers what the service sends: a named user-interface
// message with an integer and an optional payload, posted to a target (a window of the
// program). The tray adapts it to Qt events, the file-manager extension to its own main
// loop, tests to a recording list. Implementations must be thread-safe: posts come from the
// pipe client's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A window that can receive messages; 0 is none.
using UiTarget = uintptr_t;

// Data handed over with a message. The message owns it: whoever handles the message may take
// it, and it is freed with the message otherwise (also when the target has gone).
class UiPayload {
 public:
  virtual ~UiPayload() = default;
};

// A text handed over with a message.
class UiTextPayload : public UiPayload {
 public:
  explicit UiTextPayload(std::string text) : m_text(std::move(text)) {}
  const std::string& GetText() const { return m_text; }

 private:
  std::string m_text;
};

class IUiSink {
 public:
  virtual ~IUiSink() = default;
  // Queues message name (one of UiMessageNames.h) for target, which is never 0. Returns at
  // once; the payload is freed when the target has gone.
  virtual void Post(UiTarget target, const char* name, intptr_t wParam,
                    std::unique_ptr<UiPayload> payload) = 0;
  // True while target can still receive messages.
  virtual bool IsAlive(UiTarget target) = 0;
  // The number the program registered for the message name, for traces; 0 when unknown.
  virtual int MessageNumber(const char* name) = 0;
};
