/*
 * Hands the shared base a static description, which it keeps by reference.
 */
#include "shadowcopy/CXPShadowCopyHelper.h"

namespace {
const CVssHelperBase::Build kXPBuild{"CXPShadowCopyHelper", true, false};
}  // namespace

CXPShadowCopyHelper::CXPShadowCopyHelper() : CVssHelperBase(kXPBuild) {}
