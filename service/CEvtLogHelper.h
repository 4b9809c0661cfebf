// The service's events in the system log (the journal): ident "QuilletBackupService", one
// entry per event whose text starts with "event 0x" and the event id. Tests may put a sink
// of their own in place of the system log. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

inline constexpr char kEventSourceName[] = "QuilletBackupService";
inline constexpr uint32_t kEventServiceStarted = 0x42010001;
inline constexpr uint32_t kEventServiceStopped = 0x42010002;

class CEvtLogHelper {
 public:
  enum EventType { kEventError, kEventWarning, kEventInformation };
  using Sink = std::function<void(EventType type, uint32_t eventId, const std::string& text)>;

  // Opens the system log under the service's ident (once per process).
  CEvtLogHelper();
  ~CEvtLogHelper() = default;
  CEvtLogHelper(const CEvtLogHelper&) = delete;
  CEvtLogHelper& operator=(const CEvtLogHelper&) = delete;

  // Writes one event; the insertion strings are taken up to the first null one and follow
  // the event's text.
  void Log(EventType type, uint32_t eventId, const char* insert1 = nullptr,
           const char* insert2 = nullptr, const char* insert3 = nullptr);
  void LogInfo(uint32_t eventId, const char* insert1 = nullptr, const char* insert2 = nullptr,
               const char* insert3 = nullptr) {
    Log(kEventInformation, eventId, insert1, insert2, insert3);
  }

  // The entry's text: "event 0x42010001: service started", and so on.
  static std::string EventText(uint32_t eventId, const char* insert1, const char* insert2,
                               const char* insert3);

  // Sends every later event to sink instead of the system log; an empty sink puts the system
  // log back.
  static void SetSink(Sink sink);
};
