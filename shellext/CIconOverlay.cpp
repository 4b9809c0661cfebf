/*
 * Matches a status answer against the fixed code of an overlay and hands out its emblem. An item
 * is first screened by MayAsk, then IsMemberOf decides; as the three codes differ, one answer fits
 * at most one overlay.
 */
#include "shellext/CIconOverlay.h"

#include <cstring>

#include "trace/Trace.h"
#include "tray/uiclient/CServiceInterfaceSingleton.h"

bool CIconOverlayBase::MayAsk(const char* path, bool haveService) const {
  if (!path) {
    tbdprintf(TB_INFO, "IsMemberOfImpl() BAILING NULL %d path=%s\n", m_code, "(null)");
    return false;
  }
  if (std::strlen(path) < 2) {
    tbdprintf(TB_INFO, "IsMemberOfImpl() BAILING < 2 %d path=%s\n", m_code, path);
    return false;
  }
  if (!haveService) {
    tbdprintf(TB_INFO, "IsMemberOfImpl() NO SERVICE %d path=%s\n", m_code, path);
    return false;
  }
  return true;
}

bool CIconOverlayBase::IsMemberOf(int32_t status, int32_t flags) const {
  // Flags 4 hides the emblem even on a match: status 2 with flags 4 gives false for the overlay of
  // code 2.
  return status == m_code && (flags & kStatusFlagOverlaysOff) == 0;
}

const char* CIconOverlayBase::GetOverlayInfo(int* index) const {
  tbdprintf(TB_INFO, "GetIverlayInfoImpl() %d\n", m_code);
  if (index) *index = m_index;
  return m_emblem;
}

int CIconOverlayBase::GetPriority() const {
  tbdprintf(TB_INFO, "GetPriorityImpl() %d\n", m_code);
  return 1;
}

CIconOverlay1::CIconOverlay1() : CIconOverlayBase(2, 0, "quilletbackup-backedup") {
  CServiceInterfaceSingleton::AddRef();
}

CIconOverlay2::CIconOverlay2() : CIconOverlayBase(1, 1, "quilletbackup-pending") {
  CServiceInterfaceSingleton::AddRef();
}

CIconOverlay3::CIconOverlay3() : CIconOverlayBase(3, 2, "quilletbackup-failed") {}
