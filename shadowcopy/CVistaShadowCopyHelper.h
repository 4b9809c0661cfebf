// The snapshot object of libSnapLib6.so: a reflink, else a read-only snapshot of the btrfs
// subvolume that holds the file, else a checked copy. Used by one thread at a time.
#pragma once

#include "shadowcopy/CVssHelperBase.h"

class CVistaShadowCopyHelper : public CVssHelperBase {
 public:
  CVistaShadowCopyHelper();
};
