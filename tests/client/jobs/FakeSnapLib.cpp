// Stand-ins for a broken snapshot library: FAKE_SNAPLIB_NO_RELEASE leaves out
// ReleaseVssHelper; otherwise both exports exist and GetVssHelper makes no object.
#include "shadowcopy/IVssHelper.h"

extern "C" __attribute__((visibility("default"))) IVssHelper* GetVssHelper() { return nullptr; }

#ifndef FAKE_SNAPLIB_NO_RELEASE
extern "C" __attribute__((visibility("default"))) void ReleaseVssHelper(IVssHelper*) {}
#endif
