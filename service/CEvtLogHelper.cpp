/*
 * Turns an event id and up to three insertion strings into one line of text and hands it to an
 * installed test sink or, without one, to the system log. Log builds the text through EventText
 * first, then checks the shared sink under g_sinkLock.
 */
#include "service/CEvtLogHelper.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/SystemLog.h"

namespace {

std::mutex g_sinkLock;
CEvtLogHelper::Sink& TestSink() {
  static CEvtLogHelper::Sink sink;  // guarded by g_sinkLock
  return sink;
}

const char* KnownText(uint32_t eventId) {
  switch (eventId) {
    case kEventServiceStarted:
      return "service started";
    case kEventServiceStopped:
      return "service stopped";
  }
  return nullptr;
}

}  // namespace

CEvtLogHelper::CEvtLogHelper() { qb::platform::OpenSystemLog(kEventSourceName); }

std::string CEvtLogHelper::EventText(uint32_t eventId, const char* insert1, const char* insert2,
                                     const char* insert3) {
  char head[32];
  std::snprintf(head, sizeof head, "event 0x%08x", eventId);
  std::vector<const char*> parts;
  if (const char* known = KnownText(eventId)) parts.push_back(known);
  for (const char* insert : {insert1, insert2, insert3}) {
    if (!insert) break;
    parts.push_back(insert);
  }
  std::string text = head;
  for (size_t i = 0; i < parts.size(); ++i) {
    // With insert "a", id 0x42010001 gives "event 0x42010001: service started; a"; an id KnownText
    // lacks, without inserts, leaves only the head.
    text += i == 0 ? ": " : "; ";
    text += parts[i];
  }
  return text;
}

void CEvtLogHelper::Log(EventType type, uint32_t eventId, const char* insert1, const char* insert2,
                        const char* insert3) {
  const std::string text = EventText(eventId, insert1, insert2, insert3);
  {
    std::lock_guard lock(g_sinkLock);
    if (TestSink()) {
      // The sink runs with g_sinkLock held, so it must not call Log or SetSink itself: the mutex
      // is not recursive.
      TestSink()(type, eventId, text);
      return;
    }
  }
  qb::platform::SystemLogLevel level = qb::platform::SystemLogLevel::Info;
  if (type == kEventWarning) level = qb::platform::SystemLogLevel::Warning;
  if (type == kEventError) level = qb::platform::SystemLogLevel::Error;
  qb::platform::WriteSystemLog(level, text);
}

void CEvtLogHelper::SetSink(Sink sink) {
  std::lock_guard lock(g_sinkLock);
  TestSink() = std::move(sink);
}
