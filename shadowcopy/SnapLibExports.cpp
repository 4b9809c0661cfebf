// The two exports of a snapshot library. Built once per library: QB_SNAPLIB_VERSION picks
// the build's snapshot object. Everything else in the library is hidden.
#include <new>

#include "shadowcopy/IVssHelper.h"

#if QB_SNAPLIB_VERSION == 6
#include "shadowcopy/CVistaShadowCopyHelper.h"
using CBuildHelper = CVistaShadowCopyHelper;
#elif QB_SNAPLIB_VERSION == 5
#include "shadowcopy/CXPShadowCopyHelper.h"
using CBuildHelper = CXPShadowCopyHelper;
#else
#error "QB_SNAPLIB_VERSION must be 5 or 6"
#endif

extern "C" __attribute__((visibility("default"))) IVssHelper* GetVssHelper() {
  try {
    return new CBuildHelper();
  } catch (...) {
    return nullptr;
  }
}

extern "C" __attribute__((visibility("default"))) void ReleaseVssHelper(IVssHelper* helper) {
  delete helper;
}
