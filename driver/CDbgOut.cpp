/*
 * Formats debug lines into a bounded buffer and writes them out one at a time under the sink lock.
 */
#include "driver/CDbgOut.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "platform/File.h"
#include "platform/Printable.h"

namespace qb::driver {

void CDbgOut::Print(uint32_t lineClass, const char* format, ...) {
  if (!IsOn(lineClass)) return;
  char text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text - 1, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the untruncated length, so a 3000-character text is cut to the 2046
  // characters stored.
  std::string line(text, std::min(static_cast<size_t>(n), sizeof text - 2));
  line.push_back('\n');
  // The sink runs under this lock, so it must not call Print or SetSink.
  std::lock_guard<std::mutex> hold(m_sinkLock);
  if (m_sink) {
    m_sink(line);
  } else {
    qb::platform::WriteAll(STDERR_FILENO, line.data(), line.size());
  }
}

void CDbgOut::SetSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard<std::mutex> hold(m_sinkLock);
  m_sink = std::move(sink);
}

std::string Printable(const std::string* path) { return path ? qb::platform::Printable(*path) : std::string(); }

}  // namespace qb::driver
