/*
 * Keeps each source's sink list and each sink's back pointer in step, and delivers values while
 * holding the source's lock. A sink may call AddSink or RemoveSink from its own OnEvent, which
 * takes that lock again on the same thread, so the lock must be re-entrant.
 */
#include "common/CEventSourceBase.h"

#include <algorithm>
#include <array>

#include "trace/Trace.h"

CEventSinkBase::~CEventSinkBase() {
  if (CEventSourceBase* source = m_source.load()) source->RemoveSink(this);
}

void CEventSinkBase::OnEvent(intptr_t value) {
  if (m_enabled && m_function) m_function(m_context, value);
}

CEventSourceBase::~CEventSourceBase() {
  CTBCritSec lock(m_lock);
  for (const Entry& entry : m_sinks) entry.sink->m_source = nullptr;
  m_sinks.clear();
}

void CEventSourceBase::AddSink(CEventSinkBase* sink) {
  if (!sink) return;
  CTBCritSec lock(m_lock);
  CEventSourceBase* expected = nullptr;
  // Each source holds only its own lock, so two sources could claim one sink at once; the atomic
  // exchange lets just one of them win.
  if (!sink->m_source.compare_exchange_strong(expected, this)) {
    if (expected != this) {
      tbdprintf(TbCode(TB_WARN, 0),
                "CEventSourceBase::AddSink, sink already attached to another source\n");
    }
    return;
  }
  m_sinks.push_back(Entry{sink, m_nextSerial++});
}

void CEventSourceBase::RemoveSink(CEventSinkBase* sink) {
  CTBCritSec lock(m_lock);
  auto it = std::find_if(m_sinks.begin(), m_sinks.end(),
                         [sink](const Entry& e) { return e.sink == sink; });
  if (it == m_sinks.end()) return;
  m_sinks.erase(it);
  CEventSourceBase* expected = this;
  sink->m_source.compare_exchange_strong(expected, nullptr);
}

bool CEventSourceBase::IsAttached(const Entry& entry) const {
  return std::any_of(m_sinks.begin(), m_sinks.end(), [&entry](const Entry& e) {
    return e.sink == entry.sink && e.serial == entry.serial;
  });
}

void CEventSourceBase::Fire(intptr_t value) {
  if (m_muted) return;
  CTBCritSec lock(m_lock);
  // The snapshot sits on the stack for the usual few sinks: a firing allocates nothing.
  constexpr size_t kInline = 8;
  std::array<Entry, kInline> onStack;
  std::vector<Entry> spill;
  const Entry* snapshot = onStack.data();
  const size_t count = m_sinks.size();
  if (count <= kInline) {
    std::copy(m_sinks.begin(), m_sinks.end(), onStack.begin());
  } else {
    spill = m_sinks;
    snapshot = spill.data();
  }
  // Each entry is looked up again before its call: if sink A removes sink B, B's pointer is
  // compared but not followed, so B may already be destroyed.
  for (size_t i = 0; i < count; ++i) {
    if (IsAttached(snapshot[i])) snapshot[i].sink->OnEvent(value);
  }
}
