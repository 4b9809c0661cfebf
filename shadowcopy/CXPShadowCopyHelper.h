// The snapshot object of libSnapLib5.so: a reflink, else a checked copy (it takes no btrfs
// subvolume snapshots). Used by one thread at a time.
#pragma once

#include "shadowcopy/CVssHelperBase.h"

class CXPShadowCopyHelper : public CVssHelperBase {
 public:
  CXPShadowCopyHelper();
};
