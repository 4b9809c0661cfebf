// Whether a catalogue trace line of a level would be written, so that the full path of an
// item is only built for lines that are.
#pragma once

#include "trace/Trace.h"

inline bool CatalogTraceOn(int level) {
  const int state = tbdGetCategoryState(0);
  return state != 0 && level >= state;
}
