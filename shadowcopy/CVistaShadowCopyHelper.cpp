/*
 * Configures the shared base so that btrfs subvolume snapshots are tried.
 */
#include "shadowcopy/CVistaShadowCopyHelper.h"

namespace {
const CVssHelperBase::Build kVistaBuild{"CVistaShadowCopyHelper", false, true};
}  // namespace

CVistaShadowCopyHelper::CVistaShadowCopyHelper() : CVssHelperBase(kVistaBuild) {}
