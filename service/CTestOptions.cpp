/*
 * Keeps named integer switches as decimal text in one locked map, and copies one of them into an
 * atomic that is read without the lock.
 */
#include "service/CTestOptions.h"

#include <cstdlib>

std::atomic<int> CTestOptions::s_noTrace{0};

CTestOptions& CTestOptions::Instance() {
  static CTestOptions options;
  return options;
}

int CTestOptions::Get(const std::string& name, int defaultValue) const {
  std::lock_guard lock(m_lock);
  auto it = m_values.find(name);
  if (it == m_values.end()) return defaultValue;
  return static_cast<int>(std::strtol(it->second.c_str(), nullptr, 10));
}

void CTestOptions::Set(const std::string& name, int value) {
  std::lock_guard lock(m_lock);
  m_values[name] = std::to_string(value);
  // Stored under the lock, so two writers leave the same value in both places.
  if (name == kTestNoTrace) s_noTrace.store(value, std::memory_order_relaxed);
}
