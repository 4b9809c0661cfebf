// Trace codes of the job source's category "JobSourceThread" (category 0 before the service
// registers it).
#pragma once

#include "service/ServiceGlobals.h"
#include "trace/Trace.h"

inline int JsInfo() { return TbCode(TB_INFO, g_catJobSource.load()); }
inline int JsWarn() { return TbCode(TB_WARN, g_catJobSource.load()); }
inline int JsError() { return TbCode(TB_ERROR, g_catJobSource.load()); }
